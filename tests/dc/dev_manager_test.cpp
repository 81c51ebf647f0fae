/*
 * Tests the device table through recording substitutes for its system operations. SetUp installs
 * fake_run, fake_mount and fake_umount2 through DevMgr_SetSysOps, initialises the table and
 * empties the log, and TearDown unmounts everything before restoring the default operations and
 * lock timeout. Each substitute appends one line to a shared log under a mutex and succeeds only
 * for the programs or file-system types listed in the fixture's Fake, so a test first chooses
 * which attempts succeed and then compares the exact sequence of attempts. The global g_fake must
 * point at the running fixture's Fake before any table call reaches these operations.
 */
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dc/DC_uri.h"
#include "dc/dev_manager.h"

namespace {

// A fake mounter: records what would run and what would be mounted.
struct Fake {
    // Guards log and the two sets, because a mount can run on another thread while the test thread
    // reads the log, as in LockTimeoutIsAFailure.
    std::mutex m;
    std::vector<std::string> log;          // "run mount -t vfat ...", "mount ext2 /dev/x /mp", "umount /mp 0"
    std::set<std::string> runOk;           // programs (argv[0]) that succeed
    std::set<std::string> mountOk;         // file-system types mount(2) accepts
    // Each failing call also sets errno to EBUSY, so the table sees a busy mount point.
    int umountFailures = 0;                // failing umount2 calls before one succeeds
    // Atomic because fake_mount reads it before taking the mutex, letting the delayed mount sleep
    // without blocking other logging.
    std::atomic<int> mountDelayMs{0};
};
// The substitutes dereference this without a check, so it is set in SetUp before DevMgr_Init and
// cleared only after TearDown has restored the default operations.
Fake* g_fake = nullptr;

int fake_run(const char* const argv[], const char* out) {
    std::string line = "run";
    for (int i = 0; argv[i]; ++i) line += std::string(" ") + argv[i];
    if (out) line += std::string(" > ") + out;
    std::lock_guard<std::mutex> lk(g_fake->m);
    g_fake->log.push_back(line);
    // Success depends on argv[0] alone, so a case can let one program of a fallback chain succeed
    // and another fail.
    return g_fake->runOk.count(argv[0]) ? 0 : 256;
}

int fake_mount(const char* s, const char* t, const char* type, unsigned long flags, const void*) {
    // The sleep comes before the lock so the log stays usable while the table, not this mutex, is
    // held during the slow mount.
    if (int d = g_fake->mountDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    std::lock_guard<std::mutex> lk(g_fake->m);
    // " ro " is written only when MS_RDONLY is set, so a read-only retry shows up as a distinct
    // line.
    g_fake->log.push_back(std::string("mount ") + type + (flags & MS_RDONLY ? " ro " : " ") + s + " " + t);
    return g_fake->mountOk.count(type) ? 0 : -1;
}

int fake_umount2(const char* t, int flags) {
    std::lock_guard<std::mutex> lk(g_fake->m);
    g_fake->log.push_back(std::string("umount ") + t + (flags & MNT_DETACH ? " detach" : ""));
    if (g_fake->umountFailures > 0) {
        --g_fake->umountFailures;
        errno = EBUSY;
        return -1;
    }
    return 0;
}

// Member order follows DevMgr_SysOps: program runner, mount, then umount2.
const DevMgr_SysOps kFakeOps = {fake_run, fake_mount, fake_umount2};

class DevMgr : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake_;
        // By default only insmod runs and ext2 mounts succeed; the log is emptied after
        // DevMgr_Init so each test sees only its own calls.
        fake_.runOk = {"insmod"};
        fake_.mountOk = {"ext2"};
        DevMgr_SetSysOps(&kFakeOps);
        ASSERT_EQ(DevMgr_Init(), 0);
        fake_.log.clear();
    }
    void TearDown() override {
        // Unmounting comes first, while the substitutes are still installed, so no real umount
        // runs; the lock timeout is reset because one test lowers it to 50 ms.
        DevMgr_UmountAll();
        DevMgr_SetSysOps(nullptr);
        DevMgr_SetLockTimeout(16000);
        g_fake = nullptr;
    }
    std::vector<std::string> take_log() {
        std::lock_guard<std::mutex> lk(fake_.m);
        return std::exchange(fake_.log, {});
    }
    Fake fake_;
};

