// The media-server detector's reading of a batch of inotify records: every
// event it reports must come from a whole record inside the batch.
#include <stddef.h>
#include <stdint.h>

#include "dc/dc_detectdms.h"

namespace {
size_t g_events = 0;
void count(uint32_t event, uintptr_t p1, uintptr_t p2) {
    if ((event != QX_DC_EVENT_DMS_ADDED && event != QX_DC_EVENT_DMS_REMOVED) || p1 || p2) __builtin_trap();
    ++g_events;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_events = 0;
    int n = DC_Detectdms_HandleBatch(data, size, count);
    // A record is at least a 16-byte header and a 5-byte name.
    if (n < 0 || static_cast<size_t>(n) != g_events || g_events * 21 > size) __builtin_trap();
    return 0;
}
