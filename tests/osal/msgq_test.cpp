/*
 * Tests the local message queue of three-word messages: creation arguments, null checks, fixed
 * depth with first-in first-out order, timed and unlimited receive, many threads sharing one
 * queue, and the 12-byte encoding of a message. Queue wraps creation and destruction so each test
 * ends with its queue destroyed, and msg builds a message from a code and two parameters that
 * default to 0. A full queue refuses a send at once with QX_ERR_FULL, so the threaded test retries
 * until it is accepted.
 */
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
    QX_OSAL_MsgQ q = nullptr;
    // Queues here always use id 0; a failed create is reported and leaves q null, which the
    // destructor skips.
    explicit Queue(int depth) { EXPECT_EQ(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_LOCAL, 0, depth), QX_OK); }
    ~Queue() {
        if (q) {
            // Destroy takes the handle's address and sets the handle to null, as CreateArguments
            // checks.
            EXPECT_EQ(QX_OSAL_MsgQ_Destroy(&q), QX_OK);
        }
    }
};

QX_OSAL_Msg msg(uint32_t code, uintptr_t p1 = 0, uintptr_t p2 = 0) { return QX_OSAL_Msg{code, p1, p2}; }

TEST(MsgQ, CreateArguments) {
    struct Case {
        int type;
        int depth;
        QX_Status want;
    } cases[] = {
        {QX_OSAL_MSGQ_LOCAL, 1, QX_OK},
        {QX_OSAL_MSGQ_LOCAL, 0, QX_ERR_BAD_ARGUMENT},
        {QX_OSAL_MSGQ_LOCAL, -1, QX_ERR_BAD_ARGUMENT},
        {QX_OSAL_MSGQ_LOCAL, INT_MAX, QX_ERR_BAD_ARGUMENT},  // ring larger than its u32 capacity
        {QX_OSAL_MSGQ_BASE, 1, QX_ERR_BAD_ARGUMENT},
        {QX_OSAL_MSGQ_CROSS_CPU, 1, QX_ERR_NOT_READY},  // the inter-CPU layer is not started
        {3, 1, QX_ERR_BAD_ARGUMENT},
        {-1, 1, QX_ERR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " depth " << c.depth);
        // A non-null sentinel, so the test can see Create write null on failure and Destroy write
        // null on success.
        QX_OSAL_MsgQ q = reinterpret_cast<QX_OSAL_MsgQ>(uintptr_t{1});
        EXPECT_EQ(QX_OSAL_MsgQ_Create(&q, c.type, 0, c.depth), c.want);
        if (c.want == QX_OK) {
            EXPECT_EQ(QX_OSAL_MsgQ_GetType(q), QX_OSAL_MSGQ_LOCAL);
            EXPECT_EQ(QX_OSAL_MsgQ_GetId(q), 0u);
            EXPECT_EQ(QX_OSAL_MsgQ_Destroy(&q), QX_OK);
        }
        EXPECT_EQ(q, nullptr);
    }
    // Without a place to store the handle Create refuses; GetType on a null queue gives 0, and
    // Destroy refuses both a null pointer and a pointer to a null handle.
    EXPECT_EQ(QX_OSAL_MsgQ_Create(nullptr, QX_OSAL_MSGQ_LOCAL, 0, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_GetType(nullptr), 0);
    EXPECT_EQ(QX_OSAL_MsgQ_Destroy(nullptr), QX_ERR_BAD_ARGUMENT);
    QX_OSAL_MsgQ none = nullptr;
    EXPECT_EQ(QX_OSAL_MsgQ_Destroy(&none), QX_ERR_BAD_ARGUMENT);
}

TEST(MsgQ, NullArguments) {
    Queue q(1);
    QX_OSAL_Msg m = msg(1);
    EXPECT_EQ(QX_OSAL_MsgQ_Send(nullptr, &m), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_Send(q.q, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_Receive(nullptr, &m), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_Receive(q.q, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_TimedReceive(q.q, nullptr, 5), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_TryReceive(q.q, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_MsgQ_TryReceive(nullptr, &m), QX_ERR_BAD_ARGUMENT);
}

// Depth 10 holds ten messages, in order; the eleventh is refused at once.
TEST(MsgQ, DepthOrderAndFull) {
    Queue q(10);
    for (uint32_t i = 0; i < 10; ++i) {
        // param2 near UINTPTR_MAX checks that full-width parameters come back unchanged.
        QX_OSAL_Msg m = msg(i, i * 2, UINTPTR_MAX - i);
        ASSERT_EQ(QX_OSAL_MsgQ_Send(q.q, &m), QX_OK) << i;
    }
    QX_OSAL_Msg extra = msg(99);
    EXPECT_EQ(QX_OSAL_MsgQ_Send(q.q, &extra), QX_ERR_FULL);
    QX_OSAL_Msg out{};
    ASSERT_EQ(QX_OSAL_MsgQ_Receive(q.q, &out), QX_OK);
    EXPECT_EQ(out.code, 0u);
    // Receiving one frees a slot, so the extra message now fits and goes behind the nine still
    // queued.
    EXPECT_EQ(QX_OSAL_MsgQ_Send(q.q, &extra), QX_OK);
    for (uint32_t i = 1; i < 10; ++i) {
        ASSERT_EQ(QX_OSAL_MsgQ_TryReceive(q.q, &out), QX_OK);
        EXPECT_EQ(out.code, i);
        EXPECT_EQ(out.param1, uintptr_t{i} * 2);
        EXPECT_EQ(out.param2, UINTPTR_MAX - i);
    }
    // Receive, TryReceive and TimedReceive all take from the same queue front; once drained,
    // TryReceive reports QX_ERR_NOT_READY.
    ASSERT_EQ(QX_OSAL_MsgQ_TimedReceive(q.q, &out, 10), QX_OK);
    EXPECT_EQ(out.code, 99u);
    EXPECT_EQ(QX_OSAL_MsgQ_TryReceive(q.q, &out), QX_ERR_NOT_READY);
}

TEST(MsgQ, TimedReceiveWaitsItsLimit) {
    Queue q(1);
    QX_OSAL_Msg out{};
    auto t0 = Clock::now();
    EXPECT_EQ(QX_OSAL_MsgQ_TimedReceive(q.q, &out, 50), QX_ERR_TIMEOUT);
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    // The upper bound is loose to allow for scheduling delays; it only catches a wait that ignores
    // its limit.
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    // 0 means no limit: the receive returns when a message arrives.
    std::thread sender([&] {
        // The delay lets the receiver block before the message exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QX_OSAL_Msg m = msg(7);
        EXPECT_EQ(QX_OSAL_MsgQ_Send(q.q, &m), QX_OK);
    });
    EXPECT_EQ(QX_OSAL_MsgQ_TimedReceive(q.q, &out, 0), QX_OK);
    EXPECT_EQ(out.code, 7u);
    sender.join();
}

// Several senders and several receivers on one queue: every message is
// received exactly once.
TEST(MsgQ, SeveralReceiversTakeEachMessageOnce) {
    constexpr int kSenders = 4, kReceivers = 4, kPerSender = 2000;
    // Codes run from 0 to 7999, so this value can never be a real message code.
    constexpr uint32_t kStop = 0xffffffffu;
    Queue q(16);
    // One counter per code, atomic because four receivers update them at once.
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; ++r) {
        threads.emplace_back([&] {
            for (;;) {
                QX_OSAL_Msg m{};
                // A bounded wait turns a lost message into a failure instead of a hang; an ASSERT
                // here only ends this thread's lambda.
                QX_Status st = QX_OSAL_MsgQ_TimedReceive(q.q, &m, 5000);
                ASSERT_EQ(st, QX_OK);
                if (m.code == kStop) return;
                ASSERT_LT(m.code, seen.size());
                // param1 travels with its code, so a message mixed from two sends fails here.
                ASSERT_EQ(m.param1, uintptr_t{m.code} + 1);
                seen[m.code].fetch_add(1);
            }
        });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                // Sender s uses codes s x 2000 to s x 2000 + 1999, so codes are unique; depth 16
                // is far below 8000 messages, so senders yield and retry on QX_ERR_FULL.
                uint32_t code = uint32_t(s * kPerSender + i);
                QX_OSAL_Msg m = msg(code, uintptr_t{code} + 1);
                QX_Status st;
                while ((st = QX_OSAL_MsgQ_Send(q.q, &m)) == QX_ERR_FULL) std::this_thread::yield();
                ASSERT_EQ(st, QX_OK);
            }
        });
    }
    for (auto& t : senders) t.join();
    // Stops are queued only after every real message, so a receiver that takes a stop has nothing
    // real left to miss; one stop per receiver ends them all.
    for (int r = 0; r < kReceivers; ++r) {
        QX_OSAL_Msg m = msg(kStop);
        while (QX_OSAL_MsgQ_Send(q.q, &m) == QX_ERR_FULL) std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    // Each code must be seen exactly once: 0 means lost, 2 means taken twice.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "message " << i;
}

TEST(MsgQ, WireFormIsLittleEndianTwelveBytes) {
    struct Case {
        QX_OSAL_Msg msg;
        uint8_t bytes[12];
    } cases[] = {
        {{0x01020304u, 0x05060708u, 0x090a0b0cu}, {4, 3, 2, 1, 8, 7, 6, 5, 0x0c, 0x0b, 0x0a, 9}},
        {{0xe000f001u, 0, 0xffffffffu}, {1, 0xf0, 0, 0xe0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
    };
    // Each 32-bit field is written lowest byte first, in the order code, param1, param2, so
    // 0x01020304 becomes 4, 3, 2, 1; Decode must invert this exactly.
    for (const Case& c : cases) {
        uint8_t out[12] = {};
        ASSERT_EQ(QX_OSAL_Msg_Encode(&c.msg, out), QX_OK);
        EXPECT_EQ(std::memcmp(out, c.bytes, 12), 0);
        QX_OSAL_Msg back{};
        ASSERT_EQ(QX_OSAL_Msg_Decode(c.bytes, &back), QX_OK);
        EXPECT_EQ(back.code, c.msg.code);
        EXPECT_EQ(back.param1, c.msg.param1);
        EXPECT_EQ(back.param2, c.msg.param2);
    }
    uint8_t out[12] = {};
    EXPECT_EQ(QX_OSAL_Msg_Encode(nullptr, out), QX_ERR_BAD_ARGUMENT);
    QX_OSAL_Msg m{};
    EXPECT_EQ(QX_OSAL_Msg_Decode(nullptr, &m), QX_ERR_BAD_ARGUMENT);
    // Only where uintptr_t is wider than 32 bits can a parameter overflow; with just the top bit
    // set the value has no 32-bit form.
    if (sizeof(uintptr_t) > 4) {
        // An address of this process cannot cross as it is.
        QX_OSAL_Msg wide{1, uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1), 0};
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(QX_OSAL_Msg_Encode(&wide, out), QX_ERR_OUT_OF_RANGE);
        // Encode checks the range before writing, so the buffer keeps its 0xAA fill.
        EXPECT_EQ(out[0], 0xAA);
    }
}

}  // namespace
