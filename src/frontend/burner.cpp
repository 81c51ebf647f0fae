#include "frontend/burner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/burner_pipe.h"
#include "frontend/progress_screen.h"
#include "frontend/entry.h"
#include "frontend/settings.h"
#include "osal/qx_osal.h"
#include "upgrade/burn_lock.h"
#include "upgrade/ou_log.h"
#include "upgrade/ou_types.h"

extern char** environ;

BurnerRunTimes g_burnerRunTimes;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int32_t> g_lastProgress{0};
std::atomic<bool> g_quit{false};
// Set by StopProgressReader: the reader leaves at once, the burner left to itself.
std::atomic<bool> g_abandon{false};
std::atomic<int32_t> g_status{0};

// The run that RunBurner started and a reader has not taken yet.
struct BurnerChild {
    int readFd = -1;
    pid_t pid = -1;
    std::string burner;
};
std::mutex g_childLock;
BurnerChild g_child;

const char kReader[] = "DrawProgressBarProc";

// The burn lock this process holds from TakeBurnLock on (never given back: it
// goes with the process, and with the burner it hands it to).
std::mutex g_lockLock;
int g_burnLock = -1;

// Wakes a reader that waits on the pipe (process-wide, made once, never closed,
// so that a stop request never writes into a descriptor of somebody else).
int stop_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Follows one burner run on its pipe.
class ProgressReader {
public:
    explicit ProgressReader(BurnerChild child)
        : child_(std::move(child)), reset_(!g_ouSettings.disableGUI), draw_(ProgressScreenShown()) {}

    void run() {
        char buf[4096];
        auto handler = [this](std::string_view line, bool tooLong) { take_line(line, tooLong); };
        lastLine_ = lastRead_ = Clock::now();
        while (phase_ == READING) {
            pollfd p[2] = {{child_.readFd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
            if (poll(p, stop_fd() >= 0 ? 2 : 1, kWatchPeriodMs) < 0 && errno != EINTR) break;
            if (p[1].revents & POLLIN) {
                uint64_t count;
                ssize_t r = read(stop_fd(), &count, sizeof count);
                (void)r;
            }
            if (g_abandon.load()) {
                phase_ = ABANDONED;
                break;
            }
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (watch_burner()) continue;
                break;
            }
            ssize_t n = read(child_.readFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0)
                    OU_Log(QX_OU_LOG_ERROR, "%s: read error on the burner pipe (%s)\n", kReader,
                           strerror(errno));
                eof_ = true;
                splitter_.finish(handler);
                break;
            }
            lastRead_ = Clock::now();
            splitter_.feed(buf, static_cast<size_t>(n), handler);
            if (phase_ == READING && !watch_burner()) break;
        }
        switch (phase_) {
        case READING: no_result(); break;
        case FINAL: final_value(); break;
        case QUIT:
            OU_Log(QX_OU_LOG_PROGRESS, "****%s quit!\n", kReader);
            wait_burner();  // still read the pipe while the burner runs
            break;
        case ABANDONED:
            OU_Log(QX_OU_LOG_PROGRESS, "****%s quit!\n", kReader);
            break;
        }
        close_pipe();
    }

private:
    enum Phase { READING, FINAL, QUIT, ABANDONED };

    // How often the reader looks at the burner while its pipe is quiet.
    static constexpr int kWatchPeriodMs = 100;

