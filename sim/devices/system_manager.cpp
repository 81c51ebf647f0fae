// The board's system manager ("/dev/bsm"): a regular file in the board
// directory. Writing the 32-bit word 255 (little-endian) at offset 5 asks for a
// board reset: the simulated board resets (board_reset: the NAND chip's power,
// the second CPU, a line in DIR/journal/reset) and ends the calling process at
// once with status 0, as the real board's reset ends it (no stream is flushed,
// no handler runs).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "board/board.h"
#include "sim/devices/devices.h"
#include "sim/devices/nand.h"

namespace qxsim {

namespace {

constexpr off_t kResetOffset = 5;
constexpr uint32_t kResetRequest = 255;

class SystemManager : public board::sim::Device {
public:
    using Device::Device;

    ssize_t write(const void* buf, size_t count) override {
        off_t at = ::lseek(fd(), 0, SEEK_CUR);
        ssize_t n = Device::write(buf, count);
        if (n > 0 && at >= 0 && at < kResetOffset + 4 && at + n > kResetOffset && reset_requested()) reset();
        return n;
    }

private:
    bool reset_requested() const {
        unsigned char b[4];
        if (::pread(fd(), b, sizeof b, kResetOffset) != static_cast<ssize_t>(sizeof b)) return false;
        uint32_t word = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return word == kResetRequest;
    }

    [[noreturn]] static void reset() {
        board_reset(board::dir(), "pid " + std::to_string(getpid()));
        _exit(kSimulatedResetStatus);
    }
};

// The second CPU starts afresh at once; one that does not answer is not waited for longer.
constexpr int kSecondCpuResetMs = 10000;

}  // namespace

void board_reset(const std::string& dir, const std::string& who) {
    if (auto chip = nand::Chip::open(dir, nullptr)) chip->power_on();
    icc_control(dir, "reset", nullptr, kSecondCpuResetMs);
    // Last: whoever waits for the reset finds the board reset.
    std::string journal = dir + "/journal/reset";
    int jfd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (jfd >= 0) {
        std::string line = "reset by " + who + "\n";
        ssize_t w = ::write(jfd, line.data(), line.size());
        (void)w;
        ::close(jfd);
    }
}

std::unique_ptr<board::sim::Device> open_system_manager(const std::string&, const std::string& hostPath, int flags) {
    int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<SystemManager>(fd);
}

}  // namespace qxsim
