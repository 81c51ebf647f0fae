// The package slots and the package list with a fake table of mount points and
// real packages; the device-event monitor against device control in the sandbox.
#include "frontend/uniImage_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_events.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/fake_mounts.h"
#include "support/osal_fixture.h"
#include "support/package_fixture.h"
#include "support/sandbox.h"
#include "upgrade/ou_log.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

void set_mount(int key, const std::string& path) {
    set_fake_mount(key, path);
}

// An empty string stands for any failing lookup, so tests can compare against "" for slots that
// are free or gone.
std::string dir_of(uint32_t index) {
    char buf[QX_OU_IMAGE_PATH_MAX];
    return QX_ouImgMan_GetOUimgDir(index, buf, sizeof buf) == QX_OK ? buf : "";
}

// The list comes back in a heap block that the caller releases with std::free; the slot indices
// come back in ascending order, as the comparisons in the tests show.
std::vector<uint32_t> used_slots() {
    uint32_t* list = nullptr;
    int count = -1;
    EXPECT_EQ(QX_ouImgMan_GetOUimgList(&list, &count), QX_OK);
    EXPECT_NE(list, nullptr);
    std::vector<uint32_t> out(list, list + count);
    std::free(list);
    return out;
}

// The row is prefilled with 'x' so that a missing terminator would show up in the comparison; SIZE
// lets a test pass a buffer smaller than a full row.
std::string describe(uint32_t index, QX_Status* st = nullptr, int size = QX_OU_IMAGE_ROW_SIZE) {
    std::vector<char> row(static_cast<size_t>(size), 'x');
    QX_Status s = QX_ouImgMan_GetOUimgDescStr(index, row.data(), size);
    if (st) *st = s;
    return s == QX_OK ? row.data() : "";
}

OU_ImageListView view() {
    OU_ImageListView v{};
    GetImageListView(&v);
    return v;
}

// Package slots on a simulated board (the engine reads the versions), with the
// fake mount table; devices are directories below a temporary directory.
class Slots : public ::testing::Test {
  protected:
    // The lookup is installed and the fake table is emptied on each SetUp, so every slot added in
    // a test resolves through mount points that the test itself set.
    void SetUp() override {
        ASSERT_EQ(QX_ouImgMan_Init(), QX_OK);
        ouImgMan_SetMountPointLookup(qxtest::fake_mount_point);
        qxtest::clear_fake_mounts();
    }
    void TearDown() override {
        // The lookup is reset before Deinit so that later tests outside this fixture do not keep
        // using the fake table.
        ouImgMan_SetMountPointLookup(nullptr);
        QX_ouImgMan_Deinit();
    }
    // A device KEY mounted at NAME; with a package of VERSION unless it is empty.
    std::string device(int key, const std::string& name, const std::string& version) {
        // Each device is a directory under the fixture's temporary directory; with a version it
        // gets a package built in the online_upgrade_img subdirectory.
        std::string mp = tmp.file(name);
        fs::create_directories(mp);
        if (!version.empty()) {
            PackageSpec desc;
            desc.version = version;
            make_package(mp + "/" QX_OU_IMAGE_DIR_NAME, desc);
        }
        set_mount(key, mp);
        return mp;
    }

    OsalBoard osal;
    TempDir tmp{"qxslots"};
};

}  // namespace

TEST_F(Slots, AddTakesTheFirstFreeSlotAndTheDevicesMountPoint) {
    // No package is needed for an add: the slot only records the device's mount point.
    std::string mp = device(3, "sda1", "");
    uint32_t index = 99;
    ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(3, &index), QX_OK);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(dir_of(0), mp + "/online_upgrade_img");
    // A successful add sets the changed flag once; reading it clears the flag, so the second read
    // gives 0.
    EXPECT_EQ(ouImgMan_TestAndClearChanged(), 1);
    EXPECT_EQ(ouImgMan_TestAndClearChanged(), 0);

    char small[8];
    // An eight-byte buffer still succeeds, but it holds only the first seven characters of the
    // path plus the terminator.
    ASSERT_EQ(QX_ouImgMan_GetOUimgDir(0, small, sizeof small), QX_OK);
    EXPECT_EQ(std::string(small), mp.substr(0, 7));

    struct Case {
        uint32_t key;
        QX_Status result;
    };
    // Key 5 has no fake mount and 0xffffffff is beyond every key, so neither add finds a mount
    // point.
    for (const Case& c : {Case{5, QX_OU_ERR_IMAGE_NOT_FOUND}, Case{0xffffffffu, QX_OU_ERR_IMAGE_NOT_FOUND}}) {
        EXPECT_EQ(QX_ouImgMan_AddOUimgByDevice(c.key, nullptr), c.result) << c.key;
    }
    // Slots 1 and 9 are empty, and 10 is one past the ten slots the table holds, so all three give
    // not-found.
    for (uint32_t index : {1u, 9u, 10u}) {
        EXPECT_EQ(QX_ouImgMan_GetOUimgDir(index, small, sizeof small), QX_OU_ERR_IMAGE_NOT_FOUND) << index;
    }
    EXPECT_EQ(ouImgMan_TestAndClearChanged(), 0) << "failed adds change nothing";
}

