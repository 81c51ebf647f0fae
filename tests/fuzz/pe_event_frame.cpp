// Event frames of the presentation engine, as the event thread reads them
// from its buffer: sync scan, header, payload (skipped when too long).
#include <cstdint>
#include <cstring>
#include <vector>

#include "pe/pe_agent_internal.h"

namespace {

class MemorySource : public pe::FrameSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* await(uint32_t n) override {
        if (n > size_ - pos_) return nullptr;
        // A copy of exactly n bytes, so a read past the piece shows.
        piece_.assign(data_ + pos_, data_ + pos_ + n);
        return piece_.data();
    }
    bool consume(uint32_t n) override {
        if (n > size_ - pos_) return false;
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::vector<uint8_t> piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySource src(data, size);
    std::vector<uint8_t> payload(QX_PE_EVENT_MAX_PAYLOAD);
    pe::Frame frame;
    while (pe::read_frame(src, &frame, payload.data())) {
        if (frame.length > QX_PE_EVENT_MAX_PAYLOAD && !frame.oversized) __builtin_trap();
    }
    return 0;
}
