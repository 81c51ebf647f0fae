// Cross-CPU message queues against the simulated second CPU.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "multicpu/block_builder.h"
#include "multicpu/cc_internal.h"
#include "support/cpu1_fixture.h"

namespace {

using namespace std::chrono_literals;
using qxtest::Cpu1Board;

using mctest::hexnum;

// Creates a cross-CPU queue when built and keeps the status rather than asserting, so a test can
// check both failure and success.
struct CrossQueue {
    QX_OSAL_MsgQ q = nullptr;
    QX_Status created;
    explicit CrossQueue(int depth, uint32_t id = QX_CC_SERVICE_NEW)
        : created(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, id, depth)) {}
    // Destroys only a queue that was created and is still held; a null handle is skipped.
    ~CrossQueue() {
        if (q) {
            EXPECT_EQ(QX_OSAL_MsgQ_Destroy(&q), QX_OK);
        }
    }
    // The port number sits in the top 16 bits of the queue address, above the process byte (bits 8
    // to 15) and a low byte that is 0.
    uint16_t port() const { return static_cast<uint16_t>(QX_OSAL_MsgQ_GetAddr(q) >> 16); }
    QX_OSAL_Msg receive(uint32_t ms = 5000) {
        // Seeded with code 0xDEAD so a receive that fails or times out shows up as a wrong code
        // and not as an empty message.
        QX_OSAL_Msg m{0xDEAD, 0, 0};
        EXPECT_EQ(QX_OSAL_MsgQ_TimedReceive(q, &m, ms), QX_OK);
        return m;
    }
};

void expect_msg(const QX_OSAL_Msg& m, uint32_t code, uintptr_t p1, uintptr_t p2) {
    EXPECT_EQ(m.code, code);
    EXPECT_EQ(m.param1, p1);
    EXPECT_EQ(m.param2, p2);
}

TEST(CrossQueue, CreateAndRegistry) {
    Cpu1Board b;
    const uint8_t self = QX_CC_GetChannel()->process;
    CrossQueue events(300);
    ASSERT_EQ(events.created, QX_OK);
    uint32_t id = QX_OSAL_MsgQ_GetId(events.q);
    EXPECT_NE(id, QX_CC_SERVICE_NEW);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(QX_OSAL_MsgQ_GetType(events.q), QX_OSAL_MSGQ_CROSS_CPU);
    uint32_t addr = QX_OSAL_MsgQ_GetAddr(events.q);
    EXPECT_EQ(addr & 0xFF, 0u);
    EXPECT_EQ((addr >> 8) & 0xFF, self);
    // The driver has it as a queue of 301 slots at that port.
    EXPECT_EQ(b.ctl("lookup " + hexnum(id)), "0 " + std::to_string(self) + " " + std::to_string(events.port()) + " 0 301");

    CrossQueue named(4, 0x5000);
    ASSERT_EQ(named.created, QX_OK);
    EXPECT_EQ(QX_OSAL_MsgQ_GetId(named.q), 0x5000u);

    // Ids somebody holds already build nothing.
    for (uint32_t taken : {id, 0x5000u, 0x10001u}) {
        SCOPED_TRACE(hexnum(taken));
        // The handle starts non-null so the check below proves that a failed create resets it to
        // nullptr.
        QX_OSAL_MsgQ q = reinterpret_cast<QX_OSAL_MsgQ>(uintptr_t{1});
        EXPECT_EQ(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, taken, 4), QX_ERR_IN_USE);
        EXPECT_EQ(q, nullptr);
    }
    QX_OSAL_MsgQ q = nullptr;
    // A depth of 0 is refused as a bad argument.
    EXPECT_EQ(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 0), QX_ERR_BAD_ARGUMENT);

    // A refused registration leaves nothing bound: the next queue gets the same port.
    uint16_t next = static_cast<uint16_t>(named.port() + 1);
    ASSERT_EQ(b.ctl("fault refuse-service"), "ok");
    EXPECT_NE(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 4), QX_OK);
    EXPECT_EQ(q, nullptr);
    CrossQueue after(4);
    ASSERT_EQ(after.created, QX_OK);
    EXPECT_EQ(after.port(), next);

    // After destroying the named queue, the driver no longer finds id 0x5000.
    ASSERT_EQ(QX_OSAL_MsgQ_Destroy(&named.q), QX_OK);
    EXPECT_EQ(b.ctl("lookup 0x5000"), "none");
}