TEST_F(Slots, FullTableDuplicateKeysAndRemoval) {
    // Eleven devices, keys 0 to 10, are set up; the first ten fill slots 0 to 9 in key order,
    // which leaves key 10 for the full-table check.
    for (int key = 0; key <= 10; ++key) device(key, "d" + std::to_string(key), "");
    for (uint32_t key = 0; key < 10; ++key) {
        uint32_t index = 99;
        ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(key, &index), QX_OK);
        EXPECT_EQ(index, key);
    }
    // The eleventh: refused, the block freed (by the ByDevice form) or left to
    // the caller (by the plain form).
    EXPECT_EQ(QX_ouImgMan_AddOUimgByDevice(10, nullptr), QX_OU_ERR_IMAGE_TABLE_FULL);
    // On table-full the plain form leaves the path with the caller, which is why this string is
    // freed here after the refused add.
    char* mine = strdup("/elsewhere/online_upgrade_img");
    EXPECT_EQ(QX_ouImgMan_AddOUimg(10, mine, nullptr, nullptr), QX_OU_ERR_IMAGE_TABLE_FULL);
    std::free(mine);

    // A key already in a slot: that slot is replaced, nothing duplicated.
    std::string moved = device(4, "elsewhere", "");
    uint32_t index = 99;
    ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(4, &index), QX_OK);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(dir_of(4), moved + "/online_upgrade_img");
    EXPECT_EQ(used_slots().size(), 10u);

    // Removal: by key, or by key and mount path together.
    ouImgMan_TestAndClearChanged();
    struct Case {
        const char* what;
        uint32_t key;
        std::string mountPath;  // "" removes by key alone
        QX_Status result;
    };
    const Case cases[] = {
        {"unknown key", 12, "", QX_OU_ERR_IMAGE_NOT_FOUND},
        {"key with another device's mount path", 4, tmp.file("d4"), QX_OU_ERR_IMAGE_NOT_FOUND},
        {"key and its mount path", 4, moved, QX_OK},
        {"by key", 7, "", QX_OK},
        {"the same key again", 7, "", QX_OU_ERR_IMAGE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty mount path removes by key alone; otherwise both the key and the stored path
        // must match.
        QX_Status st = c.mountPath.empty() ? QX_ouImgMan_RemoveOUimgByDevice(c.key)
                                           : ouImgMan_RemoveOUimgAt(c.key, c.mountPath.c_str());
        EXPECT_EQ(st, c.result);
        // Only a removal that succeeds sets the changed flag.
        EXPECT_EQ(ouImgMan_TestAndClearChanged(), c.result == QX_OK ? 1 : 0);
    }
    // Removing keys 4 and 7 frees slots 4 and 7; the other eight stay in order.
    EXPECT_EQ(used_slots(), (std::vector<uint32_t>{0, 1, 2, 3, 5, 6, 8, 9}));
    EXPECT_EQ(QX_ouImgMan_AddOUimgByDevice(10, &index), QX_OK);
    // Key 10 takes slot 4, the lowest free index, rather than slot 7.
    EXPECT_EQ(index, 4u) << "the first free slot";
}