    // Watches the burner while the pipe is read: false ends the reading. Once
    // the burner has ended, the pipe must end within the exit limit of its last
    // bytes (a child of the burner may still hold it), and within the silence
    // limit at most; a burner that sends no line for the silence limit is
    // taken for hung and stopped.
    bool watch_burner() {
        if (!reaped_) {
            int st = 0;
            pid_t w = waitpid(child_.pid, &st, WNOHANG);
            if (w == child_.pid) {
                reaped_ = true;
                waitStatus_ = st;
                exited_ = Clock::now();
            } else if (w < 0 && errno == ECHILD) {
                lost_ = true;  // somebody else took the status
                reaped_ = true;
                exited_ = Clock::now();
            }
        }
        if (reaped_) {
            // What the burner wrote before it ended is still read; only a pipe
            // that stays open and quiet (or never ends) stops the reading.
            const auto quietSince = std::max(exited_, lastRead_);
            if (ms_left(quietSince + std::chrono::milliseconds(g_burnerRunTimes.burnerExit)) > 0 &&
                ms_left(exited_ + std::chrono::milliseconds(g_burnerRunTimes.burnerSilence)) > 0)
                return true;
            OU_Log(QX_OU_LOG_ERROR, "%s: %s has ended, its pipe stays open; reading stops\n", kReader,
                   child_.burner.c_str());
            return false;
        }
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastLine_).count();
        if (silent < g_burnerRunTimes.burnerSilence) return true;
        OU_Log(QX_OU_LOG_ERROR, "%s: %s sent nothing for %d s, it is stopped\n", kReader, child_.burner.c_str(),
               g_burnerRunTimes.burnerSilence / 1000);
        stop_burner();
        return false;
    }

    // Stops the burner: SIGTERM, SIGKILL when it has not ended within the
    // stop limit, and reaps it (waiting no longer than the limit once more).
    void stop_burner() {
        auto reap = [this] {
            int st = 0;
            pid_t w = waitpid(child_.pid, &st, WNOHANG);
            if (w == child_.pid || (w < 0 && errno == ECHILD)) {
                reaped_ = true;
                lost_ = w != child_.pid;
                waitStatus_ = st;
            }
            return reaped_;
        };
        if (reaped_ || reap()) return;
        for (int sig : {SIGTERM, SIGKILL}) {
            kill(child_.pid, sig);  // still our unreaped child: the pid cannot have gone to another process
            auto deadline = Clock::now() + std::chrono::milliseconds(g_burnerRunTimes.burnerStop);
            while (!reap()) {
                if (ms_left(deadline) == 0) break;
                sleep_ms(std::min(ms_left(deadline), 20));
            }
            if (reaped_) return;
        }
        OU_Log(QX_OU_LOG_ERROR, "%s: %s does not end\n", kReader, child_.burner.c_str());
    }

    void take_line(std::string_view line, bool tooLong) {
        if (phase_ != READING) return;  // nothing after a final value or the quit counts
        lastLine_ = Clock::now();
        if (tooLong) {
            OU_Log(QX_OU_LOG_ERROR, "%s: line of more than %d characters from pipe dropped\n", kReader,
                   QX_OU_PIPE_LINE_MAX);
            return;
        }
        BurnerLine l = ParseBurnerLine(line);
        if (l.kind == BURNER_LINE_UNKNOWN) {
            OU_Log(QX_OU_LOG_ERROR, "%s: unkown command from pipe [%s]\n", kReader, l.word.c_str());
            return;
        }
        if (l.kind != BURNER_LINE_PROGRESS) return;
        int32_t v = l.value;
        g_lastProgress.store(v);
        g_status.store(v);
        if (IsBurnerResultCode(v)) {
            phase_ = FINAL;
            return;
        }
        if (reset_) {
            OU_Log(QX_OU_LOG_PROGRESS, "%s,%d: Online Upgrade percentage: %d\n", kReader, 374, v);
            if (draw_) DrawProgressBar(v);
        }
        if (v == 100)
            phase_ = FINAL;
        else if (g_quit.load())
            phase_ = QUIT;
    }

    // The burner has reported 100 or a result code.
    void final_value() {
        int32_t v = g_status.load();
        if (!reset_) {
            wait_burner();
            return;
        }
        if (v == 100) {
            OU_Log(QX_OU_LOG_PROGRESS, "rebooting..\n");
            auto notice = Clock::now() + std::chrono::milliseconds(g_burnerRunTimes.rebootNotice);
            wait_burner();
            sleep_ms(ms_left(notice));
            if (draw_) DrawProgressNotice("Wait to reboot...", false);
            OU_Log(QX_OU_LOG_ERROR, "%s,%d: Online upgrade succeed!\n", kReader, 427);
            OU_Log(QX_OU_LOG_ERROR, "%s,%d, reboot system\n", kReader, 429);
            sleep_ms(g_burnerRunTimes.rebootDelay);
        } else {
            show_error(v);
            wait_burner();
        }
        close_pipe();
        RebootSystem();  // syncs the file systems first
    }

    // The pipe ended before a final value.
    void no_result() {
        close_pipe();
        int status = 0;
        if (!wait_burner(&status)) {
            OU_Log(QX_OU_LOG_ERROR, "%s: %s closed the pipe without a result\n", kReader,
                   child_.burner.c_str());
        } else if (WIFSIGNALED(status)) {
            OU_Log(QX_OU_LOG_ERROR, "%s: %s ended without a result (signal %d)\n", kReader,
                   child_.burner.c_str(), WTERMSIG(status));
        } else {
            OU_Log(QX_OU_LOG_ERROR, "%s: %s ended without a result (exit status %d)\n", kReader,
                   child_.burner.c_str(), WEXITSTATUS(status));
        }
        g_status.store(QX_OU_ERR_ABORTED);
        if (reset_) {
            show_error(QX_OU_ERR_ABORTED);
            if (draw_) DrawProgressNotice(OU_ErrorText(static_cast<uint32_t>(QX_OU_ERR_ABORTED)), true);
        }
    }

    static void show_error(int32_t code) {
        OU_Log(QX_OU_LOG_ERROR, "%s\n", OU_ErrorText(static_cast<uint32_t>(code)));
        OU_Log(QX_OU_LOG_ERROR, "%s: online upgrade encountered an error 0x%08X\n", kReader,
               static_cast<unsigned>(code));
    }

    // Reads the pipe to its end, so that the burner never writes into a pipe
    // without a reader, and reaps the burner; both within the burner's exit
    // limit. A burner still running then is stopped: nothing comes after the
    // burn (a reset least of all) while it may still write. True when the
    // burner was reaped (its wait status in *STATUS).
    bool wait_burner(int* status = nullptr) {
        auto deadline = Clock::now() + std::chrono::milliseconds(g_burnerRunTimes.burnerExit);
        char buf[4096];
        while (!reaped_) {
            if (!eof_ && child_.readFd >= 0) {
                pollfd p{child_.readFd, POLLIN, 0};
                int r = poll(&p, 1, std::min(ms_left(deadline), 100));
                if (r > 0) {
                    ssize_t n = read(child_.readFd, buf, sizeof buf);
                    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) eof_ = true;
                }
            }
            int st = 0;
            pid_t w = waitpid(child_.pid, &st, WNOHANG);
            if (w == child_.pid || (w < 0 && errno == ECHILD)) {
                reaped_ = true;
                lost_ = w != child_.pid;  // somebody else took the status
                waitStatus_ = st;
                break;
            }
            if (ms_left(deadline) == 0) {
                OU_Log(QX_OU_LOG_ERROR, "%s: %s did not end within %d ms\n", kReader, child_.burner.c_str(),
                       g_burnerRunTimes.burnerExit);
                stop_burner();
                break;
            }
            if (eof_ || child_.readFd < 0) sleep_ms(std::min(ms_left(deadline), 20));
        }
        if (!reaped_ || lost_) return false;
        if (status) *status = waitStatus_;
        return true;
    }

    void close_pipe() {
        if (child_.readFd >= 0) close(child_.readFd);
        child_.readFd = -1;
    }

    BurnerChild child_;
    const bool reset_;
    const bool draw_;
    BurnerLineSplitter splitter_;
    Phase phase_ = READING;
    bool eof_ = false;
    bool reaped_ = false;  // the burner has ended (its status in waitStatus_ unless lost_)
    bool lost_ = false;
    int waitStatus_ = 0;
    Clock::time_point lastLine_;
    Clock::time_point lastRead_;
    Clock::time_point exited_;
};

}  // namespace

