/*
 * Tests the ring buffer of fixed-size elements: a 64-byte header followed by slots x size data
 * bytes, with read and write byte offsets into that area. N slots hold N - 1 elements, as the
 * 2-slot ring holding one and the 4-slot rings holding three show. The tests check the size
 * arithmetic and its limits, the header words, wrap-around, the batch calls and Flush, refusal of
 * corrupted offsets, and one producer with one consumer sharing a ring with no lock. Ring
 * allocates in its constructor and frees in its destructor.
 */
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"

namespace {

struct Ring {
    QX_OSAL_Ring* r = nullptr;
    Ring(uint32_t slots, uint32_t size) { EXPECT_EQ(QX_OSAL_Ring_Alloc(&r, slots, size), QX_OK); }
    ~Ring() { QX_OSAL_Ring_Free(&r); }
};

// Bytes gives the 64 header bytes plus slots x size: 2 x 12 gives 88 and 63 x 128 gives 8128.
TEST(Ring, ShapeArguments) {
    struct Case {
        uint32_t slots, size;
        QX_Status want;
        size_t bytes;
    } cases[] = {
        {2, 12, QX_OK, 64 + 24},
        {63, 128, QX_OK, 64 + 63 * 128},
        {1, 12, QX_ERR_BAD_ARGUMENT, 0},
        {0, 12, QX_ERR_BAD_ARGUMENT, 0},
        {2, 0, QX_ERR_BAD_ARGUMENT, 0},
        {0x40000000u, 8, QX_ERR_BAD_ARGUMENT, 0},  // capacity beyond 32 bits
        {0x80000001u, 1, QX_ERR_BAD_ARGUMENT, 0},  // more elements than a count can report
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " x " << c.size);
        // Starts at 1 so the test sees Bytes write 0 on refusal.
        size_t bytes = 1;
        EXPECT_EQ(QX_OSAL_Ring_Bytes(c.slots, c.size, &bytes), c.want);
        EXPECT_EQ(bytes, c.bytes);
        if (c.want != QX_OK) {
            // A non-null sentinel so a refused Alloc is seen to write null.
            QX_OSAL_Ring* r = reinterpret_cast<QX_OSAL_Ring*>(uintptr_t{8});
            EXPECT_EQ(QX_OSAL_Ring_Alloc(&r, c.slots, c.size), c.want);
            EXPECT_EQ(r, nullptr);
        }
    }
    // Init refuses a null buffer.
    EXPECT_EQ(QX_OSAL_Ring_Init(nullptr, 2, 12), QX_ERR_BAD_ARGUMENT);
}

TEST(Ring, HeaderLayout) {
    // 5 slots of 12 bytes: a capacity of 60 bytes, with data starting at byte 64.
    Ring ring(5, 12);
    uint32_t words[16];
    // Copies the 64-byte header as sixteen 32-bit words; words 5 to 15 must be zero.
    std::memcpy(words, ring.r, sizeof words);
    EXPECT_EQ(words[0], 64u);  // first element offset
    EXPECT_EQ(words[1], 0u);   // read
    EXPECT_EQ(words[2], 0u);   // write
    EXPECT_EQ(words[3], 60u);  // capacity in bytes
    EXPECT_EQ(words[4], 12u);  // element size
    for (int i = 5; i < 16; ++i) EXPECT_EQ(words[i], 0u);
    uint8_t e[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(QX_OSAL_Ring_Put(ring.r, e), QX_OK);
    // Offsets count bytes, so one 12-byte element moves the write offset from 0 to 12.
    EXPECT_EQ(ring.r->writeOffset, 12u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(ring.r) + 64, e, 12), 0);
}

TEST(Ring, TwoSlotsHoldOneElement) {
    Ring ring(2, 4);
    uint32_t a = 1, b = 2, out = 0;
    EXPECT_EQ(QX_OSAL_Ring_FreeSlots(ring.r), 1);
    EXPECT_EQ(QX_OSAL_Ring_Put(ring.r, &a), QX_OK);
    EXPECT_EQ(QX_OSAL_Ring_Put(ring.r, &b), QX_ERR_FULL);
    EXPECT_EQ(QX_OSAL_Ring_Count(ring.r), 1);
    EXPECT_EQ(QX_OSAL_Ring_FreeSlots(ring.r), 0);
    EXPECT_EQ(QX_OSAL_Ring_Get(ring.r, &out), QX_OK);
    EXPECT_EQ(out, 1u);
    // An empty ring answers QX_ERR_EMPTY.
    EXPECT_EQ(QX_OSAL_Ring_Get(ring.r, &out), QX_ERR_EMPTY);
}

// Counts and order stay right while the offsets wrap many times.
TEST(Ring, WrapsAround) {
    // 4 slots of 4 bytes: 16 bytes of capacity and at most 3 elements.
    Ring ring(4, sizeof(uint32_t));
    uint32_t next = 0, expect = 0;
    // Rounds put and take back 0, 1, 2, 3, 0, ... elements, 73 in all over 50 rounds, so both
    // offsets pass the end of the 16-byte area many times.
    for (int round = 0; round < 50; ++round) {
        const int puts = round % 4;  // 0..3
        for (int i = 0; i < puts; ++i, ++next) ASSERT_EQ(QX_OSAL_Ring_Put(ring.r, &next), QX_OK);
        ASSERT_EQ(QX_OSAL_Ring_Count(ring.r), puts);
        ASSERT_EQ(QX_OSAL_Ring_FreeSlots(ring.r), 3 - puts);
        for (int i = 0; i < puts; ++i) {
            uint32_t v = 0;
            ASSERT_EQ(QX_OSAL_Ring_Get(ring.r, &v), QX_OK);
            ASSERT_EQ(v, expect++);
        }
    }
}

