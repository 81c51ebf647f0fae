// Program entry of ou_gui: command line, usage texts, and the board reset
// through the system manager.
#pragma once

#include "frontend/settings.h"
#include "osal/qx_types.h"

// ParseOptions' result when the run goes on with the chosen mode.
#define OU_OPTIONS_CONTINUE (-1)

// Reads the command line into *settings (reset to the defaults first). Options
// act in the order given: --reboot resets the board at once (and never comes
// back), --log opens the log file at once. Returns OU_OPTIONS_CONTINUE, or the
// exit status the process ends with: 0 after -h, 1 for an unknown option, a
// missing option argument or a missing package directory.
int ParseOptions(int argc, char** argv, OU_Settings* settings);

// Prints the usage texts with the program's name (argv[0]).
void Usage(int argc, char** argv);

// Writes LENGTH bytes at OFFSET of the system manager device. 0, or
// QX_ERR_BAD_ARGUMENT, QX_ERR_DEVICE_OPEN, QX_ERR_FAILED (the failure is
// printed to standard error).
QX_Status WriteSystemManager(int offset, const void* data, int length);

// Syncs the file systems and asks the system manager to reset the board, then
// waits for the reset. Never returns: when the device cannot be written the
// failure is logged and the process ends with status 1.
[[noreturn]] void RebootSystem();

// Extracts the "indep_rootfs" tree of the package in PACKAGE_DIR into
// TARGET_DIR through the upgrade engine (started with the settings'
// allow-any-version flag, stopped at the end). 0 or the engine's result code,
// whose text is printed.
QX_Status RunRootfsExtraction(const char* packageDir, const char* targetDir);
