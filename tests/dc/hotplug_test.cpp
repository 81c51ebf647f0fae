// The hot-plug manager against media plugged into the sandbox: real images on
// loop devices, real mounts, the board's fixed paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <usb.h>

#include "dc/dc_hotplug.h"
#include "dc/dc_usb_tables.h"
#include "dc/dc_usbcheck.h"
#include "dc/dev_manager.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"
#include "support/usbfs.h"

namespace fs = std::filesystem;
using qxtest::ImageFs;
using qxtest::PlugBus;

namespace {

using Ev = qxtest::DcEvent;
using qxtest::is_mount;
using qxtest::wait_dc_events;

std::vector<Ev> events() { return qxtest::dc_events(); }

const Ev kMountedUsb0{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0};

const char kRoot[] = "/home/plovan/hotplug_dc";
using qxtest::kUsbfsRoot;
const char* const kUsbfs = kUsbfsRoot;

// The hot-plug manager on "/dev/", with the board's stand-in programs, a
// short unmount retry and the OS layer on a simulated board in the sandbox.
class Manager {
public:
    explicit Manager(uint32_t attempts = 4, uint32_t intervalMs = 50) {
        EXPECT_EQ(osal_.status(), QX_OK);
        qxtest::prepare_device_control(attempts, intervalMs);
        qxtest::take_dc_events();
        EXPECT_EQ(DevMgr_Init(), 0);
        EXPECT_EQ(DC_HotplugStart(&ctx_, 1, "/dev/", qxtest::record_dc_event), 0);
    }
    ~Manager() {
        DC_HotplugStop(&ctx_);
        DevMgr_UmountAll();
    }

private:
    qxtest::OsalBoard osal_;  // made first, gone last
    DC_MonitorContext* ctx_ = nullptr;
};

// A stick that mounts, plugged after the case's own nodes: when its event has
// come, the worker has served every request before it.
void plug_sentinel(const char* name = "sdy") {
    qxtest::plug(name, qxtest::make_image(std::string("/tmp/") + name + ".img", ImageFs::ext2), PlugBus::usb);
}

void make_node(const std::string& name, const std::string& likeDisk) {
    struct stat st {};
    ASSERT_EQ(stat(("/dev/" + likeDisk).c_str(), &st), 0);
    ASSERT_EQ(mknod(("/dev/" + name).c_str(), S_IFBLK | 0600, st.st_rdev), 0) << name;
}

}  // namespace

// What one plugged medium gives: the events and where it is mounted.
TEST(Hotplug, PlugScenarios) {
    struct Case {
        const char* what;
        const char* disk;
        ImageFs fs;
        PlugBus bus;
        bool partition;
        std::vector<Ev> events;
        const char* mountDir;    // mounted here ("" none)
        const char* absentDir;   // no such directory
    };
    const Case cases[] = {
        {"usb stick: sda1 then sda", "sda", ImageFs::ext2, PlugBus::usb, true, {kMountedUsb0}, "usb/sda1", "usb/sda"},
        {"superfloppy", "sda", ImageFs::ext2, PlugBus::usb, false, {kMountedUsb0}, "usb/sda", "usb/sda1"},
        {"ext3 stick", "sda", ImageFs::ext3, PlugBus::usb, true, {kMountedUsb0}, "usb/sda1", "usb/sda"},
        {"ntfs stick through ntfs-3g", "sda", ImageFs::ntfs, PlugBus::usb, true, {kMountedUsb0}, "usb/sda1", ""},
        {"sd card", "mmcblk0", ImageFs::ext2, PlugBus::sd, true,
         {{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_SD, 0}}, "sd/mmc0p1", "sd/mmc0"},
        {"sata disk", "sda", ImageFs::ext2, PlugBus::sata, true,
         {{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_SATA, 0}}, "sata/sda1", "usb/sda1"},
        {"ext4: no file system this board mounts", "sda", ImageFs::ext4, PlugBus::usb, true, {}, "", "usb/sda1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qxtest::in_sandbox([&] {
            Manager m;
            auto img = qxtest::make_image("/tmp/medium.img", c.fs, {});
            qxtest::plug(c.disk, img, c.bus, c.partition);
            bool mounts = !c.events.empty();
            if (!mounts) plug_sentinel();
            ASSERT_TRUE(wait_dc_events(1)) << "no event";
            auto ev = events();
            if (!mounts) {
                ASSERT_EQ(ev.size(), 1u);
                EXPECT_EQ(ev[0].code, QX_DC_EVENT_DEVICE_MOUNTED);
                ev.clear();
            }
            EXPECT_EQ(ev, c.events);
            if (*c.mountDir) {
                EXPECT_TRUE(is_mount(std::string(kRoot) + "/" + c.mountDir)) << c.mountDir;
            }
            if (*c.absentDir) {
                // The sentinel can be served while the medium that mounts
                // nowhere is still being tried: its directory must go then.
                const std::string absent = std::string(kRoot) + "/" + c.absentDir;
                EXPECT_TRUE(qxtest::wait_for([&] { return !fs::exists(absent); })) << c.absentDir;
            }
        });
    }
}

