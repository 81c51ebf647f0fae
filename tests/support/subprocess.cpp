/*
 * Starts child programs with fork and execve, without a shell. It feeds standard input and
 * collects standard output and error through pipes until a deadline. ExecArgs prepares the
 * argument and environment arrays before fork, so that the child only redirects descriptors,
 * changes directory and execs. Programs under the build directory are mapped through
 * program_to_exec to the launcher directory when QX_LAUNCH_DIR is defined. which searches PATH,
 * then four fixed system directories.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

// The process environment, copied into each child's environment.
extern char** environ;

namespace qxtest {

std::string build_path(const std::string& rel) {
    return std::string(QX_BUILD_DIR) + "/" + rel;
}

std::string exec_path(const std::string& rel) {
#ifdef QX_LAUNCH_DIR
    return std::string(QX_LAUNCH_DIR) + "/" + rel;
#else
    return build_path(rel);
#endif
}

// argv.at(0) throws std::out_of_range on an empty argv; argv[0] is mapped through program_to_exec.
ExecArgs::ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : program(program_to_exec(argv.at(0))) {
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto& o : env)
            if (kv.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
        if (!replaced) envs.push_back(kv);
    }
    // The overrides follow the inherited entries that were kept.
    envs.insert(envs.end(), env.begin(), env.end());
    // av and ev point into program, argv and envs, so they are valid only while this object and
    // argv live.
    av.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) av.push_back(const_cast<char*>(argv[i].c_str()));
    av.push_back(nullptr);
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
}

std::string program_to_exec(const std::string& path) {
    const std::string top = std::string(QX_BUILD_DIR) + "/";
    // E.g. with build directory "/b", "/b/sim/qx-board" becomes exec_path("sim/qx-board"); any
    // other path is returned unchanged.
    if (path.compare(0, top.size(), top) == 0) return exec_path(path.substr(top.size()));
    return path;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    int in[2], out[2], err[2];
    // O_CLOEXEC closes every pipe end in the child at exec, except the ends dup2 places on 0, 1
    // and 2, since dup2 clears close-on-exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe2 failed");

    // Everything the child needs is built before fork.
    const ExecArgs exec(argv, opt.env);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Exit code 126 marks a failed chdir and 127 a failed exec; both reach the caller as
        // status.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        execve(exec.av[0], exec.av.data(), exec.ev.data());
        // After a failed exec the forked child only calls write and _exit.
        const char msg[] = "exec failed\n";
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        _exit(127);
    }
    // The parent closes the child's ends so that its reads see EOF once every holder of the write
    // ends has closed them.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult r;
    size_t inPos = 0;
    int inFd = in[1];
    // With no input, stdin is closed at once and the child reads EOF. Otherwise the pipe is made
    // non-blocking so a full pipe cannot stall the loop.
    if (opt.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    bool outOpen = true, errOpen = true;
    // With SIGPIPE ignored, writing to a child that closed stdin fails with EPIPE instead of
    // killing this process. The setting is process-wide and stays in place.
    signal(SIGPIPE, SIG_IGN);
    // The loop ends when both output pipes reach EOF, not when the child exits.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // After a timeout, status becomes 128 + SIGKILL = 137.
            kill(pid, SIGKILL);
            r.timedOut = true;
            break;
        }
        pollfd p[3];
        int n = 0;
        if (outOpen) p[n++] = {out[0], POLLIN, 0};
        if (errOpen) p[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
        // Each poll waits at most 200 ms, so the deadline is checked again even while the child is
        // silent.
        if (poll(p, n, static_cast<int>(std::min<long>(left.count(), 200))) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (p[i].fd == inFd) {
                ssize_t w = write(inFd, opt.input.data() + inPos, opt.input.size() - inPos);
                if (w > 0) inPos += static_cast<size_t>(w);
                // A write error or the last byte sent closes stdin, which gives the child EOF.
                if (w < 0 || inPos == opt.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            bool isOut = p[i].fd == out[0];
            if (got > 0) {
                (isOut ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (isOut ? outOpen : errOpen) = false;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int st = 0;
    // Retrying on EINTR makes sure the child is reaped.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code; death by a signal gives 128 plus the signal number, e.g.
    // SIGKILL gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string which(const std::string& prog) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/" + prog;
        // Empty PATH entries are skipped rather than taken as the current directory.
        if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
    }
    // The fixed directories are tried even when PATH lacks them, e.g. tools that live in /sbin.
    for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = d + prog;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

}  // namespace qxtest