// A failing lookup turns into "rc" plus the result, so a failure and a path compare as plain
// strings.
std::string by_index(int slot) {
    char buf[128] = "untouched";
    int rc = DevMgr_GetMountPointByIndex(slot, buf);
    return rc == 0 ? buf : "rc" + std::to_string(rc);
}

std::string by_ordinal(uint32_t n) {
    char buf[128] = "untouched";
    // The result and the buffer are both kept, which shows when a call returns 0 without writing
    // anything.
    int rc = DevMgr_GetMountPoint(n, buf);
    return std::to_string(rc) + ":" + buf;
}

}  // namespace

// Each kind runs its own program (an argument vector) or system call.
TEST_F(DevMgr, MountByKind) {
    struct Case {
        QX_DC_FsKind kind;
        const char* mp;
        std::vector<std::string> runOk;
        std::vector<std::string> mountOk;
        int result;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {QX_DC_FS_ISO9660, "/m/a", {"mount"}, {}, 0, {"run mount -t iso9660 -o ro,utf8 /dev/d /m/a"}},
        {QX_DC_FS_UDF, "/m/a", {}, {"udf"}, 0, {"mount udf ro /dev/d /m/a"}},
        {QX_DC_FS_CDDA, nullptr, {}, {}, 0, {}},
        {QX_DC_FS_FAT, "/m/a", {}, {}, -1,
         {"run mount -t vfat -o codepage=850,iocharset=iso8859-1,shortname=mixed,utf8 /dev/d /m/a"}},
        {QX_DC_FS_NTFS, "/m/a", {"mount"}, {}, 0, {"run mount /dev/d /m/a -t ufsd --force"}},
        {QX_DC_FS_NTFS, "/m/a", {"mount.ntfs-3g"}, {}, 0,
         {"run mount /dev/d /m/a -t ufsd --force", "run mount.ntfs-3g /dev/d /m/a"}},
        {QX_DC_FS_EXT2, "/m/a", {}, {}, -1, {"mount ext2 /dev/d /m/a", "mount ext2 ro /dev/d /m/a"}},
        {QX_DC_FS_EXT3, "/m/a", {}, {"ext3"}, 0, {"mount ext3 /dev/d /m/a"}},
        {QX_DC_FS_PTP, "/m/usb/MediaDisk", {"gphotofs"}, {}, 0, {"run gphotofs /m/usb/MediaDisk"}},
        {QX_DC_FS_PTP, "/m/usb/sda1", {"gphotofs"}, {}, -1, {}},
        {static_cast<QX_DC_FsKind>(9), "/m/a", {}, {}, -1, {}},
    };
    // The allowed programs and types are replaced per case, so each case starts with nothing
    // succeeding except what it lists.
    for (const auto& c : cases) {
        fake_.runOk = {c.runOk.begin(), c.runOk.end()};
        fake_.mountOk = {c.mountOk.begin(), c.mountOk.end()};
        EXPECT_EQ(DevMgr_Mount("/dev/d", c.mp, c.kind, 1), c.result) << "kind " << c.kind;
        EXPECT_EQ(take_log(), c.log) << "kind " << c.kind;
        if (c.result == 0) {
            char buf[128] = "none";
            // An audio CD entry is recorded with a null mount point, so the lookup by name fails
            // for it although the mount succeeded.
            EXPECT_EQ(DevMgr_GetMountPointByName("/dev/d", buf), c.mp ? 0 : -1);
            EXPECT_EQ(DevMgr_Umount("/dev/d"), 0);
        }
        uint32_t n = 9;
        // The table must be empty after every case: successful mounts were unmounted above and
        // failed ones never left an entry.
        DevMgr_GetCount(&n);
        EXPECT_EQ(n, 0u);
        // Drops the unmount lines so the next case's log starts empty.
        take_log();
    }
}

