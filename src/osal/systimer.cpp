// The board timer: free-running counters read through "/dev/pftimer" and
// "/dev/QX_CC_SHM2", and their frequency from the kernel.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "board/board.h"
#include "osal/qx_osal.h"
#include "osal/systimer_internal.h"

namespace qx::osal {

namespace {

// A single process-wide instance. Requests share the lock, so a descriptor cannot be closed while
// an ioctl runs on it.
struct State {
    std::shared_mutex lock;  // requests share it; open and close take it alone
    int pftimer = -1;
    int shm2 = -1;
    SysTimerInfo info;
};

State& state() {
    // A function-local static, built on first use with thread-safe initialisation.
    static State s;
    return s;
}

// One decimal number from the kernel's timer frequency file; 0 when the file
// is missing or holds no number that fits.
uint32_t read_frequency() {
    int fd = board::open("/proc/qx52kt4404_timerfreq", O_RDONLY);
    if (fd < 0) return 0;
    char buf[32] = {};
    ssize_t n = board::read(fd, buf, sizeof buf - 1);
    board::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* end = nullptr;
    unsigned long long v = std::strtoull(buf, &end, 10);
    // end equal to buf means no digits were read. A value above 32 bits gives 0, so the caller
    // falls back to the default.
    if (end == buf || v > UINT32_MAX) return 0;
    return static_cast<uint32_t>(v);
}

}  // namespace

// For 75000000 Hz, 13.33 ns per tick gives Nn 13 and Fn 715827882, and 0.0000133 ms per tick gives
// Nm 0 and Fm 28633. A frequency of 0 leaves every field 0.
SysTimerInfo systimer_fractions(uint32_t freq) {
    SysTimerInfo i;
    i.freq = freq;
    if (freq == 0) return i;
    const double ns = 1e9 / freq;
    const double ms = 1000.0 / freq;
    i.Nn = static_cast<uint32_t>(ns);
    i.Fn = static_cast<uint32_t>((ns - i.Nn) * 2147483648.0);
    i.Nm = static_cast<uint32_t>(ms);
    i.Fm = static_cast<uint32_t>((ms - i.Nm) * 2147483648.0);
    return i;
}

SysTimerInfo systimer_info() {
    State& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    return s.info;
}

QX_Status systimer_request(SysTimerDevice device, unsigned long request, uint32_t* out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    State& s = state();
    std::shared_lock<std::shared_mutex> g(s.lock);
    const int fd = device == SysTimerDevice::PfTimer ? s.pftimer : s.shm2;
    if (fd < 0) return QX_ERR_NOT_READY;
    return board::ioctl(fd, request, out) < 0 ? QX_ERR_FAILED : QX_OK;
}

}  // namespace qx::osal

using namespace qx::osal;

QX_Status QX_OSAL_SysTimer_Open(void) {
    State& s = state();
    std::unique_lock<std::shared_mutex> g(s.lock);
    // A second open succeeds without reopening anything.
    if (s.info.open) return QX_OK;
    s.pftimer = board::open("/dev/pftimer", O_RDWR);
    if (s.pftimer < 0) return QX_ERR_DEVICE_OPEN;
    s.shm2 = board::open("/dev/QX_CC_SHM2", O_RDWR);
    if (s.shm2 < 0) {
        // Closes the first device again so that a failed open leaves neither descriptor set.
        board::close(s.pftimer);
        s.pftimer = -1;
        return QX_ERR_DEVICE_OPEN;
    }
    uint32_t freq = read_frequency();
    if (freq == 0) {
        freq = kSysTimerDefaultFreq;
        printf("SYSTEM TIMER CLOCK = %u Hz (Default)\n", freq);
    } else {
        printf("SYSTEM TIMER CLOCK = %u Hz (cfgClk)\n", freq);
    }
    s.info = systimer_fractions(freq);
    // systimer_fractions returns open as false, so this flag must be set after it.
    s.info.open = true;
    return QX_OK;
}

QX_Status QX_OSAL_SysTimer_Close(void) {
    State& s = state();
    std::unique_lock<std::shared_mutex> g(s.lock);
    // Close resets everything in any case, but answers NOT_READY unless both devices were open.
    const bool bothOpen = s.pftimer >= 0 && s.shm2 >= 0;
    for (int* fd : {&s.pftimer, &s.shm2}) {
        if (*fd >= 0) board::close(*fd);
        *fd = -1;
    }
    s.info = SysTimerInfo{};
    return bothOpen ? QX_OK : QX_ERR_NOT_READY;
}

uint32_t QX_OSAL_SysTimer_GetTicks(void) {
    uint32_t word = 0;
    if (systimer_request(SysTimerDevice::PfTimer, kPfTimerGetCounter, &word) != QX_OK) return 0;
    // The result is the bitwise complement of the word. A failed request also gives 0.
    return ~word;
}

uint32_t QX_OSAL_SysTimer_GetStamp(void) {
    uint32_t words[2] = {};
    if (systimer_request(SysTimerDevice::Shm2, kShm2GetCounter, words) != QX_OK) return 0;
    return ~words[1];
}
