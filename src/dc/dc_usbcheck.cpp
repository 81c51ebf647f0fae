/*
 * Counts USB interfaces by class on a background thread and turns changes in those counts into
 * client events and camera mount requests. TriggerDeviceChecker bumps a pending count under
 * g_checker.m and wakes DeviceCheckerThread, which takes a fresh census with count_usb_devices,
 * compares it with the remembered counts and calls the hooks handed over through
 * DeviceCheckerSetOwner. The remembered counts are shared by the thread, check_ptp_at_start and
 * DeviceCheckerCounts, always under g_checker.m, while g_usbMutex serializes the libusb scans.
 * DeviceCheckerStart zeroes the remembered counts, so check_ptp_at_start must run after it for its
 * census to stay the baseline.
 */
#include "dc/dc_usbcheck.h"

#include <sys/stat.h>
#include <unistd.h>
#include <usb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "dc/dc_usb_tables.h"

namespace {

const char kCameraDevice[] = DC_CAMERA_DEVICE;
const char kCameraMountPoint[] = DC_CAMERA_MOUNT_POINT;

// State shared by the API calls and the worker; the flags and counts are read and written under m,
// and thread is assigned under m by Start but joined outside it by Stop.
struct Checker {
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    bool running = false;
    bool stop = false;
    int triggers = 0;  // triggers not yet served
    DC_UsbCounts counts{};
};
Checker g_checker;
std::mutex g_usbMutex;  // libusb 0.1 keeps global lists
// Read again for each event, so an owner handed over later takes effect at the next census;
// nullptr silences events and camera requests.
std::atomic<const DC_CheckerOwner*> g_owner{nullptr};

QX_DC_EventCallback client() {
    const DC_CheckerOwner* o = g_owner.load();
    return o && o->callback ? o->callback() : nullptr;
}

void queue_camera(bool mount) {
    const DC_CheckerOwner* o = g_owner.load();
    if (o && o->queueCamera) o->queueCamera(mount);
}

// Hubs, then HIDs: an event when the number grew.
void report(int32_t now, int32_t& remembered, uint32_t event) {
    if (now == remembered) return;
    if (now > remembered) {
        if (QX_DC_EventCallback cb = client()) cb(event, 0, 0);
    }
    // A drop is remembered without an event, so with hubs at 2, unplugging one (1) and plugging it
    // back (2) reports again.
    remembered = now;
}

void DeviceCheckerThread() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(g_checker.m);
            // Stop wins over pending triggers: once stop is set the thread returns without another
            // census.
            g_checker.cv.wait(lk, [] { return g_checker.triggers > 0 || g_checker.stop; });
            if (g_checker.stop) return;
            g_checker.triggers = 0;  // one census serves every trigger so far
        }
        // The sleep and the census run without g_checker.m, so triggers arriving meanwhile raise
        // triggers again and cause one more census after this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        DC_UsbCounts now{};
        count_usb_devices(&now);
        std::printf("%s:%d --> DeviceCheckerThread is Triggered, %d HUBs, %d HIDs, %d PTPs, %d MASS_STORAGEs, %d OTHERs\n",
                    "DeviceCheckerThread", __LINE__, now.hubs, now.hids, now.ptps, now.massStorage, now.others);
        // The camera requests and events below are issued while g_checker.m is held.
        std::lock_guard<std::mutex> lk(g_checker.m);
        DC_UsbCounts& mem = g_checker.counts;
        // Only the step to exactly one camera queues a mount: going from 0 to 2 mounts nothing,
        // and a later drop from 2 to 1 mounts nothing either.
        if (now.ptps > mem.ptps) {
            mem.ptps = now.ptps;
            if (now.ptps == 1) queue_camera(true);
        } else if (now.ptps < mem.ptps) {
            mem.ptps = now.ptps;
            // Only a camera that was mounted is unmounted.
            if (now.ptps == 0 && DevMgr_FindByName(kCameraDevice) >= 0) queue_camera(false);
        }
        // Mass-storage numbers are neither reported nor remembered here; hubs and HIDs share one
        // event, so a hub and a keyboard added together give two calls.
        report(now.hubs, mem.hubs, QX_DC_EVENT_USB_HUB_HID_ADDED);
        report(now.hids, mem.hids, QX_DC_EVENT_USB_HUB_HID_ADDED);
        report(now.others, mem.others, QX_DC_EVENT_USB_OTHER_ADDED);
    }
}

}  // namespace

void DeviceCheckerSetOwner(const DC_CheckerOwner* owner) { g_owner.store(owner); }

int init_device_counter(DC_UsbCounts* counts) {
    if (!counts) return 1;
    *counts = DC_UsbCounts{};
    return 0;
}

int is_ptp_device(struct usb_device* dev) {
    if (!dev) return 1;
    uint32_t vid = dev->descriptor.idVendor, pid = dev->descriptor.idProduct;
    for (size_t i = 0; i < kDcMtpPlayerCount; ++i)
        if (kDcMtpPlayers[i].vendorId == vid && kDcMtpPlayers[i].productId == pid) return 0;
    for (size_t i = 0; i < kDcPtpCameraCount; ++i)
        if (kDcPtpCameras[i].vendorId == vid && kDcPtpCameras[i].productId == pid) return 0;
    return 1;
}

