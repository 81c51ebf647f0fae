#include "support/sandbox.h"

#include "support/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/tools/lib/sandbox.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {
// The child's exit code for a skip, so that the parent can tell a skip from a pass (0) or a
// failure (1).
constexpr int kSkipped = 77;
}

void in_sandbox(const std::function<void()>& body, std::chrono::milliseconds timeout) {
    qxsim::SandboxOptions opt;
    opt.timeout = timeout;
    std::string err;
    int rc = qxsim::sandbox_run(
        [&]() {
            body();
            // A skip counts only when nothing failed before it; a failure followed by a skip still
            // reports 1.
            if (::testing::Test::IsSkipped() && !::testing::Test::HasFailure()) return kSkipped;
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        opt, &err);
    if (rc == kSkipped) GTEST_SKIP() << "skipped inside the sandbox";
    // A negative rc ends here with err as the message; any other non-zero rc counts as one failure
    // of the test.
    ASSERT_GE(rc, 0) << err;
    EXPECT_EQ(rc, 0) << "the sandboxed body failed (see its output above) " << err;
}

std::string make_image(const std::string& path, ImageFs kind, const std::map<std::string, std::string>& files,
                       int mib) {
    std::error_code ec;
    // The old file is removed so that the new image starts empty rather than keeping earlier
    // contents.
    fs::remove(path, ec);
    {
        std::ofstream f(path, std::ios::binary);
    }
    // Extends the empty file with zeros to mib MiB, e.g. 8 << 20 = 8388608 bytes; the ext and ntfs
    // tools then format that file.
    fs::resize_file(path, static_cast<uintmax_t>(mib) << 20, ec);
    EXPECT_FALSE(ec) << "cannot size " << path;
    std::string tree;
    if (!files.empty()) {
        // The files are staged in a sibling directory, PATH.tree, which mkfs.ext* copies in
        // through -d and which is removed once the tool has run.
        tree = path + ".tree";
        for (const auto& [rel, content] : files) {
            fs::create_directories(fs::path(tree + "/" + rel).parent_path());
            std::ofstream(tree + "/" + rel, std::ios::binary) << content;
        }
    }
    std::vector<std::string> argv;
    switch (kind) {
        case ImageFs::blank:
            return path;
        case ImageFs::ext2:
        case ImageFs::ext3:
        case ImageFs::ext4: {
            const char* tool = kind == ImageFs::ext2 ? "mkfs.ext2" : kind == ImageFs::ext3 ? "mkfs.ext3" : "mkfs.ext4";
            // -F makes mkfs work on a plain file instead of a block device, and -q keeps it quiet.
            argv = {which(tool), "-q", "-F"};
            if (!tree.empty()) argv.insert(argv.end(), {"-d", tree});
            argv.push_back(path);
            break;
        }
        case ImageFs::ntfs:
            EXPECT_TRUE(files.empty()) << "files are put only into ext images";
            argv = {which("mkntfs"), "-q", "-F", "-Q", path};
            break;
    }
    auto r = run(argv);
    // A failing tool is a non-fatal failure; the path is still returned.
    EXPECT_EQ(r.status, 0) << argv[0] << " failed: " << r.err;
    if (!tree.empty()) fs::remove_all(tree, ec);
    return path;
}

void plug(const std::string& name, const std::string& image, PlugBus bus, bool partition) {
    std::string err;
    qxsim::PlugOptions opt;
    opt.partition = partition;
    EXPECT_TRUE(qxsim::plug(name, image, bus, &err, opt)) << err;
}

void unplug(const std::string& name) {
    std::string err;
    EXPECT_TRUE(qxsim::unplug(name, &err)) << err;
}

void install_shims() {
    ASSERT_TRUE(qxsim::in_sandbox()) << "shims are installed only inside the sandbox";
    fs::create_directories("/tmp/shims");
    std::ofstream("/tmp/shims/insmod") << "#!/bin/sh\necho \"$@\" >> /tmp/shims/insmod.log\nexit 0\n";
    std::ofstream("/tmp/shims/gphotofs")
        << "#!/bin/sh\n"
           "[ -d \"$1\" ] || exit 1\n"
           "mount -t tmpfs gphotofs \"$1\" || exit 1\n"
           "mkdir -p \"$1/DCIM/100PHOTO\" && echo jpeg > \"$1/DCIM/100PHOTO/IMG_0001.JPG\"\n";
    // The scripts must be executable, or the PATH lookup passes them over.
    chmod("/tmp/shims/insmod", 0755);
    chmod("/tmp/shims/gphotofs", 0755);
    const char* path = std::getenv("PATH");
    // Putting the shims directory first makes it shadow the real insmod and gphotofs; the default
    // list stands in when PATH is unset.
    std::string p = std::string("/tmp/shims:") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    setenv("PATH", p.c_str(), 1);
}

// pred is checked before any sleep, so a condition that already holds returns true at once;
// otherwise it is polled every 5 ms until the deadline.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qxtest
