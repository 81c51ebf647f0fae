/*
 * Indexed by device access mode 0 to 2, this names the operations each mode offers. A null slot
 * makes the access entry point answer -5.
 */
#include "bus/modes/spi_dev_modes.h"
#include "bus/spi_api.h"

const SPI_ModeOps SPI_ModeTable[3] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, SPI_Mode0_Write16, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, SPI_Mode1_WriteCmd,
     SPI_Mode1_ReadCmd},
    {nullptr, nullptr, nullptr, nullptr, SPI_Mode2_Write8, nullptr, nullptr, SPI_Mode2_WriteBlock, nullptr,
     nullptr, nullptr},
};
