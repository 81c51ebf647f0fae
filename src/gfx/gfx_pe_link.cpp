// The graphics client's link with the presentation engine's event channel:
// one registration of GfxEventHandler for event 51 per session, filtered on
// the session's handle; a close removes that registration and no other.
#include "gfx/gfx_internal.h"
#include "pe/pe_agent.h"

QX_Status GfxEventRegister(QX_PE_Context context, uint32_t handle) {
    if (!context) return QX_ERR_BAD_ARGUMENT;
    const int32_t filter = static_cast<int32_t>(handle);
    return QX_PE_RegisterEventCallback(context, QX_PE_EVENT_GFX, GfxEventHandler, nullptr, &filter);
}

QX_Status GfxEventUnregister(QX_PE_Context context, uint32_t handle) {
    if (!context) return QX_ERR_BAD_ARGUMENT;
    const int32_t filter = static_cast<int32_t>(handle);
    return QX_PE_UnregisterEventCallback(context, QX_PE_EVENT_GFX, GfxEventHandler, &filter);
}
