// The burner run: the external burner writes the package into flash and
// reports on a pipe; the progress reader follows the pipe, shows the progress
// and, in the run with the GUI, resets the board at the burner's final value.
//
// In the run without the GUI the reader draws nothing and resets nothing: it
// publishes what the burner reports in the burner status, which the status
// loop of main polls.
#pragma once

#include <cstdint>

#include "osal/qx_types.h"

// Takes the burn lock for this process (upgrade/burn_lock.h), once: 0, or
// QX_OU_ERR_BUSY while another burn holds the chip (printed), or
// QX_OU_ERR_SYSTEM. Nothing may be written for a burn before it succeeds.
QX_Status TakeBurnLock();

// Starts the burner of the settings as a child on PACKAGE_DIR with the vector
// {burner, "--pipe", write end of the pipe, PACKAGE_DIR}, after taking the
// burn lock (TakeBurnLock), which the burner inherits with its descriptor,
// named in its environment as QX_OU_BURN_LOCK_FD. Returns 0, or the lock's
// error, or QX_OU_ERR_SYSTEM when the pipe or the child cannot be made
// (reported; the burner status then holds that code and no reader may be
// started).
QX_Status RunBurner(const char* packageDir);

// Task body of the progress reader of the last RunBurner (argument not used).
// Returns when the quit flag stops it after a progress line, or when the run
// is over without a reset: the run without the GUI, or the pipe's end before a
// final value (the burner status then holds QX_OU_ERR_ABORTED). Before it
// returns or resets, it reads the pipe to its end and reaps the burner, within
// g_burnerRunTimes.burnerExit; a burner still running then is stopped (SIGTERM,
// SIGKILL after burnerStop) and reaped. The burner is watched while the pipe
// is read: once it has ended, the pipe must end within burnerExit of the last
// bytes read from it (a child of the burner may hold it open); a burner that
// sends no line for burnerSilence is stopped. Both end the run with
// QX_OU_ERR_ABORTED.
void* DrawProgressBarProc(void* arg);

// Last "set_progress" value of the burner; 0 at the start of each run.
int32_t GetLastProgress();

// The reader's quit flag: when set, the reader ends after its next progress
// line below 100. Cleared by the starter just before the reader starts.
void SetProgressQuit(bool quit);

// Makes a running reader leave at once, without waiting for its next line or
// for the burner, which is left to itself (the key loop's EXIT during a burn).
// The starter joins the reader afterwards. Cleared by SetProgressQuit(false).
void StopProgressReader();

// Burner status: the last percentage (0..100, 100 finished) or a result code
// (below 0 or above 100): the burner's own, QX_OU_ERR_ABORTED when the pipe
// ended before a final value, or the failure of RunBurner.
int32_t GetBurnerStatus();

// Status loop of the burner run without the GUI: prints the burner status
// once a second until it is 100 or a result code; no reset. Returns the final
// status.
int32_t BurnerStatusLoop();

// The burner run of main, once the burner path has been checked: RunBurner,
// then the reader as a task; without the GUI the status loop runs meanwhile.
// Waits for the reader. Returns the final burner status (100 success, else a
// result code); with the GUI it returns only when the run ended without a
// reset.
int32_t RunBurnerAndWait(const char* packageDir);

// A burner that sends no line for this long is taken for hung and stopped.
#define QX_OU_BURNER_SILENCE_MS 300000
// From SIGTERM to SIGKILL when a burner is stopped.
#define QX_OU_BURNER_STOP_MS 5000

// Delays of the burner run, in milliseconds (tests shorten them).
struct BurnerRunTimes {
    int rebootNotice = 3000;  // from "rebooting.." to the "Wait to reboot..." notice
    int rebootDelay = 4000;   // from the notice to the reset
    int burnerExit = 10000;   // longest wait for the burner to end after its final value or end of pipe,
                              // and for its quiet pipe to close after it has ended
    int burnerSilence = QX_OU_BURNER_SILENCE_MS;
    int burnerStop = QX_OU_BURNER_STOP_MS;
    int statusPoll = 1000;    // period of the status loop
};
extern BurnerRunTimes g_burnerRunTimes;
