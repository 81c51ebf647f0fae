// Stand-ins for the audio-device layer and the bus set-up, until they come:
// then PE_AudioServerTable returns the device layer's table and
// PE_RunBoardSetups calls the bus set-up and the device layer's init.
#include "pe/pe_standins.h"

namespace {
const QX_CC_RpcFuncEntry kAudioServerTable[] = {{QX_CC_RPC_TABLE_END, nullptr}};
}

const QX_CC_RpcFuncEntry* PE_AudioServerTable(void) {
    return kAudioServerTable;
}

void PE_RunBoardSetups(void) {}
