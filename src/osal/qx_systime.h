// Time read from the board timer and the system clocks.
#pragma once

#include <stdint.h>
#include <time.h>

#include "osal/PlovanTime.h"
#include "osal/qx_types.h"

// The board's time (request 0x1F10 of "/dev/QX_CC_SHM2") as seconds and
// nanoseconds. QX_ERR_BAD_ARGUMENT for null, QX_ERR_NOT_READY when the board
// timer is not open, QX_ERR_FAILED when the request fails.
QX_Status QX_OSAL_SysTimer_GetTime(struct timespec* out);

// The board's time in milliseconds, truncated to 32 bits: it wraps after about
// 49.7 days, and values of 0x80000000 and above (reached after about 24.9 days)
// are times like any other, not error codes. 0 when the board timer is not open
// or the request fails.
uint32_t QX_OSAL_SysTimer_GetMs(void);

// Wall-clock time of day in milliseconds (seconds x 1000 + microseconds / 1000),
// truncated to 32 bits.
uint32_t QX_OSAL_GetSystemMs(void);

// Sleeps for a 90 kHz time; QX_ERR_BAD_ARGUMENT for null, QX_ERR_FAILED when
// the sleep fails.
QX_Status QX_OSAL_Sleep90k(const QX_Time90k* duration);
