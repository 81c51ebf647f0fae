// Starting and stopping the simulated second CPU, on a thread or as qx-cpu1,
// and sending it commands.
#include "sim/cpu1/cpu1.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "sim/cpu1/engine.h"
#include "sim/devices/icc_transport.h"

namespace qxsim {

using cpu1::Engine;

Cpu1::Cpu1() = default;

// The engine is opened on the caller's thread, so the sockets and registry exist before start
// returns. On failure err is set, the engine is destroyed with c, and nullptr is returned. The
// loop runs with watchDir false, so board.conf is not watched.
std::unique_ptr<Cpu1> Cpu1::start(const std::string& dir, std::string* err, const Cpu1Options& opt) {
    std::unique_ptr<Cpu1> c(new Cpu1);
    c->engine_ = std::make_unique<Engine>(dir, opt);
    std::string e;
    if (!c->engine_->open(&e)) {
        if (err) *err = e;
        return nullptr;
    }
    Engine* engine = c->engine_.get();
    // The thread keeps a raw pointer. This works because the destructor joins the thread before
    // engine_ is destroyed.
    c->thread_ = std::thread([engine] { engine->loop(false); });
    return c;
}

// quit wakes the loop, and join waits for it to finish before engine_'s destructor closes and
// unlinks the sockets.
Cpu1::~Cpu1() {
    if (engine_) engine_->quit();
    if (thread_.joinable()) thread_.join();
}

// The command runs on the loop thread through post, and this thread waits on a future for the
// reply.
std::string Cpu1::control(const std::string& command, std::chrono::milliseconds timeout) {
    struct Reply {
        std::promise<std::string> promise;
        // The once_flag makes any later call of done harmless, since a second set_value on the
        // promise would throw.
        std::once_flag once;
    };
    auto reply = std::make_shared<Reply>();
    auto result = reply->promise.get_future();
    Engine* engine = engine_.get();
    engine->post([engine, command, reply] {
        engine->command(command, [reply](const std::string& r) {
            std::call_once(reply->once, [&] { reply->promise.set_value(r); });
        });
    });
    // After a timeout, the posted closure still owns reply through the shared_ptr, so a late
    // answer fills a promise nobody reads.
    if (result.wait_for(timeout) != std::future_status::ready) return "error timeout";
    try {
        return result.get();
    } catch (const std::future_error&) {
        return "error stopped";
    }
}

// Runs on the caller's thread; Engine::violations takes its lock and returns a copy.
std::vector<std::string> Cpu1::violations() { return engine_->violations(); }

namespace {

// The engine served by cpu1_serve, kept so the signal handler can reach it.
Engine* g_served = nullptr;

// quit takes no lock; it only stores an atomic flag and writes the eventfd.
void on_signal(int) {
    if (g_served) g_served->quit();
}

std::string pid_file(const std::string& dir) { return dir + "/cpu1.pid"; }

// Connects a SOCK_SEQPACKET socket to DIR plus icc::kDevice. The path and its terminator must fit
// in sun_path, and the fd is closed again when connect fails.
bool connect_driver(const std::string& dir, int* fd) {
    std::string path = dir + icc::kDevice;
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    *fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (*fd < 0) return false;
    if (::connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(*fd);
        return false;
    }
    return true;
}

// Treats the pid as gone if it is our reaped child, or if kill(pid, 0) reports ESRCH (EPERM means
// it still exists).
bool gone(pid_t pid) {
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie that is not our child: as good as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')': "123 (qx-cpu1) Z ..." yields 'Z'. An unreadable file
    // gives an empty line and so false.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Reads argv[0], the first NUL-terminated field of cmdline, and checks that it ends in "qx-cpu1".
// A pid reused by another program is therefore never killed.
bool is_cpu1_program(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg0;
    std::getline(in, arg0, '\0');
    return arg0.size() >= 7 && arg0.compare(arg0.size() - 7, 7, "qx-cpu1") == 0;
}

}  // namespace

// The engine lives on this stack frame for the whole call. g_served is set before the handlers are
// installed.
int cpu1_serve(const std::string& dir, const Cpu1Options& opt, const std::function<void()>& ready) {
    Engine engine(dir, opt);
    std::string err;
    if (!engine.open(&err)) {
        std::fprintf(stderr, "qx-cpu1: %s\n", err.c_str());
        return 1;
    }
    g_served = &engine;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // SIGPIPE is ignored so writes to closed sockets fail with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // ready runs after open, when the listening socket is already bound and listening.
    if (ready) ready();
    engine.loop(true);
    // Cleared before engine goes out of scope, so a late signal does not reach a destroyed engine.
    g_served = nullptr;
    return 0;
}

// Forks and execs program with the child's stdout on a pipe. Start counts as successful only if
// the whole output within 10 s is exactly "ready\n".
bool cpu1_process_start(const std::string& dir, const std::string& program, const Cpu1Options& opt,
                        std::string* err) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 onto fd 1 clears the flag on
    // that copy only.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        if (err) *err = "pipe: " + std::string(strerror(errno));
        return false;
    }
    std::vector<std::string> args = {program, dir, "--first-process", std::to_string(opt.firstProcess),
                                     "--process", std::to_string(opt.secondCpuProcess)};
    if (!opt.journalBlocks) args.push_back("--no-journal");
    std::vector<char*> argv;
    // argv is built before fork so the child only calls dup2, open, setsid and execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = dir + "/journal/cpu1.log";