// Slot index and ordinal differ once an earlier slot is free.
TEST_F(DevMgr, LookupsBySlotOrdinalNameAndPath) {
    // Attribute 0x1ff is read back below as 0xff, so only the low eight bits are kept.
    ASSERT_EQ(DevMgr_Mount("/dev/sda1", "/home/plovan/hotplug_dc/usb/sda1", QX_DC_FS_EXT2, 0x1ff), 0);
    ASSERT_EQ(DevMgr_Mount("/dev/sdb1", "/home/plovan/hotplug_dc/usb/sdb1", QX_DC_FS_EXT2, 1), 0);
    ASSERT_EQ(DevMgr_Mount("/dev/sda10", "/home/plovan/hotplug_dc/usb/sda10", QX_DC_FS_EXT2, 1), 0);
    // Slots 0 and 2 stay used and slot 1 is empty, which is what separates slot index from
    // ordinal.
    ASSERT_EQ(DevMgr_Umount("/dev/sdb1"), 0);  // slot 1 free

    EXPECT_EQ(by_index(0), "/home/plovan/hotplug_dc/usb/sda1");
    EXPECT_EQ(by_index(1), "rc-1");
    EXPECT_EQ(by_index(2), "/home/plovan/hotplug_dc/usb/sda10");
    EXPECT_EQ(by_index(8), "rc-1");
    EXPECT_EQ(by_index(-1), "rc-1");
    // Ordinals count used entries from zero, so ordinal 1 is the second used entry, in slot 2;
    // ordinal 2 is past the end yet returns 0 and leaves the buffer unwritten.
    EXPECT_EQ(by_ordinal(1), "0:/home/plovan/hotplug_dc/usb/sda10");
    EXPECT_EQ(by_ordinal(2), "0:untouched");
    uint32_t attr = 0;
    EXPECT_EQ(DevMgr_GetAttributeByIndex(0, &attr), 0);
    EXPECT_EQ(attr, 0xffu);
    // GetAttribute takes an ordinal: ordinal 1 is the slot-2 device, mounted with attribute 1.
    EXPECT_EQ(DevMgr_GetAttribute(1, &attr), 0);
    EXPECT_EQ(attr, 1u);
    EXPECT_EQ(DevMgr_GetMountPointByIndex(0, nullptr), -1);

    struct NameCase {
        const char* name;
        int slot;
    };
    // Names match exactly: the shorter "/dev/sda" does not match "/dev/sda1", and "/dev/sda10" is
    // not taken for "/dev/sda1".
    const NameCase names[] = {{"/dev/sda1", 0}, {"/dev/sda10", 2}, {"/dev/sdb1", -1}, {"/dev/", -1},
                              {"/dev/sda", -1}, {nullptr, -1}};
    for (const auto& c : names) EXPECT_EQ(DevMgr_FindByName(c.name), c.slot) << (c.name ? c.name : "NULL");

    struct PathCase {
        const char* path;
        const char* device;  // nullptr: not found
    };
    // A mount point matches only as a whole path or as a leading directory, so the one ending in
    // sda10 does not claim a path under sda100, and the emptied slot is never found.
    const PathCase paths[] = {
        {"/home/plovan/hotplug_dc/usb/sda1/music", "/dev/sda1"},
        {"/home/plovan/hotplug_dc/usb/sda1", "/dev/sda1"},
        {"/home/plovan/hotplug_dc/usb/sda10/x", "/dev/sda10"},
        {"/home/plovan/hotplug_dc/usb/sda100/x", nullptr},
        {"/home/plovan/hotplug_dc/usb/sdb1/x", nullptr},
        {"/home/plovan/hotplug_dc/", nullptr},  // 24 characters
    };
    for (const auto& c : paths) {
        char out[128] = "";
        int rc = DevMgr_GetDeviceNameByPath(c.path, out);
        EXPECT_EQ(rc, c.device ? 0 : -1) << c.path;
        if (c.device) {
            EXPECT_STREQ(out, c.device) << c.path;
        }
    }
}

