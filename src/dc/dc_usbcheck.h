// USB device checker: a census of USB interfaces through libusb when the
// listener sees a non-storage node; reports growing numbers of hubs and HID
// devices or of other devices, and mounts the one PTP camera the board supports
// with gphotofs at HOTPLUG_ROOT "/usb/MediaDisk".
//
// The hot-plug manager above it starts and triggers it; what the checker needs
// of the manager (the client callback, the mount worker) it is handed.
#pragma once

#include <cstdint>

#include "dc/dc_events.h"
#include "dc/dev_manager.h"  // HOTPLUG_ROOT

struct usb_device;

// The camera's requests name this device (no such node exists; the PTP kind
// of mount does not use it) and this mount point.
#define DC_CAMERA_DEVICE "/dev/fake"
#define DC_CAMERA_MOUNT_POINT HOTPLUG_ROOT "/usb/MediaDisk"

// What the checker asks of the hot-plug manager: the client callback that its
// events go to (NULL: none), and queueing the camera's mount (true) or unmount
// with the mount worker, which it wakes.
typedef struct DC_CheckerOwner {
    QX_DC_EventCallback (*callback)(void);
    void (*queueCamera)(bool mount);
} DC_CheckerOwner;
// Handed over before the checker starts; NULL: no events and no camera mounts.
void DeviceCheckerSetOwner(const DC_CheckerOwner* owner);

typedef struct DC_UsbCounts {
    int32_t hubs;
    int32_t hids;
    int32_t ptps;
    int32_t massStorage;
    int32_t others;
} DC_UsbCounts;

int DeviceCheckerStart(void);
void DeviceCheckerStop(void);
void TriggerDeviceChecker(void);
int count_usb_devices(DC_UsbCounts* counts);
int is_ptp_device(struct usb_device* dev);  // 0 listed player or camera, 1 not
int mount_ptp_devices(void);                 // 0 mounted, 1 not
int init_device_counter(DC_UsbCounts* counts);
// Start-up census into the remembered counts, and the camera mount.
void check_ptp_at_start(void);
// Remembered counts of the last census.
DC_UsbCounts DeviceCheckerCounts(void);
