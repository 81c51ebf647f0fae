// The shared-object registry served by this process under 259 (in place of
// the second CPU's), used through the real circular-buffer client.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "multicpu/cbuf_internal.h"
#include "multicpu/qx_cc_cbuf.h"
#include "multicpu/shm_support.h"

namespace {

using mctest::live_blocks;
using qxtest::Cpu1Board;

// The second CPU withdraws its registry and this process serves 259.
struct LocalRegistry {
    // The board whose control channel both the constructor and the destructor use. Tests declare
    // the board before the LocalRegistry, so the registry is destroyed first and its destructor
    // can still query the board.
    Cpu1Board& b;
    // Filled by QX_CC_RPC_CreateServer in the constructor and handed back to
    // QX_CC_RPC_DestroyServer in the destructor.
    QX_CC_RpcServer srv = nullptr;
    // The board's own service is withdrawn before the local server is created. The RPC tests show
    // that creating a server under a taken id gives QX_ERR_IN_USE.
    explicit LocalRegistry(Cpu1Board& board) : b(board) {
        EXPECT_EQ(b.ctl("unservice 259"), "ok");
        EXPECT_TRUE(qx::cc::reg_restart_counters());
        EXPECT_EQ(QX_CC_RPC_CreateServer(&srv, QX_CC_SVC_CBUF, QX_CC_Reg_FuncTable), QX_OK);
    }
    ~LocalRegistry() {
        // A count of "0" shows that every registry request in the test was answered by the local
        // server and none reached the board's registry. The server is destroyed only after this
        // check.
        EXPECT_EQ(b.ctl("count 259"), "0") << "nothing reached the second CPU's registry";
        EXPECT_EQ(QX_CC_RPC_DestroyServer(&srv), QX_OK);
    }
};

// Reads the party number from the handle's internal state. The registry gives this number to the
// side that opened the record, and ServedHere expects 1 for the first open and 2 for the second.
uint32_t party_of(QX_CC_CBuf cb) { return qx::cc::cbuf_state(cb).party; }

TEST(Registry, ServedHere) {
    Cpu1Board b;
    LocalRegistry reg(b);

    // The first open makes the record; the other role's open gets its values.
    QX_CC_CBuf consumer = nullptr, producer = nullptr, other = nullptr;
    // QX_CC_SERVICE_NEW asks the registry to choose an id, and QX_CC_CBuf_Create writes the chosen
    // id back through the pointer.
    uint32_t id = QX_CC_SERVICE_NEW;
    // The consumer opens first, so its size (128), mirror size (32) and notification kind become
    // the record's values.
    ASSERT_EQ(QX_CC_CBuf_Create(&consumer, &id, QX_CC_CBUF_CONSUMER, 128, 32, QX_CC_CBUF_NOTIFY_MSGQ), QX_OK);
    EXPECT_EQ(id, 0x80000001u + 1);
    EXPECT_EQ(party_of(consumer), 1u);
    uint32_t same = id;
    // The producer asks for size 1 and mirror 2. The record's 128 and 32 replace them, as the two
    // checks after the party check show.
    ASSERT_EQ(QX_CC_CBuf_Create(&producer, &same, QX_CC_CBUF_PRODUCER, 1, 2, 0), QX_OK);
    EXPECT_EQ(party_of(producer), 2u);
    EXPECT_EQ(QX_CC_CBuf_GetSize(producer), 128u);
    EXPECT_EQ(QX_CC_CBuf_GetMirrorSize(producer), 32u);
    // Both handles reach the same header, so both roles share one block of the window.
    EXPECT_EQ(QX_CC_CBuf_GetHeader(producer), QX_CC_CBuf_GetHeader(consumer));
    EXPECT_NE(QX_CC_SHM_VirtToPhys(QX_CC_CBuf_GetHeader(producer)), 0u) << "a block of the window";
    // One block serves both handles.
    EXPECT_EQ(live_blocks(b), "1");

    // n is in/out. Here it is the number of bytes to write: "hello" without its terminator.
    uint32_t n = 5;
    EXPECT_EQ(QX_CC_CBuf_Write(producer, &n, "hello"), QX_OK);
    EXPECT_EQ(QX_CC_CBuf_Notify(producer), QX_OK) << "the consumer's address, through the registry";
    EXPECT_EQ(QX_CC_CBuf_TimedWaitNotify(consumer, 5000), QX_OK);
    // got is zero-filled and larger than the five bytes read, so EXPECT_STREQ finds a terminator.
    char got[8] = {};
    // Before the read, n holds the room in got. The read then changes it.
    n = sizeof got;
    EXPECT_EQ(QX_CC_CBuf_Read(consumer, &n, got), QX_OK);
    EXPECT_STREQ(got, "hello");

    // `same` names a record that already has a consumer, so a second consumer is refused with
    // QX_ERR_BAD_MESSAGE.
    EXPECT_EQ(QX_CC_CBuf_Create(&other, &same, QX_CC_CBUF_CONSUMER, 128, 0, 0), QX_ERR_BAD_MESSAGE);
    // Unknown ids at 0x80000000 or above are refused. Below that bound an unknown id makes a new
    // record, as the next open with 7 shows.
    uint32_t unknown = 0x90000000;
    EXPECT_EQ(QX_CC_CBuf_Create(&other, &unknown, QX_CC_CBUF_CONSUMER, 128, 0, 0), QX_ERR_BAD_ARGUMENT);
    uint32_t seven = 7;
    ASSERT_EQ(QX_CC_CBuf_Create(&other, &seven, QX_CC_CBUF_PRODUCER, 64, 0, 0), QX_OK);
    EXPECT_EQ(seven, 7u) << "an unknown id below 0x80000000 makes a record under it";
    // The record under 7 is closed so that it does not stay in the window.
    EXPECT_EQ(QX_CC_CBuf_Destroy(&other), QX_OK);

    // The consumer closes first: the record stays for the producer.
    uint32_t address = 0;
    // After the consumer closes, the producer's notification query still succeeds and one block
    // stays live, so the record outlives a single close.
    EXPECT_EQ(QX_CC_CBuf_Destroy(&consumer), QX_OK);
    // Party 2 is the producer's party, checked earlier with party_of.
    EXPECT_EQ(QX_CC_Reg_GetNotify(id, QX_CC_CBUF_PRODUCER, 2, &address), QX_OK);
    EXPECT_EQ(live_blocks(b), "1");
    EXPECT_EQ(QX_CC_CBuf_Destroy(&producer), QX_OK);
    // The last close removes the record and returns the block, so the same query now fails.
    EXPECT_EQ(QX_CC_Reg_GetNotify(id, QX_CC_CBUF_PRODUCER, 2, &address), QX_ERR_FAILED) << "the record is gone";
    EXPECT_EQ(live_blocks(b), "0");
}

TEST(Registry, Calls) {
    Cpu1Board b;
    LocalRegistry reg(b);
    // All of these are in/out. notify starts at 0x1234 so that the producer-first open can be seen
    // to overwrite it with 0.
    uint32_t size = 64, mirror = 0, flags = QX_CC_CBUF_NOTIFY_MSGQ, party = 0, notify = 0x1234;
    void* block = nullptr;
    QX_CC_ShmHandle handle = 0;

    // Refusals before anything is allocated.
    uint32_t id = QX_CC_SERVICE_NEW;
    // Role 3 is neither consumer nor producer.
    EXPECT_EQ(QX_CC_Reg_Open(&id, 3, &size, &mirror, &flags, &party, &block, &handle, &notify), QX_ERR_BAD_ARGUMENT);
    // A null block pointer is refused even though the role is valid.
    EXPECT_EQ(QX_CC_Reg_Open(&id, 1, &size, &mirror, &flags, &party, nullptr, &handle, &notify), QX_ERR_BAD_ARGUMENT);
    // The board counts no requests under 258, so neither refusal sent anything to the second CPU.
    EXPECT_EQ(b.ctl("count 258"), "0");

    // A producer first: its notification address is 0 until the consumer comes.
    ASSERT_EQ(QX_CC_Reg_Open(&id, QX_CC_CBUF_PRODUCER, &size, &mirror, &flags, &party, &block, &handle, &notify),
              QX_OK);
    // No consumer has opened yet, so the producer gets no address to notify.
    EXPECT_EQ(notify, 0u);
    EXPECT_NE(block, nullptr);
    EXPECT_NE(handle, 0u);
    // `party` is reused by the consumer's open, so the producer's number is kept here.
    const uint32_t producer = party;
    // 0xEEEE proves that GetNotify writes the address rather than leaving it unchanged.
    uint32_t address = 0xEEEE;
    EXPECT_EQ(QX_CC_Reg_GetNotify(id, QX_CC_CBUF_PRODUCER, producer, &address), QX_OK);
    EXPECT_EQ(address, 0u);
    // On a consumer's open, notify is input: the address that producers will be given.
    notify = 0x00C80300;
    ASSERT_EQ(QX_CC_Reg_Open(&id, QX_CC_CBUF_CONSUMER, &size, &mirror, &flags, &party, &block, &handle, &notify),
              QX_OK);
    const uint32_t consumer = party;
    EXPECT_EQ(QX_CC_Reg_GetNotify(id, QX_CC_CBUF_PRODUCER, producer, &address), QX_OK);
    EXPECT_EQ(address, 0x00C80300u);
    const uint32_t later = 0x00C90300;
    // Only the consumer's party, with the consumer's role, may replace its address. A producer's
    // later query sees the new value.
    EXPECT_EQ(QX_CC_Reg_SetNotify(id, QX_CC_CBUF_CONSUMER, consumer, &later), QX_OK);
    EXPECT_EQ(QX_CC_Reg_GetNotify(id, QX_CC_CBUF_PRODUCER, producer, &address), QX_OK);
    EXPECT_EQ(address, later);

    // The elements of a braced list are evaluated in order. Each refusal call therefore runs
    // exactly once, after SetNotify and before the loop checks it. None of them may change the
    // record, because the closes that follow rely on it being intact.
    struct Refusal {
        const char* name;
        QX_Status got, want;
    } refusals[] = {
        {"set by the producer's role", QX_CC_Reg_SetNotify(id, QX_CC_CBUF_PRODUCER, producer, &later), QX_ERR_BAD_ARGUMENT},
        {"set by another party", QX_CC_Reg_SetNotify(id, QX_CC_CBUF_CONSUMER, producer, &later), QX_ERR_FAILED},
        {"get by the consumer's role", QX_CC_Reg_GetNotify(id, QX_CC_CBUF_CONSUMER, consumer, &address), QX_ERR_BAD_ARGUMENT},
        {"attach to a shared buffer", QX_CC_Reg_Attach(id, 1, consumer, &address), QX_ERR_FAILED},
        {"close id 0", QX_CC_Reg_Close(0, QX_CC_CBUF_CONSUMER, consumer), QX_ERR_BAD_ARGUMENT},
        {"close a new id", QX_CC_Reg_Close(QX_CC_SERVICE_NEW, QX_CC_CBUF_CONSUMER, consumer), QX_ERR_BAD_ARGUMENT},
        {"close party 0", QX_CC_Reg_Close(id, QX_CC_CBUF_CONSUMER, 0), QX_ERR_BAD_ARGUMENT},
        {"close an unknown id", QX_CC_Reg_Close(id + 1, QX_CC_CBUF_CONSUMER, consumer), QX_ERR_BAD_ARGUMENT},
        {"close another's party", QX_CC_Reg_Close(id, QX_CC_CBUF_CONSUMER, producer), QX_ERR_BAD_MESSAGE},
        {"close with role 3", QX_CC_Reg_Close(id, 3, consumer), QX_ERR_BAD_ARGUMENT},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(r.got, r.want) << r.name;

    // A request of the wrong length: the server answers status 1.
    uint8_t buf[12] = {};
    uint8_t length = 8;
    uint16_t status = 0;
    // The time-out is in nanoseconds: 5000000000 is five seconds.
    EXPECT_EQ(QX_CC_RPC_Call(QX_CC_SVC_CBUF, QX_CC_REG_FN_CLOSE, buf, &length, &status, 5000000000ull), QX_OK);
    EXPECT_EQ(status, QX_CC_RPC_STATUS_FAILED);

    EXPECT_EQ(QX_CC_Reg_Close(id, QX_CC_CBUF_CONSUMER, consumer), QX_OK);
    EXPECT_EQ(QX_CC_Reg_Close(id, QX_CC_CBUF_PRODUCER, producer), QX_OK);
    // Closing both roles removes the record and returns its block.
    EXPECT_EQ(live_blocks(b), "0");

    // A private buffer: no window block; the first attach wins; the last close answers empty.
    id = QX_CC_SERVICE_NEW;
    // With a private buffer, the registry gives out no window block, as the null block and zero
    // handle show.
    flags = QX_CC_CBUF_PRIVATE_BUFFER;
    ASSERT_EQ(QX_CC_Reg_Open(&id, QX_CC_CBUF_CONSUMER, &size, &mirror, &flags, &party, &block, &handle, &notify),
              QX_OK);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(handle, 0u);
    int mine = 0, theirs = 0;
    EXPECT_EQ(QX_CC_Reg_Attach(id, 0, party, &mine), QX_OK);
    // The second attach is refused even though it comes from the same party as the first.
    EXPECT_EQ(QX_CC_Reg_Attach(id, 0, party, &theirs), QX_ERR_IN_USE);
    // The consumer is the only party of this record, so its close is the last one and answers
    // QX_ERR_EMPTY.
    EXPECT_EQ(QX_CC_Reg_Close(id, QX_CC_CBUF_CONSUMER, party), QX_ERR_EMPTY);
}

// Two parties opening one id that nobody has made yet end on one record; the
// block the later one made meanwhile goes back.
TEST(Registry, TwoPartiesOpenOneUnknownId) {
    Cpu1Board b;
    LocalRegistry reg(b);
    // Each round uses its own id, 7 to 12. Rounds 2 and 5 open with the same role; the others open
    // one consumer and one producer.
    for (uint32_t round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const bool sameRole = round % 3 == 2;
        uint32_t ids[2] = {7 + round, 7 + round};
        QX_CC_CBuf cb[2] = {nullptr, nullptr};
        QX_Status st[2] = {QX_ERR_UNEXPECTED, QX_ERR_UNEXPECTED};
        // A two-thread barrier. Each thread counts itself in and spins until both have arrived, so
        // the two Creates start as close together as the scheduler allows.
        std::atomic<int> ready{0};
        auto open = [&](int i) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            // Thread 0 is always the consumer. Thread 1 is the producer unless the round opens
            // both threads with the same role.
            int role = sameRole || i == 0 ? QX_CC_CBUF_CONSUMER : QX_CC_CBUF_PRODUCER;
            st[i] = QX_CC_CBuf_Create(&cb[i], &ids[i], role, 256, 64, 0);
        };
        std::thread t0(open, 0), t1(open, 1);
        t0.join();
        t1.join();
        if (sameRole) {
            // With two opens in one role, exactly one succeeds. The other is refused as a
            // duplicate role, as in ServedHere.
            EXPECT_EQ((st[0] == QX_OK) + (st[1] == QX_OK), 1);
            EXPECT_EQ((st[0] == QX_ERR_BAD_MESSAGE) + (st[1] == QX_ERR_BAD_MESSAGE), 1);
        } else {
            ASSERT_EQ(st[0], QX_OK);
            ASSERT_EQ(st[1], QX_OK);
            EXPECT_EQ(QX_CC_CBuf_GetHeader(cb[0]), QX_CC_CBuf_GetHeader(cb[1]));
            EXPECT_NE(party_of(cb[0]), party_of(cb[1]));
            // Whichever thread made its block first, only one block remains live, so the loser's
            // block was returned.
            EXPECT_EQ(live_blocks(b), "1");
        }
        // Only handles that hold a value are destroyed, which skips a refused open.
        for (QX_CC_CBuf& c : cb) {
            if (c) {
                EXPECT_EQ(QX_CC_CBuf_Destroy(&c), QX_OK);
            }
        }
        EXPECT_EQ(live_blocks(b), "0");
    }
}

}  // namespace
