// The one runner of external programs (device control's helpers, the network
// manager's DHCP client, AutoIP's): fork and exec of an argument vector, never
// a shell line. The child gets no descriptor above 2; the parent waits for
// that child's own pid only (a wait for any child would take the status of
// another module's program), within a time limit, and can be woken by a stop
// flag.
#pragma once

#include <atomic>

struct QX_ExecOptions {
    // The program is looked up on PATH (else argv[0] is a path).
    bool searchPath = false;
    // The child starts with an empty environment (else the caller's).
    bool emptyEnvironment = false;
    // When set, the child's environment is exactly this list (null-ended).
    const char* const* environment = nullptr;
    // Standard output goes to this file (created or truncated) when set;
    // standard error too when stderrToo.
    const char* stdoutPath = nullptr;
    bool stderrToo = false;
    // The child is killed (SIGTERM, then SIGKILL after a grace of 500 ms) and
    // reaped after this long; 0 waits without limit.
    unsigned limitMs = 120000;
    // When it becomes non-zero the child is stopped the same way at once.
    const std::atomic<int>* stop = nullptr;
    // When set, asked while the child runs (every few ms): true stops the
    // child as the stop flag does.
    bool (*stopWhen)(void* arg) = nullptr;
    void* stopArg = nullptr;
    // Set when the child was stopped for the limit or the stop flag.
    bool* stopped = nullptr;
    // Name printed in the time-out message ("" prints nothing).
    const char* who = "";
    // Receives the child's pid once it runs (when set).
    int* pidOut = nullptr;
};

// The child's wait status (a program that could not be executed ends with exit
// status 127), or -1 when it could not be started or was stopped.
int QX_Exec_Run(const char* const argv[], const QX_ExecOptions& opt);

// True when a wait status from QX_Exec_Run is a normal exit with status 0.
bool QX_Exec_Succeeded(int status);
