// The presentation-engine client against the simulated engine: the call
// convention, the context, the event channel and the data buffers.
#include "pe/pe_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "pe/pe_calls.h"
#include "support/cpu1_fixture.h"

using namespace std::chrono_literals;

namespace {

// Registered on the board as an echo service ("service 0x5000"), so a call's words come back
// unchanged.
constexpr uint32_t kTestService = 0x5000;

// Lowercase byte pairs, or "-" for no bytes, in the same notation as payloads given to "pe event".
std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char t[3];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02x", x);
        s += t;
    }
    return s.empty() ? "-" : s;
}

using qxtest::hex32;

// A board with the engine and an open context.
class PeTest : public ::testing::Test {
  protected:
    // Every test of this fixture starts with an open context.
    void SetUp() override {
        ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
        ASSERT_NE(ctx, nullptr);
    }
    // A test that leaves ctx null is not closed again.
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
        }
    }
    // The remote handle in hex, as the board's control lines print it.
    std::string handle() const { return hex32(ctx->remoteHandle); }
    // The board's line for the last engine call: id, handle twice, the words sent, then "->
    // result".
    std::string last() { return b.ctl("pe last"); }

    // Declared before ctx, so the board outlives the context that TearDown closes.
    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
};

// --- call convention ------------------------------------------------------------------

