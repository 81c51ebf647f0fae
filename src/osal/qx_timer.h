// Periodic timer: calls a callback every period on a thread of its own
// (round-robin real-time priority 2).
//
// The callback runs on the timer's thread with the timer's mutex held, so it
// must not call operations of its own timer. Expiries follow a fixed rate on
// the monotonic clock (each expiry is the previous one plus the period), so a
// change of the time of day neither fires nor delays a timer. A callback that
// overran is called again at once for each expiry it missed, up to
// QX_OSAL_TIMER_MAX_CATCH_UP of them; a timer further behind skips to its next
// expiry.
//
// Every operation takes a pointer to the handle and answers
// QX_ERR_BAD_ARGUMENT for a null pointer or handle, QX_ERR_NOT_READY when it
// does not apply in the timer's state (and then changes nothing).
#pragma once

#include <stdint.h>

#include "osal/qx_types.h"

#define QX_OSAL_TIMER_STOPPED 0u
#define QX_OSAL_TIMER_RUNNING 1u
#define QX_OSAL_TIMER_EXITING 2u
#define QX_OSAL_TIMER_PAUSED  3u

#define QX_OSAL_TIMER_MAX_CATCH_UP 4u

typedef void (*QX_OSAL_TimerCallback)(void* argument);
typedef struct QX_OSAL_TimerObject* QX_OSAL_Timer;

// A stopped timer with its thread started; BAD_ARGUMENT for a null out or
// callback or a period of 0. On failure *out is cleared.
QX_Status QX_OSAL_Timer_Create(QX_OSAL_Timer* out, uint32_t periodMs, QX_OSAL_TimerCallback callback,
                               void* argument);
// Only when stopped: ends and joins the thread, frees the timer, clears the handle.
QX_Status QX_OSAL_Timer_Destroy(QX_OSAL_Timer* timer);
// Only when stopped: new period, callback and argument (BAD_ARGUMENT for a null
// callback or a period of 0).
QX_Status QX_OSAL_Timer_Reset(QX_OSAL_Timer* timer, uint32_t periodMs, QX_OSAL_TimerCallback callback,
                              void* argument);
// Only when stopped: new period (BAD_ARGUMENT for 0).
QX_Status QX_OSAL_Timer_SetPeriod(QX_OSAL_Timer* timer, uint32_t periodMs);
// Stopped: first expiry one period from now. Paused: after the remaining time.
QX_Status QX_OSAL_Timer_Start(QX_OSAL_Timer* timer);
// Running or paused to stopped.
QX_Status QX_OSAL_Timer_Stop(QX_OSAL_Timer* timer);
// Running to paused; the time left to the next expiry is kept.
QX_Status QX_OSAL_Timer_Pause(QX_OSAL_Timer* timer);
// Paused to running; the next expiry comes after the time that was left.
QX_Status QX_OSAL_Timer_Resume(QX_OSAL_Timer* timer);
