// Hot-plug manager: mounts removable storage (SD and MMC cards, USB and SATA
// disks, one PTP camera) under the tmpfs tree HOTPLUG_ROOT as it comes and
// goes, and reports each mount and unmount to the client callback with the
// device class and the device_table slot.
//
// Threads: the listener (a task of the OS layer: inotify on the watched
// directory, normally "/dev/"), the mount worker (a thread that takes the queued
// requests one at a time), one unmount task of the OS layer per removed device,
// and the USB device checker (a thread, dc_usbcheck.h).
#pragma once

#include <functional>
#include <string>

#include <cstdint>

#include "dc/dc_events.h"
#include "dc/dev_manager.h"  // HOTPLUG_ROOT

// Hot-plug kind of a device.
#define HOTPLUG_KIND_SD   1u
#define HOTPLUG_KIND_USB  2u
#define HOTPLUG_KIND_SATA 3u
#define HOTPLUG_KIND_PTP  4u

#define HOTPLUG_ACTION_MOUNT   0
#define HOTPLUG_ACTION_UNMOUNT 1

// One queued request.
typedef struct DC_MountRequest {
    char device[64];
    char mountPoint[128];
    uint32_t kind;  // hot-plug kind (mount) or device class (unmount)
    uint8_t action;
    QX_DC_EventCallback callback;
} DC_MountRequest;

typedef struct DC_MonitorContext DC_MonitorContext;

// Prepares the tree and starts the listener on `count` registrations of `path`.
// The OS layer must be started (QX_OSAL_Init); else its error is returned.
int32_t DC_HotplugStart(DC_MonitorContext** out, uint32_t count, const char* path, QX_DC_EventCallback cb);
// Stops what DC_HotplugStart started (listener, worker, checker, unmount tasks).
int32_t DC_HotplugStop(DC_MonitorContext** handle);

int hotplug_mount_tmpfs(void);
// Queues a request (copies of the strings); 0, or -1 when refused.
int AddMountDevice(const char* device, const char* mountPoint, uint32_t kindOrClass, QX_DC_EventCallback cb,
                   uint8_t action);
void WakeMountDeviceManager(void);
int MountDeviceManagerStart(void);
// 1 when the PHYSDEVPATH line of a uevent file names "usb", 0 when not, negative on errors.
int check_if_usb_dev(const char* ueventPath);
uint32_t DC_HotplugKindToClass(uint32_t kind);
// Walks a batch of N bytes of inotify records as read from the watch: FN gets
// every creation or deletion with a name (up to its first NUL). A record whose
// name runs past the batch ends it.
void DC_HotplugForEachEvent(const char* buf, size_t n,
                            const std::function<void(uint32_t mask, int wd, const std::string& name)>& fn);
// Unmount tasks that run for DEVICE (a mount of it waits for the last one).
int DC_HotplugUnmountTasks(const char* device);
// The client callback stored by DC_HotplugStart (NULL before).
QX_DC_EventCallback DC_HotplugCallback(void);

// Unmount retries: `attempts` tries `intervalMs` apart, then a lazy detach
// (25 tries 400 ms apart unless a test shortens them).
void DC_HotplugSetUmountRetry(uint32_t attempts, uint32_t intervalMs);
