/*
 * Runs a program in the background with fork and execve, sending its output to a file, then polls
 * waitpid for its end. The exit status is cached in status_.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/subprocess.h"

namespace qxtest {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd, const std::string& output) {
    if (argv.empty()) throw std::invalid_argument("Child: empty argv");
    // The argument and environment arrays are built before fork, so the child only redirects,
    // changes directory and execs.
    const ExecArgs exec(argv, env);
    const std::string out = output.empty() ? "/dev/null" : output;
    // Both descriptors are close-on-exec: the dup2 copies on 0, 1 and 2 survive exec, while the
    // originals do not.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("Child: cannot open " + out);
    int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ < 0) {
        close(fd);
        if (nul >= 0) close(nul);
        throw std::runtime_error("Child: fork failed");
    }
    if (pid_ == 0) {
        if (nul >= 0) dup2(nul, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(exec.av[0], exec.av.data(), exec.ev.data());
        _exit(127);
    }
    close(fd);
    if (nul >= 0) close(nul);
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

bool Child::running() {
    return wait(std::chrono::milliseconds(0)) < 0;
}

int Child::wait(std::chrono::milliseconds limit) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            // A death by signal maps to 128 + signal; SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // EINTR retries; any other waitpid error, or the deadline passing, returns -1 and leaves
        // status_ unset.
        if (w < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qxtest
