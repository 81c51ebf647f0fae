// The board seam: every access to a board device (a node under /dev or a board
// file under /proc) goes through these calls. On the board they are plain system
// calls on the path itself. On a PC with a simulated board (QX_BOARD names a
// board directory) paths resolve inside that directory and devices whose ioctls
// cannot exist on a PC are served by the device models of sim/devices.
#pragma once

#include <linux/netlink.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace board {

// Where a board path ("/dev/tovi", "/proc/mtd") lives now.
std::string path(std::string_view boardPath);

// True when a simulated board directory is active.
bool simulated();

// The active board directory ("" on a real board).
std::string dir();

// Whether the network this program sees (its interfaces, addresses, routes and
// DHCP clients) is the board's own to configure. On the board it always is. A
// build with the simulated board runs on a PC, whose network it must leave
// alone: there it is only inside a sandbox, which has a network of its own
// (the environment variable QX_SANDBOX is "1").
bool owns_network();

// Device I/O. Same results and errno as the system calls they stand for.
int open(const char* boardPath, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
off_t lseek(int fd, off_t offset, int whence);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);

// Sends signal SIG to process PID of the board (the upgrade signals init).
// On a simulated board the signal is recorded in DIR/journal/signals, one
// line "kill PID SIG from PID" each, and reaches no process of this machine;
// a host build without a board refuses it (EPERM).
int kill(pid_t pid, int sig);

// Netlink sockets of board drivers (the inter-CPU driver's protocol 24). On a
// simulated board they are datagram sockets of the simulated driver, and a
// sender address reads as a netlink address (the driver's: port id 0).
int nl_socket(int protocol);  // socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)
int nl_bind(int fd, const sockaddr_nl* addr);
ssize_t nl_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr_nl* from);

}  // namespace board
