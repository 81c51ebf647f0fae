/*
 * Checks Utf8ToUtf16 over a table of inputs and capacities: its return value, the output and input
 * lengths it writes back through its pointers, the UTF-16 units it produces, and that nothing
 * lands past the reported output. Null pointer arguments are tested separately.
 */
#include "frontend/utf8_utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ConversionCase {
    const char* name;
    std::string in;
    int capacity;  // bytes
    // The bytes written on success; -2 when a byte cannot begin a character, with the units before
    // that byte still reported.
    int result;
    std::vector<uint16_t> units;
    uint32_t consumed;
};

TEST(Utf8ToUtf16, ConvertsWholeCharactersOnly) {
    const ConversionCase cases[] = {
        {"ascii", "2-0,/sda1", 100, 18, {'2', '-', '0', ',', '/', 's', 'd', 'a', '1'}, 9},
        {"empty", "", 100, 0, {}, 0},
        {"euro", "\xE2\x82\xAC", 100, 2, {0x20AC}, 3},
        {"two-byte", "\xC3\xA9x", 100, 4, {0xE9, 'x'}, 3},
        {"pair", "\xF0\x9F\x98\x80", 100, 4, {0xD83D, 0xDE00}, 4},
        {"lone continuation", "\x80", 100, -2, {}, 0},
        {"bad lead after text", "ab\xF8", 100, -2, {'a', 'b'}, 2},
        {"lead 0xFF", "\xFF", 100, -2, {}, 0},
        {"cut sequence", "a\xE2\x82", 100, 2, {'a'}, 1},
        {"continuation ends early", "\xE2\x41z", 100, 4, {0x02, 'z'}, 3},
        {"odd capacity", "abc", 5, 4, {'a', 'b'}, 2},
        {"pair does not fit", "a\xF0\x9F\x98\x80", 4, 2, {'a'}, 1},
        {"pair fits exactly", "a\xF0\x9F\x98\x80", 6, 6, {'a', 0xD83D, 0xDE00}, 5},
        {"above 0x10FFFF", "a\xF4\x90\x80\x80", 100, 2, {'a'}, 1},
        {"no capacity", "a", 0, 0, {}, 0},
        {"negative capacity", "a", -4, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 0xFFFF so that a write beyond the reported length shows in the last check.
        std::vector<uint16_t> out(64, 0xFFFF);
        // Capacity is in bytes and only whole characters fit: with 4 bytes, 'a' takes 2 and the
        // surrogate pair needs 4 more, so only 1 input byte is consumed.
        int outBytes = c.capacity;
        uint32_t inBytes = static_cast<uint32_t>(c.in.size());
        EXPECT_EQ(Utf8ToUtf16(out.data(), &outBytes, c.in.data(), &inBytes), c.result);
        EXPECT_EQ(outBytes, static_cast<int>(c.units.size() * 2));
        EXPECT_EQ(inBytes, c.consumed);
        EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + static_cast<long>(c.units.size())), c.units);
        EXPECT_EQ(out[c.units.size()], 0xFFFF) << "wrote past what it reports";
    }
}

TEST(Utf8ToUtf16, NullPointers) {
    uint16_t out[4];
    int outBytes = 8;
    uint32_t inBytes = 1;
    EXPECT_EQ(Utf8ToUtf16(nullptr, &outBytes, "a", &inBytes), -1);
    EXPECT_EQ(Utf8ToUtf16(out, nullptr, "a", &inBytes), -1);
    EXPECT_EQ(Utf8ToUtf16(out, &outBytes, "a", nullptr), -1);
    // A null input is not an error: the call returns 0 and sets both lengths to 0.
    EXPECT_EQ(Utf8ToUtf16(out, &outBytes, nullptr, &inBytes), 0);
    EXPECT_EQ(outBytes, 0);
    EXPECT_EQ(inBytes, 0u);
}

}  // namespace