// Nodes the listener passes over; the rest of the same batch is still handled.
TEST(Hotplug, IgnoredNodesAndTheChecker) {
    qxtest::in_sandbox([] {
        Manager m;
        auto img = qxtest::make_image("/tmp/medium.img", ImageFs::ext2);
        qxtest::plug("sda", img, PlugBus::usb);
        ASSERT_TRUE(wait_dc_events(1));
        std::string longName = "sd" + std::string(58, 'x');  // "/dev/" + 60 characters
        make_node(longName, "sda1");
        make_node("mmcblk8", "sda1");
        std::ofstream("/dev/dlna_x") << "";
        qxtest::usbfs_add(kUsbfs, qxtest::usb_keyboard("001/002"));  // seen only at the next census
        plug_sentinel("sdb");
        ASSERT_TRUE(wait_dc_events(2));
        EXPECT_FALSE(fs::exists(std::string(kRoot) + "/usb/" + longName));
        EXPECT_FALSE(fs::exists(std::string(kRoot) + "/sd/mmc8"));
        EXPECT_EQ(events(), (std::vector<Ev>{kMountedUsb0, {QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 1}}))
            << "dlna_x and the bad names trigger nothing";
        // A node of another kind wakes the checker.
        std::ofstream("/dev/ttyUSB0") << "";
        ASSERT_TRUE(wait_dc_events(3));
        EXPECT_EQ(events()[2], (Ev{QX_DC_EVENT_USB_HUB_HID_ADDED, 0, 0}));
    });
}

// Pulling a medium: REMOVING at once, then UNMOUNTED with the same class and slot.
TEST(Hotplug, Removal) {
    struct Case {
        const char* disk;
        PlugBus bus;
        uint32_t cls;
        const char* dir;
    };
    const Case cases[] = {
        {"sda", PlugBus::usb, QX_DC_DEVCLASS_USB, "usb/sda1"},
        {"mmcblk0", PlugBus::sd, QX_DC_DEVCLASS_SD, "sd/mmc0p1"},
        {"sda", PlugBus::sata, QX_DC_DEVCLASS_SATA, "sata/sda1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        qxtest::in_sandbox([&] {
            Manager m;
            qxtest::plug(c.disk, qxtest::make_image("/tmp/m.img", ImageFs::ext2), c.bus);
            ASSERT_TRUE(wait_dc_events(1));
            qxtest::unplug(c.disk);
            ASSERT_TRUE(wait_dc_events(3));
            EXPECT_EQ(events(), (std::vector<Ev>{{QX_DC_EVENT_DEVICE_MOUNTED, c.cls, 0},
                                                 {QX_DC_EVENT_DEVICE_REMOVING, c.cls, 0},
                                                 {QX_DC_EVENT_DEVICE_UNMOUNTED, c.cls, 0}}));
            EXPECT_FALSE(fs::exists(std::string(kRoot) + "/" + c.dir));
            std::string node = "/dev/" + qxsim::plug_partition_name(c.disk);
            EXPECT_TRUE(qxtest::wait_for([&] { return DevMgr_FindByName(node.c_str()) == -1; }))
                << "the slot is freed after UNMOUNTED";
        });
    }
}