TEST(CrossQueue, SendAndReceive) {
    Cpu1Board b;
    CrossQueue q(10);
    ASSERT_EQ(q.created, QX_OK);
    const std::string id = hexnum(QX_OSAL_MsgQ_GetId(q.q));

    // From the second CPU, by id and by address.
    ASSERT_EQ(b.ctl("send " + id + " 0x33 0x11223344 0xAABBCCDD"), "ok");
    expect_msg(q.receive(), 0x33, 0x11223344, 0xAABBCCDD);
    ASSERT_EQ(b.ctl("sendaddr " + hexnum(QX_OSAL_MsgQ_GetAddr(q.q)) + " 7 8 9"), "ok");
    expect_msg(q.receive(), 7, 8, 9);

    // From this CPU: every send goes through the driver and comes back.
    QX_OSAL_Msg m{0x51, 1, 2};
    EXPECT_EQ(QX_OSAL_MsgQ_Send(q.q, &m), QX_OK);
    expect_msg(q.receive(), 0x51, 1, 2);
    m = {0x52, 3, 4};
    EXPECT_EQ(QX_OSAL_MsgQ_SendToId(QX_OSAL_MsgQ_GetId(q.q), &m), QX_OK);
    expect_msg(q.receive(), 0x52, 3, 4);
    QX_CC_IccAddr a = QX_CC_IccAddr_FromU32(QX_OSAL_MsgQ_GetAddr(q.q));
    m = {0x53, 5, 6};
    EXPECT_EQ(QX_OSAL_MsgQ_SendToAddr(&a, &m), QX_OK);
    expect_msg(q.receive(), 0x53, 5, 6);
    EXPECT_EQ(QX_OSAL_MsgQ_TryReceive(q.q, &m), QX_ERR_NOT_READY);

    // Refused sends.
    QX_CC_IccAddr far{0, a.process, 512}, cpu2{2, a.process, a.port};
    EXPECT_EQ(QX_OSAL_MsgQ_SendToAddr(&far, &m), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_SendToAddr(&cpu2, &m), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_SendToAddr(&a, nullptr), QX_ERR_BAD_ARGUMENT);
    // An unknown id passes on the lookup's own result, -1, not a QX status.
    EXPECT_EQ(QX_OSAL_MsgQ_SendToId(0x4444, &m), -1);  // the lookup's own answer
    if (sizeof(uintptr_t) > 4) {
        // On 64-bit builds a parameter above 32 bits cannot fit the 12-byte form, so the send is
        // refused with OUT_OF_RANGE rather than truncated.
        QX_OSAL_Msg wide{1, static_cast<uintptr_t>(uint64_t{1} << 40), 0};  // does not fit the 12-byte form
        EXPECT_EQ(QX_OSAL_MsgQ_Send(q.q, &wide), QX_ERR_OUT_OF_RANGE);
    }
}

TEST(CrossQueue, BlocksThatReachTheQueue) {
    Cpu1Board b;
    CrossQueue q(10);
    ASSERT_EQ(q.created, QX_OK);
    const uint8_t self = QX_CC_GetChannel()->process;
    struct Case {
        const char* name;
        mctest::Block block;
        bool delivered;
    } cases[] = {
        {"message length 12", mctest::queue_block(self, q.port(), 0x61, 1, 2, 12), true},
        {"message length 8 (read as 12)", mctest::queue_block(self, q.port(), 0x62, 3, 4, 8), true},
        {"message length 13", mctest::queue_block(self, q.port(), 0x63, 5, 6, 13), false},
        {"a remote-call block", mctest::queue_block(self, q.port(), 0x64, 7, 8).u8(19, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(b.ctl("block " + std::to_string(self) + " " + c.block.hex()), "ok");
        // A 0x99 message sent right after the block: if the block was dropped, 0x99 is the first
        // thing received, which proves the drop without waiting for a timeout.
        ASSERT_EQ(b.ctl("send " + hexnum(QX_OSAL_MsgQ_GetId(q.q)) + " 0x99 0 0"), "ok");  // behind it
        QX_OSAL_Msg m = q.receive();
        if (c.delivered) {
            // The code and both parameters are read from offsets 22, 26 and 30 of the block, so
            // the check follows the block as built.
            expect_msg(m, c.block.get32(22), c.block.get32(26), c.block.get32(30));
            m = q.receive();
        }
        EXPECT_EQ(m.code, 0x99u);
    }
}

TEST(CrossQueue, FullRingDropsAndRecovers) {
    Cpu1Board b;
    // Depth 2 with three sends: two fit, the third is counted as failed and sets the full count,
    // and it is lost rather than queued later.
    CrossQueue q(2);
    ASSERT_EQ(q.created, QX_OK);
    const std::string send = "send " + hexnum(QX_OSAL_MsgQ_GetId(q.q));
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(b.ctl(send + " " + std::to_string(i) + " 0 0"), "ok");
    qx::cc::CrossQueueCounts c{};
    ASSERT_TRUE(qxtest::wait_for([&] {
        return qx::cc::cross_queue_counts(q.q, &c) && c.delivered + c.failed == 3;
    }));
    EXPECT_EQ(c.delivered, 2u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.full, 1u);
    // Receiving one message frees a slot, and the full count goes back to 0 at once.
    expect_msg(q.receive(), 1, 0, 0);
    ASSERT_TRUE(qx::cc::cross_queue_counts(q.q, &c));
    EXPECT_EQ(c.full, 0u) << "room has returned";
    ASSERT_EQ(b.ctl(send + " 4 0 0"), "ok");
    expect_msg(q.receive(), 2, 0, 0);
    // The new message 4 lands behind 2, and message 3 never appears.
    expect_msg(q.receive(), 4, 0, 0);
}

}  // namespace
