#include <fcntl.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/tools/lib/sandbox.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using qxtest::ImageFs;
using qxtest::PlugBus;

namespace {

bool exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// The type the kernel shows in /proc/mounts for a mount point ("" when not mounted).
std::string mounted_type(const std::string& dir) {
    std::ifstream f("/proc/mounts");
    std::string src, mp, type, rest;
    std::string found;
    while (f >> src >> mp >> type && std::getline(f, rest))
        if (mp == dir) found = type;
    return found;
}

}  // namespace

// What the body sees, and that none of it reaches the host.
TEST(Sandbox, PrivateWorld) {
    std::string marker = "/etc/qx-sandbox-probe-" + std::to_string(getpid());
    const char* hostTmp = getenv("TMPDIR");
    std::string savedTmp = hostTmp ? hostTmp : "";
    setenv("TMPDIR", "/nonexistent-host-tmp", 1);
    qxtest::in_sandbox([&] {
        EXPECT_TRUE(qxsim::in_sandbox());
        // PID 1 is the reaper; the body is one of the first processes of its
        // namespace (a sanitizer's helper process may take a number before it).
        EXPECT_GT(getpid(), 1);
        EXPECT_LT(getpid(), 10);
        EXPECT_EQ(getppid(), 1);
        for (const char* dir : {"/home", "/tmp", "/run", "/dev", "/sys/block", "/etc/tmpfs"})
            EXPECT_EQ(mounted_type(dir), "tmpfs") << dir;
        for (const char* dir : {"/etc", "/usr/bin", "/usr/sbin"}) EXPECT_EQ(mounted_type(dir), "overlay") << dir;
        EXPECT_EQ(mounted_type("/sys"), "sysfs");
        // The sandbox's own network namespace: only its loopback interface.
        EXPECT_EQ(qxtest::slurp("/sys/class/net/lo/operstate").empty(), false);
        EXPECT_FALSE(exists("/sys/class/net/eth0"));
        EXPECT_TRUE(fs::is_empty("/home/plovan/root"));
        EXPECT_TRUE(fs::is_empty("/home/plovan_rwdata"));
        EXPECT_TRUE(exists("/etc/udhcpc.script"));
        for (const char* prog : {"/usr/bin/arping", "/sbin/ifconfig", "/sbin/route", "/etc/udhcpc/default.script"})
            EXPECT_EQ(access(prog, X_OK), 0) << prog;
        EXPECT_TRUE(fs::is_empty("/sys/block"));
        for (const char* node : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/fuse", "/dev/loop-control"})
            EXPECT_TRUE(exists(node)) << node;
        EXPECT_TRUE(exists("/dev/console"));
        std::ofstream(marker) << "x";
        EXPECT_TRUE(exists(marker));
        fs::create_directories("/home/plovan/hotplug_dc");
        {
            qxtest::TempDir scratch;  // in the sandbox's /tmp, whatever the host's TMPDIR
            EXPECT_EQ(scratch.path().rfind("/tmp/", 0), 0u) << scratch.path();
        }
        // Only the loopback interface, and it is up.
        EXPECT_NE(if_nametoindex("lo"), 0u);
        struct if_nameindex* list = if_nameindex();
        ASSERT_NE(list, nullptr);
        int n = 0;
        for (auto* i = list; i->if_index; ++i) ++n;
        if_freenameindex(list);
        EXPECT_EQ(n, 1);
    });
    if (hostTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists("/home/plovan/hotplug_dc"));
}

// A body that does not end is stopped by the watchdog, with its children.
TEST(Sandbox, WatchdogStopsTheBody) {
    qxsim::SandboxOptions opt;
    opt.timeout = std::chrono::milliseconds(300);
    std::string err;
    auto start = std::chrono::steady_clock::now();
    int rc = qxsim::sandbox_run(
        [] {
            if (fork() == 0) pause();
            pause();
            return 0;
        },
        opt, &err);
    EXPECT_EQ(rc, 124) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The body's status comes back; kept directories stay visible.
TEST(Sandbox, StatusAndKeptDirectory) {
    qxtest::TempDir tmp;
    std::ofstream(tmp.file("seen")) << "yes";
    qxsim::SandboxOptions opt;
    opt.keep = {tmp.path()};
    std::string err;
    std::string seen = tmp.file("seen");
    int rc = qxsim::sandbox_run([&] { return qxtest::slurp(seen) == "yes" ? 7 : 1; }, opt, &err);
    EXPECT_EQ(rc, 7) << err;
}

// Which images the kernel mounts, as the device table will try them.
TEST(Sandbox, ImagesMountAsTheBoardSees) {
    qxtest::in_sandbox([] {
        struct Case {
            ImageFs fs;
            const char* as;   // file-system type tried with mount(2)
            bool mounts;
        };
        const Case cases[] = {
            {ImageFs::ext2, "ext2", true},  {ImageFs::ext3, "ext2", true},  {ImageFs::ext3, "ext3", true},
            {ImageFs::ext4, "ext2", false}, {ImageFs::ext4, "ext3", false}, {ImageFs::blank, "ext2", false},
        };
        int i = 0;
        for (const auto& c : cases) {
            std::string name = std::string("sd") + static_cast<char>('a' + i++);
            std::map<std::string, std::string> files;
            if (c.fs != ImageFs::blank) files["hello.txt"] = "hi";
            auto img = qxtest::make_image("/tmp/" + name + ".img", c.fs, files);
            qxtest::plug(name, img, PlugBus::usb);
            std::string mp = "/tmp/mnt-" + name;
            fs::create_directories(mp);
            int rc = mount(("/dev/" + name + "1").c_str(), mp.c_str(), c.as, 0, nullptr);
            EXPECT_EQ(rc == 0, c.mounts) << name << " as " << c.as;
            if (rc == 0) {
                EXPECT_EQ(qxtest::slurp(mp + "/hello.txt"), "hi");
                EXPECT_EQ(umount(mp.c_str()), 0);
            }
            qxtest::unplug(name);
        }
        // NTFS: no kernel driver; ntfs-3g mounts it through FUSE.
        auto img = qxtest::make_image("/tmp/ntfs.img", ImageFs::ntfs);
        qxtest::plug("sdz", img, PlugBus::usb);
        fs::create_directories("/tmp/mnt-ntfs");
        auto r = qxtest::run({qxtest::which("mount.ntfs-3g"), "/dev/sdz1", "/tmp/mnt-ntfs"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mounted_type("/tmp/mnt-ntfs"), "fuseblk");
        EXPECT_EQ(umount("/tmp/mnt-ntfs"), 0);
        qxtest::unplug("sdz");
        // This kernel has no FAT driver, so no FAT stick is ever mounted here.
        EXPECT_EQ(qxtest::slurp("/proc/filesystems").find("vfat"), std::string::npos)
            << "the kernel has vfat now: add FAT sticks to the tests";
    });
}

// plug writes what the listener reads; unplug removes it and lets the loop go after the unmount.
TEST(Sandbox, PlugAndUnplug) {
    qxtest::in_sandbox([] {
        struct Case {
            const char* name;
            PlugBus bus;
            bool partition;
            const char* firstNode;
            const char* removable;
            bool usbPath;
        };
        const Case cases[] = {
            {"sda", PlugBus::usb, true, "sda1", "1\n", true},
            {"sdb", PlugBus::usb, false, "sdb", "1\n", true},
            {"sdc", PlugBus::sata, true, "sdc1", "0\n", false},
            {"mmcblk0", PlugBus::sd, true, "mmcblk0p1", "1\n", false},
        };
        auto img = qxtest::make_image("/tmp/stick.img", ImageFs::ext2, {{"a", "b"}});
        for (const auto& c : cases) {
            std::string disk = c.name;
            EXPECT_EQ(qxsim::plug_next_name(c.bus), disk);
            qxtest::plug(disk, img, c.bus, c.partition);
            struct stat part {}, whole {};
            ASSERT_EQ(stat(("/dev/" + std::string(c.firstNode)).c_str(), &part), 0) << c.firstNode;
            ASSERT_EQ(stat(("/dev/" + disk).c_str(), &whole), 0);
            EXPECT_TRUE(S_ISBLK(part.st_mode));
            EXPECT_EQ(part.st_rdev, whole.st_rdev);
            EXPECT_EQ(qxtest::slurp("/sys/block/" + disk + "/removable"), c.removable);
            std::string uevent = qxtest::slurp("/sys/block/" + disk + "/uevent");
            auto line = uevent.substr(uevent.find("PHYSDEVPATH="));
            EXPECT_EQ(line.find("usb") != std::string::npos, c.usbPath) << line;
        }
        // Unplug while mounted: the nodes go at once, the loop device after the unmount.
        struct stat st {};
        ASSERT_EQ(stat("/dev/sda1", &st), 0);
        std::string loopDev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        fs::create_directories("/tmp/m");
        ASSERT_EQ(mount("/dev/sda1", "/tmp/m", "ext2", 0, nullptr), 0);
        qxtest::unplug("sda");
        EXPECT_FALSE(exists("/dev/sda1"));
        EXPECT_FALSE(exists("/dev/sda"));
        EXPECT_FALSE(exists("/sys/block/sda"));
        EXPECT_EQ(umount("/tmp/m"), 0);
        std::string loopName = "loop" + std::to_string(minor(st.st_rdev));
        EXPECT_TRUE(qxtest::wait_for(
            [&] { return qxtest::slurp("/sys/class/block/" + loopName + "/size") == "0\n"; }))
            << loopName << " " << loopDev << " still bound";
        for (const char* d : {"sdb", "sdc", "mmcblk0"}) qxtest::unplug(d);
    });
}

// A plug that fails takes back what it made and leaves the caller's image
// descriptor open.
TEST(Sandbox, PlugFailures) {
    qxtest::in_sandbox([] {
        auto img = qxtest::make_image("/tmp/f.img", ImageFs::blank);
        int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto loops = [] { return std::distance(fs::directory_iterator("/dev/loop"), fs::directory_iterator()); };
        std::string err;
        std::ofstream("/dev/sdq") << "";  // in the way of the node
        EXPECT_FALSE(qxsim::plug("sdq", fd, PlugBus::usb, &err, qxsim::PlugOptions{.partition = false}));
        EXPECT_NE(err.find("cannot make /dev/sdq"), std::string::npos) << err;
        EXPECT_EQ(loops(), 0) << "the loop device is let go";
        EXPECT_FALSE(exists("/sys/block/sdq"));
        ASSERT_EQ(rename("/dev/loop-control", "/dev/lc"), 0);
        EXPECT_FALSE(qxsim::plug("sdr", fd, PlugBus::usb, &err));
        EXPECT_NE(err.find("loop-control"), std::string::npos) << err;
        ASSERT_EQ(rename("/dev/lc", "/dev/loop-control"), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the descriptor is still the caller's";
        close(fd);
    });
}

// qx-board run puts a program into the sandbox, one at a time; qx-board
// plug/unplug reach it from outside.
// no_emulation: plug and unplug join the sandbox's mount namespace (setns), which the kernel refuses to qemu-arm: its own threads share the process's filesystem attributes.
TEST(Sandbox, QxBoardRunPlugUnplug) {
    qxtest::TempDir tmp;
    std::string dir = tmp.file("board");
    std::string qxb = qxtest::build_path("sim/qx-board");
    ASSERT_EQ(qxtest::run({qxb, "up", dir}).status, 0);
    auto img = qxtest::make_image(tmp.file("stick.img"), ImageFs::ext2, {{"greeting", "hello"}});
    // The program waits for the stick, reads it and waits for it to go away.
    std::string script =
        "test -d \"$QX_BOARD\" || exit 3\n"
        "i=0; while [ ! -e /dev/sda1 ]; do i=$((i+1)); [ $i -gt 500 ] && exit 4; sleep 0.01; done\n"
        "mkdir -p /home/m && mount -t ext2 /dev/sda1 /home/m && cat /home/m/greeting && umount /home/m || exit 5\n"
        "touch \"$QX_BOARD/read\"\n"
        "i=0; while [ -e /dev/sda1 ]; do i=$((i+1)); [ $i -gt 500 ] && exit 6; sleep 0.01; done\n";
    qxtest::RunResult runRes;
    std::thread t([&] {
        qxtest::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        runRes = qxtest::run({qxb, "run", dir, "--", "/bin/sh", "-c", script}, o);
    });
    EXPECT_TRUE(qxtest::wait_for([&] { return exists(dir + "/sandbox.pid"); }));
    // A second run is refused: the board's commands reach the first one's
    // sandbox, where its program runs.
    const std::string first = qxtest::slurp(dir + "/sandbox.pid");
    auto second = qxtest::run({qxb, "run", dir, "--", "/bin/true"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("qx-board run: a sandbox runs for " + dir + " already (pid "),
              std::string::npos)
        << second.err;
    EXPECT_EQ(qxtest::slurp(dir + "/sandbox.pid"), first);
    auto p = qxtest::run({qxb, "plug", dir, "usb", img});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "sda\n");
    EXPECT_TRUE(qxtest::wait_for([&] { return exists(dir + "/read"); }));
    auto u = qxtest::run({qxb, "unplug", dir, "sda"});
    EXPECT_EQ(u.status, 0) << u.err;
    t.join();
    EXPECT_EQ(runRes.status, 0) << runRes.err;
    EXPECT_EQ(runRes.out, "hello");
    EXPECT_FALSE(exists(dir + "/sandbox.pid"));
    EXPECT_EQ(qxtest::run({qxb, "plug", dir, "usb", img}).status, 1);  // no sandbox any more
    EXPECT_EQ(qxtest::run({qxb, "plug", dir, "floppy", img}).status, 2);
}

// qx-board dms makes and removes media-server files inside a running sandbox;
// qx-board sata queues status words (4 bytes, little-endian) for the program
// that holds the controller open, and refuses when nobody does.
// no_emulation: qx-board dms and sata join the sandbox's mount namespace (setns), which the kernel refuses to qemu-arm: its own threads share the process's filesystem attributes.
TEST(Sandbox, QxBoardDmsAndSata) {
    qxtest::TempDir tmp;
    std::string dir = tmp.file("board");
    std::string qxb = qxtest::build_path("sim/qx-board");
    ASSERT_EQ(qxtest::run({qxb, "up", dir}).status, 0);
    auto none = qxtest::run({qxb, "sata", dir, "status", "0x0402"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no program has /dev/satq44 open"), std::string::npos) << none.err;
    EXPECT_EQ(qxtest::run({qxb, "sata", dir, "status", "0x1ffffffff"}).status, 2);
    EXPECT_EQ(qxtest::run({qxb, "dms", dir, "add", "x"}).status, 1);  // no sandbox yet

    std::string script =
        "exec 3<>\"$QX_BOARD/dev/satq44\" || exit 3\n"
        "i=0; while [ ! -e /dev/dlna_srv ]; do i=$((i+1)); [ $i -gt 500 ] && exit 4; sleep 0.01; done\n"
        "echo added\n"
        "od -An -tx1 -N4 <&3\n"
        "touch \"$QX_BOARD/seen\"\n"
        "i=0; while [ -e /dev/dlna_srv ]; do i=$((i+1)); [ $i -gt 500 ] && exit 6; sleep 0.01; done\n"
        "echo removed\n";
    qxtest::RunResult runRes;
    std::thread t([&] {
        qxtest::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        runRes = qxtest::run({qxb, "run", dir, "--", "/bin/sh", "-c", script}, o);
    });
    EXPECT_TRUE(qxtest::wait_for([&] { return exists(dir + "/sandbox.pid"); }));
    EXPECT_TRUE(qxtest::wait_for([&] { return qxtest::run({qxb, "sata", dir, "status", "0x0402"}).status == 0; }));
    auto add = qxtest::run({qxb, "dms", dir, "add", "srv"});
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(qxtest::run({qxb, "dms", dir, "add", "../etc/x"}).status, 1);
    EXPECT_TRUE(qxtest::wait_for([&] { return exists(dir + "/seen"); }));
    auto rm = qxtest::run({qxb, "dms", dir, "remove", "srv"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    t.join();
    EXPECT_EQ(runRes.status, 0) << runRes.err;
    EXPECT_EQ(runRes.out, "added\n 02 04 00 00\nremoved\n");
    EXPECT_EQ(qxtest::run({qxb, "dms", dir, "move", "srv"}).status, 2);
}