// Plugs stick sda holding one file, opens that file on the mount and pulls the
// stick; returns the open descriptor (-1 on failure).
int pull_while_open(const std::string& image, const char* file, const char* content) {
    qxtest::plug("sda", qxtest::make_image(image, ImageFs::ext2, {{file, content}}), PlugBus::usb);
    if (!wait_dc_events(1)) return -1;
    int fd = open((std::string(kRoot) + "/usb/sda1/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) qxtest::unplug("sda");
    return fd;
}

const Ev kRemovingUsb0{QX_DC_EVENT_DEVICE_REMOVING, QX_DC_DEVCLASS_USB, 0};
const Ev kUnmountedUsb0{QX_DC_EVENT_DEVICE_UNMOUNTED, QX_DC_DEVCLASS_USB, 0};

// A file held open: bounded retries, a second REMOVING, then the lazy detach.
TEST(Hotplug, BusyStickIsDetached) {
    qxtest::in_sandbox([] {
        Manager m(4, 50);
        int fd = pull_while_open("/tmp/m.img", "song.mp3", "la");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_dc_events(4));
        EXPECT_EQ(events(), (std::vector<Ev>{kMountedUsb0, kRemovingUsb0, kRemovingUsb0, kUnmountedUsb0}));
        EXPECT_FALSE(is_mount(std::string(kRoot) + "/usb/sda1"));
        EXPECT_FALSE(fs::exists(std::string(kRoot) + "/usb/sda1"));
        char buf[3] = {};
        errno = 0;
        EXPECT_EQ(read(fd, buf, 2), -1);  // the stick is gone: the open file no longer reads
        EXPECT_EQ(errno, EIO);
        close(fd);
    });
}

// A stick plugged again while its old mount is still being retried: mounted
// once the old one is gone, with one MOUNTED for it.
// no_emulation: under qemu-arm 7.2 the mount helper spawned here, while the unmount retries read all the time, hung before its exec in about one run of five when this test came in; the cause is not known.
TEST(Hotplug, ReplugWhileUnmountRetries) {
    qxtest::in_sandbox([] {
        Manager m(10, 100);
        int fd = pull_while_open("/tmp/a.img", "who", "old");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_dc_events(3));  // REMOVING twice: the unmount is retrying
        qxtest::plug("sda", qxtest::make_image("/tmp/b.img", ImageFs::ext2, {{"who", "new"}}), PlugBus::usb);
        ASSERT_TRUE(wait_dc_events(5));
        EXPECT_EQ(events(),
                  (std::vector<Ev>{kMountedUsb0, kRemovingUsb0, kRemovingUsb0, kUnmountedUsb0, kMountedUsb0}));
        EXPECT_EQ(qxtest::slurp(std::string(kRoot) + "/usb/sda1/who"), "new");
        close(fd);
    });
}