TEST(PeConvention, BlocksTravelAsWordsAndRepliesAreChecked) {
    qxtest::Cpu1Board b;
    // Registers the echo service, so a delivered block comes back unchanged.
    ASSERT_EQ(b.ctl("service 0x5000"), "ok");
    uint32_t transport = 0;
    uint32_t block[64];
    // Distinct words, so a word copied back to the wrong place shows in the comparison.
    for (uint32_t i = 0; i < 64; ++i) block[i] = 0x01020304u * (i + 1);

    // 64 words: refused, nothing sent.
    EXPECT_EQ(PE_AgentRpcCall(1, kTestService, &transport, block, 64), QX_ERR_BAD_ARGUMENT);
    // The refused call above never reached the service: its count is still 0.
    EXPECT_EQ(b.ctl("count 0x5000"), "0");
    EXPECT_EQ(PE_AgentRpcCall(1, kTestService, nullptr, block, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(PE_AgentRpcCall(1, kTestService, &transport, nullptr, 1), QX_ERR_BAD_ARGUMENT);

    // 63 words (252 bytes, through a shared block) come back as the service echoes them.
    uint32_t copy[64];
    std::memcpy(copy, block, sizeof copy);
    // 63 words is the largest block accepted. Sent and echoed back, it leaves all 64 words as they
    // were, the 64th never touched.
    ASSERT_EQ(PE_AgentRpcCall(1, kTestService, &transport, block, 63), QX_OK);
    EXPECT_EQ(transport, static_cast<uint32_t>(QX_PE_OK_DELIVERED));
    EXPECT_EQ(std::memcmp(block, copy, sizeof copy), 0);

    // 0 words: an empty block, nothing copied back.
    EXPECT_EQ(PE_AgentRpcCall(1, kTestService, &transport, block, 0), QX_OK);
    // An empty block is still delivered, with nothing copied back.
    EXPECT_EQ(transport, static_cast<uint32_t>(QX_PE_OK_DELIVERED));

    // A row holds the board fault to set (empty for none), the service, and the return and
    // transport status expected.
    struct Row {
        const char* fault;
        uint32_t service;
        QX_Status rc;
        uint32_t transport;
    } rows[] = {
        {"fault status 5", kTestService, QX_ERR_FAILED, 0x80c00005u},
        // A reply shorter than the block: refused, not read as a success.
        {"fault length 4", kTestService, QX_ERR_BAD_MESSAGE, 0x80c00001u},
        // A reply longer than the block never passes the block's room.
        {"fault length 24", kTestService, QX_ERR_BAD_MESSAGE, 0x80c00001u},
        {"", 0x7777, -1, 0x80c00001u},  // nobody serves it: the lookup's answer
    };
    // Each row sends 3 of the 4 words. In every row the checks below find the words unchanged, the
    // fourth included.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        // An empty fault string is skipped, leaving the row to an unregistered service.
        if (*r.fault) {
            ASSERT_EQ(b.ctl(r.fault), "ok");
        }
        uint32_t w[4] = {11, 22, 33, 44};
        EXPECT_EQ(PE_AgentRpcCall(1, r.service, &transport, w, 3), r.rc);
        EXPECT_EQ(transport, r.transport);
        EXPECT_EQ(w[0], 11u);
        EXPECT_EQ(w[2], 33u);
        EXPECT_EQ(w[3], 44u);
        // Clears the fault so it cannot carry into the next row.
        b.ctl("fault clear");
    }
}

// When the transport fails, a wrapper returns the transport status rather than an engine result.
TEST(PeConvention, WrappersReturnTheTransportStatus) {
    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
    ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
    ASSERT_EQ(b.ctl("fault status 5"), "ok");
    // A fault of status 5 comes back as 0x80c00005, the same value PE_AgentRpcCall put in
    // transport above.
    EXPECT_EQ(static_cast<uint32_t>(QX_PE_GlobalCall1(ctx, 1)), 0x80c00005u);
    ASSERT_EQ(b.ctl("unservice 0x10001"), "ok");
    EXPECT_EQ(static_cast<uint32_t>(QX_PE_GlobalCall1(ctx, 1)), 0x80c00001u);
    // The engine's service returns. Waiting for it to exist keeps the next call from racing its
    // registration.
    ASSERT_EQ(b.ctl("late 0x10001 0"), "ok");
    ASSERT_TRUE(qxtest::wait_for([] { return QX_CC_ServiceExists(QX_PE_SERVICE_ID) == QX_OK; }, 5s));
    // The context made before the outage still works once the service is back.
    EXPECT_EQ(QX_PE_GlobalCall1(ctx, 1), QX_OK);  // the same engine, the context still known
    EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
}

// Each status prints one fixed line. Statuses outside the known set, 0 and the transport's
// 0x80c00001 included, print the unknown-error line.
TEST(PeConvention, PrintErrorLines) {
    struct Row {
        uint32_t status;
        const char* line;
    } rows[] = {
        {0x80004001u, "PE error: not implemented."},
        {0x80004003u, "PE error: pointer error."},
        {0x80004004u, "PE error: operation abort."},
        {0x80004005u, "PE error: operation failed."},
        {0x80007005u, "PE error: operation access denied."},
        {0x80007006u, "PE error: handle error."},
        {0x8000700eu, "PE error: out of memory."},
        {0x80007057u, "PE error: invalid argument."},
        {0x80007061u, "PE error: argument is out of range."},
        {0x80007062u, "PE error: operation is out of time."},
        {0x8000ffffu, "PE error: unexpected calling sequence."},
        {0u, "PE error: unknown error."},
        {0x80c00001u, "PE error: unknown error."},
    };
    // Standard output goes to a file for the duration, so the printed lines can be read back.
    qxtest::TempDir dir;
    qxtest::FdCapture out(dir.file("out"));
    std::string want;
    for (const Row& r : rows) {
        QX_PE_PrintError(r.status);
        want += std::string(r.line) + "\n";
    }
    // stdio buffers the lines, so they are flushed before the file is read.
    std::fflush(stdout);
    EXPECT_EQ(out.text(), want);
}

// --- global calls ------------------------------------------------------------------------

TEST_F(PeTest, GlobalCallsSendTheirBlocksAndCopyExactly) {
    const std::string h = handle();
    // Outputs in exact-size heap arrays: a byte too many would be caught.
    struct Bytes {
        int id;
        size_t n;
        QX_Status (*fn)(QX_PE_Context, uint32_t, uint8_t*);
    } bytes[] = {{2, 8, QX_PE_GlobalCall2}, {3, 6, QX_PE_GlobalCall3}, {4, 9, QX_PE_GlobalCall4}};
    for (const Bytes& r : bytes) {
        SCOPED_TRACE(r.id);
        // Reply words 2 to 4 hold bytes 01 to 0c low byte first, so out[i] must be i + 1 for the
        // first n bytes only.
        ASSERT_EQ(b.ctl("pe script " + std::to_string(r.id) + " 0 2=0x04030201 3=0x08070605 4=0x0c0b0a09"),
                  "ok");
        // The heap array is exactly n bytes, so a copy of one more is a heap overflow the
        // sanitizer reports.
        auto out = std::make_unique<uint8_t[]>(r.n);
        ASSERT_EQ(r.fn(ctx, 0x77, out.get()), QX_OK);
        for (size_t i = 0; i < r.n; ++i) EXPECT_EQ(out[i], i + 1) << i;
        // These calls report a null output and a null context alike as a bad argument. GlobalCall1
        // below reports a null context as a handle error.
        EXPECT_EQ(r.fn(ctx, 0x77, nullptr), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(r.fn(nullptr, 0x77, out.get()), QX_ERR_BAD_ARGUMENT);
    }
    b.ctl("pe script clear");

    ASSERT_EQ(QX_PE_GlobalCall1(ctx, 0x99), QX_OK);
    // A global call sends the handle in both leading places and then its argument.
    EXPECT_EQ(last(), "1 " + h + " " + h + " 0x99 0 -> 0");
    ASSERT_EQ(QX_PE_GlobalCall5(ctx, 0xAB), QX_OK);
    EXPECT_EQ(last(), "5 " + h + " " + h + " 0 0xab 0 -> 0");
    EXPECT_EQ(QX_PE_GlobalCall1(nullptr, 1), QX_ERR_HANDLE);

    ASSERT_EQ(QX_PE_GlobalCall17(ctx, 0x17), QX_OK);
    EXPECT_EQ(last(), "17 " + h + " " + h + " 0x17 0 -> 0");
    // 18: the decoder's remote id and its handle's token (both 0 without one); out only when given.
    ASSERT_EQ(b.ctl("pe script 18 0 3=0x18"), "ok");
    uint32_t out18 = 0;
    // With no decoder both words go as 0. The output comes from reply word 3 and is written only
    // when a pointer is given.
    ASSERT_EQ(QX_PE_GlobalCall18(ctx, nullptr, &out18), QX_OK);
    EXPECT_EQ(out18, 0x18u);
    EXPECT_EQ(last(), "18 " + h + " " + h + " 0 0 0 0 -> 0");
    uint32_t decoder[2] = {0x29336124u, 0x345};
    // With this decoder record both words sent come out as 0x345. The null output is simply left
    // out.
    ASSERT_EQ(QX_PE_GlobalCall18(ctx, decoder, nullptr), QX_OK);
    EXPECT_EQ(last(), "18 " + h + " " + h + " 0x345 0x345 0 0 -> 0");

    ASSERT_EQ(b.ctl("pe script 6 0 2=0x1ff"), "ok");
    uint8_t v8 = 0;
    // Only the low byte of word 2 reaches the 8-bit output: 0x1ff gives 0xff.
    ASSERT_EQ(QX_PE_GlobalCall6(ctx, &v8), QX_OK);
    EXPECT_EQ(v8, 0xff);
    ASSERT_EQ(b.ctl("pe script 13 0 0=0x10203"), "ok");
    uint32_t v = 0;
    // The version comes from reply word 0 and needs no context.
    ASSERT_EQ(QX_PE_GetVersion(&v), QX_OK);
    EXPECT_EQ(v, 0x10203u);
    ASSERT_EQ(b.ctl("pe script 25 0 2=25"), "ok");
    // Calls 25, 26 and 32 each fill their output from the reply word scripted for them: word 2 for
    // 25, word 1 for 26 and 32.
    ASSERT_EQ(QX_PE_GlobalCall25(ctx, &v), QX_OK);
    EXPECT_EQ(v, 25u);
    ASSERT_EQ(b.ctl("pe script 26 0 1=26"), "ok");
    ASSERT_EQ(QX_PE_GlobalCall26(ctx, &v), QX_OK);
    EXPECT_EQ(v, 26u);
    ASSERT_EQ(b.ctl("pe script 32 0 1=32"), "ok");
    ASSERT_EQ(QX_PE_GlobalCall32(ctx, &v), QX_OK);
    EXPECT_EQ(v, 32u);
    EXPECT_EQ(QX_PE_GlobalCall23(), QX_OK);
    EXPECT_EQ(QX_PE_GlobalCall24(), QX_OK);

    // 27, 29 and 30: a non-zero result returns 1; 30 returns word 1 on success.
    ASSERT_EQ(b.ctl("pe script 27 5"), "ok");
    // A non-zero engine result turns into 1, not into the engine's value.
    EXPECT_EQ(QX_PE_GlobalCall27(), 1);
    ASSERT_EQ(b.ctl("pe script 29 5 0=9"), "ok");
    v = 0;
    // On failure the output stays as it was.
    EXPECT_EQ(QX_PE_GlobalCall29(&v), 1);
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(b.ctl("pe script 29 0 0=9"), "ok");
    EXPECT_EQ(QX_PE_GlobalCall29(&v), QX_OK);
    EXPECT_EQ(v, 9u);
    ASSERT_EQ(b.ctl("pe script 30 5 0=3 1=7"), "ok");
    EXPECT_EQ(QX_PE_GlobalCall30(&v), 1);
    ASSERT_EQ(b.ctl("pe script 30 0 0=3 1=7"), "ok");
    // On success call 30 returns reply word 1 (7) and stores word 0 (3) in v.
    EXPECT_EQ(QX_PE_GlobalCall30(&v), 7);
    EXPECT_EQ(v, 3u);

    // 31: the five words go and come back.
    uint32_t rec[5] = {1, 2, 3, 4, 5};
    // rec[i] takes reply word i + 1: word 1 gives rec[0] = 10 and word 5 gives rec[4] = 50, while
    // the unscripted word 4 keeps the 4 sent in rec[3].
    ASSERT_EQ(b.ctl("pe script 31 0 1=10 5=50"), "ok");
    ASSERT_EQ(QX_PE_GlobalCall31(ctx, rec), QX_OK);
    EXPECT_EQ(rec[0], 10u);
    EXPECT_EQ(rec[3], 4u);
    EXPECT_EQ(rec[4], 50u);
    EXPECT_EQ(QX_PE_GlobalCall31(ctx, nullptr), QX_ERR_BAD_ARGUMENT);

    // A result word is the wrapper's result, outputs then untouched.
    ASSERT_EQ(b.ctl("pe script 26 0x80007057 1=26"), "ok");
    // The engine's result 0x80007057 comes back as a bad argument, and the output keeps its 0.
    v = 0;
    EXPECT_EQ(QX_PE_GlobalCall26(ctx, &v), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(v, 0u);
    b.ctl("pe script clear");
}

// --- init and close -------------------------------------------------------------------

TEST(PeContext, InitSharesAndTheLastCloseCloses) {
    // Inits share one context. Only the close that drops the last share goes to the engine.
    qxtest::Cpu1Board b;
    QX_PE_Context a = nullptr, c = nullptr;
    ASSERT_EQ(QX_PE_Init(&a), QX_OK);
    ASSERT_EQ(QX_PE_Init(&c), QX_OK);
    EXPECT_EQ(a, c);
    EXPECT_NE(a->token, 0u);
    // The remote handle is above 1.
    EXPECT_GT(a->remoteHandle, 1u);
    EXPECT_NE(b.ctl("pe clients"), "");
    uint64_t before = b.engineCalls();
    EXPECT_EQ(QX_PE_Close(a), QX_OK);
    // Dropping one of two shares makes no engine call.
    EXPECT_EQ(b.engineCalls(), before);  // the first close sends nothing
    EXPECT_EQ(QX_PE_Close(a), QX_OK);
    EXPECT_EQ(b.ctl("pe clients"), "");
    // The last close sends call 8 and leaves no clients.
    EXPECT_EQ(b.ctl("pe last").substr(0, 2), "8 ");

    // Open again: a new handle, a new channel.
    ASSERT_EQ(QX_PE_Init(&a), QX_OK);
    // A fresh init after the full close opens again.
    EXPECT_EQ(QX_PE_Close(a), QX_OK);
}

// 255 shares are the most one context takes. The 256th init fails as full and leaves its output
// null.
TEST(PeContext, AtMost255Shares) {
    qxtest::Cpu1Board b;
    QX_PE_Context c = nullptr;
    for (int i = 0; i < 255; ++i) ASSERT_EQ(QX_PE_Init(&c), QX_OK) << i;
    QX_PE_Context extra = nullptr;
    EXPECT_EQ(QX_PE_Init(&extra), QX_ERR_FULL);
    EXPECT_EQ(extra, nullptr);
    // After 254 closes one share remains, and the context stays open until the 255th.
    for (int i = 0; i < 254; ++i) ASSERT_EQ(QX_PE_Close(c), QX_OK) << i;
    EXPECT_NE(b.ctl("pe clients"), "");  // one share left: still open
    EXPECT_EQ(QX_PE_Close(c), QX_OK);
    EXPECT_EQ(b.ctl("pe clients"), "");
}

TEST(PeContext, WaitsForTheEngineOnce) {
    qxtest::Cpu1Board b;
    // The engine's service is removed, then comes back 1500 ms later, so the init must wait for
    // it.
    ASSERT_EQ(b.ctl("unservice 0x10001"), "ok");
    ASSERT_EQ(b.ctl("late 0x10001 1500"), "ok");
    auto t0 = std::chrono::steady_clock::now();
    QX_PE_Context c = nullptr;
    ASSERT_EQ(QX_PE_Init(&c), QX_OK);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The init returns only after the service came back, within the bounds given.
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 4000ms);
    EXPECT_EQ(QX_PE_Close(c), QX_OK);
    // Seen once: a later init does not wait (and fails at once without the engine).
    ASSERT_EQ(b.ctl("unservice 0x10001"), "ok");
    // The engine was seen once, so this init does not wait: it fails at once with the transport
    // status.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<uint32_t>(QX_PE_Init(&c)), 0x80c00001u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

// Without the engine the init gives up after about ten seconds, as not ready, and leaves the
// context null.
TEST(PeContext, NoEngineIsNotReadyAfterTenSeconds) {
    qxtest::Cpu1Board b;
    ASSERT_EQ(b.ctl("unservice 0x10001"), "ok");
    auto t0 = std::chrono::steady_clock::now();
    QX_PE_Context c = nullptr;
    EXPECT_EQ(QX_PE_Init(&c), QX_ERR_NOT_READY);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 9000ms);
    EXPECT_EQ(c, nullptr);
}

TEST(PeContext, CloseWithoutStopMessageEndsAfterFiveSeconds) {
    qxtest::Cpu1Board b;
    QX_PE_Context c = nullptr;
    ASSERT_EQ(QX_PE_Init(&c), QX_OK);
    // With "pe nostop" set, the close waits about five seconds for a message that never arrives,
    // then finishes anyway.
    ASSERT_EQ(b.ctl("pe nostop"), "ok");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QX_PE_Close(c), QX_OK);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8000ms);
    // The channel came down whole: a new init opens a new one.
    ASSERT_EQ(QX_PE_Init(&c), QX_OK);
    // The close tore the channel down fully, so a new init can open a fresh one.
    EXPECT_EQ(QX_PE_Close(c), QX_OK);
}

