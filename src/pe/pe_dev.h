// Audio-converter commands the presentation engine sends to this CPU: the
// remote-call table the event channel serves (PE_DevRpcTable), the device
// functions that check and log each command, and the audio device layer
// below them, which hands a command to the application's callback or gives
// its fallback answer. The device table has no rows on this board.
#pragma once

#include <stdint.h>

#include "multicpu/qx_cc.h"
#include "osal/qx_osal.h"
#include "pe/pe_agent.h"

#define QX_PE_DEV_CMD_SET_SAMPLE_FREQ 1u
#define QX_PE_DEV_CMD_SET_DATA_FMT 2u
#define QX_PE_DEV_CMD_SWITCH_INPUT 3u
#define QX_PE_DEV_CMD_SET_MUTE 4u
#define QX_PE_DEV_CMD_SET_ATTENUATION 5u
#define QX_PE_DEV_CMD_SET_POWER_UP 6u
#define QX_PE_DEV_CMD_SET_OUTPUT_PHASE 7u
#define QX_PE_DEV_CMD_SET_LRCLK_POLARITY 8u
#define QX_PE_DEV_CMD_SET_BCLK_POLARITY 9u
#define QX_PE_DEV_CMD_SET_DEEMPHASIS 10u
#define QX_PE_DEV_CMD_SYNC_ADAC 11u

#define QX_PE_DEV_CONFIG_WORDS 13

// (command 1 to 10, the command's argument words packed in table order, user value)
typedef int (*QX_PE_DevCallback)(uint32_t command, const uint32_t* args, void* user);

// The server's table: 11 rows and the end row.
extern const QX_CC_RpcFuncEntry PE_DevRpcTable[12];

int PE_DevRpc_SetSampleFreq(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetDataFmt(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SwitchInput(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetMute(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetAttenuation(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetPowerUp(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetOutputPhase(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetLRClkPolarity(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetBClkPolarity(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SetDeemphasis(uint16_t* status, void* parameters, uint8_t* length, int reserved);
int PE_DevRpc_SyncAdac(uint16_t* status, void* parameters, uint8_t* length, int reserved);

// Device functions: the device layer's answer, or QX_ERR_BAD_ARGUMENT for an
// Id other than 0 or 1 (then nothing is logged).
QX_Status QX_PE_DevSetSampleFreq(uint32_t id, uint32_t freq);
QX_Status QX_PE_DevSetDataFmt(uint32_t id, uint32_t bw, uint32_t mode);
QX_Status QX_PE_DevSwitchInput(uint32_t id, uint32_t input);
QX_Status QX_PE_DevSetMute(uint32_t id, uint32_t mute);
QX_Status QX_PE_DevSetAttenuation(uint32_t id, uint32_t channel, uint32_t level);
QX_Status QX_PE_DevSetPowerUp(uint32_t id, uint32_t dacNum, uint32_t flag);
QX_Status QX_PE_DevSetOutputPhase(uint32_t id, uint32_t phase);
QX_Status QX_PE_DevSetLRClkPolarity(uint32_t id, uint32_t polarity);
QX_Status QX_PE_DevSetBClkPolarity(uint32_t id, uint32_t polarity);
QX_Status QX_PE_DevSetDeemphasis(uint32_t id, uint32_t flag, uint32_t freq);
// block[13] is the Id; words 0 to 12 become that Id's configuration. 1, or
// QX_ERR_BAD_ARGUMENT for NULL or a bad Id.
QX_Status QX_PE_DevSyncAdac(const uint32_t block[14]);
// The device layer's init answer.
QX_Status QX_PE_DevInit(void);
// 0, QX_ERR_BAD_ARGUMENT for a bad context, or the registration's answer
// other than 1. A NULL callback stops the program.
QX_Status QX_PE_RegisterDevCallback(QX_PE_Context context, QX_PE_DevCallback callback, void* user);

// The audio device layer.
int32_t QX_PE_DevRegisterCallback(QX_PE_DevCallback callback, void* user);  // 1, or -2 for NULL
int32_t PE_DevLayer_Init(void);                                             // 1, -1 or -3
int32_t PE_DevLayer_Status(uint32_t id);                                    // -1 or -3
int32_t PE_DevLayer_GetAdacConfig(uint32_t id, uint32_t out[13]);           // 1, -1 (Id), -2 (NULL)
int32_t PE_DevLayer_SetAdacConfig(uint32_t id, const uint32_t block[13]);   // 1, -1 (Id), -2 (NULL)
int32_t PE_DevLayer_SetSampleFreq(uint32_t id, uint32_t freq);
int32_t PE_DevLayer_SetDataFmt(uint32_t id, uint32_t bw, uint32_t mode);
int32_t PE_DevLayer_SwitchInput(uint32_t id, uint32_t input);
int32_t PE_DevLayer_SetMute(uint32_t id, uint32_t mute);
int32_t PE_DevLayer_SetAttenuation(uint32_t id, uint32_t channel, uint32_t level);
int32_t PE_DevLayer_SetPowerUp(uint32_t id, uint32_t dacNum, uint32_t flag);
int32_t PE_DevLayer_SetOutputPhase(uint32_t id, uint32_t phase);
int32_t PE_DevLayer_SetLRClkPolarity(uint32_t id, uint32_t polarity);
int32_t PE_DevLayer_SetBClkPolarity(uint32_t id, uint32_t polarity);
int32_t PE_DevLayer_SetDeemphasis(uint32_t id, uint32_t flag, uint32_t freq);
int32_t PE_DevLayer_Noop0(void);
int32_t PE_DevLayer_Noop1(uint32_t a, uint32_t b);
int32_t PE_DevLayer_Noop2(uint32_t a, uint32_t b);
int32_t PE_DevLayer_Noop3(uint32_t a);
