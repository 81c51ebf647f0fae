// Device control's calls on the optical drive and its disc: loader state,
// tray, spindle, disc type with the disc mounted at "./loader", table of
// contents, audio-CD reads, the drive's identity, read speed, laser, loader
// variables and the drive's firmware upgrade. Every drive command goes through
// the packet layer (dc/disc/atapi.h) and its drive lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dc/dc_events.h"
#include "dc/dev_manager.h"

// Loader states.
#define DC_LOADER_FAULT 0
#define DC_LOADER_BUSY 1
#define DC_LOADER_INITIALIZING 3
#define DC_LOADER_DOOR_OPEN 4
#define DC_LOADER_NO_DISC 5
#define DC_LOADER_READY 6

// Disc types.
#define DC_DISC_DVD_OTHER 4
#define DC_DISC_DVD_VIDEO 5
#define DC_DISC_DVD_VR 6
#define DC_DISC_CDDA 8
#define DC_DISC_BD 10
#define DC_DISC_UNKNOWN 19
#define DC_DISC_BLANK 20
#define DC_DISC_PICTURE_CD 25
#define DC_DISC_VCD 26
#define DC_DISC_SVCD 27

#define DC_LOADER_DIR "./loader"
#define DC_FIRMWARE_BLOCK 61440

int32_t QX_DC_DM_ProbeDisc(const char* drive, uint32_t* state);
int32_t QX_DC_DM_CheckLoader(const char* drive, uint32_t* state);
int32_t QX_DC_DM_OpenTray(const char* drive);
int32_t QX_DC_DM_CloseTray(const char* drive);
int32_t QX_DC_DM_LockTray(const char* drive);
int32_t QX_DC_DM_UnlockTray(const char* drive);
int32_t QX_DC_DM_StartStopDisc(const char* drive, int start);
int32_t QX_DC_DM_GetDiscType(const char* drive, uint32_t* type);
int32_t QX_DC_DM_ReadTocHeader(const char* drive, uint8_t* out2);
int32_t QX_DC_DM_ReadTocEntry(const char* drive, int track, uint8_t* out12);
int32_t QX_DC_DM_ReadSessionNumber(const char* drive, uint32_t* out);
int32_t QX_DC_DM_ReadCDDA(const char* drive, uint32_t start, uint8_t* buffer, uint32_t count);
int32_t QX_DC_DM_GetPhysicalFormat(const char* drive, uint32_t* discCode, uint32_t* layers);
int32_t QX_DC_DM_Inquiry(const char* drive, uint8_t* out36);
int QX_DC_DM_IsKnownDriveVendor(const char* drive);
int QX_DC_DM_IsOwnBrandLoader(const char* drive);
int32_t QX_DC_DM_SetSpeed(const char* drive, uint32_t readSize, uint32_t readTime);
int32_t QX_DC_DM_SetLaser(const char* drive, uint8_t laser, uint8_t on);
int32_t QX_DC_DM_ClearLoaderVars(const char* drive);
int32_t QX_DC_DM_EnterDiagMode(const char* drive);
int32_t QX_DC_DM_LeaveDiagMode(const char* drive);
int32_t QX_DC_DM_DiagSetValue(const char* drive, uint16_t value);
int32_t QX_DC_SunextUpgradeFirmware(const char* drive, const char* file);
int32_t QX_DC_DM_Placeholder2(const char* drive, void* p);
int32_t QX_DC_DM_Placeholder3(const char* drive, uint32_t v, void* p);
int32_t QX_DC_DM_Nop(void);

// Closes the drive's cached descriptor, then records (and mounts) the disc.
int DC_MountDisc(const char* drive, const char* mountPoint, QX_DC_FsKind kind, uint32_t attribute);
// The disc type from the marker files under "./loader".
int korb_disc_type_detection(void);
// 1 when TEXT (LENGTH bytes, not a C string) holds NEEDLE.
int DC_BytesContain(const uint8_t* text, size_t length, const char* needle);

// The drive vendor's 8-character diagnostic-mode signature (a setting).
void DC_SetDiagSignature(const char* signature8);
// Test hook: the limit of the wait for the local storage of a BD disc (30000 ms; 0 restores it).
void DC_SetLocalStorageWaitMs(uint32_t ms);