TEST_F(Slots, Descriptions) {
    device(0, "sda1", "2 5");
    device(1, "sdb1", "");  // no package
    // Key 2 maps to a bare "sdc1", so its row shows the mount path as given, with no slash in
    // front.
    set_mount(2, "sdc1");   // a mount path without a slash
    ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(0, nullptr), QX_OK);
    ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(1, nullptr), QX_OK);
    QX_OU_Version known{1, 7};
    // On success the slot keeps the strdup'd path, so it is not freed here.
    ASSERT_EQ(QX_ouImgMan_AddOUimg(2, strdup("/nowhere/online_upgrade_img"), &known, nullptr), QX_OK);
    ouImgMan_TestAndClearChanged();

    QX_Status st;
    // The row is the version, a comma, the part of the mount path from its last slash, and a
    // newline.
    EXPECT_EQ(describe(0, &st), "2-5,/sda1\n");
    // Given {1, 7}, the row prints the second number first: "7-1".
    EXPECT_EQ(describe(2, &st), "7-1,sdc1\n") << "a version given at the add is not read";
    // A five-byte buffer keeps "2-5," plus the terminator.
    EXPECT_EQ(describe(0, &st, 5), "2-5,") << "cut to the size";
    // Known now: the package is not read again.
    fs::remove(tmp.file("sda1/online_upgrade_img/ouimg.bin"));
    EXPECT_EQ(describe(0, &st), "2-5,/sda1\n");
    // The numbers are unsigned.
    QX_OU_Version top{4294967295u, 4294967294u};
    ASSERT_EQ(QX_ouImgMan_AddOUimg(2, strdup("/nowhere/online_upgrade_img"), &top, nullptr), QX_OK);
    // Both numbers print unsigned, the second number first, so 4294967294 comes before 4294967295.
    EXPECT_EQ(describe(2, &st), "4294967294-4294967295,sdc1\n");
    ouImgMan_TestAndClearChanged();

    // No readable version: the slot goes, the list is to be rebuilt, and the
    // console says which package and why.
    {
        PackageSpec noVersion;
        noVersion.version.reset();
        noVersion.files = {{"readme.txt", "no version here\n"}};
        const std::string mp = device(4, "sde1", "");
        make_package(mp + "/" QX_OU_IMAGE_DIR_NAME, noVersion);
    }
    // The package has files but no version, so the add still succeeds; the failure only shows when
    // its row is described.
    uint32_t unversioned = 0;
    ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(4, &unversioned), QX_OK);
    ouImgMan_TestAndClearChanged();
    struct Unreadable {
        uint32_t index;
        std::string dir, why;
    };
    // Slot 1's device has no package at all, while the unversioned slot has a package without a
    // version; the reason printed differs between the two.
    const Unreadable unreadable[] = {
        {1, tmp.file("sdb1"), "cannot read ouimg.bin (No such file or directory)"},
        {unversioned, tmp.file("sde1"),
         std::string("no readable version_info in ouimg.bin (") +
             OU_ErrorText(static_cast<uint32_t>(QX_OU_ERR_IMAGE_ACCESS)) + ")"},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.dir);
        std::string out;
        {
            // Standard output is captured into a file while the row is described, so the console
            // message can be checked afterwards.
            FdCapture cap(tmp.file("out"), 1);
            EXPECT_EQ(describe(u.index, &st), "");
            out = cap.text();
        }
        // The slot is dropped as part of the failed description, so its directory lookup is empty
        // and the changed flag is set.
        EXPECT_EQ(st, QX_OU_ERR_IMAGE_NOT_FOUND);
        EXPECT_EQ(dir_of(u.index), "");
        EXPECT_EQ(ouImgMan_TestAndClearChanged(), 1);
        EXPECT_NE(out.find("QX_ouImgMan_GetOUimgDescStr: " + u.dir +
                           "/online_upgrade_img is left out of the list: " + u.why + "\n"),
                  std::string::npos)
            << out;
    }
    // Slots 1 and 3 were dropped above, and 10 is past the table.
    for (uint32_t index : {1u, 3u, 10u}) {
        describe(index, &st);
        EXPECT_EQ(st, QX_OU_ERR_IMAGE_NOT_FOUND) << index;
    }

    // The engine already taken: its error, and the slot stays.
    device(3, "sdd1", "4 4");
    uint32_t index = 0;
    ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(3, &index), QX_OK);
    // While the engine is started, describing a row reports busy and the slot is kept, so the same
    // slot describes normally once the engine is stopped.
    ASSERT_EQ(QX_OU_StartAnyVersion(), QX_OK);
    describe(index, &st);
    EXPECT_EQ(st, QX_OU_ERR_BUSY);
    EXPECT_EQ(RefreshImageList(), QX_OU_ERR_BUSY) << "the pass is to be repeated";
    // Slots 0 and 2 are still described; the busy slot is left out of the count.
    EXPECT_EQ(view().count, 2) << "the package not described is not counted";
    EXPECT_EQ(QX_OU_Stop(), QX_OK);
    EXPECT_EQ(describe(index, &st), "4-4,/sdd1\n");
}