int count_usb_devices(DC_UsbCounts* counts) {
    if (!counts) return 1;
    init_device_counter(counts);
    // libusb 0.1 is re-initialised and the busses rescanned on every census; g_usbMutex keeps two
    // scans from touching its global lists at once.
    std::lock_guard<std::mutex> lk(g_usbMutex);
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            if (!dev->config) continue;
            bool ptpCounted = false;
            for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) {
                const usb_config_descriptor& cfg = dev->config[c];
                // A configuration libusb refused keeps the counts its
                // descriptor claims, without the interfaces behind them.
                if (!cfg.interface) continue;
                for (int i = 0; i < cfg.bNumInterfaces; ++i) {
                    if (!cfg.interface[i].altsetting) continue;
                    // Alternate settings of one interface count once per class.
                    std::set<int> classes;
                    // An interface whose two alternate settings are both mass storage adds one to
                    // massStorage; one whose settings are HID and another class adds one HID and
                    // one other.
                    for (int a = 0; a < cfg.interface[i].num_altsetting; ++a)
                        classes.insert(cfg.interface[i].altsetting[a].bInterfaceClass);
                    for (int cls : classes) {
                        switch (cls) {
                            case USB_CLASS_HUB: ++counts->hubs; break;
                            case USB_CLASS_HID: ++counts->hids; break;
                            case USB_CLASS_MASS_STORAGE: ++counts->massStorage; break;
                            case USB_CLASS_PTP:
                                // A PTP-class interface of a device in neither table counts as
                                // other, so it leads to QX_DC_EVENT_USB_OTHER_ADDED instead of a
                                // camera mount.
                                if (is_ptp_device(dev) != 0) {
                                    ++counts->others;
                                } else if (!ptpCounted) {  // one camera, however many interfaces
                                    ++counts->ptps;
                                    ptpCounted = true;
                                }
                                break;
                            default: ++counts->others; break;
                        }
                    }
                }
            }
        }
    }
    return 0;
}

int mount_ptp_devices(void) {
    // mkdir's result is ignored, so an existing directory is reused; rmdir after a failed mount
    // removes the directory only when it is empty.
    mkdir(kCameraMountPoint, 0755);
    if (DevMgr_Mount(kCameraDevice, kCameraMountPoint, QX_DC_FS_PTP, 1) != DEVMGR_OK) {
        std::printf("DC hotplug func %s, line %i: mount %s  fails\n", __func__, __LINE__, kCameraDevice);
        rmdir(kCameraMountPoint);
        return 1;
    }
    std::printf("DC hotplug func %s, line %i: mount %s %s OK\n", __func__, __LINE__, "ptp", kCameraDevice);
    // The third argument is the device-table slot; a slot of -1 arrives with all bits set through
    // the intptr_t cast.
    if (QX_DC_EventCallback cb = client())
        cb(QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB,
           static_cast<uintptr_t>(static_cast<intptr_t>(get_idx_from_dev_manager(kCameraDevice))));
    return 0;
}

void check_ptp_at_start(void) {
    DC_UsbCounts now{};
    // Unlike the thread, this census overwrites every remembered count, mass storage included, and
    // mounts directly instead of queueing through the owner.
    count_usb_devices(&now);
    {
        std::lock_guard<std::mutex> lk(g_checker.m);
        g_checker.counts = now;
    }
    if (now.ptps == 1)
        mount_ptp_devices();
    else if (now.ptps > 1)
        std::printf("Only one PTP device is allowed at a time.\n");
}

DC_UsbCounts DeviceCheckerCounts(void) {
    std::lock_guard<std::mutex> lk(g_checker.m);
    return g_checker.counts;
}

int DeviceCheckerStart(void) {
    std::lock_guard<std::mutex> lk(g_checker.m);
    if (g_checker.running) {
        std::printf("%s:%d --> DeviceChecker is running.\n", "DeviceCheckerStart", __LINE__);
        return 0;
    }
    g_checker.stop = false;
    g_checker.triggers = 0;
    init_device_counter(&g_checker.counts);
    try {
        // A failed thread creation throws, which becomes -1; running stays false so a later start
        // can try again.
        g_checker.thread = std::thread(DeviceCheckerThread);
    } catch (...) {
        std::printf("%s:%d --> pthread_create Failed.\n", "DeviceCheckerStart", __LINE__);
        return -1;
    }
    g_checker.running = true;
    return 0;
}

void DeviceCheckerStop(void) {
    {
        std::lock_guard<std::mutex> lk(g_checker.m);
        if (!g_checker.running) return;
        g_checker.stop = true;
    }
    // Notify and join happen after m is released, because the thread must take m to see stop and
    // return.
    g_checker.cv.notify_all();
    g_checker.thread.join();
    std::lock_guard<std::mutex> lk(g_checker.m);
    g_checker.running = false;
}

void TriggerDeviceChecker(void) {
    std::lock_guard<std::mutex> lk(g_checker.m);
    if (!g_checker.running) return;  // nothing to wake yet
    // Several triggers before the thread wakes collapse into one census.
    ++g_checker.triggers;
    g_checker.cv.notify_one();
}