TEST(PeContext, RefusedOpenKeepsTheChannelForTheNextInit) {
    qxtest::Cpu1Board b;
    // The engine refuses the open once, through call 7.
    ASSERT_EQ(b.ctl("pe script 7 0x80004005 times=1"), "ok");
    QX_PE_Context c = nullptr;
    EXPECT_EQ(QX_PE_Init(&c), QX_ERR_FAILED);
    std::string cbufs = b.ctl("cbuf list");
    ASSERT_EQ(QX_PE_Init(&c), QX_OK);
    // The second init reuses the ring the refused one left, as the first 12 characters of the list
    // show.
    EXPECT_EQ(b.ctl("cbuf list").substr(0, 12), cbufs.substr(0, 12));  // the same event ring
    // A refused CLOSE leaves the context open with its share.
    ASSERT_EQ(b.ctl("pe script 8 0x80004005 times=1"), "ok");
    // A refused close keeps the share, so the next close is the one that succeeds.
    EXPECT_EQ(QX_PE_Close(c), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_Close(c), QX_OK);
}

// --- events ---------------------------------------------------------------------------------

struct Seen {
    // Callbacks run on another thread, so every access goes through the lock.
    std::mutex lock;
    std::vector<std::string> calls;  // "TAG EVENT PAYLOADHEX"
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(s);
    }
    // Hands over the lines seen so far and leaves the list empty for the next batch.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::move(calls);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
};

