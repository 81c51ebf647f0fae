#include "dc/dc_exec.h"

#include <atomic>

#include "osal/qx_exec.h"

namespace {
std::atomic<unsigned> g_limitMs{120000};
}

void DC_SetProgramTimeLimit(unsigned ms) {
    g_limitMs = ms;
}

int DC_RunProgram(const char* const argv[], const char* stdoutPath) {
    // A helper that hangs (a dead device under mount) is stopped at the limit.
    QX_ExecOptions opt;
    opt.searchPath = true;
    opt.stdoutPath = stdoutPath;
    opt.limitMs = g_limitMs.load();
    opt.who = "DC";
    int status = QX_Exec_Run(argv, opt);
    return status;
}