TEST_F(Slots, PackageList) {
    // Device 1 starts with no package, so one of the six slots holds nothing to describe.
    const char* versions[] = {"1 0", "", "1 2", "1 3", "1 4", "1 5"};
    for (int key = 0; key < 6; ++key) {
        device(key, "sd" + std::string(1, char('a' + key)) + "1", versions[key]);
        ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(static_cast<uint32_t>(key), nullptr), QX_OK);
    }
    // Device 1 comes, goes, and comes with another stick each step.
    struct Step {
        const char* what;
        const char* name;
        const char* version;  // "" no package
        std::vector<uint32_t> slots;
        std::vector<std::string> rows;
    };
    // Each step replaces slot 1 with a new stick, and the expected rows assume four visible rows,
    // filled from the described slots in slot order.
    const Step steps[] = {
        {"no package on it: left out, the rows move up",
         "sdb1",
         "",
         {0, 2, 3, 4, 5},
         {"1-0,/sda1\n", "1-2,/sdc1\n", "1-3,/sdd1\n", "1-4,/sde1\n"}},
        {"six packages: the first four described",
         "sdg1",
         "3 3",
         {0, 1, 2, 3, 4, 5},
         {"1-0,/sda1\n", "3-3,/sdg1\n", "1-2,/sdc1\n", "1-3,/sdd1\n"}},
        {"its row cannot be described: not left with the old text",
         "sdz1",
         "",
         {0, 2, 3, 4, 5},
         {"1-0,/sda1\n", "1-2,/sdc1\n", "1-3,/sdd1\n", "1-4,/sde1\n"}},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        device(1, st.name, st.version);
        ASSERT_EQ(QX_ouImgMan_AddOUimgByDevice(1, nullptr), QX_OK);
        // The flag is cleared after the add, so the check after the refresh sees only what the
        // refresh itself changed.
        ouImgMan_TestAndClearChanged();
        ASSERT_EQ(RefreshImageList(), QX_OK);
        OU_ImageListView v = view();
        EXPECT_EQ(std::vector<uint32_t>(v.slots, v.slots + v.count), st.slots);
        for (int i = 0; i < QX_OU_IMAGE_ROWS; ++i) EXPECT_EQ(v.rows[i], st.rows[static_cast<size_t>(i)]) << i;
        // A step whose stick has no package drops slot 1 during the refresh and sets the flag; a
        // stick with a package leaves the flag at 0.
        EXPECT_EQ(ouImgMan_TestAndClearChanged(), *st.version ? 0 : 1)
            << "a dropped package changes the list";
    }

    // The last device gone: an empty list.
    for (uint32_t key = 0; key < 6; ++key) QX_ouImgMan_RemoveOUimgByDevice(key);
    EXPECT_TRUE(used_slots().empty());
    ASSERT_EQ(RefreshImageList(), QX_OK);
    OU_ImageListView v = view();
    EXPECT_EQ(v.count, 0);
    // With no slots, every row is an empty string rather than leftover text.
    for (const auto& row : v.rows) EXPECT_STREQ(row, "");
}

// The monitor held up (its next log line waits on a full standard output)
// while network chatter and a burst of eight devices arrive: every device
// event is kept, none of the chatter takes room in the queue.
TEST(ImageMonitor, BurstWhileTheMonitorIsBusy) {
    in_sandbox(
        [] {
            prepare_device_control();
            OsalBoard osal;
            ASSERT_EQ(chdir("/tmp"), 0);  // where device control makes its local-storage directory
            ASSERT_EQ(InitImageMonitor(), QX_OK);
            ouImgMan_SetMountPointLookup(qxtest::fake_mount_point);
            for (int key = 0; key < 8; ++key) set_mount(key, "/m/" + std::to_string(key));

            // The pipe's write end is filled with non-blocking writes until a write fails, then
            // switched back to blocking. With it as standard output, the monitor's next log line
            // blocks.
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            fcntl(p[1], F_SETFL, O_NONBLOCK);
            char junk[4096] = {};
            while (write(p[1], junk, sizeof junk) > 0) {
            }
            fcntl(p[1], F_SETFL, 0);
            // Buffered output is flushed before fd 1 is swapped, so nothing earlier ends up in the
            // full pipe.
            fflush(nullptr);
            int saved = dup(1);
            dup2(p[1], 1);

            dcMonitorCallback(QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0);  // the monitor stalls here
            static char line[] = "bssid / frequency / signal level / flags / ssid";
            // Each kind of non-queued event is sent twice the queue depth, so these events alone
            // would overflow the queue if they took room in it.
            for (int i = 0; i < 2 * QX_OU_DEVICE_EVENT_QUEUE_DEPTH; ++i) {
                dcMonitorCallback(QX_DC_EVENT_NET_LINK, 1, i & 1);
                dcMonitorCallback(QX_DC_EVENT_WIFI_STATUS, reinterpret_cast<uintptr_t>(line),
                                  sizeof line - 1);
                dcMonitorCallback(QX_DC_EVENT_DEVICE_REMOVING, QX_DC_DEVCLASS_USB, 0);
            }
            // Keys 1 to 7 are mounted, then all eight are unmounted and mounted again; after the
            // whole burst, all eight should be in slots.
            for (uintptr_t key = 1; key < 8; ++key)
                dcMonitorCallback(QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, key);
            for (uintptr_t key = 0; key < 8; ++key)
                dcMonitorCallback(QX_DC_EVENT_DEVICE_UNMOUNTED, QX_DC_DEVCLASS_USB, key);
            for (uintptr_t key = 0; key < 8; ++key)
                dcMonitorCallback(QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, key);

            // The reader drains the pipe so that the stalled write can finish; it stops once every
            // write end is closed and read returns 0.
            std::thread drain([fd = p[0]] {
                char b[4096];
                while (read(fd, b, sizeof b) > 0) {
                }
            });
            // Standard output is restored and the pipe's last write end is closed, which gives the
            // draining thread its end of file.
            dup2(saved, 1);
            close(saved);
            close(p[1]);
            // Settled means eight slots, each slot at the index of its key and holding that key's
            // mount point.
            auto settled = [] {
                if (used_slots().size() != 8) return false;
                for (uint32_t key = 0; key < 8; ++key)
                    if (dir_of(key) != "/m/" + std::to_string(key) + "/online_upgrade_img") return false;
                return true;
            };
            EXPECT_TRUE(wait_for(settled));
            // The monitor is stopped before the join and before the read end is closed.
            EXPECT_EQ(StopImageMonitor(), QX_OK);
            drain.join();
            close(p[0]);
            ouImgMan_SetMountPointLookup(nullptr);
        },
        std::chrono::seconds(30));
}