// One entry per device and per directory; a full table is found before mounting.
TEST_F(DevMgr, RecordedDeviceFullTableAndUnmount) {
    ASSERT_EQ(DevMgr_Mount("/dev/sda1", "/m/sda1", QX_DC_FS_EXT2, 1), DEVMGR_OK);
    take_log();
    // The same device at another directory is reported as already present, while another device at
    // a recorded directory fails, and neither case reaches mount.
    EXPECT_EQ(DevMgr_Mount("/dev/sda1", "/m/other", QX_DC_FS_EXT2, 1), DEVMGR_ALREADY);
    EXPECT_EQ(DevMgr_Mount("/dev/sdb1", "/m/sda1", QX_DC_FS_EXT2, 1), DEVMGR_FAIL);
    EXPECT_TRUE(take_log().empty()) << "nothing is mounted for a recorded device or directory";

    // The audio CD needs no mount point and takes slot 1, so the loop from 2 fills every remaining
    // slot.
    ASSERT_EQ(DevMgr_Mount("/dev/cd", nullptr, QX_DC_FS_CDDA, 0), DEVMGR_OK);
    for (int i = 2; i < DEVMGR_TABLE_SIZE; ++i)
        ASSERT_EQ(DevMgr_Mount(("/dev/sd" + std::to_string(i)).c_str(), ("/m/" + std::to_string(i)).c_str(),
                               QX_DC_FS_EXT2, 1),
                  DEVMGR_OK);
    take_log();
    // A full table is detected before any mount attempt, so the log stays empty.
    EXPECT_EQ(DevMgr_Mount("/dev/sdz1", "/m/z", QX_DC_FS_EXT2, 1), DEVMGR_FULL);
    EXPECT_TRUE(take_log().empty()) << "a full table mounts nothing";

    // An audio CD is freed without an unmount; a busy device keeps its entry.
    EXPECT_EQ(DevMgr_Umount("/dev/cd"), 0);
    // With one failing umount, a plain Umount first runs a listing of the process's descriptors
    // into a file, then tries once and keeps the entry.
    fake_.umountFailures = 1;
    EXPECT_EQ(DevMgr_Umount("/dev/sda1"), DEVMGR_FAIL);
    EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), 0);
    auto log = take_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("run ls -al /proc/", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("/fd > BDlocalstorage/umountoutput.txt"), std::string::npos) << log[0];
    EXPECT_EQ(log[1], "umount /m/sda1");
    // A quiet retry, kept until released, then a lazy detach.
    fake_.umountFailures = 1;
    // The quiet flag drops the listing run, and the keep flag leaves the entry in place after the
    // detach succeeds on the second call.
    EXPECT_EQ(DevMgr_UmountEx("/dev/sda1", DEVMGR_UMOUNT_QUIET | DEVMGR_UMOUNT_KEEP), DEVMGR_FAIL);
    EXPECT_EQ(DevMgr_UmountEx("/dev/sda1", DEVMGR_UMOUNT_QUIET | DEVMGR_UMOUNT_KEEP | DEVMGR_UMOUNT_DETACH), 0);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"umount /m/sda1", "umount /m/sda1 detach"}));
    EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), 0) << "kept until released";
    // A kept entry still blocks a new mount of the same device until it is released.
    EXPECT_EQ(DevMgr_Mount("/dev/sda1", "/m/sda1", QX_DC_FS_EXT2, 1), DEVMGR_ALREADY);
    EXPECT_EQ(DevMgr_Release("/dev/sda1"), 0);
    EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), -1);
    // /dev/sd2 is still mounted, so Release refuses it.
    EXPECT_EQ(DevMgr_Release("/dev/sd2"), -1) << "only unmounted entries are released";
    // Unmounting a device that has no entry still returns 0.
    EXPECT_EQ(DevMgr_Umount("/dev/none"), 0);
}