// Media present before the start are found by the scan; the tree is made.
TEST(Hotplug, StartupScan) {
    qxtest::in_sandbox([] {
        qxtest::plug("sda", qxtest::make_image("/tmp/a.img", ImageFs::ext2), PlugBus::usb);
        qxtest::plug("sdb", qxtest::make_image("/tmp/b.img", ImageFs::ext2), PlugBus::sata, false);
        qxtest::plug("mmcblk0", qxtest::make_image("/tmp/c.img", ImageFs::ext2), PlugBus::sd);
        fs::create_directories("/sys/block/sdq");  // unreadable entry: passed over
        Manager m;
        ASSERT_TRUE(wait_dc_events(3));
        auto ev = events();
        std::sort(ev.begin(), ev.end(), [](const Ev& a, const Ev& b) { return a.p2 < b.p2; });
        std::vector<uint32_t> classes;
        for (const auto& e : ev) {
            EXPECT_EQ(e.code, QX_DC_EVENT_DEVICE_MOUNTED);
            classes.push_back(static_cast<uint32_t>(e.p1));
        }
        std::sort(classes.begin(), classes.end());
        EXPECT_EQ(classes, (std::vector<uint32_t>{QX_DC_DEVCLASS_USB, QX_DC_DEVCLASS_SD, QX_DC_DEVCLASS_SATA}));
        for (const char* dir : {"usb/sda1", "sata/sdb", "sd/mmc0p1"})
            EXPECT_TRUE(is_mount(std::string(kRoot) + "/" + dir)) << dir;
        for (const char* dir : {"sd", "sata", "usb", "DLNADMS", "Network/mnt"})
            EXPECT_TRUE(fs::is_directory(std::string(kRoot) + "/" + dir)) << dir;
        EXPECT_EQ(fs::read_symlink(std::string(kRoot) + "/loader"), "/home/plovan/loader");
        EXPECT_EQ(qxtest::slurp("/tmp/shims/insmod.log"), "/home/plovan/lib/modules/ufsd.ko\n");
        // The watch also works after the scan.
        qxtest::plug("sdc", qxtest::make_image("/tmp/d.img", ImageFs::ext2), PlugBus::usb);
        ASSERT_TRUE(wait_dc_events(4));
        EXPECT_EQ(events()[3], (Ev{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 3}));
    });
}

// The census: a step table on a fake usbfs tree, each step ended by a trigger.
TEST(UsbChecker, CensusSteps) {
    qxtest::in_sandbox([] {
        Manager m;
        using qxtest::usbfs_add;
        using qxtest::usbfs_remove;
        struct Step {
            const char* what;
            std::function<void()> change;
            DC_UsbCounts counts;  // remembered after the census
            std::vector<Ev> events;
        };
        const Ev hubHid{QX_DC_EVENT_USB_HUB_HID_ADDED, 0, 0};
        const Ev other{QX_DC_EVENT_USB_OTHER_ADDED, 0, 0};
        const std::string mediaDisk = std::string(kRoot) + "/usb/MediaDisk";
        const Step steps[] = {
            {"keyboard", [] { usbfs_add(kUsbfs, qxtest::usb_keyboard("001/002")); }, {1, 2, 0, 0, 0}, {hubHid}},
            {"keyboard gone", [] { usbfs_remove(kUsbfs, "001/002"); }, {1, 0, 0, 0, 0}, {}},
            {"hub and keyboard",
             [] {
                 usbfs_add(kUsbfs, qxtest::usb_hub("001/003"));
                 usbfs_add(kUsbfs, qxtest::usb_keyboard("001/004"));
             },
             {2, 2, 0, 0, 0},
             {hubHid, hubHid}},
            {"unlisted camera", [] { usbfs_add(kUsbfs, qxtest::usb_unlisted_camera("001/005")); }, {2, 2, 0, 0, 1},
             {other}},
            {"listed camera", [] { usbfs_add(kUsbfs, qxtest::usb_listed_camera("001/006")); }, {2, 2, 1, 0, 1},
             {{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0}}},
            {"second camera", [] { usbfs_add(kUsbfs, qxtest::usb_listed_camera("001/007")); }, {2, 2, 2, 0, 1}, {}},
            {"one camera gone", [] { usbfs_remove(kUsbfs, "001/007"); }, {2, 2, 1, 0, 1}, {}},
            {"last camera gone", [] { usbfs_remove(kUsbfs, "001/006"); }, {2, 2, 0, 0, 1},
             {{QX_DC_EVENT_DEVICE_UNMOUNTED, QX_DC_DEVCLASS_USB, 0}}},
        };
        ASSERT_TRUE(qxtest::wait_for([] { return DeviceCheckerCounts().hubs == 1; }));
        size_t seen = 0;
        int n = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            s.change();
            std::string node = "/dev/ttyUSB" + std::to_string(n++);
            std::ofstream(node) << "";
            auto same = [&] {
                DC_UsbCounts c = DeviceCheckerCounts();
                return c.hubs == s.counts.hubs && c.hids == s.counts.hids && c.ptps == s.counts.ptps &&
                       c.others == s.counts.others;
            };
            ASSERT_TRUE(qxtest::wait_for(same));
            ASSERT_TRUE(wait_dc_events(seen + s.events.size()));
            auto ev = events();
            EXPECT_EQ(std::vector<Ev>(ev.begin() + static_cast<long>(seen), ev.end()), s.events);
            seen = ev.size();
            if (std::string(s.what) == "listed camera") {
                EXPECT_TRUE(is_mount(mediaDisk));
                EXPECT_TRUE(fs::exists(mediaDisk + "/DCIM/100PHOTO/IMG_0001.JPG"));
            }
        }
        EXPECT_FALSE(fs::exists(mediaDisk));
    });
}

