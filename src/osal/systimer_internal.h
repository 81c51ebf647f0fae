// Board timer state, shared by the timer modules of the OS layer (ticks,
// stamps, time of day, periodic timers). Written only by open and close.
#pragma once

#include <stdint.h>

#include "osal/qx_types.h"

namespace qx::osal {

// Counter requests of the board timer devices.
constexpr unsigned long kPfTimerGetCounter = 0x1000;  // "/dev/pftimer": one u32
constexpr unsigned long kShm2GetCounter = 0x1F07;     // "/dev/QX_CC_SHM2": two u32, the second a counter word
constexpr unsigned long kShm2GetTime = 0x1F10;        // "/dev/QX_CC_SHM2": three u32: seconds, A, B

constexpr uint32_t kSysTimerDefaultFreq = 75000000;

struct SysTimerInfo {
    bool open = false;
    uint32_t freq = 0;  // counter frequency in Hz
    uint32_t Nn = 0;    // nanoseconds per tick: integer part
    uint32_t Fn = 0;    //   and fraction times 2^31
    uint32_t Nm = 0;    // milliseconds per tick: integer part
    uint32_t Fm = 0;    //   and fraction times 2^31
};

// A snapshot of the state.
SysTimerInfo systimer_info();

enum class SysTimerDevice { PfTimer, Shm2 };

// One counter request on an open device, reading `words` u32 into out.
// QX_ERR_NOT_READY when the timer is not open, QX_ERR_FAILED when the request
// fails. Safe from any thread; a concurrent close waits for it.
QX_Status systimer_request(SysTimerDevice device, unsigned long request, uint32_t* out);

// The fractions for a frequency (f > 0).
SysTimerInfo systimer_fractions(uint32_t freq);

}  // namespace qx::osal
