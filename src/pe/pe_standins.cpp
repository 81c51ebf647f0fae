#include "pe/pe_standins.h"

#include "bus/i2c_api.h"
#include "pe/pe_dev.h"

const QX_CC_RpcFuncEntry* PE_AudioServerTable(void) {
    return PE_DevRpcTable;
}

void PE_RunBoardSetups(void) {
    (void)I2C_BoardSetup();
    (void)QX_PE_DevInit();
}
