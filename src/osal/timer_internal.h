// Test seam of the periodic timers: the clock they read can be stepped, as a
// board's clock is stepped when it sets its time, to show that a step neither
// fires a burst of callbacks nor stalls a timer.
#pragma once

#include <stdint.h>

namespace qx::osal {

// Moves the periodic timers' clock by `ns` (negative: back). Steps add up.
void timer_clock_step(int64_t ns);

}  // namespace qx::osal
