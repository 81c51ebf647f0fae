#include "dc/dc_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {
std::atomic<unsigned> g_limitMs{120000};
}

void DC_SetProgramTimeLimit(unsigned ms) { g_limitMs = ms; }

int DC_RunProgram(const char* const argv[], const char* stdoutPath) {
    if (!argv || !argv[0]) return -1;
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    if (stdoutPath) posix_spawn_file_actions_addopen(&fa, 1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;

    // A helper that hangs (a dead device under mount) is stopped at the limit.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pauseNs = 1000000;  // 1 ms, growing to 50 ms
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs >= g_limitMs.load()) {
            std::fprintf(stderr, "DC: %s did not finish in %u ms, stopped\n", argv[0], g_limitMs.load());
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 50000000) pauseNs *= 2;
    }
}
