// The device table: every file system device control has mounted (and audio
// CDs it only registered), at most 8, each with its device node, mount point,
// base path and attribute. Mounts run programs from argument vectors or the
// mount system call by file-system kind.
#pragma once

#include <cstdint>

#include "dc/dc_events.h"

#define DEVMGR_TABLE_SIZE 8

// The tmpfs tree under which the hot-plug manager and the USB device checker
// mount removable media.
#define HOTPLUG_ROOT "/home/plovan/hotplug_dc"

// Results of the DevMgr calls.
#define DEVMGR_OK        0
#define DEVMGR_FAIL      (-1)  // failure, nothing found, or the table lock not had in time
#define DEVMGR_FULL      1     // no free slot (nothing was mounted)
#define DEVMGR_ALREADY   2     // the device is already recorded (nothing was mounted)
#define DEVMGR_NOT_INIT  3

typedef enum QX_DC_FsKind : int {
    QX_DC_FS_ISO9660 = 0,
    QX_DC_FS_UDF = 1,
    QX_DC_FS_CDDA = 2,
    QX_DC_FS_FAT = 3,
    QX_DC_FS_NTFS = 4,
    QX_DC_FS_EXT2 = 5,
    QX_DC_FS_EXT3 = 6,
    QX_DC_FS_PTP = 7,
} QX_DC_FsKind;

// One table entry. Records handed out by DevMgr_GetEntry and
// QX_DC_GetDeviceAttribute are copies whose strings belong to the caller
// (QX_DC_ReleaseDeviceAttribute frees them).
typedef struct QX_DC_DeviceAttribute {
    uint32_t attribute;  // low 8 bits of the caller's word
    uint32_t reserved[3];
    char* szName;        // device node path
    char* basePath;      // NULL until QX_DC_SetDeviceBasepath
    char* mountPoint;    // NULL for QX_DC_FS_CDDA
    uint32_t used;
} QX_DC_DeviceAttribute;

// Name the messages print for a kind ("iso9660" ... "ptp"; "" for others).
const char* DevMgr_KindName(int kind);

int DevMgr_Init(void);
int DevMgr_UmountAll(void);
int DevMgr_Mount(const char* device, const char* mountPoint, QX_DC_FsKind kind, uint32_t attribute);
int DevMgr_Umount(const char* device);

// Unmount with options (DevMgr_Umount is DevMgr_UmountEx(device, 0)).
#define DEVMGR_UMOUNT_QUIET   0x1u  // no record of the process's open files
#define DEVMGR_UMOUNT_DETACH  0x2u  // lazy detach (MNT_DETACH)
#define DEVMGR_UMOUNT_KEEP    0x4u  // keep the entry (marked unmounted) until DevMgr_Release
int DevMgr_UmountEx(const char* device, uint32_t flags);
// Frees the entry of a device unmounted with DEVMGR_UMOUNT_KEEP; 0, -1 none.
int DevMgr_Release(const char* device);

int DevMgr_GetCount(uint32_t* out);
// Ordinal lookups: the n-th used entry counting from slot 0.
int DevMgr_GetMountPoint(uint32_t n, char* out);
int DevMgr_GetDeviceName(uint32_t n, char* out);
int DevMgr_GetAttribute(uint32_t n, uint32_t* out);
// Copy of the entry in a slot; -1 when the slot is free or outside 0..7.
int DevMgr_GetEntry(uint32_t slot, QX_DC_DeviceAttribute* out);
int DevMgr_SetBasePath(uint32_t slot, const char* path);
// Slot-index lookups.
int DevMgr_GetMountPointByIndex(int slot, char* out);
int DevMgr_GetDeviceNameByIndex(int slot, char* out);
int DevMgr_GetAttributeByIndex(int slot, uint32_t* out);
int DevMgr_FindByName(const char* device);
// DevMgr_FindByName with the hot-plug manager's message.
int get_idx_from_dev_manager(const char* device);
int DevMgr_GetMountPointByName(const char* device, char* out);
// Device of the first entry whose mount point is the path or a directory above it.
int DevMgr_GetDeviceNameByPath(const char* path, char* out);

// Public calls of device control.
int32_t QX_DC_GetTotalDeviceNumber(uint32_t* out);
int32_t QX_DC_GetDeviceAttribute(uint32_t slot, QX_DC_DeviceAttribute* out);
void QX_DC_ReleaseDeviceAttribute(QX_DC_DeviceAttribute* attr);
int32_t QX_DC_SetDeviceBasepath(uint32_t slot, const char* basePath);

// What the table runs: tests replace it (NULL restores the system's).
typedef struct DevMgr_SysOps {
    int (*run)(const char* const argv[], const char* stdoutPath);  // wait status, -1 not started
    int (*mount)(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
    int (*umount2)(const char* target, int flags);
} DevMgr_SysOps;
void DevMgr_SetSysOps(const DevMgr_SysOps* ops);
// Limit of the wait for the table lock (16 seconds unless a test shortens it).
void DevMgr_SetLockTimeout(uint32_t milliseconds);
