// Circular buffers in shared memory: the ring arithmetic on a plain block, and
// streams between this CPU and the simulated second CPU through its registry.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multicpu/cbuf_internal.h"
#include "multicpu/cc_internal.h"
#include "multicpu/qx_cc_cbuf.h"
#include "multicpu/shm_support.h"
#include "support/cbuf_stream.h"

namespace {

using mctest::hexnum;
using mctest::live_blocks;
using qxtest::Cpu1Board;
using Bytes = std::vector<uint8_t>;

// Little-endian word writer and reader for PlainBlock's header.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A buffer block made by hand: header, ring bytes 1, 2, 3, ..., mirror bytes
// 0xEE, and 16 bytes 0xCC after it that nothing may touch.
struct PlainBlock {
    uint32_t size, mirror;
    Bytes bytes;
    // Header words, in order: data offset 24, read offset r, write offset w, size s, mirror m, and
    // 0; the ring follows at byte 24. Ring byte i holds i + 1, so a read from offset r must return
    // (r + i) % s + 1. Everything past the mirror keeps 0xCC.
    PlainBlock(uint32_t s, uint32_t m, uint32_t r, uint32_t w) : size(s), mirror(m), bytes(24 + s + m + 16, 0xCC) {
        uint8_t* h = bytes.data();
        for (uint32_t v : {24u, r, w, s, m, 0u}) {
            put_le32(h, v);
            h += 4;
        }
        for (uint32_t i = 0; i < s; ++i) ring()[i] = static_cast<uint8_t>(i + 1);
        std::memset(ring() + s, 0xEE, m);
    }
    uint8_t* ring() { return bytes.data() + 24; }
    uint32_t read() const { return le32(bytes.data() + 4); }
    uint32_t write() const { return le32(bytes.data() + 8); }
};

// The first four are counts only; the unchanged-block check below relies on their coming before
// kWriteArea.
enum Op { kFree, kData, kContigFree, kContigData, kWriteArea, kWriteAreaCommit, kWrite, kReadArea, kReadAreaConsume,
          kRead };

TEST(CBuf, RingArithmetic) {
    constexpr int32_t kOut = QX_ERR_OUT_OF_RANGE, kDenied = QX_ERR_ACCESS_DENIED;
    // One call on a fresh block per row. want is the status or, for counts, the number returned;
    // got is *length afterwards, equal to ask when the call fails; r2, w2 and fill are the offsets
    // and the consumer's mirror fill afterwards. With r = 10 and w = 4 in 16 bytes there are 16 -
    // 10 + 4 = 10 bytes of data, 6 before the end; free space is size - data - 1, so an empty ring
    // has 15 and a full one (w = 15) takes nothing.
    struct Case {
        const char* name;
        uint32_t size, mirror, r, w;
        Op op;
        uint32_t ask;
        int32_t want;  // the status, or the count
        uint32_t got;  // *length afterwards
        uint32_t r2, w2, fill;
        bool wrongRole = false;
    } cases[] = {
        {"an empty ring has one byte less free", 16, 0, 0, 0, kFree, 0, 15, 0, 0, 0, 0},
        {"15 bytes fill it", 16, 0, 0, 0, kWrite, 15, QX_OK, 15, 0, 15, 0},
        {"a full ring takes nothing", 16, 0, 0, 15, kWrite, 1, QX_OK, 0, 0, 15, 0},
        {"data across the end", 16, 0, 10, 4, kData, 0, 10, 0, 10, 4, 0},
        {"contiguous data up to the end", 16, 0, 10, 4, kContigData, 0, 6, 0, 10, 4, 0},
        {"contiguous free up to the read offset", 16, 0, 10, 4, kContigFree, 0, 5, 0, 10, 4, 0},
        {"contiguous free with read offset 0", 16, 0, 0, 10, kContigFree, 0, 5, 0, 0, 10, 0},
        {"a read area without a mirror stops at the end", 16, 0, 10, 4, kReadArea, 10, QX_OK, 6, 10, 4, 0},
        {"a read area through the mirror", 16, 8, 10, 4, kReadArea, 10, QX_OK, 10, 10, 4, 4},
        {"consuming across the end", 16, 8, 10, 4, kReadAreaConsume, 10, QX_OK, 10, 4, 4, 0},
        {"consuming more than there is", 16, 0, 10, 12, kReadAreaConsume, 5, QX_OK, 2, 12, 12, 0},
        {"a write area into the mirror", 16, 4, 8, 12, kWriteArea, 10, QX_OK, 8, 8, 12, 0},
        {"a write area no larger than the mirror", 16, 2, 8, 12, kWriteArea, 10, QX_OK, 6, 8, 12, 0},
        {"a write area without a mirror stops at the end", 16, 0, 8, 12, kWriteArea, 10, QX_OK, 4, 8, 12, 0},
        {"a commit moves the mirror bytes to the start", 16, 4, 8, 12, kWriteAreaCommit, 10, QX_OK, 8, 8, 4, 0},
        {"a commit up to the end wraps to 0", 16, 4, 8, 12, kWriteAreaCommit, 4, QX_OK, 4, 8, 0, 0},
        {"reading across the end", 16, 0, 10, 4, kRead, 16, QX_OK, 10, 4, 4, 0},
        {"writing across the end", 16, 0, 4, 10, kWrite, 20, QX_OK, 9, 4, 3, 0},
        {"a read offset past the ring", 16, 4, 16, 0, kWrite, 4, kOut, 4, 16, 0, 0},
        {"a huge read offset", 16, 4, 0xFFFFFFF0, 3, kWriteAreaCommit, 4, kOut, 4, 0xFFFFFFF0, 3, 0},
        {"a write offset past the ring", 16, 4, 0, 17, kReadArea, 4, kOut, 4, 0, 17, 0},
        {"a huge write offset", 16, 0, 0, 0x80000000, kRead, 4, kOut, 4, 0, 0x80000000, 0},
        {"counts with a bad offset", 16, 0, 20, 0, kFree, 0, kOut, 0, 20, 0, 0},
        {"a producer cannot read", 16, 0, 0, 4, kReadArea, 4, kDenied, 4, 0, 4, 0, true},
        {"a producer cannot consume", 16, 0, 0, 4, kRead, 4, kDenied, 4, 0, 4, 0, true},
        {"a consumer cannot write", 16, 0, 0, 4, kWrite, 4, kDenied, 4, 0, 4, 0, true},
        {"a consumer cannot take a write area", 16, 0, 0, 4, kWriteArea, 4, kDenied, 4, 0, 4, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainBlock b(c.size, c.mirror, c.r, c.w);
        const Bytes before = b.bytes;
        // Both handles sit on the same block; the mirror fill is read from the consumer's state.
        QX_CC_CBuf producer = qx::cc::cbuf_on_block(b.bytes.data(), QX_CC_CBUF_PRODUCER);
        QX_CC_CBuf consumer = qx::cc::cbuf_on_block(b.bytes.data(), QX_CC_CBUF_CONSUMER);
        const bool writes = c.op == kFree || c.op == kContigFree || c.op == kWriteArea || c.op == kWriteAreaCommit ||
                            c.op == kWrite;
        // Calls that write go to the producer and the rest to the consumer; wrongRole swaps them
        // for the refusal rows.
        QX_CC_CBuf h = writes != c.wrongRole ? producer : consumer;
        uint32_t length = c.ask;
        void* area = nullptr;
        Bytes data(c.ask);
        // Written bytes are 0x80 + i, so they differ from ring bytes 1..16, mirror bytes 0xEE and
        // the 0xCC guard.
        for (uint32_t i = 0; i < c.ask; ++i) data[i] = static_cast<uint8_t>(0x80 + i);
        Bytes out(c.ask, 0);
        int32_t rc = 0;
        switch (c.op) {
        case kFree: rc = QX_CC_CBuf_GetFreeSpace(h); break;
        case kData: rc = QX_CC_CBuf_GetDataSize(h); break;
        case kContigFree: rc = QX_CC_CBuf_GetContiguousFree(h); break;
        case kContigData: rc = QX_CC_CBuf_GetContiguousData(h); break;
        // With mirror 4, r = 8 and w = 12 there are 11 bytes free, 4 of them before the end; the
        // area reaches 4 more into the mirror, so asking 10 yields 8 (6 with mirror 2, 4 without).
        case kWriteArea: rc = QX_CC_CBuf_GetWriteArea(h, &length, &area); break;
        case kWriteAreaCommit:
            rc = QX_CC_CBuf_GetWriteArea(h, &length, &area);
            if (rc == QX_OK) {
                std::memcpy(area, data.data(), length);
                uint32_t n = length;
                // The commit takes the whole area and must report all of it taken. Committing 8
                // from w = 12 copies the 4 mirror bytes to the ring's start and leaves w at (12 +
                // 8) % 16 = 4.
                rc = QX_CC_CBuf_CommitWrite(h, &n);
                EXPECT_EQ(n, length);
            }
            break;
        // With r = 4 and w = 10, 16 - 6 - 1 = 9 bytes are free, so 9 of the 20 asked go in and w
        // wraps to 3.
        case kWrite: rc = QX_CC_CBuf_Write(h, &length, data.data()); break;
        case kReadArea:
        case kReadAreaConsume:
            // Through mirror 8, a read of 10 from r = 10 gets the 6 bytes before the end and the 4
            // from the start copied after them, leaving fill 4; consuming it moves r to (10 + 10)
            // % 16 = 4 and clears the fill.
            rc = QX_CC_CBuf_GetReadArea(h, &length, &area);
            if (rc == QX_OK) std::memcpy(out.data(), area, length);
            if (rc == QX_OK && c.op == kReadAreaConsume) {
                uint32_t n = length;
                rc = QX_CC_CBuf_ConsumeRead(h, &n);
                EXPECT_EQ(n, length);
            }
            break;
        case kRead: rc = QX_CC_CBuf_Read(h, &length, out.data()); break;
        }
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(length, c.got);
        EXPECT_EQ(b.read(), c.r2);
        EXPECT_EQ(b.write(), c.w2);
        EXPECT_EQ(qx::cc::cbuf_state(consumer).mirrorFill, c.fill);
        // Read bytes must follow the ring's 1, 2, 3 ... pattern from r, wrapping at the end.
        if (rc == QX_OK && (c.op == kReadArea || c.op == kReadAreaConsume || c.op == kRead)) {
            for (uint32_t i = 0; i < length; ++i) EXPECT_EQ(out[i], (c.r + i) % c.size + 1) << "byte " << i;
        }
        // Written bytes must be in the ring itself from w, wrapping to the start, whether copied
        // there directly or moved from the mirror by the commit.
        if (rc == QX_OK && (c.op == kWrite || c.op == kWriteAreaCommit)) {
            for (uint32_t i = 0; i < length; ++i) EXPECT_EQ(b.ring()[(c.w + i) % c.size], 0x80 + i) << "byte " << i;
        }
        // A failed call or a count must leave every byte, header included, as it was; area calls
        // may copy into the mirror and are not held to this.
        if (rc != QX_OK || c.op < kWriteArea) {
            EXPECT_EQ(b.bytes, before) << "nothing written";
        }
        // The 0xCC guard after the mirror stays untouched in every row, including those that fill
        // the mirror.
        EXPECT_EQ(Bytes(b.bytes.end() - 16, b.bytes.end()), Bytes(16, 0xCC)) << "nothing written after the block";
        qx::cc::cbuf_release(&producer);
        qx::cc::cbuf_release(&consumer);
    }

    PlainBlock b(16, 0, 0, 0);
    QX_CC_CBuf p = qx::cc::cbuf_on_block(b.bytes.data(), QX_CC_CBUF_PRODUCER);
    uint32_t length = 4;
    void* area = nullptr;
    // Null length, area or data pointers and a null handle are refused before the ring is touched;
    // a handle made from a bare block has no queue for Notify to post to.
    EXPECT_EQ(QX_CC_CBuf_GetWriteArea(p, nullptr, &area), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_GetWriteArea(p, &length, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_Write(p, &length, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_Write(nullptr, &length, "abcd"), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_Notify(p), QX_ERR_NOT_READY) << "no notification queue";
    qx::cc::cbuf_release(&p);
}

// Without QX_CC_CBUF_ALIGN64 the data follows the 24-byte header. With it, 1 to 64 bytes are added
// after the header until block + offset is a multiple of 64: 0x1000 + 24 needs 40 more (64),
// 0x1027 one (25), 0x1029 sixty-three (87), and 0x1028, already on a boundary at 24, a full 64
// (88). The offset thus lies in 25..88, the bound the corrupt headers in OpeningAndClosing test.
TEST(CBuf, DataOffset) {
    struct Case {
        uintptr_t block;
        uint32_t flags, offset;
    } cases[] = {
        {0x1000, 0, 24},
        {0x1000, QX_CC_CBUF_ALIGN64, 64},
        {0x1028, QX_CC_CBUF_ALIGN64, 88},  // offset 24 falls on a 64-byte boundary
        {0x1027, QX_CC_CBUF_ALIGN64, 25},
        {0x1029, QX_CC_CBUF_ALIGN64, 87},
    };
    for (const Case& c : cases) EXPECT_EQ(qx::cc::cbuf_data_offset(c.block, c.flags), c.offset) << hexnum(c.block);
}

// Streams between the CPUs: this side through the areas and the copies, the
// second CPU through its own areas and mirror, compared byte for byte.
TEST(CBuf, StreamsBetweenTheCpus) {
    // Each row streams total bytes in chunks of at most maxChunk between this side and the second
    // CPU, which takes the other role. The small rings carry chunks of up to 700 bytes through
    // 1000 bytes with a 300-byte mirror, so a chunk can cross the end and be longer than the
    // mirror.
    struct Case {
        const char* name;
        Cpu1Board::Mode mode;
        int role;  // this side's
        uint32_t size, mirror, flags, maxChunk;
        uint64_t total;
    } cases[] = {
        {"to a thread, small ring", Cpu1Board::InProcess, QX_CC_CBUF_PRODUCER, 1000, 300, 0, 700, 1 << 20},
        {"from a thread, small ring", Cpu1Board::InProcess, QX_CC_CBUF_CONSUMER, 1000, 300, 0, 700, 1 << 20},
        {"to a process", Cpu1Board::Process, QX_CC_CBUF_PRODUCER, 65536, 16384, QX_CC_CBUF_ALIGN64, 4096, 8 << 20},
        {"from a process, with wake-ups", Cpu1Board::Process, QX_CC_CBUF_CONSUMER, 65536, 16384,
         QX_CC_CBUF_ALIGN64 | QX_CC_CBUF_NOTIFY_MSGQ, 4096, 8 << 20},
        {"from a process, no mirror", Cpu1Board::Process, QX_CC_CBUF_CONSUMER, 4096, 0, 0, 3000, 2 << 20},
    };
    // Each row gets its own seed, 12 for the first; the second CPU and this side's run are given
    // the same seed, total and chunk limit.
    uint32_t seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cpu1Board b(c.mode);
        QX_CC_CBuf cb = nullptr;
        uint32_t id = QX_CC_SERVICE_NEW;
        ASSERT_EQ(QX_CC_CBuf_Create(&cb, &id, c.role, c.size, c.mirror, c.flags), QX_OK);
        EXPECT_NE(id, QX_CC_SERVICE_NEW);
        EXPECT_EQ(QX_CC_CBuf_GetId(cb), id);
        // The second CPU joins the buffer by its id in the role opposite this side's.
        const std::string other = c.role == QX_CC_CBUF_PRODUCER ? "consume" : "produce";
        ASSERT_EQ(b.ctl("cbuf " + other + " " + hexnum(id) + " " + std::to_string(++seed) + " " +
                        std::to_string(c.total) + " " + std::to_string(c.maxChunk)),
                  "ok");
        qxtest::StreamRun run;
        run.seed = seed;
        run.total = c.total;
        run.maxChunk = c.maxChunk;
        // Only the row with QX_CC_CBUF_NOTIFY_MSGQ has a queue to wait on.
        run.waitNotify = c.flags & QX_CC_CBUF_NOTIFY_MSGQ;
        // An empty string means this side found no mismatch; the second CPU then reports the full
        // count it handled.
        EXPECT_EQ(qxtest::run_cbuf_stream(cb, run), "");
        EXPECT_EQ(b.ctl("cbuf wait " + hexnum(id)), "done " + std::to_string(c.total));
        EXPECT_EQ(QX_CC_CBuf_Destroy(&cb), QX_OK);
        EXPECT_EQ(cb, nullptr);
        // After Destroy, which clears the handle, neither the registry nor the shared-memory
        // allocator keeps anything of the buffer.
        EXPECT_EQ(b.ctl("cbuf list"), "");
        EXPECT_EQ(live_blocks(b), "0");
    }
}

// What the registry answers, and creations that fail half way.
TEST(CBuf, OpeningAndClosing) {
    Cpu1Board b;
    QX_CC_CBuf consumer = nullptr, producer = nullptr, other = nullptr;
    uint32_t id = QX_CC_SERVICE_NEW;
    // The first party fixes the buffer: 64 bytes, mirror 16, wake-ups through a message queue.
    ASSERT_EQ(QX_CC_CBuf_Create(&consumer, &id, QX_CC_CBUF_CONSUMER, 64, 16, QX_CC_CBUF_NOTIFY_MSGQ), QX_OK);
    EXPECT_EQ(QX_CC_CBuf_GetRole(consumer), QX_CC_CBUF_CONSUMER);

    // Refused without a call, and by the registry.
    uint32_t any = id;
    EXPECT_EQ(QX_CC_CBuf_Create(nullptr, &any, QX_CC_CBUF_PRODUCER, 0, 0, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_Create(&other, nullptr, QX_CC_CBUF_PRODUCER, 0, 0, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_Create(&other, &any, 3, 0, 0, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_CBuf_Create(&other, &any, QX_CC_CBUF_CONSUMER, 64, 16, 0), QX_ERR_BAD_MESSAGE)
        << "a second consumer";
    uint32_t unknown = 0x90000000;
    EXPECT_EQ(QX_CC_CBuf_Create(&other, &unknown, QX_CC_CBUF_PRODUCER, 64, 0, 0), QX_ERR_BAD_ARGUMENT);

    // The block is checked before it is used; a party that cannot use it closes again.
    std::string list = b.ctl("cbuf list");
    unsigned offset = 0;
    // The registry's listing gives the buffer's block offset in hex; its 24-byte header is kept as
    // hex to be written back after each corruption.
    ASSERT_EQ(std::sscanf(list.c_str() + list.find("block"), "block %x", &offset), 1) << list;
    const std::string header = b.ctl("shm read " + hexnum(offset) + " 24");
    struct Corrupt {
        const char* name;
        unsigned at;
        const char* bytes;
    } corrupt[] = {
        {"a data offset below the header", 0, "10000000"},
        {"a data offset beyond 88", 0, "59000000"},
        {"a size that is not the registry's", 12, "00100000"},
    };
    // Little-endian words: a data offset of 16, below the 24-byte header; 0x59 = 89, one past the
    // largest aligned offset 88; and a size of 4096 in place of 64. Each is undone before the next
    // row, so only one field is wrong at a time.
    for (const Corrupt& k : corrupt) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(b.ctl("shm write " + hexnum(offset + k.at) + " " + k.bytes), "ok");
        uint32_t same = id;
        EXPECT_EQ(QX_CC_CBuf_Create(&producer, &same, QX_CC_CBUF_PRODUCER, 0, 0, 0), QX_ERR_BAD_MESSAGE);
        EXPECT_NE(b.ctl("cbuf list").find(" producer 0 "), std::string::npos) << "the party was closed again";
        ASSERT_EQ(b.ctl("shm write " + hexnum(offset) + " " + header), "ok");
    }

    // The second party gets the first one's size, mirror and flags.
    uint32_t same = id;
    // The sizes asked for here (1 and 2) are ignored: the producer gets the consumer's.
    ASSERT_EQ(QX_CC_CBuf_Create(&producer, &same, QX_CC_CBUF_PRODUCER, 1, 2, 0), QX_OK);
    EXPECT_EQ(same, id);
    EXPECT_EQ(QX_CC_CBuf_GetSize(producer), 64u);
    EXPECT_EQ(QX_CC_CBuf_GetMirrorSize(producer), 16u);
    EXPECT_EQ(qx::cc::cbuf_state(producer).party, qx::cc::cbuf_state(consumer).party + 4)
        << "(three producers were refused after opening)";

    // The consumer's queue address reaches the producer: a wake-up.
    EXPECT_EQ(QX_CC_CBuf_TimedWaitNotify(consumer, 1), QX_ERR_TIMEOUT);
    EXPECT_EQ(QX_CC_CBuf_Notify(producer), QX_OK);
    EXPECT_EQ(QX_CC_CBuf_Notify(producer), QX_OK);
    // Waits until the consumer's queue holds both messages, so the wait below finds them together.
    EXPECT_TRUE(qxtest::wait_for([&] {
        qx::cc::CrossQueueCounts n{};
        return qx::cc::cross_queue_counts(qx::cc::cbuf_state(consumer).queue, &n) && n.delivered == 2;
    }));
    EXPECT_EQ(QX_CC_CBuf_TimedWaitNotify(consumer, 5000), QX_OK);
    EXPECT_EQ(QX_CC_CBuf_TimedWaitNotify(consumer, 1), QX_ERR_TIMEOUT) << "the second wake-up went with the first";
    // Each side may only do its own half: the producer notifies, the consumer waits.
    EXPECT_EQ(QX_CC_CBuf_Notify(consumer), QX_ERR_ACCESS_DENIED);
    EXPECT_EQ(QX_CC_CBuf_WaitNotify(producer), QX_ERR_ACCESS_DENIED);

    // The block lives until the last party closes; a handle cleared by Destroy is refused the
    // second time.
    EXPECT_EQ(QX_CC_CBuf_Destroy(&consumer), QX_OK);
    EXPECT_NE(b.ctl("cbuf list"), "") << "the producer is still open";
    EXPECT_EQ(live_blocks(b), "1");
    EXPECT_EQ(QX_CC_CBuf_Destroy(&producer), QX_OK);
    EXPECT_EQ(b.ctl("cbuf list"), "");
    EXPECT_EQ(live_blocks(b), "0");
    EXPECT_EQ(QX_CC_CBuf_Destroy(&producer), QX_ERR_BAD_ARGUMENT);
}

// What the second CPU answers is checked before this side relies on it: a
// block address off the word boundary, sizes no window could hold, and a
// private block this side brought is freed whatever the close answers.
TEST(CBuf, PeerAnswersAreChecked) {
    Cpu1Board b;
    {
        SCOPED_TRACE("an allocator address off the word boundary");
        ASSERT_EQ(b.ctl("shm fault misaligned"), "ok");
        // block and h start non-null, so the check below sees the failed call clear block.
        void* block = reinterpret_cast<void*>(1);
        QX_CC_ShmHandle h = 7;
        EXPECT_EQ(QX_CC_Reg_AllocBuffer(&block, &h, 64, 0, 0), QX_ERR_NO_MEMORY);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(live_blocks(b), "0") << "the block went back";
    }
    {
        SCOPED_TRACE("a registry block off the word boundary");
        ASSERT_EQ(b.ctl("shm fault addr-misaligned"), "ok");
        QX_CC_CBuf c = nullptr;
        uint32_t id = QX_CC_SERVICE_NEW;
        // A misaligned block address from the registry fails the open, and the party already
        // opened is closed before the call returns.
        EXPECT_EQ(QX_CC_CBuf_Create(&c, &id, QX_CC_CBUF_PRODUCER, 64, 0, 0), QX_ERR_BAD_MESSAGE);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(b.ctl("cbuf list"), "") << "the party was closed again";
    }
    {
        SCOPED_TRACE("an open reply turning the buffer into a private one of 3.75 GiB");
        ASSERT_EQ(b.ctl("cbuf fault open 0xF0000000 0 4"), "ok");
        QX_CC_CBuf c = nullptr;
        uint32_t id = QX_CC_SERVICE_NEW;
        EXPECT_EQ(QX_CC_CBuf_Create(&c, &id, QX_CC_CBUF_PRODUCER, 64, 0, 0), QX_ERR_BAD_MESSAGE);
        EXPECT_EQ(c, nullptr);
    }
    {
        SCOPED_TRACE("a private buffer whose close is answered with 0");
        QX_CC_CBuf c = nullptr;
        uint32_t id = QX_CC_SERVICE_NEW;
        ASSERT_EQ(QX_CC_CBuf_Create(&c, &id, QX_CC_CBUF_PRODUCER, 64, 0, QX_CC_CBUF_PRIVATE_BUFFER), QX_OK);
        // Set only after the create, so the open goes normally and only the close's answer is
        // faulted.
        ASSERT_EQ(b.ctl("cbuf fault close 0"), "ok");
        EXPECT_EQ(QX_CC_CBuf_Destroy(&c), QX_OK);  // its block is freed: the leak check at exit sees none
        EXPECT_EQ(c, nullptr);
    }
    // None of the four faults leaves a registry entry or a live block behind.
    EXPECT_EQ(b.ctl("cbuf list"), "");
    EXPECT_EQ(live_blocks(b), "0");
}

}  // namespace