// A configuration libusb refuses (it claims 115 interfaces, libusb takes 32 at
// most) keeps its count without the interfaces: the census passes over it and
// counts the devices around it. (In the sandbox: its tmpfs has inode numbers a
// 32-bit libusb 0.1 can read its directories with; a large host file system's
// are not.)
TEST(UsbChecker, CensusPassesOverRefusedConfigurations) {
    qxtest::in_sandbox([] {
        qxtest::TempDir root("usbfs");
        qxtest::usbfs_add(root.path(), qxtest::usb_hub("041/001"));
        qxtest::usbfs_add(root.path(), qxtest::usb_keyboard("041/002"));
        {
            std::fstream f(root.file("041/002"), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(18 + 4);  // bNumInterfaces, behind the device descriptor
            f.put(115);
        }
        const char* was = getenv("USB_DEVFS_PATH");
        const std::string saved = was ? was : "";
        setenv("USB_DEVFS_PATH", root.path().c_str(), 1);
        DC_UsbCounts c{};
        EXPECT_EQ(count_usb_devices(&c), 0);
        EXPECT_EQ(c.hubs, 1);
        EXPECT_EQ(c.hids + c.ptps + c.massStorage + c.others, 0);
        if (was)
            setenv("USB_DEVFS_PATH", saved.c_str(), 1);
        else
            unsetenv("USB_DEVFS_PATH");
    });
}

// Cameras attached before the start: one is mounted, two are refused.
TEST(UsbChecker, CamerasAtStart) {
    struct Case {
        int cameras;
        std::vector<Ev> events;
    };
    const Case cases[] = {
        {1, {kMountedUsb0}},
        {2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cameras);
        qxtest::in_sandbox([&] {
            for (int i = 0; i < c.cameras; ++i)
                qxtest::usbfs_add(kUsbfs, qxtest::usb_listed_camera("001/00" + std::to_string(i + 2)));
            Manager m;
            if (c.events.empty()) plug_sentinel("sda");
            ASSERT_TRUE(wait_dc_events(1));
            auto ev = events();
            if (c.events.empty()) {
                EXPECT_EQ(ev, (std::vector<Ev>{kMountedUsb0}));  // only the stick
                EXPECT_FALSE(fs::exists(std::string(kRoot) + "/usb/MediaDisk"));
            } else {
                EXPECT_EQ(ev, c.events);
                EXPECT_TRUE(is_mount(std::string(kRoot) + "/usb/MediaDisk"));
            }
            EXPECT_EQ(DeviceCheckerCounts().ptps, c.cameras);
        });
    }
}

// The device checker before it runs, and the uevent reader.
TEST(UsbChecker, TriggerBeforeStartAndUevent) {
    TriggerDeviceChecker();  // nothing to wake: no effect
    DC_UsbCounts c{1, 1, 1, 1, 1};
    EXPECT_EQ(init_device_counter(&c), 0);
    EXPECT_EQ(c.hubs + c.hids + c.ptps + c.massStorage + c.others, 0);
    EXPECT_EQ(init_device_counter(nullptr), 1);
    qxtest::in_sandbox([] {
        struct Case {
            std::string text;
            int result;
        };
        const Case cases[] = {
            {"MAJOR=8\nPHYSDEVPATH=/devices/platform/ehci/usb1/1-1\n", 1},
            {"PHYSDEVPATH=/devices/platform/ahci/host1\n", 0},
            {"MAJOR=8\n", 0},
            {std::string(600, 'x') + "\nPHYSDEVPATH=usb\n", -1},
        };
        for (const auto& k : cases) {
            std::ofstream("/tmp/uevent", std::ios::trunc) << k.text;
            EXPECT_EQ(check_if_usb_dev("/tmp/uevent"), k.result) << k.text.substr(0, 20);
        }
        EXPECT_LT(check_if_usb_dev("/tmp/none"), 0);
        // Without the OS layer the listener cannot start: its error, no handle.
        DC_MonitorContext* ctx = nullptr;
        EXPECT_NE(DC_HotplugStart(&ctx, 1, "/dev/", qxtest::record_dc_event), 0);
        EXPECT_EQ(ctx, nullptr);
    });
}

// The tables hold the published lists whole: rows from their ends are found,
// ids in neither list are not.
TEST(UsbChecker, TablesHoldTheWholeLists) {
    struct Case {
        const char* what;
        uint16_t vendor, product;
        int result;  // 0 listed, 1 not
    } cases[] = {
        {"first player", 0x041e, 0x411e, 0},           // Creative ZEN Micro
        {"last player", 0x46f4, 0x0004, 0},            // QEMU Virtual MTP
        {"first camera", 0x4102, 0x1230, 0},           // A&K SE180
        {"last camera", 0x2b4c, 0x1013, 0},            // Zuk Z2 Pro
        {"a camera of the older list", 0x0421, 0x0488, 0},  // Nokia N73
        {"the fixture's unlisted camera", 0x1234, 0x5678, 1},
        {"a camera driven by another driver", 0x0979, 0x0227, 1},  // JL2005B/C/D, proprietary
        {"ids swapped", 0x0004, 0x46f4, 1},
    };
    EXPECT_GT(kDcMtpPlayerCount, 1000u);
    EXPECT_GT(kDcPtpCameraCount, 2000u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct usb_device dev {};
        dev.descriptor.idVendor = c.vendor;
        dev.descriptor.idProduct = c.product;
        EXPECT_EQ(is_ptp_device(&dev), c.result);
    }
}

// Two unmount tasks for one device (pulled, plugged and pulled again while the
// first still retries): each keeps its own mark, so the first to end leaves
// the second's in place. The busy mount orders the ends: the first task finds
// it busy and waits between its attempts until the manager stops; the second,
// with one attempt, finds it busy and detaches it at once.
TEST(Hotplug, EachUnmountTaskKeepsItsOwnMark) {
    qxtest::in_sandbox([] {
        const uint32_t untilStopMs = 10 * 60 * 1000;  // past the sandbox's limit: only the stop ends the wait
        Manager m(2, untilStopMs);
        int fd = pull_while_open("/tmp/q.img", "busy", "x");
        ASSERT_GE(fd, 0);
        // MOUNTED, REMOVING at the pull, REMOVING of the first task's failed attempt.
        ASSERT_TRUE(wait_dc_events(3));
        const char* dev = "/dev/sda1";
        ASSERT_EQ(DC_HotplugUnmountTasks(dev), 1);
        DC_HotplugSetUmountRetry(1, untilStopMs);  // read by a task at its start: the second's only
        const std::string mp = std::string(kRoot) + "/usb/sda1";
        ASSERT_EQ(AddMountDevice(dev, mp.c_str(), QX_DC_DEVCLASS_USB, qxtest::record_dc_event, HOTPLUG_ACTION_UNMOUNT), 0);
        WakeMountDeviceManager();
        ASSERT_TRUE(wait_dc_events(5));
        EXPECT_EQ(events(),
                  (std::vector<Ev>{kMountedUsb0, kRemovingUsb0, kRemovingUsb0, kRemovingUsb0, kUnmountedUsb0}));
        EXPECT_FALSE(is_mount(mp));
        // UNMOUNTED comes before the second task lets go of its mark.
        ASSERT_TRUE(qxtest::wait_for([&] { return DC_HotplugUnmountTasks(dev) < 2; }));
        EXPECT_EQ(DC_HotplugUnmountTasks(dev), 1) << "the ended task took the waiting one's mark";
        close(fd);
    });
}
