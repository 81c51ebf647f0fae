// The remote-control key loop of the interactive upgrade: 4-byte key codes
// from "/dev/tovi" drive the method screen, the package list and the progress
// screen; OK on a package extracts its burner and starts the burn.
#pragma once

#include <cstdint>

#include "osal/qx_types.h"

#define QX_OU_IR_KEY_UP 0x4000u
#define QX_OU_IR_KEY_DOWN 0x4001u
#define QX_OU_IR_KEY_OK 0x4004u
#define QX_OU_IR_KEY_EXIT 0x4008u

// Where the burner of the chosen package is extracted, and what it becomes.
#define QX_OU_EXTRACT_DIR "/tmp"
#define QX_OU_EXTRACTED_TREE "/tmp/indep_rootfs"
#define QX_OU_EXTRACTED_BURNER "/tmp/indep_rootfs/OU_tools/OU_Burner"

// Opens the remote control read-write (so that its FIFO never reports an end).
// 0, or 1 when it cannot be opened.
QX_Status OpenIR(void);
QX_Status CloseIR(void);

// Waits up to g_keyLoopTimes.wakeup for the next 4-byte key record of the
// open remote control: 1 with its code (little-endian), 0 when none came
// (time-out, or a short read, which is printed and followed by the pause).
int ReadIRKey(uint32_t* code);

// Serves keys until EXIT (0), or until a screen, the extraction or the
// burner's start fails (its result). Without an open remote control it prints
// why and returns QX_ERR_DEVICE_OPEN at once. A progress reader it started is
// stopped and joined before it returns (the burner is left to itself).
QX_Status IRKeyLoop(void);

// Delays of the key loop, in milliseconds (tests shorten them).
struct KeyLoopTimes {
    int pass = 300;    // pause after each key
    int wakeup = 1000;  // longest wait for a key before the loop looks at its stop request
};
extern KeyLoopTimes g_keyLoopTimes;

// Asks a running key loop to end as after EXIT (from another thread).
void StopIRKeyLoop(void);