TEST(Ring, ManyAndFlush) {
    Ring ring(4, sizeof(uint32_t));
    const uint32_t in[5] = {10, 11, 12, 13, 14};
    uint32_t out[5] = {};
    // PutMany stores as many as fit, here 3 of the 5, and returns that count; with no slot free it
    // returns QX_ERR_FULL instead of 0.
    EXPECT_EQ(QX_OSAL_Ring_PutMany(ring.r, in, 5), 3);
    EXPECT_EQ(QX_OSAL_Ring_PutMany(ring.r, in, 5), QX_ERR_FULL);
    EXPECT_EQ(QX_OSAL_Ring_GetMany(ring.r, out, 2), 2);
    EXPECT_EQ(out[0], 10u);
    EXPECT_EQ(out[1], 11u);
    // GetMany returns how many it took, here the one left of the 5 asked for; on an empty ring it
    // returns QX_ERR_EMPTY.
    EXPECT_EQ(QX_OSAL_Ring_GetMany(ring.r, out, 5), 1);
    EXPECT_EQ(out[0], 12u);
    EXPECT_EQ(QX_OSAL_Ring_GetMany(ring.r, out, 5), QX_ERR_EMPTY);
    // Putting zero elements is not an error and returns 0.
    EXPECT_EQ(QX_OSAL_Ring_PutMany(ring.r, in, 0), 0);

    EXPECT_EQ(QX_OSAL_Ring_PutMany(ring.r, in, 2), 2);
    // Flush with 1 is refused and leaves both elements; Flush with 0 empties the ring.
    EXPECT_EQ(QX_OSAL_Ring_Flush(ring.r, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_Count(ring.r), 2);
    EXPECT_EQ(QX_OSAL_Ring_Flush(ring.r, 0), QX_OK);
    EXPECT_EQ(QX_OSAL_Ring_Count(ring.r), 0);
    EXPECT_EQ(QX_OSAL_Ring_FreeSlots(ring.r), 3);
}

TEST(Ring, RefusesBadArgumentsAndBrokenOffsets) {
    Ring ring(4, 4);
    uint32_t v = 0;
    EXPECT_EQ(QX_OSAL_Ring_Put(nullptr, &v), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_Put(ring.r, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_Get(ring.r, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_PutMany(ring.r, nullptr, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_GetMany(nullptr, &v, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_Count(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Ring_IsValid(ring.r), QX_OK);

    struct Case {
        const char* what;
        uint32_t read, write, elementSize;
    } cases[] = {
        {"read past the end", 16, 0, 4},
        {"write past the end", 0, 20, 4},
        {"offset inside an element", 2, 0, 4},
        {"no element size", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The header is damaged directly; with 4 slots of 4 bytes, offset 16 is past the last
        // element at 12, 20 is past the end, and 2 falls inside an element.
        ring.r->readOffset = c.read;
        ring.r->writeOffset = c.write;
        ring.r->elementSize = c.elementSize;
        EXPECT_EQ(QX_OSAL_Ring_Put(ring.r, &v), QX_ERR_FAILED);
        EXPECT_EQ(QX_OSAL_Ring_Get(ring.r, &v), QX_ERR_FAILED);
        EXPECT_EQ(QX_OSAL_Ring_Count(ring.r), QX_ERR_FAILED);
        EXPECT_EQ(QX_OSAL_Ring_FreeSlots(ring.r), QX_ERR_FAILED);
    }
    // The last case's zero element size is still in place, so the ring as a whole is judged
    // invalid.
    EXPECT_EQ(QX_OSAL_Ring_IsValid(ring.r), QX_ERR_FAILED);
}

// One putting thread and one getting thread without a lock: every element
// arrives, in order and whole.
TEST(Ring, OnePutterOneGetter) {
    // 8 slots of 16 bytes carry four 32-bit words each, all derived from i, so a torn, lost,
    // repeated or reordered element fails a check.
    constexpr uint32_t kCount = 20000;
    Ring ring(8, 16);
    std::thread putter([&] {
        for (uint32_t i = 0; i < kCount;) {
            uint32_t e[4] = {i, ~i, i * 3, i ^ 0x5a5a5a5au};
            // On a refused Put the same element is retried, so i advances only after it is stored.
            if (QX_OSAL_Ring_Put(ring.r, e) == QX_OK) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (uint32_t i = 0; i < kCount;) {
        uint32_t e[4];
        QX_Status st = QX_OSAL_Ring_Get(ring.r, e);
        // Empty means the putter has not caught up; the getter yields and tries again.
        if (st == QX_ERR_EMPTY) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(st, QX_OK);
        ASSERT_EQ(e[0], i);
        ASSERT_EQ(e[1], ~i);
        ASSERT_EQ(e[2], i * 3);
        ASSERT_EQ(e[3], i ^ 0x5a5a5a5au);
        ++i;
    }
    putter.join();
}

}  // namespace
