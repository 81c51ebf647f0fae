// ou_burner: the burner of a simulated board. ou_gui's burner run starts it
// as it starts the external burner:
//
//   ou_burner --pipe FD [--versioncheck] PACKAGE_DIR
//
// It burns the package's sub-image container through the upgrade engine
// (QX_OU_Burn) and reports on descriptor FD, one line each: "set_progress N"
// as the percentage grows, then "set_progress 100" or the result code
// ("set_progress 0x8100020B"). Sub-images of any version are written unless
// --versioncheck is given. The exit status is 0 after a burn that succeeded.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "osal/qx_osal.h"
#include "upgrade/online_upgrade.h"

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
// A burn whose progress has not moved for this long is given up.
constexpr auto kStall = std::chrono::minutes(10);

int usage() {
    std::fprintf(stderr, "usage: ou_burner --pipe FD [--versioncheck] PACKAGE_DIR\n");
    return 2;
}

// Writes one report line; a reader that has gone does not stop the burn.
void report(int fd, uint32_t value) {
    char line[40];
    int n = value > QX_OU_PROGRESS_DONE ? std::snprintf(line, sizeof line, "set_progress 0x%08X\n", value)
                                        : std::snprintf(line, sizeof line, "set_progress %u\n", value);
    for (int done = 0; done < n;) {
        ssize_t w = write(fd, line + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<int>(w);
    }
}

bool is_result(uint32_t value) { return value >= 0x80000000u; }

// Follows the burn until it ends; its final status value. A burn the engine
// took starts at 0, reported at once: the engine may be past it (or done) by
// the first look at its status.
uint32_t follow(int fd) {
    report(fd, 0);
    uint32_t last = 0;
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
        QX_OU_Status s{};
        QX_OU_GetStatus(&s);
        if (s.value != last) {
            last = s.value;
            moved = std::chrono::steady_clock::now();
            if (s.value < QX_OU_PROGRESS_DONE) report(fd, s.value);
        }
        if (s.value == QX_OU_PROGRESS_DONE || is_result(s.value)) return s.value;
        if (std::chrono::steady_clock::now() - moved > kStall) return static_cast<uint32_t>(QX_ERR_TIMEOUT);
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int fd = -1;
    uint8_t allow = 1;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pipe") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || v < 0 || v > 65535) return usage();
            fd = static_cast<int>(v);
        } else if (std::strcmp(argv[i], "--versioncheck") == 0) {
            allow = 0;
        } else if (argv[i][0] != '-' && !dir) {
            dir = argv[i];
        } else {
            return usage();
        }
    }
    if (fd < 0 || !dir || fcntl(fd, F_GETFD) < 0) return usage();
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    uint32_t result = static_cast<uint32_t>(QX_OSAL_Init());
    if (result != QX_OK) {
        report(fd, result);
        return 1;
    }
    bool started = false;
    result = static_cast<uint32_t>(QX_OU_Start(allow));
    if (result == QX_OK) {
        started = true;
        result = static_cast<uint32_t>(QX_OU_Burn(dir));
    }
    if (result == QX_OK) {
        result = follow(fd);
        if (result == static_cast<uint32_t>(QX_ERR_TIMEOUT)) {
            // The engine is stuck: the process ends with the task.
            report(fd, result);
            _exit(1);
        }
    }
    report(fd, result);
    if (started) QX_OU_Stop();
    QX_OSAL_Exit();
    return result == QX_OU_PROGRESS_DONE ? 0 : 1;
}