struct Tag {
    Seen* seen;
    std::string name;
    // Only this many leading payload bytes are printed, so events with no payload use 0.
    size_t bytes;  // payload bytes to record
};

// Writes one line per delivery into the tag's Seen. For the pair event the first value is printed
// as %#x and the bytes come from the pair's rest. The row "9 48 efbeadde010203" thus becomes "p 48
// 0xdeadbeef 010203".
int record(uint32_t event, void* payload, void* user) {
    auto* t = static_cast<Tag*>(user);
    const auto* p = static_cast<const uint8_t*>(payload);
    if (event == QX_PE_EVENT_PAIR) {
        auto* pair = static_cast<QX_PE_EventPair*>(payload);
        p = static_cast<const uint8_t*>(pair->rest);
        char first[16];
        std::snprintf(first, sizeof first, "%#x", pair->first);
        t->seen->add(t->name + " 48 " + first + " " + hex(std::vector<uint8_t>(p, p + t->bytes)));
        return 0;
    }
    t->seen->add(t->name + " " + std::to_string(event) + " " + hex(std::vector<uint8_t>(p, p + t->bytes)));
    return 0;
}

// A second function with the same effect, so the same event can hold two callbacks that removal
// tells apart by function.
int other(uint32_t event, void* payload, void* user) {
    return record(event, payload, user);
}

class PeEventTest : public PeTest {
  protected:
    // Sends an event command and then a marker event 63 (registered here) and
    // waits for the marker: everything before it has been served.
    std::vector<std::string> send(const std::string& args) {
        EXPECT_EQ(b.ctl("pe event " + handle() + " " + args), "ok") << args;
        return settle();
    }
    std::vector<std::string> settle() {
        EXPECT_EQ(b.ctl("pe event " + handle() + " 0 63 -"), "ok");
        EXPECT_TRUE(qxtest::wait_for([&] { return markers.size() > 0; }, 5s));
        // The marker's own line is discarded, so only what the tested callbacks saw is returned.
        markers.take();
        return seen.take();
    }
    void SetUp() override {
        PeTest::SetUp();
        // Event 63 is kept for the marker in every test of this fixture.
        ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 63, record, &marker, nullptr), QX_OK);
    }
    Seen seen, markers;
    // The marker records no payload bytes.
    Tag marker{&markers, "marker", 0};
};

using V = std::vector<std::string>;

