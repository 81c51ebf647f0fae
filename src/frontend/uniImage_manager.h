// The image manager of the interactive upgrade: ten package slots, each naming
// the directory "online_upgrade_img" on one mounted device, fed by the device
// events of device control through a monitor thread; and the package list that
// a refresher thread keeps current (the first four packages described with
// their versions) for the list screen.
//
// Device key: the device_table slot (0..7) of the device a package lies on.
// Slot index: 0..9, the package slot.
#pragma once

#include <cstdint>

#include "upgrade/online_upgrade.h"
#include "upgrade/ou_types.h"

#define QX_OU_IMAGE_SLOT_COUNT 10
#define QX_OU_IMAGE_PATH_MAX 4096  // mount paths and package directories, terminator included
#define QX_OU_IMAGE_DIR_NAME "online_upgrade_img"
#define QX_OU_IMAGE_ROWS 4  // packages described and shown
#define QX_OU_IMAGE_ROW_SIZE 1024

// Device events the monitor's queue holds: every device of the table mounted
// and unmounted, twice over.
#define QX_OU_DEVICE_EVENT_QUEUE_DEPTH 32

// ---------------------------------------------------------------------------
// Slot table. Every call that reads or changes slots takes the table lock for
// its work; a failed wait or post on it ends the program. Pointer arguments
// must not be null (t_Assert).

// The table, then the changed flag; the first error (printed).
QX_Status QX_ouImgMan_Init(void);
// Frees every slot and the table lock, and empties the package list.
QX_Status QX_ouImgMan_Deinit(void);
QX_Status ouImgMan_InitTable(void);  // a table already made is kept as it is
QX_Status ouImgMan_DeinitTable(void);
QX_Status ouImgMan_InitChanged(void);
QX_Status ouImgMan_DeinitChanged(void);
void ouImgMan_SetChanged(void);
// The changed flag, cleared in the same step.
uint8_t ouImgMan_TestAndClearChanged(void);

// Records a package directory (malloc'd; taken over on success, the caller's
// on failure) for a device, with its version when known; the slot's mount path
// is the device's mount point. A slot that already has the key is replaced (its
// old directory freed), else the first unused slot is taken. 0 or
// QX_OU_ERR_IMAGE_TABLE_FULL.
QX_Status QX_ouImgMan_AddOUimg(uint32_t deviceKey, char* packageDir, const QX_OU_Version* version,
                               uint32_t* index);
// The package directory under the device's mount point, recorded without a
// version. QX_OU_ERR_IMAGE_NOT_FOUND (no mount point for the key),
// QX_ERR_NO_MEMORY, or QX_ouImgMan_AddOUimg's result.
QX_Status QX_ouImgMan_AddOUimgByDevice(uint32_t deviceKey, uint32_t* index);
// Same with the mount point already known.
QX_Status ouImgMan_AddOUimgAt(uint32_t deviceKey, const char* mountPath, uint32_t* index);

// Frees the slot of the key. 0 or QX_OU_ERR_IMAGE_NOT_FOUND.
QX_Status QX_ouImgMan_RemoveOUimg(uint32_t deviceKey);
QX_Status QX_ouImgMan_RemoveOUimgByDevice(uint32_t deviceKey);
// Frees the slot of the key only when its mount path is MOUNT_PATH.
QX_Status ouImgMan_RemoveOUimgAt(uint32_t deviceKey, const char* mountPath);

// Copies the slot's package directory, terminated within SIZE.
// QX_OU_ERR_IMAGE_NOT_FOUND for an index above 9 or an unused slot.
QX_Status QX_ouImgMan_GetOUimgDir(uint32_t index, char* out, int size);
// The slot's row "%u-%u,%s\n" (major, minor, mount path from its last slash),
// terminated within SIZE. The version is read through the upgrade engine the
// first time, without the table lock held; a package whose version cannot be
// read loses its slot (QX_OU_ERR_IMAGE_NOT_FOUND, changed flag set, a console
// line naming its directory and why). The engine start's error is returned as
// it is, the slot kept.
QX_Status QX_ouImgMan_GetOUimgDescStr(uint32_t index, char* out, int size);
// True while slot INDEX still holds the package it held when its row was
// described with SERIAL (see OU_ImageListView).
bool ouImgMan_HoldsPackage(uint32_t index, uint32_t serial);
// malloc'd array of the used slot indexes in slot order (never null on
// success; the caller frees it) and their count, 0 included. 0 or QX_ERR_NO_MEMORY.
QX_Status QX_ouImgMan_GetOUimgList(uint32_t** list, int* count);

// Where a device's mount point is found (DevMgr_GetMountPointByIndex unless a
// test sets another; null restores it). OUT holds QX_OU_IMAGE_PATH_MAX bytes.
typedef int (*ouImgMan_MountPointLookup)(int deviceKey, char* out);
void ouImgMan_SetMountPointLookup(ouImgMan_MountPointLookup lookup);

// ---------------------------------------------------------------------------
// Device-event monitor

// The client callback given to device control. Only device mounts and unmounts
// are posted: {event, device key, mount point} where the mount point is a
// malloc'd copy taken when the event is sent (0 when the device has none),
// owned by the message. A failed send prints "%s line %u: send msg failed!\n".
void dcMonitorCallback(uint32_t event, uintptr_t param1, uintptr_t param2);
// Takes one message from the queue, waiting without limit.
QX_Status dcMonitorListen(uint32_t* event, uintptr_t* param1, uintptr_t* param2);
// Thread body: mounts add slots, unmounts free the slot of the same key and mount point.
void* dcMonitorProc(void* argument);
// Image manager, event queue, monitor thread, device control; the first error.
// A second call while the monitor runs does nothing.
QX_Status InitImageMonitor(void);
// Stops the refresher and device control, ends and joins the monitor thread,
// frees the queue and the image manager. QX_ERR_TIMEOUT when the monitor could
// not be told to end (it is left running).
QX_Status StopImageMonitor(void);

// ---------------------------------------------------------------------------
// Package list of the list screen

struct OU_ImageListView {
    int count;                                          // packages in the list
    uint32_t slots[QX_OU_IMAGE_SLOT_COUNT];             // their slot indexes, in slot order
    char rows[QX_OU_IMAGE_ROWS][QX_OU_IMAGE_ROW_SIZE];  // rows of the first four ("" beyond count)
    // Of each row's package, taken with its row: the directory, and the serial
    // that tells it from any package that fills its slot later (0: no row).
    char dirs[QX_OU_IMAGE_ROWS][QX_OU_IMAGE_PATH_MAX];
    uint32_t serials[QX_OU_IMAGE_ROWS];
};

// A copy of the package list as last built.
void GetImageListView(OU_ImageListView* out);

// One pass: builds the list from the slots and describes its first four
// packages; a package whose description fails is left out (neither row nor
// count). The list is replaced only when it could be built. 0, the list's
// error (the old list kept), or the engine error of a description that is to
// be tried again later.
QX_Status RefreshImageList(void);

// The list screen's redraw, called after each pass with the refresher's context.
typedef void (*OU_ImageListDraw)(void* context);
void SetImageListDraw(OU_ImageListDraw draw);

// Thread body: a pass whenever the slots have changed (checked once a second)
// until the refresher is stopped.
void* RefreshImageListProc(void* context);
// Starts the refresher; the task creation's result, QX_ERR_IN_USE while one runs.
QX_Status StartRefreshImageList(void* context);
// Stops and joins the refresher (nothing when none runs).
QX_Status StopRefreshImageList(void);
