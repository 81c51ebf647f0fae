// Elementary streams of the presentation engine (call family 0x4): streams
// the engine keeps for an instance, made from a stream descriptor, with about
// eighty per-stream values and the stream commands queued into the owning
// instance's command queue.
//
// Every function takes the context first. A NULL or foreign context gives
// QX_ERR_HANDLE and nothing is sent; a NULL pointer argument
// QX_ERR_BAD_ARGUMENT. A failed transport or a non-zero engine result is
// returned as it stands and nothing is copied to the caller. A data buffer
// travels as its remote id.
#pragma once

#include <stdint.h>

#include "pe/pe_agent.h"
#include "pe/pe_instance.h"

#define QX_PE_RPC_STREAM_DESTROY 1026u
#define QX_PE_RPC_STREAM_CREATE 1059u
#define QX_PE_STREAM_CREATE_WORDS 37u
#define QX_PE_STREAM_DATA_MAX 64u
#define QX_PE_STREAM_RECORD 56u

// An 8-byte record passed by value.
typedef struct QX_PE_WordPair {
    uint32_t first, second;
} QX_PE_WordPair;

// Makes a stream of instance owner from descriptor d: its id into *stream.
// QX_ERR_HANDLE also for a NULL descriptor or out pointer; QX_ERR_BAD_ARGUMENT
// for a type above 16, a type whose format block travels but that has none,
// or an audio stream (type 2, usage neither 9 nor 10) whose coding is not 4,
// 5, 6 or 16. A usage word of 1 makes it the context's main stream. d is left
// as it was.
QX_Status QX_PE_CreateStream(QX_PE_Context ctx, uint32_t owner, const QX_PE_StreamDescriptor* d,
                             uint32_t* stream);
