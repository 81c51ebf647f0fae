// USB descriptors as the device checker's census walks them: the input is one
// device's file of the usbfs tree that libusb 0.1 reads (the device
// descriptor, then each configuration with its interfaces and endpoints).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/quiet.h"
#include "common/scratch_dir.h"
#include "dc/dc_usbcheck.h"

// libusb 0.1 loses what it parsed of a configuration it then refuses: its own
// leak, not the checker's.
extern "C" const char* __lsan_default_suppressions() { return "leak:usb_parse_configuration\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The census prints nothing, libusb may.
    qxfuzz::quiet_stdout();
    return 0;
}

namespace {

// libusb 0.1 reads past its buffer when the lengths of a configuration's
// descriptors do not add up, and follows a null pointer when a configuration
// has no interface (its own faults: the checker never sees the bytes before
// libusb reads them). Only descriptor files libusb survives are handed to it:
// every descriptor at least its header and inside its configuration,
// interfaces and endpoints at least their fixed fields, and an interface in
// every configuration.
bool libusb_survives(const uint8_t* d, size_t n) {
    if (n < 18 || d[0] != 18) return false;
    size_t at = 18;
    for (unsigned c = 0; c < d[17]; ++c) {
        if (n - at < 9 || d[at] != 9 || d[at + 4] == 0) return false;
        const size_t end = at + (d[at + 2] | d[at + 3] << 8);
        if (end < at + 9 || end > n) return false;
        for (size_t p = at + 9; p < end; p += d[p]) {
            if (end - p < 2 || d[p] < 2 || d[p] > end - p) return false;
            if ((d[p + 1] == 4 && d[p] < 9) || (d[p + 1] == 5 && d[p] < 7)) return false;
        }
        at = end;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!libusb_survives(data, size)) return 0;
    static qxfuzz::ScratchDir dir("usbfs");
    static const bool ready = [] {
        if (dir.path().empty() || mkdir(dir.file("001").c_str(), 0755) != 0) return false;
        setenv("USB_DEVFS_PATH", dir.path().c_str(), 1);
        return true;
    }();
    if (!ready) return 0;
    // libusb keeps the descriptors of a file name it knows: every input comes
    // under the other of two names, so that it is read afresh.
    static unsigned turn = 0;
    const std::string names[2] = {"001/002", "001/003"};
    ++turn;
    unlink(dir.file(names[turn % 2]).c_str());
    dir.put(names[(turn + 1) % 2], std::string(reinterpret_cast<const char*>(data), size));
    DC_UsbCounts c{};
    if (count_usb_devices(&c) != 0) __builtin_trap();
    if (c.hubs < 0 || c.hids < 0 || c.ptps < 0 || c.ptps > 1 || c.massStorage < 0 || c.others < 0) __builtin_trap();
    return 0;
}
