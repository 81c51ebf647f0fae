// Conversion of a board-time reading (request 0x1F10: seconds, A, B) at the
// fractions of the board timer's frequency.
#pragma once

#include <stdint.h>
#include <time.h>

#include "osal/systimer_internal.h"

namespace qx::osal {

// info.freq must not be 0.
void systime_to_timespec(const SysTimerInfo& info, const uint32_t reading[3], struct timespec* out);
uint32_t systime_to_ms(const SysTimerInfo& info, const uint32_t reading[3]);

}  // namespace qx::osal
