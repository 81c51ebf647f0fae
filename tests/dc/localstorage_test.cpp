// Local-storage mount in the sandbox, each case in a fresh working directory:
// the kernel command line and "/proc/mtd" of the board decide whether and what
// is mounted; "/proc/mounts" of the sandbox whether it is mounted already.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dc/dc_sata.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// The test's mount: records the call; when it succeeds a tmpfs with the
// call's source stands in for the yaffs2 file system.
struct FakeMount {
    // Guards every field below; storage_mount holds it while it records, waits and mounts, and the
    // test's own readers lock it too.
    std::mutex m;
    std::condition_variable cv;
    // One line per call in the form "source target type flags data", as in kCall7; take_calls
    // empties it.
    std::vector<std::string> calls;
    // False makes the call return -1 without mounting anything.
    bool succeed = true;
    bool hold = false;  // waits (bounded) until released
};
// Shared by all cases; the test sets succeed and hold only while no mount task is running, or
// before the task reaches its call.
FakeMount g_storage_mount;

// Stands in for the system's mount through DC_LocalStorageSetMount. data must point to a string,
// because it is appended as text. When succeed is set, a tmpfs goes onto target with the caller's
// source, so /proc/mounts lists e.g. /dev/mtdblock7 as the source, as a real mount would.
int storage_mount(const char* source, const char* target, const char* type, unsigned long flags,
               const void* data) {
    std::unique_lock<std::mutex> lk(g_storage_mount.m);
    g_storage_mount.calls.push_back(std::string(source) + " " + target + " " + type + " " + std::to_string(flags) +
                           " " + static_cast<const char*>(data));
    // wait_for gives up the mutex while it waits, so release_fake and take_calls can still lock
    // it. After 20 seconds the call goes on even if hold is still set, so a test that never
    // releases cannot hang.
    g_storage_mount.cv.wait_for(lk, std::chrono::seconds(20), [] { return !g_storage_mount.hold; });
    if (!g_storage_mount.succeed) return -1;
    return ::mount(source, target, "tmpfs", 0, nullptr);
}

void release_fake() {
    {
        std::lock_guard<std::mutex> lk(g_storage_mount.m);
        g_storage_mount.hold = false;
    }
    // Notified after the lock is dropped, so the woken call can take the mutex at once.
    g_storage_mount.cv.notify_all();
}

std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> lk(g_storage_mount.m);
    std::vector<std::string> out;
    // The swap empties the record, so each case compares only the calls made since the last take.
    out.swap(g_storage_mount.calls);
    return out;
}

// Only while no mount task can print: a capture of its own would also take what
// the task prints meanwhile.
int quiet_status() {
    qxtest::FdCapture hush("/tmp/status.txt");
    return QX_DC_localstorage_mounted();
}

// The outcome once the mount task (if any) has ended. Asked without a capture
// of its own: the task's message goes where the caller sends standard output.
int final_status() {
    int s = 0;
    // Polls until the status leaves 0, its value while a task is pending. On a timeout the EXPECT
    // records the failure and 0 is returned.
    EXPECT_TRUE(qxtest::wait_for([&] { return (s = QX_DC_localstorage_mounted()) != 0; }));
    return s;
}

// Placed before root= in kNand and nonNand, so the parse must find root= behind a long mtdparts=
// value.
const std::string kLongParts =
    "mtdparts=qx_nand:1M(bootloader),512K(sysconf),8M(kernel_a),8M(kernel_b),64M(rootfs_a),64M(rootfs_b),"
    "96M(system_a),96M(system_b),16M(BDlocalstorage),-(userdata)";
// root on /dev/mtdblock4 with rootfstype yaffs2 counts as NAND boot in these cases; nonNand, with
// root=/dev/sda1, does not.
const std::string kNand = "console=ttyS0,115200 " + kLongParts + " root=/dev/mtdblock4 rootfstype=yaffs2\n";
// Names BDlocalstorage as mtd7, so the expected device is /dev/mtdblock7 and the expected call is
// kCall7.
const std::string kMtd7 =
    "dev:    size   erasesize  name\n"
    "mtd0: 00100000 00020000 \"bootloader\"\n"
    "mtd6: 06000000 00020000 \"system_b\"\n"
    "mtd7: 01000000 00020000 \"BDlocalstorage\"\n";
// Partition 1, checked against a mount of /dev/mtdblock10, whose name begins with the same
// characters.
const std::string kMtd1 = "dev:    size   erasesize  name\nmtd1: 01000000 00020000 \"BDlocalstorage\"\n";
const std::string kCall7 = "/dev/mtdblock7 ./BDlocalstorage yaffs2 0 acp,no-checkpoint";

}  // namespace

