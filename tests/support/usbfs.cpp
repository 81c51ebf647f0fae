/*
 * Writes files of USB descriptors under a root directory, in the USB standard's little-endian
 * layout. Each file holds a device descriptor, one configuration descriptor, and then, per
 * interface, an interface descriptor followed by one interrupt IN endpoint. The usb_* functions
 * give preset devices to pass to usbfs_add.
 */
#include "support/usbfs.h"

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace qxtest {

namespace {

void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

std::string descriptors(const UsbDevice& d) {
    std::string dev;
    // Device descriptor: length 18 and type 1, then USB 2.0, class, subclass and protocol 0, and a
    // 64-byte control packet size.
    dev += {18, 1};
    put16(dev, 0x0200);
    dev += {0, 0, 0, 64};
    put16(dev, d.vendor);
    put16(dev, d.product);
    put16(dev, 0x0100);
    dev += {0, 0, 0, 1};  // strings, one configuration
    std::string body;
    std::set<uint8_t> numbers;
    for (const auto& i : d.interfaces) {
        numbers.insert(i.number);
        // Interface descriptor of one endpoint, with the given class and subclass and protocol 0.
        body += {9, 4, static_cast<char>(i.number), static_cast<char>(i.alternate), 1, static_cast<char>(i.cls), 0,
                 0, 0};
        // Endpoint 0x81 (IN, number 1) with interrupt transfers, 8-byte packets and interval 10.
        body += {7, 5, static_cast<char>(0x81), 3};
        put16(body, 8);
        body.push_back(10);
    }
    std::string cfg;
    cfg += {9, 2};
    // The total length covers the configuration header plus every interface and endpoint.
    put16(cfg, static_cast<uint16_t>(9 + body.size()));
    // The interface count holds distinct numbers only, so two alternates of interface 0 count as
    // 1.
    cfg += {static_cast<char>(numbers.size()), 1, 0, static_cast<char>(0x80), 50};
    return dev + cfg + body;
}

}  // namespace

void usbfs_add(const std::string& root, const UsbDevice& dev) {
    fs::path p = fs::path(root) / dev.file;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << descriptors(dev);
}

void usbfs_remove(const std::string& root, const std::string& file) {
    std::error_code ec;
    fs::remove(fs::path(root) / file, ec);
}

UsbDevice usb_root_hub(const std::string& file) { return {file, 0x1d6b, 0x0002, {{0, 0, 9}}}; }
UsbDevice usb_hub(const std::string& file) { return {file, 0x05e3, 0x0608, {{0, 0, 9}}}; }
UsbDevice usb_keyboard(const std::string& file) { return {file, 0x046d, 0xc31c, {{0, 0, 3}, {1, 0, 3}}}; }
UsbDevice usb_listed_camera(const std::string& file) { return {file, 0x040a, 0x0121, {{0, 0, 6}, {0, 1, 6}}}; }
UsbDevice usb_unlisted_camera(const std::string& file) { return {file, 0x1234, 0x5678, {{0, 0, 6}}}; }

}  // namespace qxtest
