// Remote calls in both directions against the simulated second CPU.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "multicpu/block_builder.h"
#include "multicpu/cc_internal.h"
#include "multicpu/shm_internal.h"
#include "support/cpu1_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using qxtest::Cpu1Board;
using qxtest::wait_for;

using mctest::kTestService;
// RPC time-outs are given in nanoseconds, so five seconds is 5 * kSecond.
constexpr uint64_t kSecond = 1000000000ull;

using mctest::hexnum;

struct Result {
    // The return of QX_CC_RPC_Call, separate from the status that the server sends back.
    QX_Status rc;
    uint16_t status;
    // The reply length that QX_CC_RPC_Call writes back.
    uint8_t length;
    Bytes buffer;  // the caller's buffer afterwards
};

// A call whose buffer is exactly as long as its parameters (the room for the
// reply), on the heap, so that writing past it shows.
Result call(uint32_t id, uint16_t fn, const Bytes& params, uint64_t timeoutNs = 5 * kSecond) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[params.size() + 1]);
    // data() of an empty vector may be null, so the copy is skipped for empty parameters.
    if (!params.empty()) std::memcpy(buf.get(), params.data(), params.size());
    // length is in/out: the parameter bytes going in and the reply bytes coming out. Callers keep
    // the parameters at 255 bytes or fewer so that the narrowing keeps the value.
    uint8_t length = static_cast<uint8_t>(params.size());
    // 0xEEEE shows whether the call wrote a status at all.
    uint16_t status = 0xEEEE;
    QX_Status rc = QX_CC_RPC_Call(id, fn, buf.get(), &length, &status, timeoutNs);
    // Exactly params.size() bytes are copied back, so tests compare the buffer with the parameters
    // they sent.
    return Result{rc, status, length, Bytes(buf.get(), buf.get() + params.size())};
}

// Byte i is seed + i modulo 256. For example, n = 3 with seed 0x40 gives 40 41 42.
Bytes call_bytes(size_t n, uint8_t seed = 0x40) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

TEST(Rpc, PackParams) {
    // Large enough for any accepted result. The largest accepted total is 252 bytes.
    uint8_t buf[300] = {};
    uint8_t a[4] = {1, 2, 3, 4}, big[249] = {}, out4[4] = {}, out248[248] = {};
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"4 + 248", QX_CC_RPC_PackParams(buf, 2, a, 4, big, 248)},
        {"4 + 249", QX_CC_RPC_PackParams(buf, 2, a, 4, big, 249)},
        {"a null piece", QX_CC_RPC_PackParams(buf, 2, a, 4, nullptr, 4)},
        {"a null buffer", QX_CC_RPC_PackParams(nullptr, 1, a, 4)},
        {"a negative size", QX_CC_RPC_PackParams(buf, 2, a, 4, big, -1)},
        {"a count that does not match", QX_CC_RPC_PackParams(buf, 3, a, 4, big, 8)},
        {"unpack 4 + 248", QX_CC_RPC_UnpackParams(buf, 2, out4, 4, out248, 248)},
        {"unpack 4 + 249", QX_CC_RPC_UnpackParams(buf, 2, out4, 4, big, 249)},
        {"unpack a huge size", QX_CC_RPC_UnpackParams(buf, 1, out4, uint64_t{1} << 40)},
    };
    // These results are listed in the same order as the cases.
    const int want[] = {252, 0, 0, 0, 0, 0, 252, 0, 0};
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].result, want[i]) << cases[i].name;
    // The 4-plus-248 unpack restored the first piece that was packed.
    EXPECT_EQ(std::memcmp(out4, a, 4), 0);

    uint32_t w[2] = {0x11223344, 0x55667788}, r[2] = {};
    // Two 32-bit pieces pack to 8 bytes, and unpacking them into r gives the same words back.
    ASSERT_EQ(QX_CC_RPC_PackParams(buf, 2, &w[0], sizeof w[0], &w[1], sizeof w[1]), 8);
    ASSERT_EQ(QX_CC_RPC_UnpackParams(buf, 2, &r[0], sizeof r[0], &r[1], sizeof r[1]), 8);
    EXPECT_EQ(r[0], w[0]);
    EXPECT_EQ(r[1], w[1]);
}

