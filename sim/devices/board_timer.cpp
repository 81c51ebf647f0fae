// The board timer of the simulated board: the free-running counter behind
// "/dev/pftimer" and the counter and time requests of "/dev/QX_CC_SHM2",
// answered from CLOCK_MONOTONIC at the board's configured frequency.
//
// The hardware counter counts down, so every counter word is the bitwise
// complement of the tick count. The time request gives {seconds, A, B}:
// B is the counter word now and A the word latched at the last whole second,
// so that the ticks since that second are A - B, or A - B - 1 when the
// counter wrapped between them.

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "board/board.h"
#include "sim/devices/board_conf.h"
#include "sim/devices/devices.h"

namespace qxsim {

namespace {

constexpr unsigned long kPfTimerGetCounter = 0x1000;
constexpr unsigned long kShm2GetCounter = 0x1F07;
constexpr unsigned long kShm2GetTime = 0x1F10;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint32_t kDefaultFreq = 75000000;

class BoardTimer : public board::sim::Device {
public:
    BoardTimer(int fd, uint32_t freq, bool shm2) : Device(fd), freq_(freq), shm2_(shm2) {}

    int ioctl(unsigned long request, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        const bool mine = shm2_ ? request == kShm2GetCounter || request == kShm2GetTime : request == kPfTimerGetCounter;
        if (!mine || !board_timer_answer(request, now_ns(), freq_, static_cast<uint32_t*>(arg))) {
            errno = ENOTTY;
            return -1;
        }
        return 0;
    }

private:
    static uint64_t now_ns() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return uint64_t(t.tv_sec) * kNsPerSecond + uint64_t(t.tv_nsec);
    }

    uint32_t freq_;
    bool shm2_;
};

uint32_t board_frequency() {
    int64_t f = BoardConf::load(board::dir()).get_int("timer_freq", kDefaultFreq);
    return f > 0 && f <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(f) : kDefaultFreq;
}

std::unique_ptr<board::sim::Device> open_timer(const std::string& hostPath, int flags, bool shm2) {
    int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<BoardTimer>(fd, board_frequency(), shm2);
}

}  // namespace

bool board_timer_answer(unsigned long request, uint64_t ns, uint32_t freq, uint32_t* out) {
    // ns x freq / 1e9 without a 128-bit product (the board has none): whole
    // seconds and the rest apart, each exact in 64 bits.
    const uint64_t ticks = ns / kNsPerSecond * freq + ns % kNsPerSecond * freq / kNsPerSecond;
    switch (request) {
        case kPfTimerGetCounter:
            out[0] = ~static_cast<uint32_t>(ticks);
            return true;
        case kShm2GetCounter:
            out[0] = ~static_cast<uint32_t>(ticks >> 32);
            out[1] = ~static_cast<uint32_t>(ticks);
            return true;
        case kShm2GetTime: {
            uint64_t secs = ns / kNsPerSecond;
            uint64_t sub = (ns % kNsPerSecond) * freq / kNsPerSecond;  // ticks since that second, < f
            if (sub == 0 && secs > 0) {
                // A - B cannot say 0: report the full second before instead.
                --secs;
                sub = freq;
            }
            const uint32_t b = ~static_cast<uint32_t>(ticks);
            uint32_t a = b + static_cast<uint32_t>(sub);
            // When A is not above B the reader takes one off: add it here.
            if (uint64_t{b} + sub >= UINT32_MAX) ++a;
            out[0] = static_cast<uint32_t>(secs);
            out[1] = a;
            out[2] = b;
            return true;
        }
        default:
            return false;
    }
}

std::unique_ptr<board::sim::Device> open_pftimer(const std::string&, const std::string& hostPath, int flags) {
    return open_timer(hostPath, flags, false);
}

std::unique_ptr<board::sim::Device> open_shm2_timer(const std::string&, const std::string& hostPath, int flags) {
    return open_timer(hostPath, flags, true);
}

}  // namespace qxsim