// The first argument of "pe event" is the source that filters compare against. The filter of five
// lets a only see source 5, while u, with no filter, sees every source.
TEST_F(PeEventTest, FramesReachTheMatchingSlots) {
    Tag a{&seen, "a", 2}, u{&seen, "u", 2}, first{&seen, "first", 1}, second{&seen, "second", 1};
    int32_t five = 5;
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 7, record, &a, &five), QX_OK);
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 7, other, &u, nullptr), QX_OK);
    // The engine is asked for every instance; the filter is kept here.
    EXPECT_EQ(b.ctl("pe subs " + handle()), "63 source 0 filter -1\n7 source 0 filter -1");
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 1, record, &first, nullptr), QX_OK);
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 1, other, &second, nullptr), QX_OK);
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 51, record, &first, nullptr), QX_OK);
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 51, other, &second, nullptr), QX_OK);
    Tag pair{&seen, "p", 3};
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 48, record, &pair, nullptr), QX_OK);

    struct Row {
        const char* args;
        V want;
    } rows[] = {
        {"6 7 a1a2", {"u 7 a1a2"}},
        {"5 7 b1b2", {"a 7 b1b2", "u 7 b1b2"}},
        {"9 1 01", {"first 1 01", "second 1 01"}},
        {"9 51 02", {"first 51 02"}},
        {"9 48 efbeadde010203", {"p 48 0xdeadbeef 010203"}},
        // An id of 64 or more: its frame is consumed and dropped; the next one is read right.
        {"6 70 ffff", {}},
        {"6 7 c1c2 code=70", {}},
        {"6 7 d1d2 lone91", {"u 7 d1d2"}},
        {"6 7 e1e2 garbage=9", {"u 7 e1e2"}},
        // The frame's id counts, not the message's code.
        {"6 7 f1f2 code=9", {"u 7 f1f2"}},
        {"6 7 *4097", {}},
        {"6 7 *10000", {}},
        {"6 7 0102 token=0x1234", {}},
        {"6 7 0304 noframe", {}},
        {"6 7 0506", {"u 7 0506"}},
    };
    // Each row's output is compared after its marker, so no line can leak into the next row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        EXPECT_EQ(send(r.args), r.want);
    }
    // After all the rows, the board records two acknowledgements, each call 33 with 0x9.
    EXPECT_EQ(b.ctl("pe acks"), "33 0x9\n33 0x9");
    QX_PE_EventStats st;
    PE_GetEventStats(&st);
    // The two oversized frames are the *4097 and *10000 rows.
    EXPECT_EQ(st.oversized, 2u);
    EXPECT_GE(st.dropped, 5u);
}

TEST_F(PeEventTest, SlotsSubscriptionsAndTheirErrors) {
    Tag t{&seen, "t", 0};
    // 64 is outside the event range for both registration and removal.
    EXPECT_EQ(QX_PE_RegisterEventCallback(ctx, 64, record, &t, nullptr), QX_PE_ERR_BAD_EVENT);
    EXPECT_EQ(QX_PE_RegisterEventCallback(nullptr, 5, record, &t, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, 5, record), QX_PE_ERR_CALLBACK_NOT_FOUND);
    EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, 64, record), QX_PE_ERR_BAD_EVENT);

    // Seventeen tags, one more than the 16 slots an event takes.
    std::vector<Tag> tags(17, Tag{&seen, "x", 0});
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 5, record, &tags[i], nullptr), QX_OK);
    EXPECT_EQ(QX_PE_RegisterEventCallback(ctx, 5, record, &tags[16], nullptr), QX_PE_ERR_CALLBACKS_FULL);
    // One event reaches all 16 callbacks.
    EXPECT_EQ(send("1 5 -").size(), 16u);
    EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, 5, other), QX_PE_ERR_CALLBACK_NOT_FOUND);
    // Removing 15 leaves one slot, so the engine is not yet told to unsubscribe through call 1795.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(QX_PE_UnregisterEventCallback(ctx, 5, record), QX_OK);
    EXPECT_NE(last().substr(0, 5), "1795 ");
    ASSERT_EQ(QX_PE_UnregisterEventCallback(ctx, 5, record), QX_OK);
    // The last removal sends 1795. The next registration sends 1794 to subscribe again.
    EXPECT_EQ(last().substr(0, 5), "1795 ");
    EXPECT_EQ(send("1 5 -"), V{});
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 5, record, &t, nullptr), QX_OK);
    EXPECT_EQ(last().substr(0, 5), "1794 ");

    // The four-argument removal picks the slot of its filter.
    Tag one{&seen, "one", 0}, two{&seen, "two", 0};
    int32_t f1 = 1, f2 = 2;
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 9, other, &one, &f1), QX_OK);
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 9, other, &two, &f2), QX_OK);
    // A null filter matches neither registration. Removal with &f1 takes only the slot of one, so
    // source 1 no longer reaches anyone while source 2 still reaches two.
    EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, 9, other, nullptr), QX_PE_ERR_CALLBACK_NOT_FOUND);
    ASSERT_EQ(QX_PE_UnregisterEventCallback(ctx, 9, other, &f1), QX_OK);
    EXPECT_EQ(send("1 9 -"), V{});
    EXPECT_EQ(send("2 9 -"), V{"two 9 -"});

    // A refused unsubscription keeps the event subscribed.
    ASSERT_EQ(b.ctl("pe script 1795 0x80004005 times=1"), "ok");
    // The engine refuses the unsubscribe once. The event stays subscribed, so the next
    // registration sends no 1794.
    EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, 9, other), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_RegisterEventCallback(ctx, 9, other, &two, nullptr), QX_OK);
    EXPECT_NE(last().substr(0, 5), "1794 ");
}

// Lets the test see the callback enter and return, and decide when it may return.
struct Latch {
    std::atomic<bool> entered{false}, release{false}, returned{false};
};

// Holds the event thread inside the callback until the test sets release.
int blocking(uint32_t, void*, void* user) {
    auto* l = static_cast<Latch*>(user);
    l->entered = true;
    while (!l->release.load()) std::this_thread::sleep_for(1ms);
    l->returned = true;
    return 0;
}

TEST_F(PeEventTest, RemovalWaitsForTheRunningCall) {
    auto latch = std::make_unique<Latch>();
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 12, blocking, latch.get(), nullptr), QX_OK);
    ASSERT_EQ(b.ctl("pe event " + handle() + " 1 12 -"), "ok");
    ASSERT_TRUE(qxtest::wait_for([&] { return latch->entered.load(); }, 5s));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, 12, blocking), QX_OK);
        removed = true;
    });
    // After 100 ms the removal must still be blocked on the running callback.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(removed.load());
    latch->release = true;
    remover.join();
    EXPECT_TRUE(latch->returned.load());
    // The user argument is freed only after the removal returned. Per the test name, that removal
    // waited for the running call.
    latch.reset();  // the user argument may go now
    // The removed callback gets nothing more.
    EXPECT_EQ(settle(), V{});
}