// A stick with a real package: found at the start, pulled, plugged again,
// while the list refresher runs.
TEST(ImageMonitor, PlugAndPullAPackage) {
    in_sandbox([] {
        prepare_device_control();
        OsalBoard osal;
        ASSERT_EQ(chdir("/tmp"), 0);  // where device control makes its local-storage directory
        PackageSpec desc;
        desc.version = "3 7";
        // The package file's bytes are copied into an ext2 image as online_upgrade_img/ouimg.bin,
        // so the stick carries a package with version "3 7".
        std::string bin = slurp(make_package("/tmp/pkg", desc));
        ASSERT_FALSE(bin.empty());
        std::string img =
            make_image("/tmp/stick.img", ImageFs::ext2, {{"online_upgrade_img/ouimg.bin", bin}});
        fs::copy_file(img, "/tmp/again.img");

        // The draw callback is a capture-less lambda, so it can only reach static objects; the
        // context's address is how the test checks the pointer handed through.
        static std::atomic<int> draws{0};
        static int context;
        SetImageListDraw([](void* ctx) {
            EXPECT_EQ(ctx, &context);
            ++draws;
        });
        auto shows = [](const char* row) {
            return wait_for([row] {
                OU_ImageListView v = view();
                return v.count == 1 && std::string(v.rows[0]) == row;
            });
        };
        // The stick is plugged before the monitor starts, so the package must be found by the scan
        // at startup and not by a later event.
        plug("sdb", img, PlugBus::usb);
        ASSERT_EQ(InitImageMonitor(), QX_OK);
        ASSERT_EQ(StartRefreshImageList(&context), QX_OK);
        // A second start while the refresher is running is refused as in use.
        EXPECT_EQ(StartRefreshImageList(&context), QX_ERR_IN_USE);
        EXPECT_TRUE(shows("3-7,/sdb1\n"));
        EXPECT_EQ(dir_of(view().slots[0]), "/home/plovan/hotplug_dc/usb/sdb1/online_upgrade_img");
        // The list is drawn once it has changed (right after the row shows).
        EXPECT_TRUE(wait_for([] { return draws.load() > 0; }));

        unplug("sdb");
        // After the unplug, both the list view and the slot table must become empty.
        EXPECT_TRUE(wait_for([] { return view().count == 0 && used_slots().empty(); }));
        // The second stick comes in on another device name, so the row must show the new mount
        // point.
        plug("sdc", "/tmp/again.img", PlugBus::usb);
        EXPECT_TRUE(shows("3-7,/sdc1\n"));
        // The refresher and then the monitor are stopped, and the draw callback is reset last.
        EXPECT_EQ(StopRefreshImageList(), QX_OK);
        EXPECT_EQ(StopImageMonitor(), QX_OK);
        SetImageListDraw(nullptr);
    });
}
