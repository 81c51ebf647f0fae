// Audio-converter commands as the engine sends them to this CPU's device
// server (`pe adac`), and the device layer underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "pe/pe_agent.h"
#include "pe/pe_dev.h"
#include "support/cpu1_fixture.h"

namespace {

// One reply line from the device server, split into its parts.
struct Reply {
    // 99 marks a line that parse could not read, so it never matches the 0 the tests expect.
    unsigned status = 99, length = 0;
    std::vector<uint32_t> words;
};

// Expects "status <n> <label> <length> words" followed by the words; the label is not checked. Any
// other line returns the defaults with no words.
Reply parse(const std::string& line) {
    Reply r;
    std::istringstream in(line);
    std::string a, b, c;
    if (!(in >> a >> r.status >> b >> r.length >> c) || a != "status" || c != "words") return r;
    // Each word is read with base 0, so decimal and 0x-prefixed hex both work.
    std::string w;
    while (in >> w) r.words.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 0)));
    return r;
}

// Counted atomically. The other globals are read only after the command has returned.
std::atomic<int> g_calls{0};
uint32_t g_command = 0;
std::vector<uint32_t> g_args;
void* g_user = nullptr;

int test_callback(uint32_t command, const uint32_t* args, void* user) {
    g_command = command;
    g_args.assign(args, args + 3);
    g_user = user;
    ++g_calls;
    // Expected back as the reply's last word, the result.
    return 0x1234;
}

int counting_callback(uint32_t, const uint32_t*, void*) {
    ++g_calls;
    return 7;
}

class AudioConverters : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(QX_PE_Init(&ctx), QX_OK); }
    void TearDown() override {
        // ctx stays null if Init failed in SetUp, and then it is not closed.
        if (ctx) {
            EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
        }
    }
    // A command with its words, the printed lines alongside.
    Reply adac(const std::string& words, std::string* printed = nullptr) {
        // Device functions print a line for each command they carry out, and capturing stdout lets
        // a row compare it.
        testing::internal::CaptureStdout();
        std::string out = b.ctl("pe adac " + words);
        // Flushed first, so text still in stdio's buffer is captured too.
        std::fflush(stdout);
        std::string p = testing::internal::GetCapturedStdout();
        if (printed) *printed = p;
        return parse(out);
    }

    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
};

TEST_F(AudioConverters, CommandsWithoutCallback) {
    struct Row {
        const char* words;
        uint32_t result;
        const char* printed;
    } rows[] = {
        {"1 2 48000 0", 0x80007057u, ""},
        {"4 0 1 0", 0xFFFFFFFFu, "QX_PE_DevSetMute->Id: 0, Mute: 1\n"},
        {"1 1 44100 0", 0xFFFFFFFFu, "QX_PE_DevSetSampleFreq->Id: 1, Freq: 44100\n"},
        {"2 0 24 3 0", 0xFFFFFFFFu, "QX_PE_DevSetDataFmt->Id: 0, BW: 24, Mode: 3\n"},
        {"5 1 2 3 0", 0xFFFFFFFFu, "QX_PE_DevSetAttenuation->Id: 1, Channel: 2, Level: 3\n"},
        {"10 0 1 32000 0", 0xFFFFFFFFu, "QX_PE_DevSetDeemphasis->Id: 0, Deemp Flag: 1, Freq: 32000\n"},
        {"7 5 1 0", 0x80007057u, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.words);
        std::string printed;
        Reply rep = adac(r.words, &printed);
        EXPECT_EQ(rep.status, 0u);
        ASSERT_FALSE(rep.words.empty());
        // A 0x80007057 result goes with no printed line, the same word that a refused id gets in
        // SyncStoresTheBlockPerId.
        EXPECT_EQ(rep.words.back(), r.result);
        EXPECT_EQ(printed, r.printed);
    }
}

