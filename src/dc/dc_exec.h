// Runs an external program of device control (mount helpers, insmod, ls) from
// an argument vector, never through a shell.
#pragma once

// argv[0] is looked up on PATH. When stdoutPath is set the child's standard
// output goes to that file (created or truncated). Returns the wait status of
// the child, or -1 when it could not be started or did not end within the
// time limit (then it is killed and reaped); a program that cannot be executed
// ends with exit status 127. The runner is the OS layer's (osal/qx_exec.h).
int DC_RunProgram(const char* const argv[], const char* stdoutPath);

// The limit of one program run (default 120 s); tests shorten it.
void DC_SetProgramTimeLimit(unsigned ms);
