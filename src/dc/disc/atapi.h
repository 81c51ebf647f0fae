// Optical-drive packet commands: the drive's node is kept open, 12-byte MMC
// commands go through the CD-ROM driver's CDROM_SEND_PACKET, and each drive
// command has its operation. Every operation takes the drive lock (which
// serialises every drive command of the process) unless it says otherwise;
// its first argument is the drive's device path ("/dev/scd0").
//
// Answers: a drive that cannot be opened gives 1; "normalised" operations
// give 0 or -1, "raw" ones the ioctl's own answer; ATAPI_BUSY when the drive
// lock could not be had in time.
#pragma once

#include <linux/cdrom.h>

#include <cstddef>
#include <cstdint>

#define ATAPI_BUSY (-16)  // the drive lock was not had within the limit (-EBUSY)
#define ATAPI_MAX_PATH 67
#define ATAPI_VARIABLE_SIZE 16384
#define ATAPI_MAX_READ_COUNT 255

// Start and end of the layer (device control start and shutdown).
int ATAPI_Init(void);
int ATAPI_Deinit(void);

// Under the lock held by the caller.
int ATAPI_OpenDevice(const char* path);
int ATAPI_SendPacket(int fd, const uint8_t* cdb, void* buf, uint32_t len, int direction);
// As ATAPI_SendPacket; for an answer >= 0 the OR of sense key, ASC and ASCQ.
int ATAPI_SendPacketSense(int fd, const uint8_t* cdb, void* buf, uint32_t len, int direction);
// 0 ready, 2 still not ready at the end, -1 command failure, 1 no drive.
int ATAPI_WaitLoaderReady(const char* path);

int ATAPI_CloseDevice(const char* path);

int ATAPI_Eject(const char* path);
int ATAPI_LoadTray(const char* path);
int ATAPI_LockDoor(const char* path);
int ATAPI_UnlockDoor(const char* path);
int ATAPI_GetTrayStatus(const char* path, int* status);
int ATAPI_DriveStatus(const char* path, int* status);
int ATAPI_MechanismStatus(const char* path, int* changerState, int* fault, int* doorOpen, int* mechanismState);
int ATAPI_StartStopUnit(const char* path, int start);
int ATAPI_ReadCapacity(const char* path);
// READ CAPACITY without the report: the disc's number of blocks in *blocks; 0,
// or -1 when the command fails (a check condition included).
int ATAPI_ReadCapacityBlocks(const char* path, uint64_t* blocks);
int ATAPI_GetEventStatus(const char* path, uint8_t* out8);
int ATAPI_TestUnitReady(const char* path);
int ATAPI_RequestSense(const char* path, uint8_t* key, uint8_t* asc, uint8_t* ascq);
int ATAPI_GetConfiguration(const char* path, int feature, uint16_t* profile);
int ATAPI_ReadTocHeader(const char* path, struct cdrom_tochdr* header);
int ATAPI_ReadTocEntry(const char* path, int track, struct cdrom_tocentry* entry);
int ATAPI_DiscStatus(const char* path, int* status);
int ATAPI_ReadDiscInformation(const char* path, uint8_t* out36);
// Format 0: out[0] book type (DVD: with 0x10 added; BD: 0 ROM, 1 rewritable,
// 2 recordable), out[1] layers, out[2] (BD) the disc size class. out holds 3 bytes.
int ATAPI_ReadDiscStructure(const char* path, int format, uint8_t* out);
int ATAPI_SetStreaming(const char* path, int type, int paramLength, const uint8_t* param);
int ATAPI_LoaderVendorCmd(const char* path, int operation, int laser, int on);
int ATAPI_SendPacketCmd(const char* path, const uint8_t* cdb, void* buf, uint32_t len, int direction);
// Sector reads; count 1..255. A check condition whose sense key is not 0 or 1
// fails (-1) even when the driver answered 0.
int ATAPI_Read10(const char* path, void* buf, uint32_t start, uint32_t count);
int ATAPI_Read12(const char* path, void* buf, uint32_t start, uint32_t count);
int ATAPI_ReadCD(const char* path, void* buf, uint32_t start, uint32_t count);
// Saves the drive's updated variable block to the drive data block on NAND.
int ATAPI_CheckFlashlessVariable(const char* path);

// The decoders behind the operations, on bytes the drive answered.
// READ DISC STRUCTURE format 0 (132 bytes) into out[3], as ATAPI_ReadDiscStructure.
void ATAPI_ParseDiscStructure(const uint8_t* resp, size_t len, int mediaType, uint8_t* out);
// GET CONFIGURATION header (8 bytes): the current profile.
uint16_t ATAPI_ParseProfile(const uint8_t* resp8);
// READ DISC INFORMATION (36 bytes): whether the disc is blank (its status
// field 0) and its number of sessions.
void ATAPI_ParseDiscInformation(const uint8_t* resp36, int* blank, uint32_t* sessions);
// READ CAPACITY (8 bytes): prints the report; the block length it counts with.
uint32_t ATAPI_ReportCapacity(const uint8_t* resp);
// MECHANISM STATUS header fields.
void ATAPI_ParseMechanism(const uint8_t* resp, int* changerState, int* fault, int* doorOpen, int* mechanismState);
// The variable block's length when it fits behind its header in SIZE bytes, else -1.
int ATAPI_VariableLength(const uint8_t* block, size_t size);

// Test hooks: the drive lock limit (66000 ms) and the loader wait (60 tries of
// 1000 ms). 0 restores the default.
void ATAPI_SetLockLimitMs(uint32_t ms);
void ATAPI_SetLoaderWait(uint32_t tries, uint32_t sleepMs);