// The public calls: copies out, base path as URI alias, error results.
TEST_F(DevMgr, PublicCalls) {
    // The URI module is started before an alias is set, because SetDeviceBasepath registers the
    // base path there.
    DC_URI_Init();
    ASSERT_EQ(DevMgr_Mount("/dev/sda1", "/home/plovan/hotplug_dc/usb/sda1", QX_DC_FS_EXT2, 1), 0);
    uint32_t n = 0;
    EXPECT_EQ(QX_DC_GetTotalDeviceNumber(nullptr), QX_DC_ERR_NULL_ARGUMENT);
    EXPECT_EQ(QX_DC_GetTotalDeviceNumber(&n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(QX_DC_SetDeviceBasepath(0, "file:///usb1"), 0);
    EXPECT_EQ(QX_DC_SetDeviceBasepath(0, "file:///usb1"), 0);  // replaces the alias
    char* path = nullptr;
    // The alias prefix is replaced by the slot's mount point, and the caller frees the returned
    // string.
    ASSERT_EQ(DC_URI_Resolve("file:///usb1/a.mp3", &path), 0);
    EXPECT_STREQ(path, "/home/plovan/hotplug_dc/usb/sda1/a.mp3");
    std::free(path);

    QX_DC_DeviceAttribute a{};
    ASSERT_EQ(QX_DC_GetDeviceAttribute(0, &a), 0);
    // Unmounting before the fields are checked shows that the attribute holds copies, which must
    // be freed with QX_DC_ReleaseDeviceAttribute.
    ASSERT_EQ(DevMgr_Umount("/dev/sda1"), 0);  // the copy outlives the entry
    EXPECT_STREQ(a.szName, "/dev/sda1");
    EXPECT_STREQ(a.mountPoint, "/home/plovan/hotplug_dc/usb/sda1");
    EXPECT_STREQ(a.basePath, "file:///usb1");
    EXPECT_EQ(a.used, 1u);
    QX_DC_ReleaseDeviceAttribute(&a);
    EXPECT_EQ(a.szName, nullptr);

    testing::internal::CaptureStdout();
    // Slot 0 was emptied and slot 3 was never used, so both calls fail and print the message
    // searched for below.
    EXPECT_EQ(QX_DC_GetDeviceAttribute(0, &a), QX_DC_ERR_FAILED);
    EXPECT_EQ(QX_DC_SetDeviceBasepath(3, "file:///x"), QX_DC_ERR_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error occured!"), std::string::npos);
    DC_URI_Free();
}

// A call that cannot have the table lock in time fails instead of going on without it.
TEST_F(DevMgr, LockTimeoutIsAFailure) {
    // The slow mount holds the table lock for about 400 ms, and every other call gives up after 50
    // ms instead.
    DevMgr_SetLockTimeout(50);
    fake_.mountDelayMs = 400;
    std::thread slow([] { EXPECT_EQ(DevMgr_Mount("/dev/sda1", "/m/a", QX_DC_FS_EXT2, 1), 0); });
    // At 100 ms the first mount is still inside its 400 ms delay, so these three calls run out of
    // time and fail, whatever state the table is in.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), -1);
    char buf[128] = "untouched";
    EXPECT_EQ(DevMgr_GetMountPointByIndex(0, buf), -1);
    EXPECT_EQ(DevMgr_Mount("/dev/sdb1", "/m/b", QX_DC_FS_EXT2, 1), -1);
    slow.join();
    fake_.mountDelayMs = 0;
    // Once the slow mount finishes, its entry is present, and the refused mount left no entry.
    EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), 0);
    EXPECT_EQ(DevMgr_FindByName("/dev/sdb1"), -1);
}

// Before the table exists (and after it is gone).
TEST(DevMgrNotInit, Results) {
    // Runs without the fixture and so without DevMgr_Init; a table call then returns
    // DEVMGR_NOT_INIT, and FindByName gives -1 as for an unknown name.
    char buf[8];
    EXPECT_EQ(DevMgr_Mount("/dev/sda1", "/m", QX_DC_FS_EXT2, 1), DEVMGR_NOT_INIT);
    EXPECT_EQ(DevMgr_Umount("/dev/sda1"), DEVMGR_NOT_INIT);
    EXPECT_EQ(DevMgr_GetMountPoint(0, buf), DEVMGR_NOT_INIT);
    QX_DC_DeviceAttribute a{};
    EXPECT_EQ(DevMgr_GetEntry(0, &a), DEVMGR_NOT_INIT);
    EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), -1);
}