TEST(LocalStorage, WhatIsMountedAndTheStatus) {
    qxtest::in_sandbox([] {
        qxsim::BoardConf conf;
        // With this configuration the board's own command line and /proc/mtd lead to
        // /dev/mtdblock6, as the first case expects.
        conf.set("localstorage_part", "256K");
        qxtest::OsalBoard osal(conf);
        const auto& b = osal.board();
        // Installs the fake. nullptr, used by the realMount case and after the loop, goes back to
        // the system's mount.
        DC_LocalStorageSetMount(storage_mount);

        struct Case {
            const char* what;
            std::string cmdline;  // "" keeps the board's own
            std::string mtd;
            const char* mountedBefore;  // source of a tmpfs mounted before ("" none)
            bool mountSucceeds;
            // Passes nullptr, so the system's mount runs; the case expects it to fail here, with
            // status 2 and no recorded call.
            bool realMount;
            // The return of DC_LocalStorageMount. It is 1 when the start refuses before any mount
            // (not NAND boot, no partition, no directory) and 0 when a task was started or the
            // storage is mounted already. A failed mount still returns 0 and shows only in the
            // status.
            int result;
            // The final status: 1 when mounted (by the call or already), 2 when refused or failed.
            int status;
            std::vector<std::string> calls;
            const char* message;
        };
        const std::string nonNand = "console=ttyS0 root=/dev/sda1 " + kLongParts + "\n";
        // In "partition 0 does not count", an mtd0 named BDlocalstorage is reported missing. In
        // "another partition's device", a mount with source /dev/mtdblock10 does not count as
        // /dev/mtdblock1 being mounted, so the whole device name must match. In "mounted already",
        // the tmpfs under ./before with source /dev/mtdblock7 is enough, wherever it is mounted.
        const Case cases[] = {
            {"the board's own partition",
             "",
             "",
             "",
             true,
             false,
             0,
             1,
             {"/dev/mtdblock6 ./BDlocalstorage yaffs2 0 acp,no-checkpoint"},
             "/dev/mtdblock6 is mounted to ./BDlocalstorage successfully("},
            {"not from NAND",
             nonNand,
             kMtd7,
             "",
             true,
             false,
             1,
             2,
             {},
             "It's not NAND bootup mode, don't mount BDlocalstorage.\n"},
            {"no partition",
             kNand,
             "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"boot\"\n",
             "",
             true,
             false,
             1,
             2,
             {},
             "BDlocalstorage NAND part device doesn't exist.\n"},
            {"partition 0 does not count",
             kNand,
             "mtd0: 00100000 00020000 \"BDlocalstorage\"\n",
             "",
             true,
             false,
             1,
             2,
             {},
             "BDlocalstorage NAND part device doesn't exist.\n"},
            {"root= after a long mtdparts=",
             kNand,
             kMtd7,
             "",
             true,
             false,
             0,
             1,
             {kCall7},
             "/dev/mtdblock7 is mounted to ./BDlocalstorage successfully("},
            {"the mount fails",
             kNand,
             kMtd7,
             "",
             false,
             false,
             0,
             2,
             {kCall7},
             "/dev/mtdblock7 failed to be mounted to ./BDlocalstorage\n"},
            {"the system's mount",
             kNand,
             kMtd7,
             "",
             true,
             true,
             0,
             2,
             {},
             "/dev/mtdblock7 failed to be mounted to ./BDlocalstorage\n"},
            {"mounted already",
             kNand,
             kMtd7,
             "/dev/mtdblock7",
             true,
             false,
             0,
             1,
             {},
             "BDlocalstorage already mounted.\n"},
            {"another partition's device",
             kNand,
             kMtd1,
             "/dev/mtdblock10",
             true,
             false,
             0,
             1,
             {"/dev/mtdblock1 ./BDlocalstorage yaffs2 0 acp,no-checkpoint"},
             "/dev/mtdblock1 is mounted to ./BDlocalstorage successfully("},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A new directory per case, /tmp/case0 to /tmp/case8, so ./BDlocalstorage never exists
            // beforehand and every case must print the "is created" message checked below.
            const std::string cwd = "/tmp/case" + std::to_string(n++);
            fs::create_directories(cwd);
            ASSERT_EQ(chdir(cwd.c_str()), 0);
            // These writes persist into later cases. An empty field therefore keeps the board's
            // own file only in the first case; in a later case it would keep the previous case's
            // text.
            if (!c.cmdline.empty()) std::ofstream(b.file("proc/cmdline")) << c.cmdline;
            if (!c.mtd.empty()) std::ofstream(b.file("proc/mtd")) << c.mtd;
            const std::string before = cwd + "/before";
            if (*c.mountedBefore) {
                fs::create_directories(before);
                // Mounted with a device name as its source, so /proc/mounts of the sandbox shows
                // that name.
                ASSERT_EQ(::mount(c.mountedBefore, before.c_str(), "tmpfs", 0, nullptr), 0);
            }
            // Set without the lock: the previous case joined its task, so no call can read it now.
            g_storage_mount.succeed = c.mountSucceeds;
            DC_LocalStorageSetMount(c.realMount ? nullptr : storage_mount);

            // final_status runs inside this capture, so the task's message lands in the same text
            // as the start's.
            qxtest::FdCapture out(cwd + ".out");
            EXPECT_EQ(DC_LocalStorageMount(), c.result);
            EXPECT_EQ(final_status(), c.status);
            const std::string text = out.text();
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
            EXPECT_NE(text.find("Failed to open ./BDlocalstorage or it's not directory.\n./BDlocalstorage is "
                                "created.\n"),
                      std::string::npos)
                << text;
            EXPECT_TRUE(fs::is_directory(cwd + "/BDlocalstorage"));
            EXPECT_EQ(take_calls(), c.calls);
            // A mount at ./BDlocalstorage is expected only when the fake was called and the status
            // is 1. "mounted already" has status 1, but its mount lies under ./before.
            EXPECT_EQ(qxtest::is_mount(cwd + "/BDlocalstorage"), c.status == 1 && !c.calls.empty());

            // After the join the status reads 0 again, as it does before any start.
            EXPECT_EQ(DC_LocalStorageJoin(), 0);
            EXPECT_EQ(quiet_status(), 0);
            // MNT_DETACH unmounts lazily; the return is ignored because cases that did not mount
            // leave nothing there.
            umount2((cwd + "/BDlocalstorage").c_str(), MNT_DETACH);
            if (*c.mountedBefore) umount2(before.c_str(), MNT_DETACH);
        }
        DC_LocalStorageSetMount(nullptr);
    });
}

