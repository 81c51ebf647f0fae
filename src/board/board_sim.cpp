/*
 * Keeps the simulated board's process-wide state under one mutex: the board directory, read once
 * from QX_BOARD unless set_dir chose one, and a table from descriptor to device model. open maps a
 * /dev/ or /proc/ path into the board directory and passes it to the route of qxsim::kDeviceRoutes
 * with the longest matching prefix. The model that route returns is kept under its own descriptor,
 * which becomes the caller's handle. find looks a descriptor up for the dispatching calls of
 * board.cpp, and release drops it on close. Without a board directory or a matching route, plain
 * system calls take over.
 */
#ifdef QX_SIMULATED_BOARD

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "board/board_sim_internal.h"
#include "sim/devices/devices.h"

namespace board::sim {

namespace {

// dirKnown tells "QX_BOARD not read yet" apart from an empty directory. open maps each handle
// given out to the model that serves it, and every field is read and written under lock.
struct State {
    std::mutex lock;
    bool dirKnown = false;
    std::string dir;
    std::map<int, std::shared_ptr<Device>> open;
};

State& state() {
    static State* s = new State;  // never destroyed: descriptors may close during exit
    return *s;
}

// Only these two trees move into the board directory; every other path is used as the caller gave
// it.
bool is_board_path(std::string_view p) { return p.starts_with("/dev/") || p.starts_with("/proc/"); }

// Routes with no open function or an empty prefix are skipped. When a 5-character prefix route and
// a 9-character exact route both match, the 9-character one wins. On equal lengths the earlier
// entry stays, since the comparison is strict.
const qxsim::DeviceRoute* route_for(std::string_view boardPath) {
    const qxsim::DeviceRoute* best = nullptr;
    for (size_t i = 0; i < qxsim::kDeviceRouteCount; ++i) {
        const auto& r = qxsim::kDeviceRoutes[i];
        if (!r.open || r.prefix.empty()) continue;
        bool hit = r.isPrefix ? boardPath.starts_with(r.prefix) : boardPath == r.prefix;
        if (hit && (!best || r.prefix.size() > best->prefix.size())) best = &r;
    }
    return best;
}

// Under s.lock.
void use_dir(State& s, std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    s.dir = std::move(dir);
    // Marked known even when empty, so QX_BOARD is not read again.
    s.dirKnown = true;
}

// Keeps a model that was opened; its descriptor is the program's handle.
int adopt(std::unique_ptr<Device> dev) {
    if (!dev) return -1;
    int fd = dev->fd();
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.open[fd] = std::shared_ptr<Device>(std::move(dev));
    return fd;
}

}  // namespace

// The model owns its descriptor and closes it when destroyed.
Device::~Device() {
    if (fd_ >= 0) ::close(fd_);
}
ssize_t Device::read(void* buf, size_t count) { return ::read(fd_, buf, count); }
ssize_t Device::write(const void* buf, size_t count) { return ::write(fd_, buf, count); }
off_t Device::lseek(off_t offset, int whence) { return ::lseek(fd_, offset, whence); }
int Device::ioctl(unsigned long request, void* arg) { return ::ioctl(fd_, request, arg); }
void* Device::mmap(void* addr, size_t length, int prot, int flags, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd_, offset);
}
// The base model answers netlink calls with EOPNOTSUPP.
int Device::nl_bind(const sockaddr_nl*) {
    errno = EOPNOTSUPP;
    return -1;
}
ssize_t Device::nl_recvfrom(void*, size_t, int, sockaddr_nl*) {
    errno = EOPNOTSUPP;
    return -1;
}

// Overrides QX_BOARD, whether or not it was read already.
void set_dir(const std::string& dir) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    use_dir(s, dir);
}

// QX_BOARD is read on the first call only, so later changes to it are ignored.
std::string current_dir() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.dirKnown) {
        const char* env = std::getenv("QX_BOARD");
        use_dir(s, env ? env : "");
    }
    return s.dir;
}

// For example, with the directory "/tmp/b", "/dev/tovi" becomes "/tmp/b/dev/tovi", while "/etc/x",
// or any path when there is no board, stays as it is.
std::string resolve(std::string_view boardPath) {
    std::string d = current_dir();
    if (d.empty() || !is_board_path(boardPath)) return std::string(boardPath);
    return d + std::string(boardPath);
}

// A null path gives EFAULT. With no board the path opens as given. A board path without a route
// opens as a real file in the board directory, and one with a route opens as a model.
int open(const char* boardPath, int flags, mode_t mode) {
    if (!boardPath) {
        errno = EFAULT;
        return -1;
    }
    std::string host = resolve(boardPath);
    if (current_dir().empty()) return ::open(host.c_str(), flags, mode);
    const qxsim::DeviceRoute* r = route_for(boardPath);
    if (!r) return ::open(host.c_str(), flags, mode);
    return adopt(r->open(boardPath, host, flags));
}

// The route key is "netlink:" plus the protocol, for example "netlink:24", and the route gets the
// board directory where open would pass a host path.
int nl_socket(int protocol) {
    std::string dir = current_dir();
    std::string boardPath = "netlink:" + std::to_string(protocol);
    const qxsim::DeviceRoute* r = dir.empty() ? nullptr : route_for(boardPath);
    if (!r) return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    return adopt(r->open(boardPath, dir, 0));
}

std::shared_ptr<Device> find(int fd) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.open.find(fd);
    return it == s.open.end() ? nullptr : it->second;
}

// Returns false for descriptors that are not models, so board::close closes them for real. The
// shared_ptr is moved out under the lock, so any destruction happens after the lock is released.
bool release(int fd) {
    std::shared_ptr<Device> dev;
    {
        auto& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.open.find(fd);
        if (it == s.open.end()) return false;
        dev = std::move(it->second);
        s.open.erase(it);
    }
    return true;  // the model closes its descriptor when the last user lets go
}

}  // namespace board::sim

#endif