// --- data buffers ---------------------------------------------------------------------------

std::vector<uint8_t> stream_bytes(uint32_t& s, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x = static_cast<uint8_t>(s);
    }
    return v;
}

// Formats the count and zlib CRC-32 of the bytes the same way "pe drain" replies. Nothing at all
// is "count 0 crc32 00000000".
std::string drained(const std::vector<uint8_t>& v) {
    char t[64];
    std::snprintf(t, sizeof t, "count %zu crc32 %08lx", v.size(),
                  crc32(crc32(0, nullptr, 0), v.data(), v.size()));
    return t;
}

TEST_F(PeTest, DataBufferSpaceWritesAndCommits) {
    // The shared memory still live before, compared at the end to show that nothing made here
    // remains.
    std::string live = b.ctl("shm live");
    QX_PE_DataBuffer buf = nullptr;
    ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, 4096, &buf), QX_OK);
    ASSERT_NE(buf, nullptr);
    // The buffer's remote id is at least 2 and differs from its ring's id, which has the top bit
    // set.
    EXPECT_GE(buf->remoteId, 2u);
    EXPECT_NE(buf->remoteId, buf->cbufId);
    EXPECT_EQ(buf->cbufId & 0x80000000u, 0x80000000u);
    const std::string id = hex32(buf->remoteId);

    uint32_t space = 0;
    ASSERT_EQ(QX_PE_GetBufferSpace(ctx, buf, &space), QX_OK);
    // A 4096-byte buffer offers 4095 bytes, so a 4096-byte write is refused and 4095 fills it.
    EXPECT_EQ(space, 4095u);
    std::vector<uint8_t> data(4096, 0x5A);
    EXPECT_EQ(QX_PE_WriteBuffer(ctx, buf, data.data(), 4096), QX_ERR_OUT_OF_RANGE);
    // The refused write left the count at 0.
    EXPECT_EQ(buf->written, 0u);
    ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, data.data(), 4095), QX_OK);
    EXPECT_EQ(buf->written, 4095u);
    EXPECT_EQ(QX_PE_WriteBuffer(ctx, buf, data.data(), 1), QX_ERR_OUT_OF_RANGE);
    // The drain takes everything written and empties the buffer, which is why more can be written
    // next.
    EXPECT_EQ(b.ctl("pe drain " + id), drained(std::vector<uint8_t>(4095, 0x5A)));

    // In place: 100 bytes at the write pointer, committed.
    uint32_t length = 100;
    void* p = nullptr;
    // length asks for at least 100 bytes and comes back with what the area at the write pointer
    // holds.
    ASSERT_EQ(QX_PE_GetBufferWritePointer(ctx, buf, &length, &p), QX_OK);
    ASSERT_GE(length, 100u);
    std::memset(p, 0x11, 100);
    // A null source commits bytes already placed at the write pointer. The count grows from 4095
    // to 4195.
    ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, nullptr, 100), QX_OK);
    EXPECT_EQ(buf->written, 4195u);
    EXPECT_EQ(b.ctl("pe drain " + id), drained(std::vector<uint8_t>(100, 0x11)));

    ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, data.data(), 10), QX_OK);
    // The reset sets the count to 0 and drops the 10 bytes just written, so the drain finds none.
    ASSERT_EQ(QX_PE_ResetDataBuffer(ctx, buf), QX_OK);
    EXPECT_EQ(buf->written, 0u);
    EXPECT_EQ(b.ctl("pe drain " + id), "count 0 crc32 00000000");

    // The engine's calls of the family and their blocks.
    QX_PE_DataBuffer cmd = nullptr;
    ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, 256, &cmd), QX_OK);
    ASSERT_EQ(QX_PE_AttachBuffer(ctx, buf, cmd), QX_OK);
    EXPECT_EQ(buf->attached, cmd);
    // 519 returns the two values 518 set.
    ASSERT_EQ(QX_PE_SetBufferParam518(ctx, buf, 7, 8), QX_OK);
    uint32_t a = 0, c = 0;
    ASSERT_EQ(QX_PE_GetBufferParam519(ctx, buf, &a, &c), QX_OK);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(c, 8u);
    EXPECT_EQ(QX_PE_GetBufferParam519(ctx, buf, nullptr, &c), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_SetBufferParam518(nullptr, buf, 7, 8), QX_ERR_HANDLE);
    EXPECT_EQ(QX_PE_BufferCall517(ctx, buf), QX_OK);
    EXPECT_EQ(QX_PE_BufferCall521(ctx, buf, cmd), QX_OK);
    uint8_t params[50];
    for (int i = 0; i < 50; ++i) params[i] = static_cast<uint8_t>(i + 1);
    uint32_t out = 0;
    // The 50 parameter bytes travel low byte first in 13 words: twelve full ones, then 0x3231
    // holding bytes 49 and 50. They follow the buffer's id and 9, and precede 3 and two zeros.
    ASSERT_EQ(QX_PE_BufferCall526(ctx, 3, params, buf, 9, &out), QX_OK);
    std::string h = handle();
    EXPECT_EQ(last(), "526 " + h + " " + h + " " + id +
                          " 0x9 0x4030201 0x8070605 0xc0b0a09 0x100f0e0d 0x14131211 0x18171615 0x1c1b1a19 "
                          "0x201f1e1d 0x24232221 0x28272625 0x2c2b2a29 0x302f2e2d 0x3231 0x3 0 0 -> 0");
    EXPECT_EQ(QX_PE_BufferCall527(ctx, 1, 2), QX_OK);
    EXPECT_EQ(QX_PE_BufferCall528(ctx, 1, 2, 3), QX_OK);

    // A destroy the engine refuses keeps the record whole for a retry.
    ASSERT_EQ(b.ctl("pe script 515 0x80004005 times=1"), "ok");
    // The engine refuses the destroy once through call 515. The record keeps its ring, so the
    // retry can succeed.
    EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, buf), QX_ERR_FAILED);
    EXPECT_NE(buf->cbuf, nullptr);
    EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, buf), QX_OK);
    EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, cmd), QX_OK);
    EXPECT_EQ(b.ctl("pe buffers"), "");
    // Both buffers and their shared memory are gone.
    EXPECT_EQ(b.ctl("shm live"), live);
}