TEST_F(AudioConverters, SyncStoresTheBlockPerId) {
    std::string words = "11";
    // Command 11 with 13 block words, 100 to 112, then id 1 and the result slot: 15 words, hence a
    // length of 60 bytes.
    for (int i = 0; i < 13; ++i) words += " " + std::to_string(100 + i);
    std::string printed;
    Reply rep = adac(words + " 1 0", &printed);
    EXPECT_EQ(rep.status, 0u);
    EXPECT_EQ(rep.length, 60u);
    ASSERT_EQ(rep.words.size(), 15u);
    // The result word is 1 here, not the 0xFFFFFFFF the other commands give.
    EXPECT_EQ(rep.words[14], 1u);
    EXPECT_EQ(printed, "QX_PE_DevSyncAdac->Id: 1\n");
    uint32_t got[13] = {}, other[13] = {};
    ASSERT_EQ(PE_DevLayer_GetAdacConfig(1, got), 1);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(got[i], static_cast<uint32_t>(100 + i));
    // Id 0 has a block too, still zero because nothing was synced to it.
    ASSERT_EQ(PE_DevLayer_GetAdacConfig(0, other), 1);
    EXPECT_EQ(other[0], 0u);
    // -1 for an id out of range; -2 below for a null destination.
    EXPECT_EQ(PE_DevLayer_GetAdacConfig(2, got), -1);
    EXPECT_EQ(PE_DevLayer_GetAdacConfig(0, nullptr), -2);

    // Id 2 is refused in the result word and stores nothing.
    rep = adac("11 9 9 9 9 9 9 9 9 9 9 9 9 9 2 0");
    EXPECT_EQ(rep.status, 0u);
    ASSERT_EQ(rep.words.size(), 15u);
    EXPECT_EQ(rep.words[14], 0x80007057u);
    EXPECT_EQ(QX_PE_DevSyncAdac(nullptr), QX_ERR_BAD_ARGUMENT);
}

TEST_F(AudioConverters, ShortRequests) {
    // Without the result word: served, the reply as long as the request.
    std::string printed;
    // Command 4, id 1, mute 0 and no result slot: the command word is not among the reply words,
    // so two words and 8 bytes come back.
    Reply rep = adac("4 1 0", &printed);
    EXPECT_EQ(rep.status, 0u);
    EXPECT_EQ(rep.length, 8u);
    EXPECT_EQ(rep.words, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(printed, "QX_PE_DevSetMute->Id: 1, Mute: 0\n");
    // Without all argument words: refused, nothing done.
    rep = adac("4 0", &printed);
    // "4 0" lacks the mute word.
    EXPECT_EQ(rep.status, 1u);
    EXPECT_EQ(printed, "");
    rep = adac("11 1 2 3", &printed);
    EXPECT_EQ(rep.status, 1u);
    EXPECT_EQ(printed, "");
}

TEST_F(AudioConverters, CallbackCarriesTheCommand) {
    int user = 0;
    EXPECT_EQ(QX_PE_RegisterDevCallback(nullptr, test_callback, &user), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_DevRegisterCallback(nullptr, nullptr), -2);
    ASSERT_EQ(QX_PE_RegisterDevCallback(ctx, test_callback, &user), QX_OK);
    // Command 6 with arguments 1, 2 and 1, then the result slot.
    Reply rep = adac("6 1 2 1 0");
    EXPECT_EQ(rep.status, 0u);
    ASSERT_EQ(rep.words.size(), 4u);
    EXPECT_EQ(rep.words[3], 0x1234u);
    EXPECT_EQ(g_command, 6u);
    EXPECT_EQ(g_args, (std::vector<uint32_t>{1, 2, 1}));
    EXPECT_EQ(g_user, &user);

    // Sixteen at once.
    ASSERT_EQ(QX_PE_RegisterDevCallback(ctx, counting_callback, nullptr), QX_OK);
    // Reset here so that only the sixteen commands below are counted.
    g_calls = 0;
    // With x16 the command is carried out sixteen times and one reply line is printed for each.
    std::string out = b.ctl("pe adac 3 0 2 0 x16");
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        Reply r = parse(line);
        EXPECT_EQ(r.status, 0u) << line;
        ASSERT_EQ(r.words.size(), 3u) << line;
        EXPECT_EQ(r.words[2], 7u);
        ++n;
    }
    EXPECT_EQ(n, 16);
    EXPECT_EQ(g_calls.load(), 16);
}

TEST(AudioConverterLayer, NullCallbackStops) {
    // Zeroed apart from the magic, so the record counts as a context and the null callback is
    // reached.
    QX_PE_ContextRecord rec{};
    rec.magic = QX_PE_CONTEXT_MAGIC;
    // The empty pattern accepts any output; the call runs in a child process that must die.
    EXPECT_DEATH(QX_PE_RegisterDevCallback(&rec, nullptr, nullptr), "");
}

TEST(AudioConverterLayer, EmptyDeviceTable) {
    EXPECT_EQ(PE_DevLayer_Init(), 1);
    EXPECT_EQ(QX_PE_DevInit(), 1);
    // With an empty table every id from 0 to 2 gives -1.
    EXPECT_EQ(PE_DevLayer_Status(0), -1);
    EXPECT_EQ(PE_DevLayer_Status(1), -1);
    EXPECT_EQ(PE_DevLayer_Status(2), -1);
    EXPECT_EQ(PE_DevLayer_Noop0(), 1);
}

}  // namespace
