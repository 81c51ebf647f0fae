/*
 * Prepares device control in the sandbox and keeps a mutex-guarded, process-wide record of the
 * events its callback receives, which tests read, drain or wait on.
 */
#include "support/dc_sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "dc/dc_hotplug.h"
#include "support/sandbox.h"
#include "support/usbfs.h"

namespace qxtest {

namespace {
std::mutex g_eventsLock;
std::vector<DcEvent> g_events;
}  // namespace

void prepare_device_control(uint32_t umountAttempts, uint32_t umountIntervalMs) {
    install_shims();
    // Bus 001 with its root hub 001/001 is the only device the USB checker finds.
    std::filesystem::create_directories(std::string(kUsbfsRoot) + "/001");
    usbfs_add(kUsbfsRoot, usb_root_hub("001/001"));
    setenv("USB_DEVFS_PATH", kUsbfsRoot, 1);
    DC_HotplugSetUmountRetry(umountAttempts, umountIntervalMs);
}

std::ostream& operator<<(std::ostream& os, const DcEvent& e) {
    return os << std::hex << "{0x" << e.code << std::dec << ", " << e.p1 << ", " << e.p2 << "}";
}

void record_dc_event(uint32_t code, uintptr_t p1, uintptr_t p2) {
    std::lock_guard<std::mutex> g(g_eventsLock);
    // p2 is stored signed, so a slot of -1 prints and compares as -1.
    g_events.push_back({code, p1, static_cast<intptr_t>(p2)});
}

std::vector<DcEvent> dc_events() {
    std::lock_guard<std::mutex> g(g_eventsLock);
    return g_events;
}

std::vector<DcEvent> take_dc_events() {
    std::lock_guard<std::mutex> g(g_eventsLock);
    std::vector<DcEvent> out;
    out.swap(g_events);
    return out;
}

bool wait_dc_events(size_t n, std::chrono::milliseconds limit) {
    return wait_for([n] { return dc_events().size() >= n; }, limit);
}

bool is_mount(const std::string& dir) {
    std::ifstream f("/proc/mounts");
    std::string src, mp, rest;
    // Each /proc/mounts line is split into source, mount point and the rest. DIR must match the
    // mount point exactly, with no trailing slash.
    while (f >> src >> mp && std::getline(f, rest))
        if (mp == dir) return true;
    return false;
}

}  // namespace qxtest