    pid_t pid = ::fork();
    if (pid < 0) {
        if (err) *err = "fork: " + std::string(strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(out[1], 1);
        if (logFd >= 0) ::dup2(logFd, 2);
        ::execv(argv[0], argv.data());
        // If execv fails the child exits with 127; the parent then reads end of file and reports
        // failure.
        _exit(127);
    }
    ::close(out[1]);
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading stops at the first newline, at the deadline, on a poll timeout or error, or at end
    // of file.
    while (said.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[64];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // On any other output the child is killed and reaped, so no zombie is left behind.
    if (said != "ready\n") {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (err) *err = "qx-cpu1 did not start (see " + log + ")";
        return false;
    }
    // The pid file is written only on success; cpu1_process_stop reads it.
    std::ofstream(pid_file(dir), std::ios::trunc) << pid << "\n";
    return true;
}

// No pid file, or a pid of 1 or less, counts as nothing to stop. Otherwise it sends "quit", polls
// every 5 ms for up to 5 s, then sends SIGKILL only if the pid still runs qx-cpu1 and waits up to
// 200 × 5 ms = 1 s more. The pid file is removed either way.
bool cpu1_process_stop(const std::string& dir, std::string* err) {
    std::ifstream in(pid_file(dir));
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return true;  // not started as a process
    std::string reply;
    // The reply and result are ignored, since the process may already have stopped answering.
    cpu1_control(dir, "quit", &reply, std::chrono::seconds(3));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool done = false;
    while (!(done = gone(static_cast<pid_t>(pid))) && std::chrono::steady_clock::now() < deadline)
        ::usleep(5000);
    if (!done && is_cpu1_program(static_cast<pid_t>(pid))) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        for (int i = 0; i < 200 && !(done = gone(static_cast<pid_t>(pid))); ++i) ::usleep(5000);
    }
    ::unlink(pid_file(dir).c_str());
    if (!done && err) *err = "qx-cpu1 (pid " + std::to_string(pid) + ") did not stop";
    return done;
}

// Sends one seqpacket message: a 4-byte kind word whose first byte is Msg::Control and whose other
// bytes are zero, then the command text. A single recv must return the same kind byte, and its
// header is stripped. On connect, send or timeout failure, or any other reply, it returns false
// and leaves *reply unchanged.
bool cpu1_control(const std::string& dir, const std::string& command, std::string* reply,
                  std::chrono::milliseconds timeout) {
    int fd;
    if (!connect_driver(dir, &fd)) return false;
    std::string msg(4, '\0');
    msg[0] = static_cast<char>(icc::Msg::Control);
    msg += command;
    bool ok = false;
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
        std::vector<char> buf(icc::kMaxMessage);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n >= 4 && buf[0] == static_cast<char>(icc::Msg::Control)) {
                reply->assign(buf.data() + 4, static_cast<size_t>(n) - 4);
                ok = true;
            }
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace qxsim
