// Shared data buffers of the presentation-engine client.
#include "pe/pe_agent_internal.h"

QX_Status QX_PE_CreateDataBuffer(QX_PE_Context, uint32_t, QX_PE_DataBuffer*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_GetBufferSpace(QX_PE_Context, QX_PE_DataBuffer, uint32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_GetBufferWritePointer(QX_PE_Context, QX_PE_DataBuffer, uint32_t*, void**) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_WriteBuffer(QX_PE_Context, QX_PE_DataBuffer, const void*, uint32_t) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_DestroyDataBuffer(QX_PE_Context, QX_PE_DataBuffer) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_AttachBuffer(QX_PE_Context, QX_PE_DataBuffer, QX_PE_DataBuffer) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_ResetDataBuffer(QX_PE_Context, QX_PE_DataBuffer) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_BufferCall517(QX_PE_Context, QX_PE_DataBuffer) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_SetBufferParam518(QX_PE_Context, QX_PE_DataBuffer, uint32_t, uint32_t) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_GetBufferParam519(QX_PE_Context, QX_PE_DataBuffer, uint32_t*, uint32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_BufferCall521(QX_PE_Context, QX_PE_DataBuffer, QX_PE_DataBuffer) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_BufferCall526(QX_PE_Context, uint32_t, const uint8_t*, QX_PE_DataBuffer, uint32_t,
                              uint32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_BufferCall527(QX_PE_Context, uint32_t, uint32_t) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_BufferCall528(QX_PE_Context, uint32_t, uint32_t, uint32_t) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_CreateReadBuffer(QX_PE_Context, uint32_t, QX_PE_ReadBuf*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_GetBufferReadPointer(QX_PE_Context, QX_PE_ReadBuf, uint32_t*, void**) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_GetBufferDataSize(QX_PE_Context, QX_PE_ReadBuf, uint32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_GetBufferReadOffset(QX_PE_Context, QX_PE_ReadBuf, uint32_t*) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_ReadBuffer(QX_PE_Context, QX_PE_ReadBuf, void*, uint32_t) {
    return QX_ERR_NOT_IMPLEMENTED;
}
QX_Status QX_PE_DestroyReadBuffer(QX_PE_Context, QX_PE_ReadBuf) {
    return QX_ERR_NOT_IMPLEMENTED;
}
