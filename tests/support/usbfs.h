// A fake usbfs tree for libusb 0.1 (USB_DEVFS_PATH): bus directories holding
// one descriptor file per device (device descriptor, then the configuration
// with its interfaces and endpoints), as the kernel's usbfs shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

struct UsbInterface {
    uint8_t number;
    uint8_t alternate;
    uint8_t cls;  // 9 hub, 3 HID, 6 still image (PTP), 8 mass storage, ...
};

struct UsbDevice {
    std::string file;  // "001/002"
    uint16_t vendor;
    uint16_t product;
    std::vector<UsbInterface> interfaces;
};

// Writes (or rewrites) the device's descriptor file under root.
void usbfs_add(const std::string& root, const UsbDevice& dev);
void usbfs_remove(const std::string& root, const std::string& file);

// Devices for the tables.
UsbDevice usb_root_hub(const std::string& file);
UsbDevice usb_hub(const std::string& file);
UsbDevice usb_keyboard(const std::string& file);
UsbDevice usb_listed_camera(const std::string& file);    // in the camera table, two alternate settings
UsbDevice usb_unlisted_camera(const std::string& file);  // PTP class, ids in no table

}  // namespace qxtest