QX_Status TakeBurnLock() {
    std::lock_guard<std::mutex> g(g_lockLock);
    if (g_burnLock >= 0) return QX_OK;
    QX_Status st = QX_OK;
    g_burnLock = OU_take_burn_lock(&st);
    return st;
}

QX_Status RunBurner(const char* packageDir) {
    g_lastProgress.store(0);
    g_status.store(0);
    const char* burner = g_ouSettings.burnerPath;
    if (!burner || !packageDir) {
        g_status.store(QX_ERR_BAD_ARGUMENT);
        return QX_ERR_BAD_ARGUMENT;
    }
    if (QX_Status st = TakeBurnLock()) {
        g_status.store(st);
        return st;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: fail to create the burner pipe (%s)\n", "RunBurner", strerror(errno));
        g_status.store(QX_OU_ERR_SYSTEM);
        return QX_OU_ERR_SYSTEM;
    }

    // Everything the child needs is made before the fork: after it the child
    // only calls what is safe in a copy of a threaded process.
    std::string writeEnd = std::to_string(fds[1]);
    std::vector<char*> argv = {const_cast<char*>(burner), const_cast<char*>("--pipe"), writeEnd.data(),
                               const_cast<char*>(packageDir), nullptr};
    std::string head = std::string("Fail to run ") + burner + " (";
    static const char tail[] = ")\n";
    // The burner gets the burn lock with its descriptor, named in its
    // environment: it holds the chip while it runs, whatever becomes of us.
    const int lock = g_burnLock;
    const std::string lockVar = std::string(QX_OU_BURN_LOCK_ENV "=") + std::to_string(lock);
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, QX_OU_BURN_LOCK_ENV "=", sizeof QX_OU_BURN_LOCK_ENV) != 0) envp.push_back(*e);
    if (lock >= 0) envp.push_back(const_cast<char*>(lockVar.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fcntl(fds[1], F_SETFD, 0);  // the write end and the lock go over to the burner
        if (lock >= 0) fcntl(lock, F_SETFD, 0);
        execve(burner, argv.data(), envp.data());
        const char* why = strerrordesc_np(errno);
        if (!why) why = "Unknown error";
        iovec parts[3] = {{head.data(), head.size()},
                          {const_cast<char*>(why), strlen(why)},
                          {const_cast<char*>(tail), sizeof tail - 1}};
        ssize_t w = writev(STDOUT_FILENO, parts, 3);
        (void)w;
        _exit(255);
    }
    int forkError = errno;
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        OU_Log(QX_OU_LOG_ERROR, "%s: fail to start %s (%s)\n", "RunBurner", burner, strerror(forkError));
        g_status.store(QX_OU_ERR_SYSTEM);
        return QX_OU_ERR_SYSTEM;
    }

    std::lock_guard<std::mutex> g(g_childLock);
    if (g_child.readFd >= 0) close(g_child.readFd);  // a run no reader took
    g_child = {fds[0], pid, burner};
    return QX_OK;
}