TEST(Rpc, InlineCallsToTheSecondCpu) {
    Cpu1Board b;
    // The board starts serving kTestService, whose functions 1, 2 and 3 the following calls use.
    ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");
    // Sizes from 0 up to 100 are echoed inline. Longer parameters go through a window block, as
    // LargeParametersNeedTheWindow shows.
    for (size_t n : {0, 1, 4, 99, 100}) {
        SCOPED_TRACE(n);
        Bytes p = call_bytes(n);
        Result r = call(kTestService, 1, p);  // echo
        EXPECT_EQ(r.rc, QX_OK);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.length, n);
        EXPECT_EQ(r.buffer, p);
    }
    Bytes p(10, 0);
    // The 10-byte buffer leaves room for the six bytes asked for.
    p[0] = 6;  // function 2: six pattern bytes
    Result r = call(kTestService, 2, p);
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_EQ(r.length, 6);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    // Function 3 answers with the status given in its first byte and no reply bytes.
    r = call(kTestService, 3, Bytes{9});  // function 3: the status asked for
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.length, 0);

    // An unknown function: status 2, the first eight bytes as they were.
    p = call_bytes(12);
    r = call(0x10001, 0x7F7F, p);
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_EQ(r.status, QX_CC_RPC_STATUS_NO_FUNCTION);
    EXPECT_EQ(r.length, 8);
    EXPECT_EQ(r.buffer, p);

    // For an unknown service the service lookup's own result, -1, is passed through as the return.
    EXPECT_EQ(call(0x7777, 1, p).rc, -1);  // no such service: the lookup's answer
    uint8_t length = 0;
    uint16_t status = 0;
    // Each null pointer is refused before anything is sent. The zero time-out here has no effect.
    EXPECT_EQ(QX_CC_RPC_Call(kTestService, 1, nullptr, &length, &status, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_RPC_Call(kTestService, 1, p.data(), nullptr, &status, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_RPC_Call(kTestService, 1, p.data(), &length, nullptr, 0), QX_ERR_BAD_ARGUMENT);
}

TEST(Rpc, RepliesThatDoNotFit) {
    Cpu1Board b;
    ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");
    struct Case {
        const char* name;
        const char* fault;
        uint16_t fn;
        Bytes params;
    } cases[] = {
        {"more than 100 inline bytes", "fault length 101", 1, call_bytes(100)},
        {"255 inline bytes", "fault length 255", 1, call_bytes(100)},
        {"longer than the room", "fault length 50", 1, call_bytes(4)},
        {"a real reply longer than the room", nullptr, 2, Bytes{20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            ASSERT_EQ(b.ctl(c.fault), "ok");
        }
        Result r = call(kTestService, c.fn, c.params);
        EXPECT_EQ(r.rc, QX_ERR_BAD_MESSAGE);
        EXPECT_EQ(r.status, QX_CC_RPC_STATUS_FAILED);
        EXPECT_EQ(r.length, 0);
        EXPECT_EQ(r.buffer, c.params) << "nothing is copied";
    }
    // A status fault alone leaves the reply valid: the call succeeds and passes the status
    // through.
    ASSERT_EQ(b.ctl("fault status 5"), "ok");
    Result r = call(kTestService, 1, call_bytes(4));
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_EQ(r.status, 5);
}

// Parameters above 100 bytes go into a block of the shared-memory window.
struct FakeWindow {
    // Counts calls to free, so the test can show the block was returned exactly once.
    static inline std::atomic<int> frees{0};
    // Backing store for the single block handed out. A later malloc replaces it.
    static inline Bytes block;
    // Zero-fills `size` bytes and hands out a fixed handle. The free check compares against that
    // handle.
    static void* malloc(uint32_t* handle, uint32_t size) {
        block.assign(size, 0);
        *handle = 0x51000040;
        return block.data();
    }
    // The block is never resolved from its handle on this side.
    static void* getAddr(uint32_t*) { return nullptr; }
    // Fails the test if a handle other than the one from malloc comes back.
    static QX_Status free(uint32_t* handle) {
        EXPECT_EQ(*handle, 0x51000040u);
        ++frees;
        return QX_OK;
    }
};

TEST(Rpc, LargeParametersNeedTheWindow) {
    Cpu1Board b;
    ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");
    // The installed window operations are kept so that they can be put back afterwards.
    const qx::cc::RpcShmOps* window = qx::cc::shm_rpc_ops();
    // With no window operations, 101 bytes of parameters have nowhere to go, and the call fails
    // with QX_ERR_NO_MEMORY.
    qx::cc::set_rpc_shm_ops(nullptr);
    EXPECT_EQ(call(kTestService, 1, call_bytes(101)).rc, QX_ERR_NO_MEMORY);

    // Static, so the table is still alive while the call uses it.
    static const qx::cc::RpcShmOps ops = {FakeWindow::malloc, FakeWindow::getAddr, FakeWindow::free, nullptr};
    qx::cc::set_rpc_shm_ops(&ops);
    Result r = call(kTestService, 1, call_bytes(101));
    // The real operations are restored before any check, so later tests see the real window.
    qx::cc::set_rpc_shm_ops(window);
    // The block went out as a handle (the second CPU checks its shape); the
    // second CPU's allocator never gave out that handle and says so.
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_EQ(r.status, QX_CC_RPC_STATUS_FAILED);
    EXPECT_EQ(r.length, 0);
    // The 101 parameter bytes were copied into the block, and the reply did not change them.
    EXPECT_EQ(FakeWindow::block, call_bytes(101));
    // The block is freed exactly once, even though the call ended in a failed status.
    EXPECT_EQ(FakeWindow::frees, 1);
}

TEST(Rpc, SlotReuse) {
    Cpu1Board b;
    QX_CC_RpcSlot* s0 = RpcSlot_Get();
    QX_CC_RpcSlot* s1 = RpcSlot_Get();
    ASSERT_TRUE(s0 && s1);
    // A fresh board hands out slots from index 0 upwards.
    EXPECT_EQ(RpcSlot_Index(s0), 0u);
    EXPECT_EQ(RpcSlot_Index(s1), 1u);
    EXPECT_EQ(RpcSlot_Put(s0), QX_OK);
    EXPECT_EQ(RpcSlot_Put(s1), QX_OK);
    QX_CC_RpcSlot* again = RpcSlot_Get();
    // After both slots are returned, the next Get hands out s0 again.
    EXPECT_EQ(again, s0);
    EXPECT_EQ(RpcSlot_Put(again), QX_OK);
    EXPECT_EQ(RpcSlot_Put(nullptr), QX_ERR_BAD_ARGUMENT);
}

TEST(Rpc, SixtyFourCallsAtOnce) {
    Cpu1Board b;
    ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");
    // Replies are held back until "flush", so every caller keeps its slot.
    ASSERT_EQ(b.ctl("fault delay 60000 -1"), "ok");  // until "flush"
    std::vector<std::thread> callers;
    // The vector is sized before any thread starts. Each thread writes only its own element, so
    // none is reallocated or shared.
    std::vector<Result> results(64);
    for (size_t i = 0; i < 64; ++i)
        callers.emplace_back([&, i] { results[i] = call(kTestService, 1, call_bytes(4, static_cast<uint8_t>(i))); });
    // Sixty-four requests outstanding means every slot is taken.
    EXPECT_TRUE(wait_for([&] { return b.ctl("count " + hexnum(kTestService)) == "64"; }));
    Result extra = call(kTestService, 1, call_bytes(4));
    // A call with no free slot fails at once instead of waiting.
    EXPECT_EQ(extra.rc, QX_ERR_FAILED) << "no slot is free";
    // The fault is cleared before the flush, so the released replies and later calls are no longer
    // delayed.
    ASSERT_EQ(b.ctl("fault clear"), "ok");
    ASSERT_EQ(b.ctl("flush"), "ok");
    for (auto& t : callers) t.join();
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(results[i].rc, QX_OK) << i;
        EXPECT_EQ(results[i].buffer, call_bytes(4, static_cast<uint8_t>(i))) << i;
    }
    // Once all callers return, the slots are free again for new calls.
    EXPECT_EQ(call(kTestService, 1, call_bytes(4)).rc, QX_OK);
}

TEST(Rpc, TimeoutsAndLateReplies) {
    Cpu1Board b;
    ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");

    // The late answer to A arrives while B waits on the same slot: B must get its own.
    ASSERT_EQ(b.ctl("fault delay 60000 2"), "ok");  // both replies wait for "flush"
    // A 50 ms time-out, far shorter than the held reply, so A gives up while its reply is still
    // pending.
    Result a = call(kTestService, 1, Bytes{0xAA, 0xAA, 0xAA, 0xAA}, 50000000);
    EXPECT_EQ(a.rc, QX_ERR_TIMEOUT);
    Result bb{};
    std::thread waiter([&] { bb = call(kTestService, 1, Bytes{0xBB, 0xBB, 0xBB, 0xBB}); });
    // Both requests, A's and B's, are now with the board.
    EXPECT_TRUE(wait_for([&] { return b.ctl("count " + hexnum(kTestService)) == "2"; }));
    // B would read 0xAA bytes if it took A's late reply as its own.
    ASSERT_EQ(b.ctl("flush"), "ok");  // A's reply first, then B's
    waiter.join();
    EXPECT_EQ(bb.rc, QX_OK);
    EXPECT_EQ(bb.buffer, (Bytes{0xBB, 0xBB, 0xBB, 0xBB}));
    // A plain call after the flush still gets its own one-byte echo.
    EXPECT_EQ(call(kTestService, 1, Bytes{0xCC}).buffer, Bytes{0xCC});

    ASSERT_EQ(b.ctl("fault drop"), "ok");
    // The reply is dropped, so only the 100 ms time-out ends the call.
    EXPECT_EQ(call(kTestService, 1, call_bytes(4), 100000000).rc, QX_ERR_TIMEOUT);

    // A repeated reply is dropped; the call after it gets its own.
    auto delivered = [] { return qx::cc::dispatcher_counts(QX_CC_GetDispatcher()).delivered; };
    ASSERT_EQ(b.ctl("fault dup"), "ok");
    uint32_t before = delivered();
    EXPECT_EQ(call(kTestService, 1, Bytes{1}).buffer, Bytes{1});
    // Waits until the duplicate has also arrived. Only then is the next call made, so that call
    // shows the duplicate was not taken as its reply.
    EXPECT_TRUE(wait_for([&] { return delivered() == before + 2; }));
    EXPECT_EQ(call(kTestService, 1, Bytes{2}).buffer, Bytes{2});

    // Time-out 0 waits for as long as it takes.
    ASSERT_EQ(b.ctl("fault delay 200"), "ok");
    auto t0 = Clock::now();
    // A time-out of 0 sets no limit, so the delayed reply still arrives.
    Result r = call(kTestService, 1, call_bytes(4), 0);
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_GE(Clock::now() - t0, 190ms);
}

// --- a server on this CPU, called by the second CPU --------------------------

int add_one(uint16_t* status, void* p, uint8_t* length, int) {
    for (uint8_t i = 0; i < *length; ++i) static_cast<uint8_t*>(p)[i]++;
    *status = 0;
    return 0;
}
// Writes three bytes over the parameters and sets the reply length to 3.
int abc(uint16_t* status, void* p, uint8_t* length, int) {
    std::memcpy(p, "abc", 3);
    *length = 3;
    *status = 0;
    return 0;
}
// Returns -1 with status 0. The server then answers status 1 and sends the parameters back, as the
// case for function 5 shows.
int fails(uint16_t* status, void*, uint8_t*, int) {
    *status = 0;
    return -1;
}
// Sets a reply length of 150, and the server refuses it with status 1 and no bytes.
int too_long(uint16_t* status, void* p, uint8_t* length, int) {
    std::memset(p, 0x77, 150);
    *length = 150;
    *status = 0;
    return 0;
}

TEST(RpcServer, ServesTheSecondCpu) {
    Cpu1Board b;
    // The entries are in no particular order, and the table ends with the 0xFFFF entry. Function 9
    // has an id but no handler.
    const QX_CC_RpcFuncEntry table[] = {{5, fails},    {1, add_one},  {3, abc}, {6, too_long},
                                        {9, nullptr}, {0xFFFF, nullptr}};
    QX_CC_RpcServer srv = nullptr;
    ASSERT_EQ(QX_CC_RPC_CreateServer(&srv, QX_CC_SERVICE_NEW, table), QX_OK);
    uint32_t id = QX_CC_RPC_GetServiceId(srv);
    EXPECT_NE(id, QX_CC_SERVICE_NEW);
    // The board's call request is "call <id> <fn> <hex params>", and it answers "ok <status>
    // <length> <hex>", with "-" for no bytes.
    const std::string call = "call " + hexnum(id) + " ";
    struct Case {
        const char* fnAndParams;
        const char* reply;
    } cases[] = {
        {"1 010203", "ok 0 3 020304"},
        {"3 00", "ok 0 3 616263"},
        {"5 0102", "ok 1 2 0102"},                                  // the handler failed
        {"6 00", "ok 1 0 -"},                                       // a reply of 150 bytes is refused
        {"7 0102030405060708090a", "ok 2 8 0102030405060708"},      // no such function
        {"9 01", "ok 4 8 0100000000000000"},                        // no handler
    };
    for (const Case& c : cases) EXPECT_EQ(b.ctl(call + c.fnAndParams), c.reply) << c.fnAndParams;

    // Ids that are taken build nothing.
    for (uint32_t taken : {id, 0x10001u}) {
        // Preset to a non-null value, so the check below shows that a refused create leaves the
        // caller's handle untouched.
        QX_CC_RpcServer other = reinterpret_cast<QX_CC_RpcServer>(uintptr_t{1});
        EXPECT_EQ(QX_CC_RPC_CreateServer(&other, taken, table), QX_ERR_IN_USE);
        EXPECT_EQ(other, reinterpret_cast<QX_CC_RpcServer>(uintptr_t{1}));
    }
    // A table holding only its end entry. Every function of it answers status 2.
    const QX_CC_RpcFuncEntry empty[] = {{0xFFFF, nullptr}};
    QX_CC_RpcServer none = nullptr;
    ASSERT_EQ(QX_CC_RPC_CreateServer(&none, 0x6000, empty), QX_OK);
    EXPECT_EQ(b.ctl("call 0x6000 1 01"), "ok 2 8 0100000000000000");
    EXPECT_EQ(QX_CC_RPC_DestroyServer(&none), QX_OK);
    // DestroyServer clears the caller's handle.
    EXPECT_EQ(none, nullptr);

    // A create the driver refuses releases what it built: its port is free again.
    QX_CC_RpcServer failed = nullptr;
    // The board now refuses to register the service, so the create fails after building its local
    // parts.
    ASSERT_EQ(b.ctl("fault refuse-service"), "ok");
    EXPECT_NE(QX_CC_RPC_CreateServer(&failed, QX_CC_SERVICE_NEW, table), QX_OK);
    // A failed create leaves the handle null.
    EXPECT_EQ(failed, nullptr);
    ASSERT_EQ(QX_CC_RPC_CreateServer(&none, 0x6000, empty), QX_OK);
    QX_CC_ServiceRecord r{};
    r.serviceId = 0x6000;
    ASSERT_EQ(QX_CC_ICC_LookupService(&r), QX_OK);
    // A fresh server looks up at the port named here. The message records that this is the port
    // the failed create had taken.
    EXPECT_EQ(r.port, 129) << "the failed server's port was given back";
    EXPECT_EQ(QX_CC_RPC_DestroyServer(&none), QX_OK);

    EXPECT_EQ(QX_CC_RPC_DestroyServer(&srv), QX_OK);
    // After destroy the service is no longer registered with the board.
    EXPECT_EQ(b.ctl("lookup " + hexnum(id)), "none");
    // A null server has id 0.
    EXPECT_EQ(QX_CC_RPC_GetServiceId(nullptr), 0u);
}

// Handlers that wait until the test lets them go (with a watchdog).
struct Gate {
    // Static members are shared between the test and every server thread running the handler.
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool open = false;
    // Counts entries into the handler, including those still waiting at the gate.
    static inline std::atomic<int> inside{0};
    static int handler(uint16_t* status, void*, uint8_t*, int) {
        ++inside;
        std::unique_lock<std::mutex> lock(m);
        // Waits until the test opens the gate. The 20 s bound lets a stuck test finish.
        cv.wait_for(lock, 20s, [] { return open; });
        *status = 0;
        return 0;
    }
};

TEST(RpcServer, BusyServerAnswersStatus5) {
    Cpu1Board b;
    const QX_CC_RpcFuncEntry table[] = {{1, Gate::handler}, {0xFFFF, nullptr}};
    QX_CC_RpcServer srv = nullptr;
    ASSERT_EQ(QX_CC_RPC_CreateServer(&srv, QX_CC_SERVICE_NEW, table), QX_OK);
    // The trailing number appended below is how many such calls the board makes at once.
    const std::string call = "call " + hexnum(QX_CC_RPC_GetServiceId(srv)) + " 1 00 20000 ";
    std::string first, second;
    // 16 requests keep every server thread busy, 62 more fill the request ring.
    std::thread a([&] { first = b.ctl(call + "16"); });
    ASSERT_TRUE(wait_for([] { return Gate::inside == 16; }));
    std::thread c([&] { second = b.ctl(call + "62"); });
    // All 78 requests are now outstanding. The one that follows finds every server thread busy and
    // the ring full.
    ASSERT_TRUE(wait_for([&] { return b.ctl("calls") == "78"; }));
    // The extra call is answered at once with status 5 and no bytes, and it never enters the
    // handler.
    EXPECT_EQ(b.ctl(call + "1"), "ok 5 0 -");
    {
        // `open` is set under the mutex so that a handler about to wait cannot miss it.
        std::lock_guard<std::mutex> g(Gate::m);
        Gate::open = true;
    }
    Gate::cv.notify_all();
    a.join();
    c.join();
    std::string all = first + "\n" + second;
    std::istringstream lines(all);
    int n = 0;
    // Each of the 78 answers, one per line, is a success with the one byte 00 sent back.
    for (std::string line; std::getline(lines, line); ++n) EXPECT_EQ(line, "ok 0 1 00") << n;
    EXPECT_EQ(n, 78);
    // Every accepted request ran the handler once. The refused one did not enter it.
    EXPECT_EQ(Gate::inside, 78);
    EXPECT_EQ(QX_CC_RPC_DestroyServer(&srv), QX_OK);
}

// The second CPU as a process of its own: calls both ways and queue messages.
TEST(Cpu1Process, CallsAndQueues) {
    // The board runs as a separate process rather than inside this one.
    Cpu1Board b(Cpu1Board::Process);
    ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");
    Bytes p = call_bytes(40);
    Result r = call(kTestService, 1, p);
    EXPECT_EQ(r.rc, QX_OK);
    EXPECT_EQ(r.buffer, p);

    const QX_CC_RpcFuncEntry table[] = {{1, add_one}, {0xFFFF, nullptr}};
    QX_CC_RpcServer srv = nullptr;
    ASSERT_EQ(QX_CC_RPC_CreateServer(&srv, QX_CC_SERVICE_NEW, table), QX_OK);
    // The board's call reaches add_one here: 0a 0b comes back as 0b 0c.
    EXPECT_EQ(b.ctl("call " + hexnum(QX_CC_RPC_GetServiceId(srv)) + " 1 0a0b"), "ok 0 2 0b0c");
    EXPECT_EQ(QX_CC_RPC_DestroyServer(&srv), QX_OK);

    QX_OSAL_MsgQ q = nullptr;
    ASSERT_EQ(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 4), QX_OK);
    // The board sends a message to the queue's id, and the receive below expects its code to be
    // the first number, 5.
    ASSERT_EQ(b.ctl("send " + hexnum(QX_OSAL_MsgQ_GetId(q)) + " 5 6 7"), "ok");
    QX_OSAL_Msg m{};
    EXPECT_EQ(QX_OSAL_MsgQ_TimedReceive(q, &m, 5000), QX_OK);
    EXPECT_EQ(m.code, 5u);
    EXPECT_EQ(QX_OSAL_MsgQ_Destroy(&q), QX_OK);

    // The journal has what the second CPU received.
    std::ifstream journal(b.board().file("journal/icc.log"));
    std::string text((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
    // The journal records the first call of the test: 40 parameter bytes to function 1.
    EXPECT_NE(text.find("rpc flags 0 plen 40 fn/status 1"), std::string::npos);
}

}  // namespace
