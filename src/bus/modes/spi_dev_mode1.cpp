#include <stddef.h>

#include <memory>
#include <new>

#include "bus/modes/spi_dev_modes.h"
#include "bus/spi_internal.h"

namespace {

// Word arrays larger than this are refused: their byte size must fit a
// 32-bit size_t with room to spare.
constexpr int32_t kMaxWords = 1 << 24;

// The command word and the optional address words; answers their count.
int32_t put_head(uint32_t* w, uint32_t cmd, int32_t address) {
    w[0] = cmd;
    if (address == -1) return 1;
    w[1] = (static_cast<uint32_t>(address) >> 16) & 0xff;
    w[2] = (static_cast<uint32_t>(address) >> 8) & 0xff;
    w[3] = static_cast<uint32_t>(address) & 0xff;
    return 4;
}

// A local array up to `localWords`, a heap array beyond.
class Words {
  public:
    Words(uint32_t* local, int32_t localWords, int32_t count) : ptr_(local) {
        if (count > localWords) {
            heap_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(count)]);
            ptr_ = heap_.get();
        }
    }
    uint32_t* get() const { return ptr_; }

  private:
    std::unique_ptr<uint32_t[]> heap_;
    uint32_t* ptr_;
};

}  // namespace

int32_t SPI_Mode1_WriteCmd(int32_t master, int32_t cs, uint32_t cmd, int32_t address, const uint8_t* data,
                           int32_t len) {
    if (!data) len = 0;
    if (len < 0 || len > kMaxWords) return -1;
    const int32_t count = (address == -1 ? 1 : 4) + len;
    uint32_t local[8];
    Words words(local, 8, count);
    if (!words.get()) {
        QX_ASSERT(false);
        return -2;
    }
    uint32_t* w = words.get();
    int32_t n = put_head(w, cmd, address);
    for (int32_t i = 0; i < len; ++i) w[n + i] = data[i];
    return SPI_Transfer(master, cs, w, count, nullptr, 0) == 1 ? 1 : -8;
}

int32_t SPI_Mode1_ReadCmd(int32_t master, int32_t cs, uint32_t cmd, int32_t address, uint8_t* buf,
                          int32_t len) {
    if (!buf || len < 1 || len > kMaxWords) return -1;
    uint32_t head[4];
    const int32_t n = put_head(head, cmd, address);
    uint32_t local[4];
    Words words(local, 4, len);
    if (!words.get()) {
        QX_ASSERT(false);
        return -2;
    }
    uint32_t* r = words.get();
    if (SPI_Transfer(master, cs, head, n, r, len) != 1) return -8;
    for (int32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(r[i]);
    return 1;
}