TEST_F(PeTest, DataBufferStreamAcrossWrapAndMirror) {
    QX_PE_DataBuffer buf = nullptr;
    ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, 1000, &buf), QX_OK);
    const std::string id = hex32(buf->remoteId);
    // Two generators: one for chunk sizes, one for the bytes.
    uint32_t seed = 12345, sizes = 777;
    std::vector<uint8_t> pending;
    uint64_t total = 0;
    for (int round = 0; round < 120; ++round) {
        // At most the mirror's size (250): the write area always holds a chunk.
        uint32_t n = 1 + stream_bytes(sizes, 1)[0] * 3 % 250;
        uint32_t space = 0;
        ASSERT_EQ(QX_PE_GetBufferSpace(ctx, buf, &space), QX_OK);
        // When the space left is too small for the chunk, the buffer is drained first. Each drain
        // is checked against the bytes written since the last one.
        if (space < n) {
            ASSERT_EQ(b.ctl("pe drain " + id), drained(pending)) << round;
            pending.clear();
        }
        std::vector<uint8_t> chunk = stream_bytes(seed, n);
        // Odd rounds copy through the call. Even rounds write in place, so both paths cross the
        // wrap.
        if (round % 2) {
            ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, chunk.data(), n), QX_OK);
        } else {
            // In place: through the write area, which runs on into the mirror.
            uint32_t length = n;
            void* p = nullptr;
            ASSERT_EQ(QX_PE_GetBufferWritePointer(ctx, buf, &length, &p), QX_OK);
            // In every round the area at the write pointer offers exactly the n asked for, even
            // where it runs past the end.
            ASSERT_EQ(length, n);
            std::memcpy(p, chunk.data(), n);
            ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, nullptr, n), QX_OK);
        }
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        total += n;
    }
    EXPECT_EQ(b.ctl("pe drain " + id), drained(pending));
    // The written count keeps growing across drains: it is the total of every chunk.
    EXPECT_EQ(buf->written, total);
    EXPECT_GT(total, 3000u);  // wrapped several times
    EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, buf), QX_OK);
}

TEST_F(PeTest, ReadBuffers) {
    std::string live = b.ctl("shm live");
    QX_PE_ReadBuf rb = nullptr;
    ASSERT_EQ(QX_PE_CreateReadBuffer(ctx, 512, &rb), QX_OK);
    const std::string id = hex32(rb->remoteId);
    uint32_t n = 1;
    ASSERT_EQ(QX_PE_GetBufferDataSize(ctx, rb, &n), QX_OK);
    EXPECT_EQ(n, 0u);
    uint8_t out[8] = {};
    // Reading from an empty buffer fails.
    EXPECT_EQ(QX_PE_ReadBuffer(ctx, rb, out, 1), QX_ERR_FAILED);
    // The board places five bytes for the client to read.
    ASSERT_EQ(b.ctl("pe fill " + id + " 0102030405"), "ok 5");
    ASSERT_EQ(QX_PE_GetBufferDataSize(ctx, rb, &n), QX_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(QX_PE_ReadBuffer(ctx, rb, out, 6), QX_ERR_FAILED);  // more than waits: nothing consumed
    ASSERT_EQ(QX_PE_ReadBuffer(ctx, rb, out, 3), QX_OK);
    EXPECT_EQ(hex(std::vector<uint8_t>(out, out + 3)), "010203");
    uint32_t length = 2;
    void* p = nullptr;
    // After three bytes are read, the pointer is at byte 4, so its second byte is 05.
    ASSERT_EQ(QX_PE_GetBufferReadPointer(ctx, rb, &length, &p), QX_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(static_cast<uint8_t*>(p)[1], 5);
    // A null destination consumes the two bytes seen through the read pointer.
    ASSERT_EQ(QX_PE_ReadBuffer(ctx, rb, nullptr, 2), QX_OK);
    ASSERT_EQ(QX_PE_GetBufferReadOffset(ctx, rb, &n), QX_OK);
    // The read offset counts every consumed byte: 3 + 2 = 5.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(QX_PE_GetBufferDataSize(nullptr, rb, &n), QX_ERR_HANDLE);
    EXPECT_EQ(QX_PE_DestroyReadBuffer(ctx, rb), QX_OK);

    // A refused 520 takes its ring down again.
    ASSERT_EQ(b.ctl("pe script 520 0x80004005 times=1"), "ok");
    // The refused 520 leaves no buffer and no shared memory behind.
    EXPECT_EQ(QX_PE_CreateReadBuffer(ctx, 512, &rb), QX_ERR_FAILED);
    EXPECT_EQ(rb, nullptr);
    EXPECT_EQ(b.ctl("shm live"), live);
}

// Raw blocks show how the engine checks what reaches it. Its result comes back in the block's last
// word: w[2] here, x[1] below.
TEST_F(PeTest, EngineRefusesForeignHandlesAndLengths) {
    uint32_t transport = 0;
    uint32_t w[3] = {0x4242, 1, 0};
    // 0x4242 is no handle of this engine, so the result word is a handle error.
    ASSERT_EQ(PE_AgentRpcCall(1, QX_PE_SERVICE_ID, &transport, w, 3), QX_OK);
    EXPECT_EQ(w[2], static_cast<uint32_t>(QX_ERR_HANDLE));
    uint32_t x[2] = {ctx->remoteHandle, 0};
    // A block of two words where three are wanted is refused as a bad argument.
    ASSERT_EQ(PE_AgentRpcCall(1, QX_PE_SERVICE_ID, &transport, x, 2), QX_OK);
    EXPECT_EQ(x[1], static_cast<uint32_t>(QX_ERR_BAD_ARGUMENT));
    // The board logs both refusals, and the command clears the log as it returns it.
    std::string v = b.ctl("violations clear");
    EXPECT_NE(v.find("handle 0x4242"), std::string::npos) << v;
    EXPECT_NE(v.find("not 3 words"), std::string::npos) << v;
}

// --- the engine as a process of its own ---------------------------------------------------------

TEST(PeProcess, InitEventsBuffersAndCloseAgainstQxCpu1) {
    // The engine runs as a separate process here rather than inside the test.
    qxtest::Cpu1Board b(qxtest::Cpu1Board::Process);
    QX_PE_Context ctx = nullptr;
    ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
    Seen seen;
    Tag t{&seen, "gfx", 2};
    int32_t session = 4;
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, QX_PE_EVENT_GFX, record, &t, &session), QX_OK);
    // Session 3 does not match the filter of 4, so only the second post is delivered.
    ASSERT_EQ(b.ctl("pe post 0 3 51 0303"), "ok");  // not this session
    ASSERT_EQ(b.ctl("pe post 0 4 51 0404"), "ok");
    ASSERT_TRUE(qxtest::wait_for([&] { return seen.size() > 0; }, 5s));
    EXPECT_EQ(seen.take(), V{"gfx 51 0404"});

    QX_PE_DataBuffer buf = nullptr;
    // 40000 bytes go in one write into a 64 KiB buffer.
    ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, 1 << 16, &buf), QX_OK);
    std::vector<uint8_t> data(40000);
    uint32_t s = 99;
    data = stream_bytes(s, data.size());
    ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, data.data(), static_cast<uint32_t>(data.size())), QX_OK);
    EXPECT_EQ(b.ctl("pe drain " + hex32(buf->remoteId)), drained(data));
    EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, buf), QX_OK);
    // The four-argument removal names the filter used at registration.
    EXPECT_EQ(QX_PE_UnregisterEventCallback(ctx, QX_PE_EVENT_GFX, record, &session), QX_OK);
    EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
    EXPECT_EQ(b.ctl("pe clients"), "");
    // The calls are in the engine's journal, OPEN first and CLOSE last.
    std::string log;
    // The journal is written by the other process, so it is polled until the close, call 8,
    // appears.
    EXPECT_TRUE(qxtest::wait_for(
        [&] {
            log = qxtest::slurp(b.board().file("journal/pe.log"));
            return log.find("\n8 ") != std::string::npos;
        },
        5s));
    // The journal opens with call 7, which the initial context open sent.
    EXPECT_EQ(log.substr(0, 6), "7 0 0 ");
}

}  // namespace

