// The packet protocol on a plain ring block: ring arithmetic, the command-buffer
// pool, sequence numbers, object ids and the reply wait.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/gfx_internal.h"
#include "osal/byte_order.h"

namespace {

using namespace gfx;

struct PlainQueue {
    std::vector<uint8_t> block = std::vector<uint8_t>(kRingBlockSize, 0);
    GfxCmdQueue* q = nullptr;
    PlainQueue() { EXPECT_EQ(GfxCmdQueueCreate(&q, 0, block.data()), QX_OK); }
    ~PlainQueue() { GfxCmdQueueDestroy(&q); }
    void set(uint32_t off, uint32_t v) { qx::put_le32(&block[off], v); }
    uint32_t get(uint32_t off) const { return qx::get_le32(&block[off]); }
    // A reply as the server writes it: opcode, length, sequence, result, payload.
    void reply(uint16_t op, uint16_t len, uint32_t seq, uint32_t result, size_t bytes = 0) {
        std::vector<uint8_t> r(bytes ? bytes : len, 0);
        qx::put_le16(&r[0], op);
        qx::put_le16(&r[2], len);
        qx::put_le32(&r[4], seq);
        qx::put_le32(&r[8], result);
        for (size_t i = 12; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
        uint32_t wr = get(kRing1Write);
        for (size_t i = 0; i < r.size(); ++i) block[kRing1Data + (wr + i) % kRingData] = r[i];
        set(kRing1Write, wr + static_cast<uint32_t>(r.size()));
    }
};

std::vector<uint8_t> packet(uint16_t len) {
    std::vector<uint8_t> p(len, 0x5A);
    qx::put_le16(&p[0], len);
    return p;
}

TEST(GfxRing, UsedBytesAcrossTheIndexRange) {
    struct Row {
        uint32_t read, write, used;
    } rows[] = {
        {0, 0, 0},
        {0, 16383, 16383},
        {100, 50, 16334},
        {0xFFFFFF00u, 0x100u, 0x200u},  // the write index passed 2^32
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {16384 * 7 + 5, 16384 * 9 + 5, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(ring_used(r.read, r.write), r.used) << r.read << " " << r.write;
    EXPECT_FALSE(ring_fits(16000, 384));
    EXPECT_TRUE(ring_fits(15999, 384));
}

TEST(GfxRing, WriteRefusesWhatDoesNotFitAndWraps) {
    PlainQueue pq;
    auto p = packet(384);
    pq.set(kRing0Read, 0);
    pq.set(kRing0Write, 16000);
    EXPECT_EQ(GfxCmdQueueWrite(pq.q, p.data()), QX_ERR_FULL);
    EXPECT_EQ(pq.get(kRing0Write), 16000u);
    pq.set(kRing0Write, 15999);
    EXPECT_EQ(GfxCmdQueueWrite(pq.q, p.data()), QX_OK);
    EXPECT_EQ(pq.get(kRing0Write), 15999u + 384);

    // Across the end of the data area and across 2^32.
    PlainQueue w;
    w.set(kRing0Read, 0xFFFFFFF0u);
    w.set(kRing0Write, 0xFFFFFFF0u);
    auto q = packet(100);
    for (int i = 2; i < 100; ++i) q[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(GfxCmdQueueWrite(w.q, q.data()), QX_OK);
    EXPECT_EQ(w.get(kRing0Write), 0x54u);
    uint32_t start = 0xFFFFFFF0u % kRingData;  // 16368
    for (int i = 0; i < 100; ++i) EXPECT_EQ(w.block[kRing0Data + (start + i) % kRingData], q[i]) << i;
    EXPECT_EQ(GfxCmdQueueStatus(w.q), 0);
    w.set(kRing0Read, 0x54);
    EXPECT_EQ(GfxCmdQueueStatus(w.q), 1);
}

TEST(GfxRing, ReadPeeksAndTakes) {
    PlainQueue pq;
    uint8_t out[64] = {};
    EXPECT_EQ(GfxCmdQueueRead(pq.q, out, nullptr), QX_ERR_NOT_READY);
    pq.set(kRing1Read, 16380);
    pq.set(kRing1Write, 16380);
    pq.reply(0x1234, 20, 7, 0);
    EXPECT_EQ(GfxCmdQueueRead(pq.q, out, nullptr), QX_OK);  // peek
    EXPECT_EQ(qx::get_le16(out), 0x1234);
    EXPECT_EQ(qx::get_le32(out + 4), 7u);
    EXPECT_EQ(pq.get(kRing1Read), 16380u);
    uint32_t len = 8;
    EXPECT_EQ(GfxCmdQueueRead(pq.q, out, &len), QX_OK);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(pq.get(kRing1Read), 16388u);
    len = 0;  // all that is there
    EXPECT_EQ(GfxCmdQueueRead(pq.q, out, &len), QX_OK);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(out[4], 12);  // payload byte 12 of the reply, read across the wrap
}

TEST(GfxPool, ThirtyThreeBuffersDoublePutForeignPointer) {
    ASSERT_EQ(GfxCmdBufPoolInit(0), QX_ERR_BAD_ARGUMENT);
    ASSERT_EQ(GfxCmdBufPoolInit(33), QX_ERR_BAD_ARGUMENT);
    ASSERT_EQ(GfxCmdBufPoolInit(32), QX_OK);
    GfxCmdBuf* b[32];
    for (auto& x : b) ASSERT_EQ(GfxCmdBufGet(&x), QX_OK);
    GfxCmdBuf* extra = nullptr;
    EXPECT_EQ(GfxCmdBufGet(&extra), QX_ERR_FULL);
    EXPECT_EQ(GfxCmdBufGet(nullptr), QX_ERR_BAD_ARGUMENT);
    std::memset(b[5]->bytes, 0xEE, sizeof b[5]->bytes);
    EXPECT_EQ(GfxCmdBufPut(b[5]), QX_OK);
    EXPECT_EQ(GfxCmdBufPut(b[5]), QX_OK);  // twice: harmless
    GfxCmdBuf foreign;
    EXPECT_EQ(GfxCmdBufPut(&foreign), QX_ERR_UNEXPECTED);
    EXPECT_EQ(GfxCmdBufPut(reinterpret_cast<GfxCmdBuf*>(b[0]->bytes + 1)), QX_ERR_UNEXPECTED);  // inside one
    GfxCmdBuf* again = nullptr;
    ASSERT_EQ(GfxCmdBufGet(&again), QX_OK);
    EXPECT_EQ(again, b[5]);  // the lowest free one, zeroed
    for (uint8_t v : again->bytes) ASSERT_EQ(v, 0);
    for (auto& x : b) GfxCmdBufPut(x);
    EXPECT_EQ(GfxCmdBufPoolRelease(), QX_OK);
    EXPECT_EQ(GfxCmdBufPoolRelease(), QX_ERR_UNEXPECTED);
}

TEST(GfxIds, SequenceAndObjectCounterWrap) {
    uint32_t now = QX_Gfx_NewHandleId(0);
    EXPECT_EQ(QX_Gfx_NewHandleId(0x0FFFFFFF - now), 0x0FFFFFFFu);
    EXPECT_EQ(QX_Gfx_NewHandleId(1), 0u);
    EXPECT_EQ(QX_Gfx_NewHandleId(1), 1u);

    GfxSession s;
    s.handle = 0x3A7;
    s.objects = (1u << 20) - 1;
    EXPECT_EQ(GfxObjectIdNew(&s, GFX_TAG_FONT), 0xFFFFF6A7u);
    EXPECT_EQ(GfxObjectIdNew(&s, GFX_TAG_LAYER), 0x000003A7u);  // the 2^20-th: the counter bits wrap
    EXPECT_EQ(GfxObjectIdNew(&s, GFX_TAG_PEN), 0x000012A7u);
}

// A waited command against replies placed in ring 1 beforehand (no server: the
// kick fails and is ignored).
class GfxWait : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GfxCmdBufPoolInit(32), QX_OK);
        ASSERT_EQ(GfxCmdBufGet(&buf), QX_OK);
        set_wait_limit_ms(150);
    }
    void TearDown() override {
        GfxCmdBufPut(buf);
        GfxCmdBufPoolRelease();
        set_wait_limit_ms(20000);
    }
    uint32_t next_seq() { return (QX_Gfx_NewHandleId(0) + 1) & 0x0FFFFFFF; }
    QX_Status send(uint16_t op = 314) {
        std::memset(buf->bytes, 0, sizeof buf->bytes);
        return GfxSendAndWait(pq.q, buf, op, 8, nullptr);
    }
    PlainQueue pq;
    GfxCmdBuf* buf = nullptr;
};

TEST_F(GfxWait, TakesItsOwnReplyAndDropsStrays) {
    uint32_t seq = next_seq();
    pq.reply(0x813A, 16, seq + 100, 0);  // nobody waits for it
    pq.reply(0x813A, 20, seq, 0x42);
    EXPECT_EQ(send(), 0x42);
    EXPECT_EQ(qx::get_le16(buf->bytes + 2), 20);
    EXPECT_EQ(buf->bytes[19], 19);
    EXPECT_EQ(pq.get(kRing1Read), 36u);
    // The command went into ring 0 with the wait flag and its number.
    EXPECT_EQ(qx::get_le16(&pq.block[kRing0Data + 2]), 314 | 0x8000);
    EXPECT_EQ(qx::get_le32(&pq.block[kRing0Data + 4]), seq);
}

TEST_F(GfxWait, WrongOpcodeLengthAndTimeouts) {
    // Its number with another opcode: never taken as its reply.
    uint32_t seq = next_seq();
    pq.reply(0x8101, 16, seq, 0);
    EXPECT_EQ(send(314), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(pq.get(kRing1Read), 16u);

    // A reply longer than the bytes present is waited for, up to the limit; the
    // next reply with that number is then dropped by whoever meets it.
    seq = next_seq();
    pq.reply(0x813A, 40, seq, 0, 12);
    EXPECT_EQ(send(), QX_ERR_TIMEOUT);
    uint32_t wr = pq.get(kRing1Write);
    for (uint32_t i = 0; i < 28; ++i) pq.block[kRing1Data + (wr + i) % kRingData] = 0;
    pq.set(kRing1Write, wr + 28);  // the rest of the abandoned reply arrives
    uint32_t seq2 = next_seq();
    pq.reply(0x813A, 12, seq2, 0);
    EXPECT_EQ(send(), QX_OK);

    // A head below 12 or above 384 bytes fails the waiter and breaks the session.
    for (uint16_t bad : {uint16_t{11}, uint16_t{385}}) {
        PlainQueue broken;
        GfxCmdQueue* keep = pq.q;
        pq.q = broken.q;
        seq = next_seq();
        broken.reply(0x813A, bad, seq, 0, 12);
        EXPECT_EQ(send(), QX_ERR_BAD_MESSAGE) << bad;
        EXPECT_EQ(send(), QX_ERR_ABORTED) << bad;
        pq.q = keep;
    }
}

}  // namespace
