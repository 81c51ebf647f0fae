// The SATA controller of the simulated board ("/dev/satq44"): a FIFO in the
// board directory that the model opens read-write, so that select on it
// behaves. `qx-board sata DIR status WORD` writes a status word into the FIFO
// (4 bytes, little-endian); the FIFO is readable while a word is queued.
//
//   ioctl 4 (ready, no argument)  a line "ready" in DIR/journal/sata
//   ioctl 3 (status, u32 out)     the next queued word ("status 0xWORD"), or
//                                 0 when none is queued ("status none")
//
// Fault: when DIR/sata/fault holds "eio", the next ioctl 3 fails with EIO
// (once; the file goes). A board without the node has no controller.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "board/board.h"
#include "sim/devices/bus_conf.h"
#include "sim/devices/devices.h"

namespace qxsim {

namespace {

constexpr unsigned long kGetStatus = 3;
constexpr unsigned long kReady = 4;

class SataController : public board::sim::Device {
  public:
    SataController(int fd, std::string dir) : Device(fd), dir_(std::move(dir)) {}

    int ioctl(unsigned long request, void* arg) override {
        if (request == kReady) {
            journal("ready");
            return 0;
        }
        if (request != kGetStatus) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (take_fault()) {
            journal("status EIO");
            errno = EIO;
            return -1;
        }
        uint8_t b[4];
        ssize_t n = ::read(fd(), b, sizeof b);  // whole words only: they are written at once
        uint32_t word = 0;
        if (n == static_cast<ssize_t>(sizeof b)) {
            word = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
            char line[32];
            std::snprintf(line, sizeof line, "status 0x%04x", word);
            journal(line);
        } else {
            journal("status none");
        }
        *static_cast<uint32_t*>(arg) = word;
        return 0;
    }

    // Nothing of the controller is read or written as data.
    ssize_t read(void*, size_t) override {
        errno = EINVAL;
        return -1;
    }
    ssize_t write(const void*, size_t) override {
        errno = EINVAL;
        return -1;
    }

  private:
    bool take_fault() const {
        const std::string path = dir_ + "/sata/fault";
        std::ifstream in(path);
        std::string what;
        if (!(in >> what) || what != "eio") return false;
        return ::unlink(path.c_str()) == 0;  // only one caller takes it
    }

    void journal(const std::string& line) const { bus::append_line(dir_ + "/journal/sata", line); }

    std::string dir_;
};

}  // namespace

std::unique_ptr<board::sim::Device> open_sata(const std::string&, const std::string& hostPath, int) {
    struct stat st {};
    if (::stat(hostPath.c_str(), &st) != 0) return nullptr;  // errno from stat
    if (!S_ISFIFO(st.st_mode)) {
        errno = ENODEV;
        return nullptr;
    }
    int fd = ::open(hostPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<SataController>(fd, board::dir());
}

}  // namespace qxsim
