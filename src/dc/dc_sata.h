// Two start-time services of device control.
//
// SATA monitor: tells the SATA controller driver ("/dev/satq44") that the
// system is ready, then turns the driver's port-status reports into
// QX_DC_EVENT_SATA_DIE, QX_DC_EVENT_SATA_HANG and QX_DC_EVENT_SATA_RESET
// (0, 0), called on the monitor's own thread.
//
// Local storage: makes "./BDlocalstorage" and, when the system runs from NAND,
// mounts the NAND partition "BDlocalstorage" there as yaffs2 in a one-shot
// background task. The disc layer waits for the outcome
// (QX_DC_localstorage_mounted) before it reports a BD disc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dc/dc_events.h"

#define SATA_DEVICE_PATH "/dev/satq44"
#define IOCTL_DISC_GET_STATUS 3  // reads the status word (u32)
#define IOCTL_DISC_READY 4       // no argument

// Port status values acted on (bits 0-7 port 0, bits 8-15 port 1).
#define SATA_PORT_DIE 2
#define SATA_PORT_HANG 4
#define SATA_PORT_RESET 5

// 0, or 1 when the monitor task cannot start. A second start while the
// monitor runs does nothing.
int DC_SataMonitorStart(QX_DC_EventCallback cb);
// Wakes and joins the monitor, closes its descriptors; 0 (also when none runs).
int DC_SataMonitorStop(void);

// The event a status word gives (0 when it is ignored): a died port first,
// then a hanging one, then a reset one.
uint32_t DC_SataClassify(uint32_t status);

// Local-storage status.
#define LOCALSTORAGE_PENDING 0
#define LOCALSTORAGE_MOUNTED 1
#define LOCALSTORAGE_NOT_MOUNTED 2

#define LOCALSTORAGE_DIR "./BDlocalstorage"

// 0 when the partition is mounted or its mount task runs, 1 otherwise.
int DC_LocalStorageMount(void);
// Joins the mount task when one was started; the status becomes 0. 0, or 1
// when the join fails.
int DC_LocalStorageJoin(void);
// Prints and returns the status.
int QX_DC_localstorage_mounted(void);

int localstorage_is_nand_boot(void);
int localstorage_find_mtd(void);
int localstorage_is_mounted(int partition);

// The parsers behind them, on text already read.
// 1 when the first line contains "root=/dev/mtd".
int localstorage_cmdline_is_nand(const char* text, size_t length);
// N of the first line holding "BDlocalstorage" (the number after its first
// "mtd"), -1 when none or when the number is missing or too large.
int localstorage_mtd_number(const char* text, size_t length);
// 1 when a line's device field is exactly "/dev/mtdblockN".
int localstorage_mounts_have(const char* text, size_t length, int partition);

// The mount system call of the task; tests replace it (NULL restores it).
typedef int (*DC_LocalStorageMountFn)(const char* source, const char* target, const char* type,
                                      unsigned long flags, const void* data);
void DC_LocalStorageSetMount(DC_LocalStorageMountFn fn);
