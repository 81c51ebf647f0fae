// The simulated backend of the board seam (host builds only).
//
// A device model answers the same request numbers with the same argument
// records as the real driver. Every model still owns a real file descriptor
// (a file, a FIFO, a socket, a memfd), so select and poll behave; what a model
// does not override goes to that descriptor unchanged.
#pragma once

#ifdef QX_SIMULATED_BOARD

#include <linux/netlink.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace board::sim {

class Device {
public:
    explicit Device(int fd) : fd_(fd) {}
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int fd() const { return fd_; }

    virtual ssize_t read(void* buf, size_t count);
    virtual ssize_t write(const void* buf, size_t count);
    virtual off_t lseek(off_t offset, int whence);
    virtual int ioctl(unsigned long request, void* arg);
    virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset);
    // Netlink sockets (board::nl_socket): EOPNOTSUPP unless the model has them.
    virtual int nl_bind(const sockaddr_nl* addr);
    virtual ssize_t nl_recvfrom(void* buf, size_t len, int flags, sockaddr_nl* from);

private:
    int fd_;
};

// Opens a simulated device. boardPath is the path the program asked for
// ("/dev/mtd3"), hostPath where it lives in the board directory. A netlink
// socket of protocol N is routed as the board path "netlink:N", with the board
// directory as hostPath. Returns the model, or null with errno set.
using Factory = std::unique_ptr<Device> (*)(const std::string& boardPath, const std::string& hostPath,
                                            int flags);

// Switches the seam to a board directory ("" switches it off). Tests use this
// instead of the environment; the environment variable QX_BOARD is read on
// first use otherwise.
void set_dir(const std::string& dir);

}  // namespace board::sim

#endif