namespace {

// Global because the callback is registered with no user argument.
std::atomic<int> g_burstSeen{0};
int count_burst(uint32_t, void*, void*) {
    g_burstSeen.fetch_add(1);
    return 0;
}

TEST_F(PeTest, BurstsOfEventsAllArrive) {
    ASSERT_EQ(QX_PE_RegisterEventCallback(ctx, 20, count_burst, nullptr, nullptr), QX_OK);
    // Asks the board for a burst of 1000 events with id 20.
    ASSERT_EQ(b.ctl("pe burst " + handle() + " 1000 20 8"), "ok");
    // Every one of the 1000 events reaches the callback.
    EXPECT_TRUE(qxtest::wait_for([] { return g_burstSeen.load() == 1000; }, 10s)) << g_burstSeen.load();
}

}  // namespace

namespace {

TEST(PeContext, FailedChannelOpenTakesDownWhatItMade) {
    qxtest::Cpu1Board b;
    // The first reply of the second CPU's services is the event ring's registry
    // call (the registry opened it; only its answer is lost).
    ASSERT_EQ(b.ctl("fault status 5"), "ok");
    QX_PE_Context c = nullptr;
    // The lost reply makes the init fail.
    EXPECT_NE(QX_PE_Init(&c), QX_OK);
    EXPECT_EQ(b.ctl("lookup 0xa00001"), "none");  // the audio server
    EXPECT_EQ(b.ctl("lookup 0xa00002"), "none");  // the event queue
    // Nothing the failed init made is left registered, so a second init succeeds.
    ASSERT_EQ(QX_PE_Init(&c), QX_OK);
    EXPECT_EQ(QX_PE_Close(c), QX_OK);
}

}  // namespace

namespace {

// Faults of the programming kind stop the program.
TEST(PeDeathTest, ProgrammingFaultsStopTheProgram) {
    // Each death test runs the whole program anew, so a child does not inherit threads left in
    // their current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QX_PE_Context ctx = nullptr;
    ASSERT_EQ(PE_ContextAlloc(&ctx, 0x100), QX_OK);  // a context of this process only
    // Zeroed and never returned by an init, so closing it counts as a foreign context.
    QX_PE_ContextRecord foreign{};
    // -1 is refused as a filter argument: the registration stops the program.
    int32_t noFilter = -1;
    struct Row {
        const char* what;
        std::function<void()> call;
    } rows[] = {
        {"init without out", [] { QX_PE_Init(nullptr); }},
        {"close of a foreign context", [&] { QX_PE_Close(&foreign); }},
        {"null callback", [&] { QX_PE_RegisterEventCallback(ctx, 5, nullptr, nullptr, nullptr); }},
        {"filter -1", [&] { QX_PE_RegisterEventCallback(ctx, 5, record, nullptr, &noFilter); }},
        {"data buffer of 0 bytes",
         [&] {
             QX_PE_DataBuffer b = nullptr;
             QX_PE_CreateDataBuffer(ctx, 0, &b);
         }},
        {"space of a null buffer",
         [&] {
             uint32_t n = 0;
             QX_PE_GetBufferSpace(ctx, nullptr, &n);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The assertion prints on standard output; the death test reads standard error.
        EXPECT_DEATH(
            {
                dup2(2, 1);
                r.call();
            },
            "QX_ASSERT at file .*/pe/");
    }
    // The context from PE_ContextAlloc is freed here rather than closed.
    PE_ContextFree(ctx);
}

}  // namespace
