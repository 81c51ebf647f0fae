// The graphics client's link with the presentation engine's event channel:
// one registration of GfxEventHandler for event 51 per session, filtered on
// the session's handle.
#include "gfx/gfx_internal.h"

QX_Status GfxEventRegister(QX_PE_Context, uint32_t) { return QX_ERR_NOT_IMPLEMENTED; }
QX_Status GfxEventUnregister(QX_PE_Context, uint32_t) { return QX_ERR_NOT_IMPLEMENTED; }
