// The event channel of the presentation-engine client and its callbacks.
#include <new>

#include "pe/pe_agent_internal.h"

struct PE_ContextPrivate {
    int unused = 0;
};

namespace pe {
PE_ContextPrivate* new_private() {
    return new (std::nothrow) PE_ContextPrivate();
}
void delete_private(PE_ContextPrivate* priv) {
    delete priv;
}
}  // namespace pe

QX_Status PE_EventChannelOpen(uint32_t*, uint32_t*, uint32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status PE_EventChannelClose(void) {
    return QX_ERR_NOT_IMPLEMENTED;
}
void* PE_EventThread(void*) {
    return nullptr;
}
QX_Status QX_PE_RegisterEventCallback(QX_PE_Context, uint32_t, QX_PE_EventCallback, void*, const int32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_UnregisterEventCallback(QX_PE_Context, uint32_t, QX_PE_EventCallback) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_UnregisterEventCallback(QX_PE_Context, uint32_t, QX_PE_EventCallback, const int32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status PE_RegisterEventSource(QX_PE_Context, uint32_t, uint32_t, QX_PE_EventCallback, void*,
                                 const int32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status PE_UnregisterEventSource(QX_PE_Context, uint32_t, uint32_t, QX_PE_EventCallback, const int32_t*,
                                   int) {
    return QX_ERR_NOT_IMPLEMENTED;
}
void PE_GetEventStats(QX_PE_EventStats* out) {
    if (out) *out = QX_PE_EventStats{};
}