// Clears the context's main stream when it was this one.
QX_Status QX_PE_DestroyStream(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_StreamCall1027(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_SetStreamParam1028(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1029(QX_PE_Context ctx, uint32_t stream, uint16_t a);
QX_Status QX_PE_SetStreamParam1030(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1031(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1032(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1033(QX_PE_Context ctx, uint32_t stream, uint8_t a);
QX_Status QX_PE_SetStreamParam1034(QX_PE_Context ctx, uint32_t stream, uint8_t a);
QX_Status QX_PE_SetStreamParam1035(QX_PE_Context ctx, uint32_t stream, uint8_t a);
QX_Status QX_PE_SetStreamParam1036(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1037(QX_PE_Context ctx, uint32_t stream, uint16_t a, uint16_t b);
QX_Status QX_PE_SetStreamParam1038(QX_PE_Context ctx, uint32_t stream, uint8_t a, uint8_t b, uint8_t c);
QX_Status QX_PE_SetStreamParam1039(QX_PE_Context ctx, uint32_t stream, uint16_t a, uint8_t b);
QX_Status QX_PE_SetStreamParam1040(QX_PE_Context ctx, uint32_t stream, uint8_t a, uint8_t b, uint8_t c);
QX_Status QX_PE_SetStreamParam1041(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b);
QX_Status QX_PE_SetStreamParam1044(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1045(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b);
QX_Status QX_PE_SetStreamParam1047(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_GetStreamParam1048(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_GetStreamParam1049(QX_PE_Context ctx, uint32_t stream, uint16_t* a, uint16_t* b);
QX_Status QX_PE_GetStreamParam1050(QX_PE_Context ctx, uint32_t stream, uint16_t* a, uint8_t* b);
QX_Status QX_PE_SetStreamParam1052(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1054(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b);
QX_Status QX_PE_SetStreamParam1055(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b, uint32_t c);
QX_Status QX_PE_SetStreamParam1056(QX_PE_Context ctx, uint32_t stream, uint8_t a);
QX_Status QX_PE_GetStreamParam1057(QX_PE_Context ctx, uint32_t stream, uint8_t* out);
QX_Status QX_PE_GetStreamParam1058(QX_PE_Context ctx, uint32_t stream, uint8_t* out);
QX_Status QX_PE_StreamCall1060(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_GetStreamParam1061(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1067(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1068(QX_PE_Context ctx, uint32_t stream, uint8_t a);
QX_Status QX_PE_GetStreamParam1069(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_StreamCall1070(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_StreamCall1073(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_SetStreamParam1076(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1077(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1079(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1080(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1081(QX_PE_Context ctx, uint32_t stream, QX_PE_WordPair p);
QX_Status QX_PE_GetStreamParam1082(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_GetStreamParam1083(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1084(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_GetStreamParam1085(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_GetStreamParam1086(QX_PE_Context ctx, uint32_t stream, uint8_t* a, uint8_t* b, uint8_t* c);
QX_Status QX_PE_GetStreamParam1087(QX_PE_Context ctx, uint32_t stream, uint8_t* a, uint8_t* b, uint8_t* c);
QX_Status QX_PE_GetStreamParam1088(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_GetStreamParam1090(QX_PE_Context ctx, uint32_t stream, uint32_t* a, uint32_t* b);
QX_Status QX_PE_GetStreamParam1133(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_GetStreamParam1134(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_GetStreamParam1135(QX_PE_Context ctx, uint32_t stream, uint8_t* out);
QX_Status QX_PE_GetStreamParam1136(QX_PE_Context ctx, uint32_t stream, uint8_t* out);
QX_Status QX_PE_GetStreamParam1137(QX_PE_Context ctx, uint32_t stream, uint8_t* out);
QX_Status QX_PE_GetStreamParam1138(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1139(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_GetStreamParam1140(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1141(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_GetStreamParam1142(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1143(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_GetStreamParam1144(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1145(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b, uint32_t c);
QX_Status QX_PE_SetStreamParam1148(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h, uint32_t i);
QX_Status QX_PE_SetStreamParam1151(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1152(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1153(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_SetStreamParam1155(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b);
QX_Status QX_PE_SetStreamParam1156(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_GetStreamParam1157(QX_PE_Context ctx, uint32_t stream, uint32_t* out);
QX_Status QX_PE_SetStreamParam1158(QX_PE_Context ctx, uint32_t stream, uint8_t a);
QX_Status QX_PE_GetStreamParam1159(QX_PE_Context ctx, uint32_t stream, uint32_t* a, uint32_t* b);
// Stream id 0: QX_ERR_HANDLE.
QX_Status QX_PE_SetStreamParam1046(QX_PE_Context ctx, uint32_t stream, uint32_t a);
QX_Status QX_PE_StreamCall1147(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_SetStreamRect1053(QX_PE_Context ctx, uint32_t stream, const QX_PE_Rect* r);
// flag 0: QX_ERR_BAD_ARGUMENT, nothing sent. Else the owning instance is
// looked up (1065) and the call names it.
QX_Status QX_PE_StreamInstanceCall1063(QX_PE_Context ctx, uint32_t stream, uint8_t flag);
QX_Status QX_PE_StreamInstanceCall1064(QX_PE_Context ctx, uint32_t stream, uint8_t flag);
QX_Status QX_PE_SetStreamBuffer1066(QX_PE_Context ctx, uint32_t stream, QX_PE_DataBuffer b);  // b may be NULL
// Sends at most 64 bytes of data; word 18 says how many.
QX_Status QX_PE_SetStreamData1071(QX_PE_Context ctx, uint32_t stream, const void* data, uint32_t length);
QX_Status QX_PE_SetStreamParam1072(QX_PE_Context ctx, uint32_t stream, uint32_t a, const uint8_t b[8]);
// b (and c of 1149) must be a data buffer with a remote id.
QX_Status QX_PE_SetStreamBuffer1078(QX_PE_Context ctx, uint32_t stream, QX_PE_DataBuffer b, uint32_t c);
QX_Status QX_PE_GetStreamParam1089(QX_PE_Context ctx, uint32_t a, uint32_t* out);
// The low byte of the engine's answer; 1 when the call fails, 6 for a bad
// context or stream id 0 (nothing sent).
uint8_t QX_PE_QueryStreamFlag1146(QX_PE_Context ctx, uint32_t stream);
QX_Status QX_PE_SetStreamBuffer1149(QX_PE_Context ctx, uint32_t stream, uint32_t a, QX_PE_DataBuffer b,
                                    uint32_t c);
// a at most 24, b at most 4.
QX_Status QX_PE_SetStreamParam1150(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b);
QX_Status QX_PE_SetStreamBuffers1154(QX_PE_Context ctx, QX_PE_DataBuffer a, QX_PE_DataBuffer b, uint32_t c,
                                     uint32_t d);
QX_Status QX_PE_SetStreamData1160(QX_PE_Context ctx, uint32_t stream, const uint8_t data[56]);
QX_Status QX_PE_GetStreamData1161(QX_PE_Context ctx, uint32_t stream, uint8_t out[56]);

// QX_ERR_NOT_IMPLEMENTED, nothing sent.
QX_Status QX_PE_StreamCallNotImplemented(QX_PE_Context ctx);
QX_Status QX_PE_StreamCallPlaceholder(QX_PE_Context ctx);

// Stream commands into the queue of instance id: record is 16 bytes (two
// words, four u16) or NULL; word 7 carries the engine's command word for the
// instance and the stream (1075). QX_ERR_FAILED also when that word cannot be
// had or 16 commands wait.
QX_Status QX_PE_QueueStreamCommandD0(QX_PE_Context ctx, uint32_t id, uint32_t stream, const uint32_t* record,
                                     uint32_t value);
QX_Status QX_PE_QueueStreamCommandD1(QX_PE_Context ctx, uint32_t id, uint32_t stream, const uint32_t* record,
                                     uint32_t value);
QX_Status QX_PE_QueueStreamCommandD9(QX_PE_Context ctx, uint32_t id, uint32_t stream, const uint32_t* record);
// Written straight into the command buffer (behind what waits in the queue).
QX_Status QX_PE_WriteInstanceCommandDA(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_WriteInstanceCommandD2(QX_PE_Context ctx, uint32_t id);