void* DrawProgressBarProc(void*) {
    BurnerChild child;
    {
        std::lock_guard<std::mutex> g(g_childLock);
        std::swap(child, g_child);
    }
    if (child.readFd < 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: no burner pipe to read\n", kReader);
        return nullptr;
    }
    ProgressReader(std::move(child)).run();
    return nullptr;
}

int32_t GetLastProgress() { return g_lastProgress.load(); }

void SetProgressQuit(bool quit) {
    g_quit.store(quit);
    if (!quit) g_abandon.store(false);
}

void StopProgressReader() {
    g_quit.store(true);
    g_abandon.store(true);
    uint64_t one = 1;
    if (stop_fd() >= 0) {
        ssize_t w = write(stop_fd(), &one, sizeof one);
        (void)w;
    }
}

int32_t GetBurnerStatus() { return g_status.load(); }

int32_t BurnerStatusLoop() {
    for (;;) {
        int32_t v = GetBurnerStatus();
        if (IsBurnerResultCode(v)) {
            OU_Log(QX_OU_LOG_ERROR, "%s\n", OU_ErrorText(static_cast<uint32_t>(v)));
            OU_Log(QX_OU_LOG_PROGRESS, "%s: online upgrade encountered an error 0x%08X\n", "main",
                   static_cast<unsigned>(v));
            return v;
        }
        if (v == 100) {
            OU_Log(QX_OU_LOG_PROGRESS, "%s,%d: Online upgrade succeed!\n", "main", 1033);
            return v;
        }
        OU_Log(QX_OU_LOG_PROGRESS, "%s,%d: Online Upgrade percentage: %d\n", "main", 1037, v);
        sleep_ms(g_burnerRunTimes.statusPoll);
    }
}

int32_t RunBurnerAndWait(const char* packageDir) {
    const bool gui = !g_ouSettings.disableGUI;
    if (RunBurner(packageDir) != QX_OK) return gui ? GetBurnerStatus() : BurnerStatusLoop();
    if (gui && ProgressScreenShown()) ShowProgressScreen();
    SetProgressQuit(false);
    QX_OSAL_Task reader = nullptr;
    QX_Status st = QX_OSAL_Task_Create(&reader, DrawProgressBarProc, nullptr);
    if (st != QX_OK) {
        // The burner must not lose its reader: read on this thread instead.
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot start the reader task (0x%08X)\n", "RunBurnerAndWait",
               static_cast<unsigned>(st));
        DrawProgressBarProc(nullptr);
    }
    int32_t status = gui ? 0 : BurnerStatusLoop();
    if (reader) QX_OSAL_Task_Join(&reader);
    return gui ? GetBurnerStatus() : status;
}
