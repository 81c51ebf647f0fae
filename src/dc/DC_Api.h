// Start and stop of device control for its one client. QX_DC_Init brings the
// layer up and hands the client's callback to every monitor it starts, so each
// event arrives on the thread of the monitor that saw it (see dc_events.h for
// the codes). QX_DC_Shutdown stops those monitors again, joining their threads,
// before it releases the device table and the URI alias list; after it returns
// the callback is no longer called, and QX_DC_Init may start everything anew.
#pragma once

#include <cstdint>

#include "dc/dc_events.h"

// 0. A second call while started prints "DC already be initialized!" and does
// nothing else.
int32_t QX_DC_Init(QX_DC_EventCallback cb);
// 0. Stops the monitors, unmounts the device table, frees the URI alias list.
int32_t QX_DC_Shutdown(void);

// Starters: each a thin call with the client callback; the callee's result.
int32_t DC_StartHotplug(QX_DC_EventCallback cb);
int32_t DC_StartDetectdms(QX_DC_EventCallback cb);
int32_t DC_StartSataMonitor(QX_DC_EventCallback cb);
