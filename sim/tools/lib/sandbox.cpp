#include "sim/tools/lib/sandbox.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qxsim {

namespace {

// Setup failures inside the sandbox: printed, and the sandbox exits with 125.
[[noreturn]] void die(const char* what, const char* path) {
    std::fprintf(stderr, "sandbox: %s %s: %s\n", what, path ? path : "", std::strerror(errno));
    std::fflush(stderr);
    _exit(125);
}

void must_mount(const char* src, const char* target, const char* type, unsigned long flags, const char* data) {
    if (mount(src, target, type, flags, data) != 0) die("cannot mount on", target);
}

void must_node(const char* path, mode_t mode, unsigned maj, unsigned min) {
    if (mknod(path, mode, makedev(maj, min)) != 0) die("cannot make node", path);
}

void mkdir_p(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (!cur.empty()) mkdir(cur.c_str(), 0755);
    }
}

// Best effort: a missing source leaves the target out.
void copy_file(const char* from, const char* to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out >= 0) {
        char buf[8192];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, static_cast<size_t>(n)) != n) break;
        fchmod(out, mode);
        close(out);
    }
    close(in);
}

void write_file(const char* path, const char* text, mode_t mode) {
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) die("cannot write", path);
    const size_t n = std::strlen(text);
    if (write(out, text, n) != static_cast<ssize_t>(n)) die("cannot write", path);
    fchmod(out, mode);
    close(out);
}

// The DHCP client script of the board, for a client started without "-s"
// (AutoIP's): an attempt leaves the addresses in use alone (a link-local one
// stays while DHCP is retried) and a lease takes the interface's address over.
const char kBoardDhcpScript[] = R"(#!/bin/sh
case "$1" in
deconfig)
    busybox ip link set "$interface" up
    ;;
bound|renew)
    busybox ifconfig "$interface" "$ip" netmask "$subnet" ${broadcast:+broadcast "$broadcast"} || exit 1
    busybox ip -4 route flush exact 0.0.0.0/0 dev "$interface"
    if [ -n "$router" ]; then
        busybox ip -4 route add default via "${router%% *}" dev "$interface"
    fi
    {
        [ -n "$domain" ] && echo "domain $domain"
        for d in $dns; do echo "nameserver $d"; done
    } > /etc/resolv.conf
    ;;
esac
exit 0
)";

// The board's system font at its default path: Debian's Droid fallback font
// (fonts-droid-fallback), where /usr/share/fonts/truetype is an overlay.
const char kDroidFont[] = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
const char kBoardFont[] = "/usr/share/fonts/truetype/DroidSansFallback.ttf";

// The board's own programs that differ from the PC's: busybox's arping,
// ifconfig and route (the PC's ifconfig, if any, rejects the board's lines),
// and its DHCP client script.
void board_programs() {
    if (access("/bin/busybox", X_OK) == 0) {
        for (const char* link : {"/usr/bin/arping", "/usr/sbin/ifconfig", "/usr/sbin/route"}) {
            unlink(link);
            if (symlink("/bin/busybox", link) != 0) die("cannot link", link);
        }
    }
    mkdir("/etc/udhcpc", 0755);
    write_file("/etc/udhcpc/default.script", kBoardDhcpScript, 0755);
    if (access(kDroidFont, R_OK) == 0 && symlink("droid/DroidSansFallbackFull.ttf", kBoardFont) != 0)
        die("cannot link", kBoardFont);
}

void loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// Everything the body sees: called by PID 1 of the new namespaces.
void build_world(const std::vector<std::string>& keep, const std::string& cwd) {
    must_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // Opened in this namespace before anything covers them.
    std::vector<int> keepFds;
    for (const auto& k : keep) {
        keepFds.push_back(open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (keepFds.back() < 0) die("cannot open", k.c_str());
    }

    // /etc, /usr/bin, /usr/sbin and the fonts: overlays whose upper layers
    // live in a tmpfs that is mounted on /tmp only for as long as it takes to
    // set them up (stand-ins for programs at fixed paths go into the bin
    // overlays, the board's font into the fonts').
    must_mount("sandbox", "/tmp", "tmpfs", MS_NOSUID, "mode=0755");
    std::vector<const char*> overlays = {"/etc", "/usr/bin", "/usr/sbin"};
    if (access(kDroidFont, R_OK) == 0) overlays.push_back("/usr/share/fonts/truetype");
    for (const char* dir : overlays) {
        std::string tag = dir + 1;
        for (char& c : tag)
            if (c == '/') c = '-';
        std::string upper = "/tmp/upper-" + tag, work = "/tmp/work-" + tag;
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        std::string data = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
        must_mount("overlay", dir, "overlay", 0, data.c_str());
    }
    if (umount2("/tmp", MNT_DETACH) != 0) die("cannot detach", "/tmp");

    must_mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID, "mode=1777");
    must_mount("tmpfs", "/home", "tmpfs", MS_NOSUID, "mode=0755");
    // The network manager's run-time and settings directories.
    mkdir_p("/home/plovan/root");
    mkdir_p("/home/plovan_rwdata");
    must_mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755");
    // A sysfs of the sandbox's own network namespace (/sys/class/net shows its
    // interfaces only), with an empty /sys/block over it.
    must_mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    must_mount("tmpfs", "/sys/block", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
    must_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    // The board's volatile /etc/tmpfs (the resolver file lives there) and the
    // DHCP client's script at the board's path.
    mkdir("/etc/tmpfs", 0755);
    must_mount("tmpfs", "/etc/tmpfs", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    copy_file("/etc/udhcpc/default.script", "/etc/udhcpc.script", 0755);
    board_programs();

    must_mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    must_node("/dev/null", S_IFCHR | 0666, 1, 3);
    must_node("/dev/zero", S_IFCHR | 0666, 1, 5);
    must_node("/dev/urandom", S_IFCHR | 0666, 1, 9);
    must_node("/dev/fuse", S_IFCHR | 0666, 10, 229);
    must_node("/dev/loop-control", S_IFCHR | 0660, 10, 237);
    // The console is the sandbox's own standard output.
    if (symlink("/proc/1/fd/1", "/dev/console") != 0) die("cannot link", "/dev/console");
    if (symlink("/proc/self/fd", "/dev/fd") != 0) die("cannot link", "/dev/fd");
    mkdir("/dev/loop", 0755);
    mkdir("/dev/shm", 01777);

    // Host directories that stay visible.
    for (size_t i = 0; i < keepFds.size(); ++i) {
        if (keepFds[i] < 0) continue;
        mkdir_p(keep[i]);
        std::string from = "/proc/self/fd/" + std::to_string(keepFds[i]);
        if (mount(from.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            die("cannot keep", keep[i].c_str());
        close(keepFds[i]);
    }
    loopback_up();
    if (cwd.empty() || chdir(cwd.c_str()) != 0) {
        if (chdir("/") != 0) die("cannot enter", "/");
    }
}

// Loop devices still bound when the sandbox ends are let go: at once when
// nothing holds them, else as soon as their last user (a mount) goes. The nodes
// in /dev/loop name only devices bound to this sandbox's images (plug removes a
// node when it lets its device go).
void release_loops() {
    DIR* d = opendir("/dev/loop");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string p = std::string("/dev/loop/") + e->d_name;
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    closedir(d);
}

// A file that grows by a line at every board reset, watched from PID 1: its
// directory for its creation (the other files there, busy journals, are
// written without waking anyone), then the file itself. Without the directory
// no reset can be recorded, and none is watched for.
class ResetWatch {
public:
    explicit ResetWatch(const std::string& path) : path_(path) {
        if (path_.empty()) return;
        start_ = size();
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0) die("cannot watch", path_.c_str());
        std::string dir = path_.substr(0, path_.rfind('/') + 1);
        if (inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) close_fd();
        watch_file();
    }
    ~ResetWatch() { close_fd(); }
    ResetWatch(const ResetWatch&) = delete;
    ResetWatch& operator=(const ResetWatch&) = delete;

    int fd() const { return fd_; }
    void close_fd() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Drains the watch; true once the file has grown since the sandbox began.
    bool happened() {
        if (fd_ < 0) return false;
        char buf[4096];
        while (read(fd_, buf, sizeof buf) > 0) {
        }
        watch_file();
        return size() > start_;
    }

private:
    void watch_file() {
        if (fd_ >= 0 && !fileWatched_) fileWatched_ = inotify_add_watch(fd_, path_.c_str(), IN_MODIFY) >= 0;
    }
    off_t size() const {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
    }
    std::string path_;
    off_t start_ = 0;
    int fd_ = -1;
    bool fileWatched_ = false;
};

std::string ns_of(const std::string& proc) {
    char buf[64];
    ssize_t n = readlink((proc + "/ns/net").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Names of the processes still running in the sandbox besides PID 1. Those in
// network namespaces of their own (the LAN's DHCP server) belong to the world
// around the board, not to it.
std::vector<std::string> processes_left() {
    std::vector<std::string> names;
    const std::string own = ns_of("/proc/1");
    DIR* d = opendir("/proc");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 1) continue;
        const std::string proc = std::string("/proc/") + e->d_name;
        std::string stat;
        if (FILE* f = std::fopen((proc + "/stat").c_str(), "re")) {
            char buf[512];
            size_t n = std::fread(buf, 1, sizeof buf, f);
            stat.assign(buf, n);
            std::fclose(f);
        }
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
            continue;
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X' || ns_of(proc) != own) continue;
        names.push_back(stat.substr(open + 1, close - open - 1));
    }
    closedir(d);
    return names;
}

// PID 1 of the sandbox: builds the world, runs the body, reaps every orphan,
// waits for what the body left when asked to, and ends everything at the end
// or at a board reset.
[[noreturn]] void init_main(const std::function<int()>& body, const std::vector<std::string>& keep,
                            const std::string& cwd, const SandboxOptions& opt) {
    // Signals are read from a descriptor, together with the reset watch.
    sigset_t handled, old;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &old);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) die("cannot read signals", nullptr);

    build_world(keep, cwd);
    setenv("QX_SANDBOX", "1", 1);
    // Temporary files (a simulated board, for one) go to the sandbox's own /tmp:
    // a host TMPDIR is not visible here.
    setenv("TMPDIR", "/tmp", 1);
    ResetWatch reset(opt.resetJournal);

    pid_t child = fork();
    if (child < 0) die("cannot fork", nullptr);
    if (child == 0) {
        close(signals);
        reset.close_fd();
        sigprocmask(SIG_SETMASK, &old, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    }
    int status = 125;
    bool bodyDone = false, lingering = false;
    std::chrono::steady_clock::time_point deadline;
    for (;;) {
        int st = 0;
        for (pid_t p; (p = waitpid(-1, &st, WNOHANG)) > 0;) {
            if (p != child) continue;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            bodyDone = true;
        }
        bool stop = false;
        signalfd_siginfo si;
        while (read(signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
            stop = stop || si.ssi_signo != SIGCHLD;
        if (stop) {
            if (!bodyDone) status = 128 + SIGKILL;
            break;
        }
        if (reset.happened()) {
            // A board reset ends everything on it, as its own end would.
            if (!bodyDone) status = 0;
            break;
        }
        int timeout = -1;
        if (bodyDone) {
            if (opt.linger.count() <= 0) break;
            const std::vector<std::string> left = processes_left();
            if (left.empty()) break;
            if (!lingering) {
                lingering = true;
                deadline = std::chrono::steady_clock::now() + opt.linger;
                std::string names;
                for (const auto& n : left) names += (names.empty() ? "" : " ") + n;
                std::fprintf(stderr,
                             "%s: waiting for what the command left running (%s) until it ends, the board "
                             "resets or %lld s have passed\n",
                             opt.who.c_str(), names.c_str(),
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(opt.linger).count()));
                std::fflush(stderr);
            }
            const auto left_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left_ms.count() <= 0) {
                std::fprintf(stderr, "%s: the time is up; ending what is still running\n", opt.who.c_str());
                break;
            }
            timeout = static_cast<int>(std::min<long long>(left_ms.count() + 1, INT_MAX));
        }
        pollfd fds[2] = {{signals, POLLIN, 0}, {reset.fd(), POLLIN, 0}};
        poll(fds, reset.fd() >= 0 ? 2 : 1, timeout);
    }
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    release_loops();
    _exit(status);
}

}  // namespace

bool in_sandbox() {
    const char* v = std::getenv("QX_SANDBOX");
    return v && std::strcmp(v, "1") == 0;
}

#ifndef QX_SANDBOX_BUILD_TREE
#define QX_SANDBOX_BUILD_TREE ""
#endif
#ifndef QX_SANDBOX_SOURCE_TREE
#define QX_SANDBOX_SOURCE_TREE ""
#endif
// The source tree first: a build tree inside it is covered by it.
const char* const kOwnTrees[] = {QX_SANDBOX_SOURCE_TREE, QX_SANDBOX_BUILD_TREE};

int sandbox_run(const std::function<int()>& body, const SandboxOptions& opt, std::string* err) {
    std::fflush(stdout);
    std::fflush(stderr);
    char cwdBuf[PATH_MAX];
    std::string cwd = getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "/";

    // Everything the children need is made before fork.
    std::vector<std::string> keep;
    for (const auto& k : opt.keep) {
        if (k.empty() || k[0] != '/') {
            if (err) *err = "sandbox: keep path must be absolute: " + k;
            return -1;
        }
        keep.push_back(k);
    }
    // The build and source trees stay visible when they lie under /tmp.
    auto inside = [](const std::string& path, const std::string& dir) {
        return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                               (dir.back() == '/' || path[dir.size()] == '/'));
    };
    for (const char* tree : kOwnTrees) {
        std::string t = tree;
        if (t.empty() || !inside(t, "/tmp")) continue;
        struct stat st {};
        if (stat(t.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bool covered = false;
        for (const auto& k : keep) covered = covered || inside(t, k);
        if (!covered) keep.push_back(t);
    }
    for (const auto& k : keep) {
        struct stat st {};
        if (stat(k.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (err) *err = "sandbox: no directory " + k;
            return -1;
        }
    }
    int pidPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0) {
        if (err) *err = "sandbox: pipe failed";
        return -1;
    }

    pid_t outer = fork();
    if (outer < 0) {
        if (err) *err = std::string("sandbox: fork failed: ") + std::strerror(errno);
        close(pidPipe[0]);
        close(pidPipe[1]);
        return -1;
    }
    if (outer == 0) {
        // Outer child: makes the namespaces, starts their PID 1 and waits for it.
        close(pidPipe[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
            std::fprintf(stderr, "sandbox: unshare: %s\n", std::strerror(errno));
            _exit(125);
        }
        pid_t init = fork();
        if (init < 0) _exit(125);
        if (init == 0) {
            close(pidPipe[1]);
            init_main(body, keep, cwd, opt);
        }
        ssize_t w = write(pidPipe[1], &init, sizeof init);
        (void)w;
        close(pidPipe[1]);
        int st = 0;
        while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    close(pidPipe[1]);
    pid_t init = 0;
    if (read(pidPipe[0], &init, sizeof init) != static_cast<ssize_t>(sizeof init)) init = 0;
    close(pidPipe[0]);
    if (init > 0 && !opt.pidFile.empty()) {
        // Written whole: a reader finds no file or the whole pid.
        const std::string part = opt.pidFile + ".new";
        if (FILE* f = std::fopen(part.c_str(), "we")) {
            std::fprintf(f, "%d\n", static_cast<int>(init));
            if (std::fclose(f) == 0) rename(part.c_str(), opt.pidFile.c_str());
        }
        unlink(part.c_str());
    }

    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    int st = 0;
    bool timedOut = false;
    for (;;) {
        pid_t p = waitpid(outer, &st, opt.timeout.count() > 0 ? WNOHANG : 0);
        if (p == outer) break;
        if (p < 0 && errno != EINTR) break;
        if (opt.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
            // The outer child's death tells PID 1 to stop the body and clean up.
            timedOut = true;
            kill(outer, SIGKILL);
            while (waitpid(outer, &st, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (init > 0 && timedOut) {
        // Give PID 1 a moment to detach the loop devices before it is gone.
        for (int i = 0; i < 200 && kill(init, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!opt.pidFile.empty()) unlink(opt.pidFile.c_str());
    if (timedOut) {
        if (err) *err = "sandbox: the body ran out of time";
        return 124;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool is_namespace_init(pid_t pid) {
    if (pid <= 1) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream in(line.substr(6));
        std::vector<std::string> ids;
        for (std::string id; in >> id;) ids.push_back(id);
        return ids.size() >= 2 && ids.back() == "1";
    }
    return false;
}

bool sandbox_enter(pid_t init, std::string* err) {
    std::string ns = "/proc/" + std::to_string(init) + "/ns/mnt";
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    // Still a sandbox's PID 1 once its namespace is held: not a process that
    // took the number of one that ended.
    if (fd < 0 || !is_namespace_init(init)) {
        if (err)
            *err = "no sandbox with pid " + std::to_string(init) +
                   (fd < 0 ? std::string(": ") + std::strerror(errno) : std::string());
        if (fd >= 0) close(fd);
        return false;
    }
    int rc = setns(fd, CLONE_NEWNS);
    int e = errno;
    close(fd);
    if (rc != 0) {
        if (err) *err = std::string("cannot enter the sandbox: ") + std::strerror(e);
        return false;
    }
    return true;
}

}  // namespace qxsim
