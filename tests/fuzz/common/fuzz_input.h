// Reads a fuzz input as a sequence of fixed-width little-endian values and
// byte strings; past the end every value reads as 0 and strings come out short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxfuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - pos_; }
    bool empty() const { return pos_ >= size_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() {
        uint32_t v = u16();
        return v | (uint32_t{u16()} << 16);
    }
    uint64_t u64() {
        uint64_t v = u32();
        return v | (uint64_t{u32()} << 32);
    }
    bool flag() { return (u8() & 1) != 0; }

    // Up to N bytes.
    std::string bytes(size_t n) {
        if (n > left()) {
            n = left();
        }
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    // A string whose length is the next byte.
    std::string str() { return bytes(u8()); }
    std::string rest() { return bytes(left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace qxfuzz
