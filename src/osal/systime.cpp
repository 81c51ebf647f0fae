/*
 * Converts a board-time reading into a timespec or into milliseconds, and also provides the host's
 * time of day in milliseconds and a sleep measured in 90 kHz units. Both board readers take a
 * snapshot of the timer state and make one three-word request to the shared-memory device. split()
 * then separates whole seconds from leftover ticks, and the per-tick integer and fraction parts
 * scale those ticks. A closed timer or a zero frequency gives NOT_READY, which GetMs turns into 0.
 */
#include <sys/time.h>

#include "osal/qx_osal.h"
#include "osal/qx_systime.h"
#include "osal/systime_internal.h"

namespace qx::osal {

namespace {

// Whole seconds and the ticks left over (below the frequency) of a reading.
void split(const SysTimerInfo& info, const uint32_t reading[3], uint64_t& seconds, uint32_t& ticks) {
    uint32_t a = reading[1], b = reading[2];
    uint32_t t = b < a ? a - b : a - b - 1;  // modulo 2^32
    // With A of 10 and B of 3, t is 7. At 75 MHz that adds no seconds and leaves 7 ticks.
    seconds = uint64_t{reading[0]} + t / info.freq;
    ticks = t % info.freq;
}

// ticks x fraction / 2^31, the fraction's part of a tick product.
uint64_t fraction_part(uint32_t ticks, uint32_t fraction) {
    int64_t product = int64_t{ticks} * int64_t{fraction};
    return 2 * static_cast<uint64_t>(product >> 32);
}

}  // namespace

void systime_to_timespec(const SysTimerInfo& info, const uint32_t reading[3], struct timespec* out) {
    uint64_t seconds;
    uint32_t ticks;
    split(info, reading, seconds, ticks);
    // At 75 MHz, Nn is 13 and Fn is 715827882, so 300 ticks give 3900 + 98 = 3998 ns.
    uint64_t ns = uint64_t{info.Nn} * ticks + fraction_part(ticks, info.Fn);
    QX_Time_TimespecNormalise(out, static_cast<int64_t>(seconds), static_cast<int64_t>(ns));
}

uint32_t systime_to_ms(const SysTimerInfo& info, const uint32_t reading[3]) {
    uint64_t seconds;
    uint32_t ticks;
    split(info, reading, seconds, ticks);
    uint64_t ms = seconds * 1000 + uint64_t{info.Nm} * ticks + fraction_part(ticks, info.Fm);
    // The 64-bit sum is cut to 32 bits, so the value wraps.
    return static_cast<uint32_t>(ms);
}

}  // namespace qx::osal

namespace {

QX_Status read_board_time(qx::osal::SysTimerInfo& info, uint32_t reading[3]) {
    info = qx::osal::systimer_info();
    if (!info.open || info.freq == 0) return QX_ERR_NOT_READY;
    return qx::osal::systimer_request(qx::osal::SysTimerDevice::Shm2, qx::osal::kShm2GetTime, reading);
}

}  // namespace

QX_Status QX_OSAL_SysTimer_GetTime(struct timespec* out) {
    if (out == nullptr) return QX_ERR_BAD_ARGUMENT;
    qx::osal::SysTimerInfo info;
    uint32_t reading[3] = {};
    QX_Status st = read_board_time(info, reading);
    if (st != QX_OK) return st;
    qx::osal::systime_to_timespec(info, reading, out);
    return QX_OK;
}

uint32_t QX_OSAL_SysTimer_GetMs(void) {
    qx::osal::SysTimerInfo info;
    uint32_t reading[3] = {};
    if (read_board_time(info, reading) != QX_OK) return 0;
    return qx::osal::systime_to_ms(info, reading);
}

uint32_t QX_OSAL_GetSystemMs(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Uses the real-time clock truncated to 32 bits, so it wraps about every 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

QX_Status QX_OSAL_Sleep90k(const QX_Time90k* duration) {
    if (duration == nullptr) return QX_ERR_BAD_ARGUMENT;
    timespec ts{};
    QX_Time90k_ToTimespec(&ts, duration);
    return QX_OSAL_NanoSleep(&ts) == QX_OK ? QX_OK : QX_ERR_FAILED;
}
