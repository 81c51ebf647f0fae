// Global engine calls 16, 19, 20, 21 and 28: the words the engine reads and
// what comes back to the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pe/pe_calls.h"
#include "pe/pe_global.h"
#include "support/cpu1_fixture.h"

using qxtest::last_call;

namespace {

// Fixture for the call tests: each test gets its own simulated board `b` and a context opened on
// it. TearDown closes the context only when Init set it, so a failed SetUp adds no second failure
// from Close.
class GlobalCalls : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(QX_PE_Init(&ctx), QX_OK); }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
        }
    }
    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
};

TEST_F(GlobalCalls, WordsSent) {
    const uint32_t rec[5] = {0x10, 0x11, 0x12, 0x13, 0x14};
    uint32_t out = 0;
    struct Row {
        const char* name;
        std::function<QX_Status()> fn;
        unsigned id;
        std::vector<uint32_t> words;  // after word 0, as far as set
    } rows[] = {
        {"16", [&] { return QX_PE_GlobalCall16(ctx, 7, rec, &out); }, 16, {7, 0x11, 0x12, 0x13, 0x14, 0x10, 0, 0}},
        {"19", [&] { return QX_PE_GlobalCall19(ctx, 3, 4); }, 19, {3, 4, 0}},
        {"20", [&] { return QX_PE_GlobalCall20(ctx, 5, 6); }, 20, {5, 6, 0}},
        {"21", [&] { return QX_PE_GlobalCall21(ctx); }, 21, {0}},
        {"28/0", [&] { return QX_PE_GlobalCall28Sub0(ctx, 1, 2, 3, nullptr); }, 28,
         {2, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"28/1", [&] { return QX_PE_GlobalCall28Sub1(ctx, 9); }, 28,
         {9, 0, 0x100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Each row is run twice. The first run must return QX_OK, and the board's last call must carry
    // the row's id and words. The second run follows a scripted reply with result 5.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.fn(), QX_OK);
        auto c = last_call(b);
        EXPECT_EQ(c.id, r.id);
        // The engine always sees one word more than the row lists, because word 0 is the context's
        // remote handle and is checked on its own. Row "16" has 8 listed words, so 9 arrive.
        ASSERT_EQ(c.words.size(), r.words.size() + 1);
        EXPECT_EQ(c.words[0], ctx->remoteHandle);
        // In row "16" the count 7 goes first, then rec[1] to rec[4] (0x11 to 0x14), then rec[0]
        // (0x10), then two zero words.
        EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + 1, c.words.end()), r.words);
        // A non-zero result comes back as it stands.
        ASSERT_EQ(b.ctl("pe script " + std::to_string(r.id) + " 5 times=1"), "ok");
        // The script makes the engine answer the next call with this id with result 5, once. The
        // same call must hand that 5 back as its status.
        EXPECT_EQ(r.fn(), 5u);
        // No context: nothing sent.
        EXPECT_EQ(QX_PE_GlobalCall21(nullptr), QX_ERR_HANDLE);
    }
}

TEST_F(GlobalCalls, RepliesReachTheCaller) {
    const uint32_t rec[5] = {1, 2, 3, 4, 5};
    uint32_t out = 0xAAAA;
    // Both the record and the output pointer are needed; leaving out either gives a bad-argument
    // status.
    EXPECT_EQ(QX_PE_GlobalCall16(ctx, 0, nullptr, &out), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_GlobalCall16(ctx, 0, rec, nullptr), QX_ERR_BAD_ARGUMENT);
    // Reply word 7 is scripted to 0xbeef with result 0, and GlobalCall16 copies that word into
    // out.
    ASSERT_EQ(b.ctl("pe script 16 0 7=0xbeef times=1"), "ok");
    ASSERT_EQ(QX_PE_GlobalCall16(ctx, 0, rec, &out), QX_OK);
    EXPECT_EQ(out, 0xBEEFu);
    ASSERT_EQ(b.ctl("pe script 16 3 7=0x1 times=1"), "ok");
    // With result 3, reply word 7 (0x1) is not copied: out keeps 0xBEEF from the call before and
    // the 3 comes back as the status.
    EXPECT_EQ(QX_PE_GlobalCall16(ctx, 0, rec, &out), 3u);
    EXPECT_EQ(out, 0xBEEFu);

    uint8_t area[68];
    std::memset(area, 0xEE, sizeof area);
    // Reply words 5 to 21 fill the 68 bytes of area, four per word, low byte first. Word 5 =
    // 0x04030201 gives area[0..3] = 01 02 03 04, unset word 6 gives area[4] = 0, and word 21 gives
    // area[64..67] = 11 22 33 44.
    ASSERT_EQ(b.ctl("pe script 28 0 5=0x04030201 21=0x44332211"), "ok");
    ASSERT_EQ(QX_PE_GlobalCall28Sub0(ctx, 0, 0, 5, area), QX_OK);
    EXPECT_EQ(area[0], 0xEE);  // third argument not 0: untouched
    ASSERT_EQ(QX_PE_GlobalCall28Sub0(ctx, 0, 0, 0, area), QX_OK);
    EXPECT_EQ(area[0], 1);
    EXPECT_EQ(area[3], 4);
    EXPECT_EQ(area[4], 0);
    EXPECT_EQ(area[64], 0x11);
    EXPECT_EQ(area[67], 0x44);
}

}  // namespace
