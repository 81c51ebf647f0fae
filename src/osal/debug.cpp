// The assertion routine and the diagnostic print functions.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "osal/qx_osal.h"

namespace {

// Util_Log and Util_HexDump print only when the message level is at most this threshold, so the
// default of 1 admits levels 0 and 1, and any negative value silences both.
std::atomic<int> g_logLevel{1};
// Errors use this fixed threshold instead of the settable one, so levels 0 to 5 always print.
constexpr int kErrorLevel = 5;

// Text longer than 1023 characters is cut off, and no newline is added.
void print_leveled(const char* kind, const char* tag, const char* function, const char* format, va_list ap) {
    char message[1024];
    vsnprintf(message, sizeof message, format ? format : "", ap);
    printf("[%s-%s-] - [%-32s] %s", tag ? tag : "", kind, function ? function : "", message);
}

bool within(uint32_t level, int threshold) { return threshold >= 0 && level <= static_cast<uint32_t>(threshold); }

}  // namespace

// Stdout is flushed before abort so the buffered assertion line is not lost.
void t_Assert(const char* file, int line, int condition) {
    if (condition) return;
    printf("QX_ASSERT at file %s, line %d\n", file ? file : "", line);
    fflush(stdout);
    abort();
}

void Util_SetLogLevel(int level) { g_logLevel.store(level, std::memory_order_relaxed); }

void Util_Log(const char* tag, const char* function, uint32_t level, const char* format, ...) {
    if (!within(level, g_logLevel.load(std::memory_order_relaxed))) return;
    va_list ap;
    va_start(ap, format);
    print_leveled(" LOG ", tag, function, format, ap);
    va_end(ap);
}

void Util_LogError(const char* tag, const char* function, uint32_t level, const char* format, ...) {
    if (!within(level, kErrorLevel)) return;
    va_list ap;
    va_start(ap, format);
    print_leveled("ERROR", tag, function, format, ap);
    va_end(ap);
}

void Util_HexDump(const char* /*tag*/, const char* /*function*/, uint32_t level, const uint8_t* data,
                  uint32_t length) {
    // Tag and function are ignored; bytes print eight per line, and a length of 0 prints nothing.
    if (!data || !within(level, g_logLevel.load(std::memory_order_relaxed))) return;
    for (uint32_t i = 0; i < length; ++i) {
        printf("0x%02x,", data[i]);
        if (i % 8 == 7 || i + 1 == length) printf("\n");
    }
}
