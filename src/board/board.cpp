/*
 * Gives the board seam two bodies, chosen at compile time by QX_SIMULATED_BOARD. Without it, each
 * call goes straight to the matching system call on the path as given, and open always adds
 * O_CLOEXEC. With it, paths go through board::sim::resolve. Each descriptor-based call first asks
 * board::sim::find whether the descriptor belongs to a device model, and uses the model's method
 * if it does or the system call if it does not. Descriptors from open and nl_socket may therefore
 * name models, so they must be closed through board::close for the model table to drop its entry.
 */
#include "board/board.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#ifdef QX_SIMULATED_BOARD
#include "board/board_sim_internal.h"
#endif

namespace board {

#ifndef QX_SIMULATED_BOARD

// Target build: the seam is the system itself.
std::string path(std::string_view boardPath) { return std::string(boardPath); }
// On the target there is never a board directory, so dir is "" and the network is always the
// board's own.
bool simulated() { return false; }
std::string dir() { return {}; }
bool owns_network() { return true; }
// O_CLOEXEC is added on both builds, so board descriptors never pass into programs started with
// exec.
int open(const char* boardPath, int flags, mode_t mode) { return ::open(boardPath, flags | O_CLOEXEC, mode); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int munmap(void* addr, size_t length) { return ::munmap(addr, length); }
int kill(pid_t pid, int sig) { return ::kill(pid, sig); }
int nl_socket(int protocol) { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol); }
int nl_bind(int fd, const sockaddr_nl* addr) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
}
// The sender address length the kernel reports is dropped, because callers only get the
// sockaddr_nl itself.
ssize_t nl_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr_nl* from) {
    socklen_t fromLen = sizeof *from;
    return ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(from), &fromLen);
}

#else

std::string path(std::string_view boardPath) { return sim::resolve(boardPath); }
// True only when current_dir is non-empty, which means QX_BOARD was set to something or set_dir
// chose a directory.
bool simulated() { return !sim::current_dir().empty(); }
std::string dir() { return sim::current_dir(); }

// Only the exact string "1" counts: if QX_SANDBOX is unset, "0" or "true", the PC's network is
// left alone.
bool owns_network() {
    const char* sandbox = std::getenv("QX_SANDBOX");
    return sandbox && std::strcmp(sandbox, "1") == 0;
}

int open(const char* boardPath, int flags, mode_t mode) { return sim::open(boardPath, flags | O_CLOEXEC, mode); }

// A model's descriptor is only removed from the table and 0 is returned. Its real descriptor
// closes when the last shared holder lets go, and any other descriptor gets the real close.
int close(int fd) {
    if (sim::release(fd)) return 0;
    return ::close(fd);
}

// read, write, lseek, ioctl and mmap all dispatch the same way: the model found for the descriptor
// answers, otherwise the system call does.
ssize_t read(int fd, void* buf, size_t count) {
    if (auto d = sim::find(fd)) return d->read(buf, count);
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    if (auto d = sim::find(fd)) return d->write(buf, count);
    return ::write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (auto d = sim::find(fd)) return d->lseek(offset, whence);
    return ::lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (auto d = sim::find(fd)) return d->ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (auto d = sim::find(fd)) return d->mmap(addr, length, prot, flags, offset);
    return ::mmap(addr, length, prot, flags, fd, offset);
}

// munmap has no descriptor to route by, so it is always the system's, even for a mapping a model
// made.
int munmap(void* addr, size_t length) { return ::munmap(addr, length); }

// Without a board directory the call fails with EPERM. Otherwise one line is appended to
// DIR/journal/signals: for kill(1, 15) from process 300 the line is "kill 1 15 from 300". It
// returns 0 only when the whole line was written, and no signal is ever sent.
int kill(pid_t pid, int sig) {
    const std::string d = sim::current_dir();
    if (d.empty()) {
        errno = EPERM;  // never this machine's processes
        return -1;
    }
    const std::string line =
        "kill " + std::to_string(pid) + " " + std::to_string(sig) + " from " + std::to_string(::getpid()) + "\n";
    int fd = ::open((d + "/journal/signals").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t w = ::write(fd, line.data(), line.size());
    ::close(fd);
    return w == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

// Netlink sockets are handed to board::sim, which picks a driver model or a real netlink socket.
int nl_socket(int protocol) { return sim::nl_socket(protocol); }

int nl_bind(int fd, const sockaddr_nl* addr) {
    if (auto d = sim::find(fd)) return d->nl_bind(addr);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
}

// A model answers for its own descriptors; any other descriptor gets a real recvfrom with the
// address length dropped.
ssize_t nl_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr_nl* from) {
    if (auto d = sim::find(fd)) return d->nl_recvfrom(buf, len, flags, from);
    socklen_t fromLen = sizeof *from;
    return ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(from), &fromLen);
}

#endif

}  // namespace board
