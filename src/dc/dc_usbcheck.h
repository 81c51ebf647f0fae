// USB device checker: a census of USB interfaces through libusb when the
// listener sees a non-storage node; reports growing numbers of hubs and HID
// devices or of other devices, and mounts the one PTP camera the board supports
// with gphotofs at HOTPLUG_ROOT "/usb/MediaDisk".
#pragma once

#include <cstdint>

struct usb_device;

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
