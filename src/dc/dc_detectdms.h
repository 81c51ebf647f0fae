// Media-server detector: a DLNA client elsewhere on the device announces each
// media server it finds with a file whose name begins "dlna_" in the watched
// directory (normally "/dev/") and removes it when the server goes. The
// detector watches that directory and turns these files into
// QX_DC_EVENT_DMS_ADDED and QX_DC_EVENT_DMS_REMOVED (0, 0) for the client
// callback, called on the detector's own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dc/dc_events.h"

typedef struct DC_MonitorContext DC_MonitorContext;

// Starts the detector on `count` registrations of `path`. 0x80007057 when out
// or path is NULL or count is 0; else 0 or the OS layer's code.
int32_t QX_DC_Detectdms_Create(DC_MonitorContext** out, uint32_t count, const char* path,
                               QX_DC_EventCallback cb);
// Wakes the detector, joins its thread and frees the context; 0x80007057 on NULL.
int32_t QX_DC_Detectdms_Destroy(DC_MonitorContext** handle);

// Handles one batch of inotify records as read from the descriptor: calls cb
// for every creation or deletion of a "dlna_" name, in order. A record whose
// name runs past `length` ends the batch. Returns the number of events sent.
int DC_Detectdms_HandleBatch(const uint8_t* batch, size_t length, QX_DC_EventCallback cb);
