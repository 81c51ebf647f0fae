// The upgrade engine: one worker task, OnlineUpgrade_Task, serving commands of
// its client (read a package version, extract a package's "indep_rootfs" tree,
// burn a package's sub-image container, download a package, end). At most one
// task exists at a time; the client functions below start and stop it, send one
// command at a time and wait for its reply. Long commands (burn, download) are
// acknowledged at once and report progress and result through QX_OU_GetStatus.
#pragma once

#include <cstdint>

#include "upgrade/ou_types.h"

// Commands (client to task) and replies (task to client). Every reply but the
// burn's acknowledgement is 0xff000 with the command's low 12 bits.
#define QX_OU_CMD_BURN             0xf0004u  // param1 package directory; acknowledged with 0xf0004
#define QX_OU_CMD_EXIT             0xf0007u
#define QX_OU_CMD_GET_VERSION      0xf000bu  // param1 package directory or server URL, param2 QX_OU_Version*
#define QX_OU_CMD_EXTRACT_ROOTFS   0xf000cu  // param1 package directory, param2 target directory
#define QX_OU_CMD_DOWNLOAD         0xf000du  // param1 server URL, param2 target directory
#define QX_OU_CMD_0E               0xf000eu

#define QX_OU_REPLY_READY          0xff000u  // sent once, unasked, after the NAND layout was read
#define QX_OU_REPLY_EXIT           0xff007u
#define QX_OU_REPLY_GET_VERSION    0xff00bu
#define QX_OU_REPLY_EXTRACT_ROOTFS 0xff00cu
#define QX_OU_REPLY_DOWNLOAD       0xff00du
#define QX_OU_REPLY_0E             0xff00eu

// States of QX_OU_Status.
#define QX_OU_STATE_IDLE        0u
#define QX_OU_STATE_DOWNLOADING 1u
#define QX_OU_STATE_BURNING     2u

// Status value of a ready task or a finished command; 0..99 is progress in
// percent, 0x80000000 and above a result code.
#define QX_OU_PROGRESS_DONE 100u

// The package name inside a package directory.
#define QX_OU_PACKAGE_FILE "ouimg.bin"

// Longest path the engine builds, terminator included.
#define QX_OU_PATH_MAX 4096

struct QX_OU_Status {
    uint32_t state;
    uint32_t value;
};

// Starts the task: reads the NAND layout, then waits for commands. 0 with the
// task running; QX_OU_ERR_BUSY while a task exists; otherwise the error, with
// nothing left running.
QX_Status QX_OU_Start(uint8_t allowAnyVersion);
QX_Status QX_OU_StartAnyVersion();

// Ends the task and releases what QX_OU_Start made. A task that has already
// ended by itself is joined without waiting for a reply that cannot come.
QX_Status QX_OU_Stop();

// Progress and result of the last long command; {idle, 0} before any start.
QX_Status QX_OU_GetStatus(QX_OU_Status* out);

// Reads the version of the package in SOURCE (a package directory, or a server
// URL beginning with "http://").
QX_Status QX_OU_GetVersion(const char* source, QX_OU_Version* out);

// Extracts the "indep_rootfs" tree of the package in PACKAGE_DIR below TARGET_DIR.
QX_Status QX_OU_ExtractRootfs(const char* packageDir, const char* targetDir);

// Start a burn or a download; 0 once the task has taken the command (the
// strings are copied first). Progress and result through QX_OU_GetStatus.
QX_Status QX_OU_Burn(const char* packageDir);
QX_Status QX_OU_Download(const char* serverUrl, const char* targetDir);

// Sends QX_OU_CMD_0E and returns the reply's param1.
QX_Status QX_OU_CommandE();

// Sets the second pending flag when the first one is set.
QX_Status QX_OU_MarkPending();
