// The shared-memory window of the simulated board. The simulated second CPU
// owns the window: one file, DIR/dev/QX_CC_SHM0, that it makes at its start
// (DIR/dev/QX_CC_SHM1 is a second name of the same file) and maps itself.
// "/dev/QX_CC_SHM0" is the uncached view and "/dev/QX_CC_SHM1" the cached one;
// both map that file.
//
// board.conf: shm_size (bytes), shm_phys_uncached and shm_phys_cached (the
// physical bases the driver reports), shm_driver_answers (0: the size and base
// requests are refused), shm_strict_cache (1: the cached view is memory of its
// own that reaches the file only on a clean, and sees the file only after an
// invalidate, so that a missing cache request shows).

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "board/board.h"
#include "sim/devices/board_conf.h"
#include "sim/devices/devices.h"

namespace qxsim {

namespace {

constexpr unsigned long kGetSize = 0x1F07, kGetPhys = 0x1F09, kInvalidate = 0x1F01, kClean = 0x1F03,
                        kCleanInvalidate = 0x1F05;

// The cache requests' record: {address of the cached view in the caller, length}.
struct CacheRange {
    uintptr_t address;
    uint32_t size;
};

class ShmWindow : public board::sim::Device {
public:
    ShmWindow(int fd, bool cached, const BoardConf& conf)
        : Device(fd),
          cached_(cached),
          size_(static_cast<uint32_t>(conf.get_int("shm_size", 0))),
          phys_(static_cast<uint32_t>(conf.get_int(cached ? "shm_phys_cached" : "shm_phys_uncached", 0))),
          answers_(conf.get_int("shm_driver_answers", 1) != 0),
          strict_(cached && conf.get_int("shm_strict_cache", 0) != 0) {}

    ~ShmWindow() override {
        if (file_) ::munmap(file_, length_);
    }

    int ioctl(unsigned long request, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (answers_ && request == kGetPhys) {
            *static_cast<uint32_t*>(arg) = phys_;
            return 0;
        }
        if (answers_ && request == kGetSize && !cached_) {
            *static_cast<uint32_t*>(arg) = size_;
            return 0;
        }
        if (cached_ && (request == kInvalidate || request == kClean || request == kCleanInvalidate))
            return cache(request, *static_cast<const CacheRange*>(arg));
        errno = ENOTTY;
        return -1;
    }

    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset) override {
        struct stat st;
        if (::fstat(fd(), &st) != 0 || offset != 0 || length == 0 || length > static_cast<uint64_t>(st.st_size)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        std::lock_guard<std::mutex> g(lock_);
        void* m;
        if (!strict_) {
            m = ::mmap(addr, length, prot, flags, fd(), offset);
        } else {
            if (file_) ::munmap(file_, length_);
            file_ = static_cast<uint8_t*>(::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd(), 0));
            if (file_ == MAP_FAILED) {
                file_ = nullptr;
                return MAP_FAILED;
            }
            m = ::mmap(addr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m != MAP_FAILED) std::memcpy(m, file_, length);
        }
        if (m == MAP_FAILED) return m;
        view_ = reinterpret_cast<uintptr_t>(m);
        length_ = length;
        return m;
    }

private:
    int cache(unsigned long request, const CacheRange& r) {
        std::lock_guard<std::mutex> g(lock_);
        // The whole range lies in the view.
        if (!view_ || r.address < view_ || r.address - view_ >= length_ || r.size > length_ - (r.address - view_)) {
            errno = EINVAL;
            return -1;
        }
        if (strict_) {
            size_t off = r.address - view_;
            auto* view = reinterpret_cast<uint8_t*>(view_);
            if (request != kInvalidate) std::memcpy(file_ + off, view + off, r.size);
            if (request != kClean) std::memcpy(view + off, file_ + off, r.size);
        }
        return 0;
    }

    const bool cached_;
    const uint32_t size_, phys_;
    const bool answers_, strict_;
    std::mutex lock_;
    uintptr_t view_ = 0;  // the caller's mapping
    size_t length_ = 0;
    uint8_t* file_ = nullptr;  // strict mode: the file itself, behind the cache
};

}  // namespace

std::unique_ptr<board::sim::Device> open_shm_window(const std::string& boardPath, const std::string& hostPath,
                                                    int flags) {
    int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<ShmWindow>(fd, boardPath == "/dev/QX_CC_SHM1", BoardConf::load(board::dir()));
}

}  // namespace qxsim
