// Runs a program of the build as a child (fork and exec, no shell), with a
// watchdog, and collects its exit status and output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qxtest {

struct RunResult {
    int status = -1;        // exit status, or 128 + signal number
    bool timedOut = false;  // the watchdog killed it
    std::string out;        // standard output
    std::string err;        // standard error
};

struct RunOptions {
    std::vector<std::string> env;  // "KEY=VALUE" added to (or replacing in) the environment
    std::string input;             // written to standard input, then closed
    std::string cwd;               // working directory ("" = inherit)
    std::chrono::milliseconds timeout{30000};
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Full path of a program found on PATH ("" when none).
std::string which(const std::string& prog);

// Path of a program built by this project: build_path("ou_gui"), build_path("sim/qx-board").
// run() starts such a program as it is, or, in a cross build, through its launcher.
std::string build_path(const std::string& rel);

// What another program is given to exec a program of the build (ou_gui's
// --burner, qx-board run's command): build_path(rel), or in a cross build the
// program's launcher, which runs it under the emulator.
std::string exec_path(const std::string& rel);

// What to exec for PATH: a program of the build through exec_path(), any other
// program as given. run() and Child start their programs through it.
std::string program_to_exec(const std::string& path);

// What execve needs, built before fork: the program through program_to_exec(),
// ARGV's other words, and this process's environment with ENV's NAME=value
// entries in place of the same names. ARGV must outlive it.
struct ExecArgs {
    ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    std::string program;
    std::vector<std::string> envs;
    std::vector<char*> av, ev;
};

// True in a cross build: its tests run under the emulator, where CPU-bound
// work (a TLS handshake, say) takes many times longer.
#ifdef QX_LAUNCH_DIR
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

}  // namespace qxtest
