// A batch of inotify records as the hot-plug listener reads it from its watch
// of "/dev/": records at any place in the batch, names of any length.
#include <sys/inotify.h>

#include <string>
#include <vector>

#include "dc/dc_hotplug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> batch(data, data + size);  // exactly the input: a read past it is caught
    size_t names = 0;
    DC_HotplugForEachEvent(batch.data(), batch.size(), [&](uint32_t mask, int, const std::string& name) {
        if (!(mask & (IN_CREATE | IN_DELETE)) || name.empty() || name.size() > size) __builtin_trap();
        names += name.size();
    });
    if (names > size) __builtin_trap();
    return 0;
}
