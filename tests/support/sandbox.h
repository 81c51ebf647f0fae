// Tests in the sandbox (sim/tools/lib/sandbox.h) and media for them.
//
//   TEST(Hotplug, Stick) {
//       qxtest::in_sandbox([] {
//           auto img = qxtest::make_image("/tmp/stick.img", qxtest::ImageFs::ext2);
//           qxtest::plug("sda", img, qxtest::PlugBus::usb);
//           ... EXPECT_... as usual ...
//       });
//   }
//
// The body runs in a child process; its gtest failures are printed there and
// counted here as one failure (GTEST_SKIP inside skips the test).
#pragma once

#include "support/capture.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "sim/tools/lib/plug.h"
#include "support/subprocess.h"  // which

namespace qxtest {

using qxsim::PlugBus;

void in_sandbox(const std::function<void()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(60));

enum class ImageFs { ext2, ext3, ext4, ntfs, blank };

// Makes a file-system image with the real tool (mkfs.ext2, mkfs.ext3, mkfs.ext4,
// mkntfs; blank is zeros). For the ext kinds `files` (relative path -> content)
// are put into it. Fails the test when the tool fails. Returns the path.
std::string make_image(const std::string& path, ImageFs fs, const std::map<std::string, std::string>& files = {},
                       int mib = 8);

// plug/unplug that fail the test on error.
void plug(const std::string& name, const std::string& image, PlugBus bus, bool partition = true);
void unplug(const std::string& name);

// Inside the sandbox: stand-ins for the board's "insmod" (records its arguments
// in /tmp/shims/insmod.log) and "gphotofs" (mounts a tmpfs with a DCIM tree at
// its argument) on a directory put first on PATH.
void install_shims();

// Waits (bounded) until pred() holds; true when it did.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qxtest
