// Device control in the sandbox: what it finds on a board besides the media
// (the stand-in programs of install_shims and a usbfs tree with only the root
// hub, for the USB device checker), short unmount retries, and a client
// callback that records the events it gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qxtest {

// The usbfs tree (USB_DEVFS_PATH) that prepare_device_control makes.
inline constexpr char kUsbfsRoot[] = "/tmp/usbfs";

void prepare_device_control(uint32_t umountAttempts = 4, uint32_t umountIntervalMs = 50);

// One event as the callback got it; the slot of the device events is signed.
struct DcEvent {
    uint32_t code;
    uintptr_t p1;
    intptr_t p2;
    bool operator==(const DcEvent& o) const { return code == o.code && p1 == o.p1 && p2 == o.p2; }
};
std::ostream& operator<<(std::ostream& os, const DcEvent& e);

// A QX_DC_EventCallback that appends to the process-wide record.
void record_dc_event(uint32_t code, uintptr_t p1, uintptr_t p2);
std::vector<DcEvent> dc_events();
// The record so far, which is emptied.
std::vector<DcEvent> take_dc_events();
// Waits (bounded) until the record holds at least N events.
bool wait_dc_events(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15));

// True when DIR is a mount point of this namespace.
bool is_mount(const std::string& dir);

}  // namespace qxtest
