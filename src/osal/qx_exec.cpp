/*
 * Spawns a program from an argument vector with posix_spawn or posix_spawnp, then polls waitpid on
 * that pid alone until the child ends, the time limit passes, or the stop flag or predicate fires.
 * A child that must end goes through stop_child: SIGTERM, a poll every 5 ms for 500 ms, then
 * SIGKILL and a blocking wait.
 */
#include "osal/qx_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {

// Milliseconds of the monotonic clock, so a change of the wall clock cannot shorten or stretch a
// limit; 3 s and 250000000 ns give 3250.
long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void pause_ns(long ns) {
    timespec p{0, ns};
    nanosleep(&p, nullptr);
}

// SIGTERM, a short grace, then SIGKILL; always reaps.
int stop_child(pid_t pid) {
    int status = 0;
    kill(pid, SIGTERM);
    long long until = now_ms() + 500;
    while (now_ms() < until) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        // The child was reaped, or waitpid failed for a reason other than a signal; either way
        // there is nothing more to wait for.
        if (got == pid || (got < 0 && errno != EINTR)) return status;
        pause_ns(5000000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

bool QX_Exec_Succeeded(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int QX_Exec_Run(const char* const argv[], const QX_ExecOptions& opt) {
    // Cleared first, so every early return below leaves it false.
    if (opt.stopped) *opt.stopped = false;
    if (!argv || !argv[0]) return -1;
    // posix_spawn does everything between fork and exec with async-signal-safe
    // steps only; closefrom leaves the child nothing but 0, 1 and 2.
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    if (opt.stdoutPath) {
        posix_spawn_file_actions_addopen(&fa, 1, opt.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (opt.stderrToo) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and no blocked signals.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* emptyEnv[] = {nullptr};
    char* const* env = opt.environment ? const_cast<char* const*>(opt.environment)
                       : opt.emptyEnvironment ? emptyEnv
                                              : environ;
    pid_t pid = -1;
    int rc = opt.searchPath ? posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char* const*>(argv), env)
                            : posix_spawn(&pid, argv[0], &fa, &attr, const_cast<char* const*>(argv), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // 127 << 8 is 32512, the wait status of exit code 127: WIFEXITED holds and WEXITSTATUS gives
    // 127, so QX_Exec_Succeeded reports false.
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR)
        return 127 << 8;  // as a shell reports it
    if (rc != 0) return -1;
    if (opt.pidOut) *opt.pidOut = pid;

    long long start = now_ms();
    // Doubled after each pause while below 20 ms, so the pauses run 1, 2, 4, 8, 16, then 32 ms for
    // every later turn.
    long pauseNs = 1000000;  // 1 ms, growing to 20 ms
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        bool stopAsked = (opt.stop && opt.stop->load() != 0) || (opt.stopWhen && opt.stopWhen(opt.stopArg));
        // With limitMs 120000 the child is stopped on the first turn at least 120 s after the
        // spawn; 0 never sets late.
        bool late = opt.limitMs != 0 && now_ms() - start >= opt.limitMs;
        if (stopAsked || late) {
            if (late && opt.who && *opt.who)
                std::fprintf(stderr, "%s: %s did not finish in %u ms, stopped\n", opt.who, argv[0],
                             opt.limitMs);
            stop_child(pid);
            if (opt.stopped) *opt.stopped = true;
            return -1;
        }
        pause_ns(pauseNs);
        if (pauseNs < 20000000) pauseNs *= 2;
    }
}