TEST(LocalStorage, SlowMountAndAPlaceThatIsNoDirectory) {
    qxtest::in_sandbox([] {
        qxtest::OsalBoard osal;
        const auto& b = osal.board();
        std::ofstream(b.file("proc/cmdline")) << kNand;
        std::ofstream(b.file("proc/mtd")) << kMtd7;
        DC_LocalStorageSetMount(storage_mount);
        // The directory exists beforehand, so this start prints no "created" message.
        fs::create_directories("/tmp/slow/BDlocalstorage");
        ASSERT_EQ(chdir("/tmp/slow"), 0);

        // Pending while the mount runs; a second start meanwhile starts no second task.
        g_storage_mount.succeed = true;
        // Keeps the fake inside its call until release_fake, so the task stays pending.
        g_storage_mount.hold = true;
        EXPECT_EQ(DC_LocalStorageMount(), 0);
        // Once a call is recorded, the task is inside the mount.
        ASSERT_TRUE(qxtest::wait_for([] {
            std::lock_guard<std::mutex> lk(g_storage_mount.m);
            return !g_storage_mount.calls.empty();
        }));
        EXPECT_EQ(quiet_status(), 0);
        // Returns 0 while the task is pending. The single kCall7 taken below shows that no second
        // task called the mount.
        EXPECT_EQ(DC_LocalStorageMount(), 0);
        EXPECT_EQ(quiet_status(), 0);
        release_fake();
        {
            // Takes whatever the task prints while it finishes, keeping it out of the exact
            // comparison below.
            qxtest::FdCapture wait("/tmp/slow-wait.out");
            EXPECT_EQ(final_status(), 1);
        }
        EXPECT_EQ(take_calls(), std::vector<std::string>{kCall7});
        {
            qxtest::FdCapture out("/tmp/slow.out");
            EXPECT_EQ(QX_DC_localstorage_mounted(), 1);
            // Asking for the status prints it in exactly this form.
            EXPECT_EQ(out.text(), "QX_DC_localstorage_mounted = 1\n");
        }
        EXPECT_EQ(DC_LocalStorageJoin(), 0);
        EXPECT_EQ(DC_LocalStorageJoin(), 0);  // nothing left to join
        umount2("/tmp/slow/BDlocalstorage", MNT_DETACH);

        // A file where the directory belongs.
        fs::create_directories("/tmp/file");
        ASSERT_EQ(chdir("/tmp/file"), 0);
        // A regular file named BDlocalstorage blocks the directory. The start returns 1, prints
        // the failure message, sets status 2 and never calls the mount.
        std::ofstream("BDlocalstorage") << "x";
        qxtest::FdCapture out("/tmp/file.out");
        EXPECT_EQ(DC_LocalStorageMount(), 1);
        EXPECT_EQ(out.text(),
                  "Failed to open ./BDlocalstorage or it's not directory.\n./BDlocalstorage failed to be "
                  "created.\n");
        EXPECT_EQ(quiet_status(), 2);
        EXPECT_TRUE(take_calls().empty());
        DC_LocalStorageSetMount(nullptr);
    });
}
