// What the client takes from the audio-device layer and the board's buses.
// Until those exist here, pe_standins.cpp stands in for them: the audio
// server's table is its end row and the set-ups after an open do nothing.
#pragma once

#include "multicpu/qx_cc.h"

// The table of the audio-device commands the event channel serves.
const QX_CC_RpcFuncEntry* PE_AudioServerTable(void);

// The board set-ups QX_PE_Init runs after a successful open (the bus set-up,
// then the audio device layer's init); their results are not looked at.
void PE_RunBoardSetups(void);
