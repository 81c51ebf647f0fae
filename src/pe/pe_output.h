// Video and audio outputs of the presentation engine (call family 0x6, ids
// 1538 to 1608, and 1358, which reads an output format): format and mode of
// each output, the description of the device attached to it (sink
// information, read in chunks) and further per-output values.
//
// Every function takes the context first and the output number second and
// returns 0 or a status, as the display functions do (pe_display.h): a NULL or
// foreign context QX_ERR_HANDLE, a failed check QX_ERR_BAD_ARGUMENT (every
// pointer that is not noted as optional must be given), a transport status
// as it stands, else the engine's result; only a result of 0 fills the
// caller's variables.
#pragma once

#include <stdint.h>

#include "pe/pe_agent.h"

#define QX_PE_RPC_OUTPUT_GET_FORMAT 1358u
#define QX_PE_RPC_OUTPUT_SET_FORMAT 1542u
#define QX_PE_RPC_OUTPUT_SINK_INFO_OPEN 1544u
#define QX_PE_RPC_OUTPUT_SET_MODE 1546u
#define QX_PE_RPC_OUTPUT_SINK_INFO_READ 1550u

#define QX_PE_OUTPUT_FORMAT_BLOCK 52u  // bytes of an output-format block
#define QX_PE_SINK_CHUNK 96u           // bytes of sink information per chunk
#define QX_PE_SINK_END 0xFFFFu         // offset that ends a sink-information read

// Format code (u8), variant 2, and the 52-byte block when given (optional).
QX_Status QX_PE_SetOutputFormat(QX_PE_Context context, uint32_t output, uint8_t format, const void* block52);
QX_Status QX_PE_SetOutputFormatEx(QX_PE_Context context, uint32_t output, uint8_t format, uint8_t variant,
                                  const void* block52);
// The format code; the 52-byte block too when block52 is given (optional).
QX_Status QX_PE_GetOutputFormat(QX_PE_Context context, uint32_t output, uint8_t* format, void* block52);

// Reads the sink information of an output into buffer, at most capacity
// bytes. A read that would pass the capacity or the 16-bit offset ends the
// read and returns QX_ERR_FULL (what fitted is in the buffer); a chunk that
// claims more than 96 bytes counts as 96.
QX_Status QX_PE_GetSinkInfo(QX_PE_Context context, uint32_t output, void* buffer, uint32_t capacity);

// Sends {handle, output, a4, a2, a3}.
QX_Status QX_PE_SetOutputMode(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3, uint32_t a4);

// Byte blocks: bytes 8 onwards of the call block.
QX_Status QX_PE_SetOutputData1539(QX_PE_Context context, uint32_t output, const uint8_t bytes5[5]);
QX_Status QX_PE_GetOutputData1553(QX_PE_Context context, uint32_t output, uint8_t out5[5]);
QX_Status QX_PE_SetOutputData1561(QX_PE_Context context, uint32_t output, const uint8_t bytes7[7]);
// count (at most 40) 16-bit entries.
QX_Status QX_PE_SetOutputData1562(QX_PE_Context context, uint32_t output, const uint16_t* entries,
                                  uint32_t count);
QX_Status QX_PE_SetOutputData1568(QX_PE_Context context, uint32_t output, uint32_t a2, const void* bytes44,
                                  uint8_t a4);
QX_Status QX_PE_SetOutputData1590(QX_PE_Context context, uint32_t output, const void* bytes32);
// Words 2 and 3 are a3 and a2; words 4 to 10 the 28 bytes of record28, or zeros without it (optional).
QX_Status QX_PE_SetOutputParam1545(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3,
                                   const void* record28);
QX_Status QX_PE_GetOutputParam1556(QX_PE_Context context, uint32_t output, void* out28);
// Byte 0 of word 2 is the byte at p2.
QX_Status QX_PE_SetOutputParam1565(QX_PE_Context context, uint32_t output, const uint8_t* p2, uint32_t a3,
                                   uint32_t a4);
// The buffer must be given and known to the engine (a non-zero remote id).
QX_Status QX_PE_QueryOutput1567(QX_PE_Context context, uint32_t output, QX_PE_DataBuffer buffer, uint32_t a3,
                                uint32_t* p4, uint32_t* p5);
QX_Status QX_PE_SetOutputParam1569(QX_PE_Context context, uint32_t output, uint32_t a2);
// a2 travels in word 2.
QX_Status QX_PE_OutputCall1575(QX_PE_Context context, uint32_t output, uint32_t a2);
// No output number: reply word 2 to *p1.
QX_Status QX_PE_GetOutputParam1604(QX_PE_Context context, uint32_t* p1);

// The further members; aN is argument N (after the context), pN a place for
// reply words.
QX_Status QX_PE_SetOutputParam1538(QX_PE_Context context, uint32_t output, uint8_t a2);
QX_Status QX_PE_SetOutputParam1540(QX_PE_Context context, uint32_t output, uint8_t a2);
QX_Status QX_PE_SetOutputParam1541(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1543(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetOutputParam1547(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1548(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1549(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3);
QX_Status QX_PE_GetOutputParam1552(QX_PE_Context context, uint32_t output, uint8_t* p2);
QX_Status QX_PE_GetOutputParam1554(QX_PE_Context context, uint32_t output, uint8_t* p2);
QX_Status QX_PE_GetOutputParam1555(QX_PE_Context context, uint32_t output, uint32_t* p2, uint32_t* p3,
                                   uint32_t* p4);
QX_Status QX_PE_GetOutputParam1557(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_GetOutputParam1558(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_GetOutputParam1559(QX_PE_Context context, uint32_t output, uint32_t* p2, uint32_t* p3);
QX_Status QX_PE_GetOutputParam1560(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_SetOutputParam1563(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_GetOutputParam1564(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_GetOutputParam1566(QX_PE_Context context, uint32_t output, uint8_t* p2, uint32_t* p3,
                                   uint32_t* p4);
QX_Status QX_PE_SetOutputParam1572(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetOutputParam1573(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_GetOutputParam1574(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_SetOutputParam1586(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_GetOutputParam1587(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_SetOutputParam1588(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1591(QX_PE_Context context, uint32_t output, uint8_t a2, uint32_t a3,
                                   uint32_t a4);
QX_Status QX_PE_SetOutputParam1592(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_GetOutputParam1593(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_GetOutputParam1594(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_SetOutputParam1600(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1601(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1602(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_SetOutputParam1603(QX_PE_Context context, uint32_t output, uint32_t a2);
QX_Status QX_PE_GetOutputParam1605(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_GetOutputParam1606(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_GetOutputParam1607(QX_PE_Context context, uint32_t output, uint32_t* p2);
QX_Status QX_PE_SetOutputParam1608(QX_PE_Context context, uint32_t output, uint32_t a2);
