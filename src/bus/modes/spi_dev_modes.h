// The access modes of SPI devices: how an entry point's arguments become words.
#pragma once

#include <stdint.h>

// Mode 0: one 16-bit frame, register << 9 | value, in words of the master's width.
int32_t SPI_Mode0_Write16(int32_t master, int32_t cs, uint32_t reg, uint16_t value);
// Mode 1: serial-flash commands with an optional 24-bit address (-1: none).
int32_t SPI_Mode1_WriteCmd(int32_t master, int32_t cs, uint32_t cmd, int32_t address, const uint8_t* data,
                           int32_t len);
int32_t SPI_Mode1_ReadCmd(int32_t master, int32_t cs, uint32_t cmd, int32_t address, uint8_t* buf,
                          int32_t len);
// Mode 2: register, then data bytes.
int32_t SPI_Mode2_Write8(int32_t master, int32_t cs, uint32_t reg, uint8_t value);
int32_t SPI_Mode2_WriteBlock(int32_t master, int32_t cs, uint32_t reg, const uint8_t* data, int32_t len);
