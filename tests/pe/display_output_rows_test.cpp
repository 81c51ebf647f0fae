// Display and output calls row by row, as their tables describe them: the
// request words the engine reads, the reply words copied to the caller when
// the result is 0, nothing copied for another result, and the argument checks
// that send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>

#include "pe/pe_calls.h"
#include "pe/pe_display.h"
#include "pe/pe_output.h"
#include "support/cpu1_fixture.h"

namespace {

using Words = std::vector<std::pair<unsigned, uint32_t>>;

// What a call stores through its pointers: filled with 0xEE before each call.
struct Out {
    // Word outputs. 0xEEEEEEEE after reset marks a word that no call wrote.
    uint32_t u[6];
    // Byte outputs, each 0xEE until written.
    uint8_t b[6];
    // Block outputs. The first 0xEE byte after a block shows where the call stopped writing.
    uint8_t bytes[64];
    // The source and destination rectangles that the plane-rectangle read fills.
    QX_PE_Rect r[2];
    // Fills every byte, padding included, so untouched can compare the whole object byte by byte.
    void reset() { std::memset(this, 0xEE, sizeof *this); }
    // True only if no byte differs from a freshly reset Out, so a write of any size to any member
    // shows.
    bool untouched() const {
        Out o;
        o.reset();
        return std::memcmp(this, &o, sizeof o) == 0;
    }
};
// Global because row lambdas capture nothing yet must still reach the outputs they pass and check.
Out out;

// Input block for calls that send bytes. SetUp sets byte i to 0xA0 + i, so four bytes packed low
// byte first give words such as 0xA3A2A1A0 for bytes 0 to 3.
uint8_t in_bytes[64];

struct Row {
    const char* name;
    // id is the call number, both scripted and read back. count is the exact number of request
    // words.
    unsigned id, count;
    // Makes the call under test with the context and returns its status.
    std::function<QX_Status(QX_PE_Context)> call;
    Words sent;                           // request words (by index) the engine must read
    Words reply;                          // reply words the engine's script puts in
    std::function<void(const Out&)> got;  // what the caller must find afterwards
};

// Reads the call count from the second token of the "pe stats" reply, or gives 0 if that does not
// parse.
uint64_t calls(qxtest::Cpu1Board& b) {
    std::istringstream in(b.ctl("pe stats"));
    std::string w;
    uint64_t n = 0;
    in >> w >> n;
    return n;
}

// Builds the script for the row's next call. For example, id 1334, result 0 and reply {{3, 77}}
// give "pe script 1334 0 3=77 times=1".
std::string script(unsigned id, uint32_t result, const Words& reply) {
    std::string s = "pe script " + std::to_string(id) + " " + std::to_string(result);
    // Each reply word becomes index=value.
    for (auto& [i, v] : reply) s += " " + std::to_string(i) + "=" + std::to_string(v);
    return s + " times=1";
}

// Opens a context on a simulated CPU1 board before each test and closes it afterwards.
class DisplayOutputRows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
        // Refilled before every test because in_bytes is shared by all of them.
        for (int i = 0; i < 64; ++i) in_bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
        }
    }
    // Each row runs twice: once with result 0, where its request words and outputs are checked,
    // and once with a non-zero result, where its outputs must stay as reset.
    void run(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            out.reset();
            // Armed before the call, so the engine answers with the row's reply words.
            ASSERT_EQ(b.ctl(script(r.id, 0, r.reply)), "ok");
            ASSERT_EQ(r.call(ctx), QX_OK);
            // The request the engine received last: its call number and words.
            auto c = qxtest::last_call(b);
            EXPECT_EQ(c.id, r.id);
            // Asserted before any indexing, so a short request is never read past its end.
            ASSERT_EQ(c.words.size(), r.count);
            // Only the listed words are compared, each one whole.
            for (auto& [i, v] : r.sent) EXPECT_EQ(c.words[i], v) << "request word " << i;
            if (r.got) r.got(out);
            // A non-zero result is returned and leaves the caller's variables alone.
            out.reset();
            // Same reply words as the first pass, so any write during this pass would show.
            ASSERT_EQ(b.ctl(script(r.id, 0x80001234u, r.reply)), "ok");
            // The non-zero result comes back as the call's status, unchanged.
            EXPECT_EQ(r.call(ctx), static_cast<QX_Status>(0x80001234u));
            EXPECT_TRUE(out.untouched());
        }
    }

    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
};

// Word 0 of every request must equal this handle.
uint32_t H(QX_PE_Context c) {
    return c->remoteHandle;
}

TEST_F(DisplayOutputRows, Display) {
    const uint32_t h = H(ctx);
    // Among the rows: 1292 puts 0x1234 in the low half and 0xABCD in the high half of word 2. 1294
    // packs its two bytes low first as 0x2211. 1315, 1316, 1325 and 1424 send their two values in
    // swapped order. 1409 sends 0 in word 1 and reads its output back from word 1. 1442 leaves
    // word 3 zero between its two values. 1476's sub-calls share one call number and carry 3, 9 or
    // 10 in word 2.
    std::vector<Row> rows = {
        {"1284 nine words",
         1284,
         12,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1284(c, 1, 2, 3, 4, 5, 6, 7, 8, 9); },
         {{0, h}, {1, 1}, {5, 5}, {9, 9}},
         {},
         nullptr},
        {"1286 eight outputs",
         1286,
         12,
         [](QX_PE_Context c) {
             // The last three outputs all get u[5] and come from words 7, 8 and 9. Word 8 is not
             // scripted.
             return QX_PE_GetDisplayParam1286(c, 4, &out.u[0], &out.u[1], &out.u[2], &out.u[3], &out.u[4],
                                              &out.u[5], &out.u[5], &out.u[5]);
         },
         {{1, 4}},
         {{2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}, {7, 70}, {9, 90}},
         [](const Out& o) {
             // Outputs follow the words in order from word 2: u[0] from word 2, u[3] from word 5.
             EXPECT_EQ(o.u[0], 20u);
             EXPECT_EQ(o.u[3], 50u);
             EXPECT_EQ(o.u[5], 90u);  // the last of the three stores through it
         }},
        {"1288 plane on",
         1288,
         4,
         [](QX_PE_Context c) { return QX_PE_EnablePlane(c, 3, 1); },
         {{1, 3}},
         {},
         nullptr},
        {"1291 buffer and record",
         1291,
         8,
         [](QX_PE_Context c) {
             // A function-local static because the lambda captures nothing. Its remoteId must
             // appear as word 2.
             static QX_PE_DataBufferRecord buf{};
             buf.remoteId = 0x777;
             // The bytes go out as words 3 to 6, four per word, low byte first: word 3 is
             // 0xA3A2A1A0 (bytes 0 to 3) and word 6 is 0xAFAEADAC (bytes 12 to 15).
             return QX_PE_SetDisplayBuffer1291(c, 2, &buf, in_bytes);
         },
         {{1, 2}, {2, 0x777}, {3, 0xA3A2A1A0u}, {6, 0xAFAEADACu}},
         {},
         nullptr},
        {"1291 without record",
         1291,
         8,
         [](QX_PE_Context c) {
             static QX_PE_DataBufferRecord buf{};
             buf.remoteId = 0x778;
             // With no bytes given, words 3 and 4 go out as zero.
             return QX_PE_SetDisplayBuffer1291(c, 2, &buf, nullptr);
         },
         {{2, 0x778}, {3, 0}, {4, 0}},
         {},
         nullptr},
        {"1292 halves",
         1292,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1292(c, 1, 0x1234, 0xABCD); },
         {{1, 1}, {2, 0xABCD1234u}},
         {},
         nullptr},
        {"1293 byte in word 1",
         1293,
         3,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1293(c, 0x5A); },
         {{0, h}, {1, 0x5A}},
         {},
         nullptr},
        {"1294 two bytes",
         1294,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1294(c, 6, 0x11, 0x22); },
         {{1, 6}, {2, 0x2211}},
         {},
         nullptr},
        {"1295 rectangles",
         1295,
         7,
         [](QX_PE_Context c) {
             QX_PE_Rect s = {1, 2, 3, 4}, d = {5, 6, 7, 8};
             // Each rectangle takes two words of two 16-bit halves, low half first. x 1 and y 2
             // give 0x20001, width 3 and height 4 give 0x40003, and the destination fills words 4
             // and 5 the same way.
             return QX_PE_SetPlaneRect(c, 3, &s, &d);
         },
         {{1, 3}, {2, 0x20001}, {3, 0x40003}, {4, 0x60005}, {5, 0x80007}},
         {},
         nullptr},
        {"1297 eight bytes",
         1297,
         5,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1297(c, 1, out.bytes); },
         {{1, 1}},
         {{2, 0x04030201}, {3, 0x08070605}},
         [](const Out& o) {
             // Words 2 and 3, 0x04030201 and 0x08070605, unpack low byte first into the bytes 1 to
             // 8.
             EXPECT_EQ(o.bytes[0], 1);
             EXPECT_EQ(o.bytes[7], 8);
             // The ninth byte keeps its fill, so exactly eight bytes were written.
             EXPECT_EQ(o.bytes[8], 0xEE);
         }},
        {"1298 four bytes",
         1298,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1298(c, 1, out.bytes); },
         {},
         {{2, 0x0D0C0B0A}},
         [](const Out& o) {
             // 0x0D0C0B0A unpacks as 0x0A, 0x0B, 0x0C, 0x0D.
             EXPECT_EQ(o.bytes[0], 0x0A);
             EXPECT_EQ(o.bytes[3], 0x0D);
             // Byte 4 keeps its fill, so exactly four bytes were written.
             EXPECT_EQ(o.bytes[4], 0xEE);
         }},
        {"1303 three words and a byte",
         1303,
         7,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1303(c, 1, 2, 3, 4, 5); },
         {{2, 2}, {3, 3}, {4, 4}, {5, 5}},
         {},
         nullptr},
        {"1306 object only",
         1306,
         3,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1306(c, 9); },
         {{1, 9}},
         {},
         nullptr},
        {"1315 swapped",
         1315,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1315(c, 0x111, 0x22); },
         {{1, 0x22}, {2, 0x111}},
         {},
         nullptr},
        {"1316 swapped",
         1316,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1316(c, 0x111, 0x222); },
         {{1, 0x222}, {2, 0x111}},
         {},
         nullptr},
        {"1317 buffer last",
         1317,
         13,
         [](QX_PE_Context c) {
             // The buffer comes first among the arguments, yet its remoteId 0x999 is sent last, in
             // word 11.
             static QX_PE_DataBufferRecord buf{};
             buf.remoteId = 0x999;
             // Word 1 carries 7 and words 2 to 9 carry the 32 bytes, with word 9 holding bytes 28
             // to 31 as 0xBFBEBDBC. Word 10 carries 0x44.
             return QX_PE_SetDisplayBuffer1317(c, &buf, 7, in_bytes, 0x44);
         },
         {{1, 7}, {2, 0xA3A2A1A0u}, {9, 0xBFBEBDBCu}, {10, 0x44}, {11, 0x999}},
         {},
         nullptr},
        {"1325 swapped",
         1325,
         5,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1325(c, 1, 2, 3); },
         {{2, 3}, {3, 2}},
         {},
         nullptr},
        {"1334 query",
         1334,
         5,
         [](QX_PE_Context c) { return QX_PE_QueryDisplay1334(c, 1, 0x42, &out.u[0]); },
         {{2, 0x42}},
         {{3, 77}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 77u); }},
        {"1337 word 3",
         1337,
         5,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1337(c, 1, 0x55); },
         {{1, 1}, {3, 0x55}},
         {},
         nullptr},
        {"1338 two words",
         1338,
         5,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1338(c, 1, &out.u[0], &out.u[1]); },
         {},
         {{2, 11}, {3, 12}},
         [](const Out& o) {
             // Words 2 and 3 go to the two outputs in order.
             EXPECT_EQ(o.u[0], 11u);
             EXPECT_EQ(o.u[1], 12u);
         }},
        {"1341 byte as u32",
         1341,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1341(c, 1, &out.u[0]); },
         {},
         {{2, 0x12345678}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 0x78u); }},
        {"1348 byte of word 1",
         1348,
         3,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1348(c, &out.b[0]); },
         {},
         {{1, 0x1FF}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0xFF); }},
        {"1349 query",
         1349,
         5,
         [](QX_PE_Context c) { return QX_PE_QueryDisplay1349(c, 1, 0x33, &out.u[0]); },
         {{3, 0x33}},
         {{2, 66}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 66u); }},
        {"1357 two bytes",
         1357,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1357(c, 1, &out.b[0], &out.b[1]); },
         {},
         {{2, 0xBBAA}},
         [](const Out& o) {
             // The low byte of word 2 goes to the first output and the next byte to the second.
             EXPECT_EQ(o.b[0], 0xAA);
             EXPECT_EQ(o.b[1], 0xBB);
         }},
        {"1361 result in word 4",
         1361,
         5,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1361(c, 1, &out.u[0]); },
         {},
         {{2, 5}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 5u); }},
        {"1402 rectangles back",
         1402,
         7,
         [](QX_PE_Context c) { return QX_PE_GetPlaneRect(c, 3, &out.r[0], &out.r[1]); },
         {{1, 3}},
         {{2, 0x20001}, {3, 0x40003}, {4, 0x60005}, {5, 0x80007}},
         [](const Out& o) {
             // The reverse of 1295's packing. r[0] takes x from the low half of word 2 and height
             // from the high half of word 3.
             EXPECT_EQ(o.r[0].x, 1);
             EXPECT_EQ(o.r[0].height, 4);
             // r[1] takes y from the high half of word 4 and width from the low half of word 5.
             EXPECT_EQ(o.r[1].y, 6);
             EXPECT_EQ(o.r[1].width, 7);
         }},
        {"1409 word 1 out",
         1409,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1409(c, 0x31, &out.u[0]); },
         {{1, 0}, {2, 0x31}},
         {{1, 99}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 99u); }},
        {"1417 accepts 8",
         1417,
         3,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1417(c, 8); },
         {{1, 8}},
         {},
         nullptr},
        {"1419 accepts 7",
         1419,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1419(c, 7, 0x99); },
         {{1, 7}, {2, 0x99}},
         {},
         nullptr},
        {"1420 word 2 out",
         1420,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1420(c, 3, &out.u[0]); },
         {{1, 3}},
         {{2, 41}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 41u); }},
        {"1421 eight words",
         1421,
         12,
         [](QX_PE_Context c) {
             static const uint32_t w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             // Word 2 holds the count and words 3 to 10 the eight words, so word 10 carries the
             // last one, 8.
             return QX_PE_SetDisplayData1421(c, 2, 8, w);
         },
         {{1, 2}, {2, 8}, {3, 1}, {10, 8}},
         {},
         nullptr},
        {"1424 swapped",
         1424,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1424(c, 0x500, 0x7); },
         {{1, 7}, {2, 0x500}},
         {},
         nullptr},
        {"1427 words 1 and 2",
         1427,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1427(c, &out.u[0], &out.u[1]); },
         {},
         {{1, 3}, {2, 4}},
         [](const Out& o) {
             // The call takes no object, and words 1 and 2 come back as they are.
             EXPECT_EQ(o.u[0], 3u);
             EXPECT_EQ(o.u[1], 4u);
         }},
        {"1428 in word 2, byte of word 1 out",
         1428,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1428(c, 0x66, &out.b[0]); },
         {{2, 0x66}},
         {{1, 0x1234}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0x34); }},
        {"1429 zero-extended byte",
         1429,
         4,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1429(c, 0xFE); },
         {{1, 0xFE}},
         {},
         nullptr},
        {"1435 byte in, byte 1 out",
         1435,
         4,
         [](QX_PE_Context c) { return QX_PE_QueryDisplay1435(c, 1, 0x21, &out.b[0]); },
         {{2, 0x21}},
         {{2, 0x4321}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0x43); }},
        {"1438 buffer in word 6",
         1438,
         8,
         [](QX_PE_Context c) {
             static QX_PE_DataBufferRecord buf{};
             buf.remoteId = 0x321;
             // Mode 2 puts the buffer's remoteId in word 6. ChecksSendNothing shows mode 2 refused
             // without a buffer.
             return QX_PE_SetDisplayBuffer1438(c, 1, 2, &buf);
         },
         {{2, 2}, {6, 0x321}},
         {},
         nullptr},
        {"1439 word 2 is 2",
         1439,
         8,
         [](QX_PE_Context c) {
             // When word 2 comes back as 2, all four outputs are written.
             return QX_PE_GetDisplayParam1439(c, 1, &out.u[0], &out.u[1], &out.u[2], &out.u[3]);
         },
         {},
         {{2, 2}, {3, 33}, {4, 44}, {5, 55}},
         [](const Out& o) {
             // u[0] gets word 2, u[1] word 5, u[2] word 3 and u[3] word 4.
             EXPECT_EQ(o.u[0], 2u);
             EXPECT_EQ(o.u[1], 55u);
             EXPECT_EQ(o.u[2], 33u);
             EXPECT_EQ(o.u[3], 44u);
         }},
        {"1439 word 2 is 1",
         1439,
         8,
         [](QX_PE_Context c) {
             // The same call, but word 2 now comes back as 1.
             return QX_PE_GetDisplayParam1439(c, 1, &out.u[0], &out.u[1], &out.u[2], &out.u[3]);
         },
         {},
         {{2, 1}, {3, 33}, {4, 44}, {5, 55}},
         [](const Out& o) {
             EXPECT_EQ(o.u[0], 1u);
             // With word 2 equal to 1 only the first output is written, and u[1] and u[3] keep the
             // fill.
             EXPECT_EQ(o.u[1], 0xEEEEEEEEu);
             EXPECT_EQ(o.u[3], 0xEEEEEEEEu);
         }},
        {"1442 words 2 and 4",
         1442,
         8,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1442(c, 1, 22, 44); },
         {{2, 22}, {3, 0}, {4, 44}},
         {},
         nullptr},
        {"1475 word 1 out",
         1475,
         3,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1475(c, &out.u[0]); },
         {},
         {{1, 0xCAFE}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 0xCAFEu); }},
        {"1476 sub 3",
         1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub3(c, 5, 0xA); },
         {{1, 5}, {2, 3}, {3, 0xA}},
         {},
         nullptr},
        {"1476 sub 9",
         1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub9(c, 5, 1, 2, 3); },
         {{1, 5}, {2, 9}, {4, 1}, {5, 2}, {6, 3}},
         {},
         nullptr},
        {"1476 sub 10",
         1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub10(c, 5, 0xB); },
         {{2, 10}, {3, 0}, {4, 0xB}},
         {},
         nullptr},
        {"1477 word 2",
         1477,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1477(c, 0x88); },
         {{1, 0}, {2, 0x88}},
         {},
         nullptr},
    };
    run(rows);
}

TEST_F(DisplayOutputRows, Output) {
    const uint32_t h = H(ctx);
    // Among the rows: 1539 sends five bytes, four in word 2 and one in word 3. 1561 sends seven,
    // with word 3's top byte left zero (0x00A6A5A4). 1545 swaps its two values into words 2 and 3
    // and sends 28 bytes in words 4 to 10, or zeros without them. 1565 sends only the first byte
    // it is pointed to. 1604 takes no output number, and word 1 goes out as 0.
    std::vector<Row> rows = {
        {"1538 byte",
         1538,
         4,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1538(c, 1, 0x3C); },
         {{0, h}, {1, 1}, {2, 0x3C}},
         {},
         nullptr},
        {"1539 five bytes",
         1539,
         5,
         [](QX_PE_Context c) { return QX_PE_SetOutputData1539(c, 2, in_bytes); },
         {{1, 2}, {2, 0xA3A2A1A0u}, {3, 0xA4}},
         {},
         nullptr},
        {"1542 format without block",
         1542,
         17,
         [](QX_PE_Context c) { return QX_PE_SetOutputFormat(c, 0, 9, nullptr); },
         {{1, 0}, {2, 0x0209}},
         {},
         nullptr},
        {"1545 record",
         1545,
         12,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1545(c, 1, 0x22, 0x33, in_bytes); },
         {{2, 0x33}, {3, 0x22}, {4, 0xA3A2A1A0u}, {10, 0xBBBAB9B8u}},
         {},
         nullptr},
        {"1545 zeros",
         1545,
         12,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1545(c, 1, 0x22, 0x33, nullptr); },
         {{4, 0}, {10, 0}},
         {},
         nullptr},
        {"1546 mode order",
         1546,
         6,
         [](QX_PE_Context c) { return QX_PE_SetOutputMode(c, 1, 0, 2, 1); },
         {{1, 1}, {2, 1}, {3, 0}, {4, 2}},
         {},
         nullptr},
        {"1548 accepts 1",
         1548,
         4,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1548(c, 1, 1); },
         {{2, 1}},
         {},
         nullptr},
        {"1552 byte out",
         1552,
         4,
         [](QX_PE_Context c) { return QX_PE_GetOutputParam1552(c, 1, &out.b[0]); },
         {},
         {{2, 0x1A2}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0xA2); }},
        {"1553 five bytes out",
         1553,
         5,
         [](QX_PE_Context c) { return QX_PE_GetOutputData1553(c, 1, out.bytes); },
         {},
         {{2, 0x04030201}, {3, 0x08070605}},
         [](const Out& o) {
             // Four bytes come from word 2 and the fifth from the low byte of word 3.
             EXPECT_EQ(o.bytes[0], 1);
             EXPECT_EQ(o.bytes[4], 5);
             // Byte 5 keeps its fill, so exactly five bytes were written.
             EXPECT_EQ(o.bytes[5], 0xEE);
         }},
        {"1555 words 3, 4, 2",
         1555,
         6,
         [](QX_PE_Context c) { return QX_PE_GetOutputParam1555(c, 1, &out.u[0], &out.u[1], &out.u[2]); },
         {},
         {{2, 22}, {3, 33}, {4, 44}},
         [](const Out& o) {
             // Outputs are filled from words 3, 4 and then 2, not in word order.
             EXPECT_EQ(o.u[0], 33u);
             EXPECT_EQ(o.u[1], 44u);
             EXPECT_EQ(o.u[2], 22u);
         }},
        {"1556 28 bytes out",
         1556,
         12,
         [](QX_PE_Context c) { return QX_PE_GetOutputParam1556(c, 1, out.bytes); },
         {},
         {{4, 0x44434241}, {10, 0x5A595857}},
         [](const Out& o) {
             // Seven words, 4 to 10, give 28 bytes. Byte 0 is the low byte of word 4 and byte 27
             // the high byte of word 10.
             EXPECT_EQ(o.bytes[0], 0x41);
             EXPECT_EQ(o.bytes[27], 0x5A);
             // Byte 28 keeps its fill.
             EXPECT_EQ(o.bytes[28], 0xEE);
         }},
        {"1561 seven bytes",
         1561,
         5,
         [](QX_PE_Context c) { return QX_PE_SetOutputData1561(c, 1, in_bytes); },
         {{2, 0xA3A2A1A0u}, {3, 0x00A6A5A4u}},
         {},
         nullptr},
        {"1562 forty entries",
         1562,
         24,
         [](QX_PE_Context c) {
             // Entry i is 0x100 + i, so the packing is easy to read in the words below.
             static uint16_t e[40];
             for (int i = 0; i < 40; ++i) e[i] = static_cast<uint16_t>(0x100 + i);
             // Two 16-bit entries per word, the first in the low half: word 2 holds entries 0 and
             // 1 as 0x01010100, word 21 holds entries 38 and 39, and word 22 holds the count 40.
             return QX_PE_SetOutputData1562(c, 1, e, 40);
         },
         {{2, 0x01010100u}, {21, 0x01270126u}, {22, 40}},
         {},
         nullptr},
        {"1565 byte through a pointer",
         1565,
         6,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1565(c, 1, in_bytes, 3, 4); },
         {{2, 0xA0}, {3, 3}, {4, 4}},
         {},
         nullptr},
        {"1566 byte and two words",
         1566,
         6,
         [](QX_PE_Context c) { return QX_PE_GetOutputParam1566(c, 1, &out.b[0], &out.u[0], &out.u[1]); },
         {},
         {{2, 0x5F}, {3, 33}, {4, 44}},
         [](const Out& o) {
             // The byte is the low byte of word 2; words 3 and 4 go whole to u[0] and u[1].
             EXPECT_EQ(o.b[0], 0x5F);
             EXPECT_EQ(o.u[0], 33u);
             EXPECT_EQ(o.u[1], 44u);
         }},
        {"1567 buffer query",
         1567,
         7,
         [](QX_PE_Context c) {
             static QX_PE_DataBufferRecord buf{};
             buf.remoteId = 0x4444;
             // The remoteId goes in word 2 and 9 in word 3, and the two outputs come from words 4
             // and 5. ChecksSendNothing shows a zero remoteId refused.
             return QX_PE_QueryOutput1567(c, 1, &buf, 9, &out.u[0], &out.u[1]);
         },
         {{2, 0x4444}, {3, 9}},
         {{4, 14}, {5, 15}},
         [](const Out& o) {
             EXPECT_EQ(o.u[0], 14u);
             EXPECT_EQ(o.u[1], 15u);
         }},
        {"1568 44 bytes and a byte",
         1568,
         16,
         [](QX_PE_Context c) { return QX_PE_SetOutputData1568(c, 1, 0x12, in_bytes, 0x7E); },
         {{2, 0x12}, {3, 0xA3A2A1A0u}, {13, 0xCBCAC9C8u}, {14, 0x7E}},
         {},
         nullptr},
        {"1572 words 3 and 4",
         1572,
         6,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1572(c, 1, 5, 6); },
         {{2, 0}, {3, 5}, {4, 6}},
         {},
         nullptr},
        {"1575 word 2",
         1575,
         4,
         [](QX_PE_Context c) { return QX_PE_OutputCall1575(c, 1, 0x71); },
         {{2, 0x71}},
         {},
         nullptr},
        {"1590 32 bytes",
         1590,
         11,
         [](QX_PE_Context c) { return QX_PE_SetOutputData1590(c, 1, in_bytes); },
         {{2, 0xA3A2A1A0u}, {9, 0xBFBEBDBCu}},
         {},
         nullptr},
        {"1591 byte and words",
         1591,
         6,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1591(c, 1, 0xF1, 3, 4); },
         {{2, 0xF1}, {3, 3}, {4, 4}},
         {},
         nullptr},
        {"1604 no output number",
         1604,
         4,
         [](QX_PE_Context c) { return QX_PE_GetOutputParam1604(c, &out.u[0]); },
         {{1, 0}},
         {{2, 1604}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 1604u); }},
        {"1358 format and block",
         1358,
         17,
         [](QX_PE_Context c) { return QX_PE_GetOutputFormat(c, 1, &out.b[0], out.bytes); },
         {{1, 1}},
         {{2, 0x0305}, {3, 0x04030201}, {15, 0x34333231}},
         [](const Out& o) {
             // The format byte is the low byte of word 2, so 0x0305 gives 5.
             EXPECT_EQ(o.b[0], 5);
             EXPECT_EQ(o.bytes[0], 1);
             // Words 3 to 15, thirteen in all, fill bytes 0 to 51. Byte 51 is the high byte of
             // word 15.
             EXPECT_EQ(o.bytes[51], 0x34);
             // Byte 52 keeps its fill, so the block stops at 52 bytes.
             EXPECT_EQ(o.bytes[52], 0xEE);
         }},
    };
    run(rows);
}

// The members of one shape each, row by row: object 6 in word 1 unless the
// row says otherwise; u8 values are compared in their byte only.
struct Simple {
    // Same meaning as in Row.
    unsigned id, count;
    std::function<QX_Status(QX_PE_Context)> call;
    std::vector<std::tuple<unsigned, uint32_t, uint32_t>> sent;  // word, value, mask
    // The reply words the script answers with.
    Words reply;
    std::function<void(const Out&)> got;
};

using SetU8 = QX_Status (*)(QX_PE_Context, uint32_t, uint8_t);
using SetW = QX_Status (*)(QX_PE_Context, uint32_t, uint32_t);
using SetWW = QX_Status (*)(QX_PE_Context, uint32_t, uint32_t, uint32_t);
using GetW = QX_Status (*)(QX_PE_Context, uint32_t, uint32_t*);
using GetU8 = QX_Status (*)(QX_PE_Context, uint32_t, uint8_t*);
using GetWW = QX_Status (*)(QX_PE_Context, uint32_t, uint32_t*, uint32_t*);
// A mask that compares the whole word.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// Object 6 and byte 0xA7 in four words. Word 2 is compared through mask 0xFF, so its upper bits
// are free.
Simple set_u8(unsigned id, SetU8 f) {
    return {id, 4,      [f](QX_PE_Context c) { return f(c, 6, 0xA7); }, {{1, 6, kAll}, {2, 0xA7, 0xFF}},
            {}, nullptr};
}
// Object 6 in word 1 and 0x12345678 whole in word 2, in four words.
Simple set_w(unsigned id, SetW f) {
    return {id,
            4,
            [f](QX_PE_Context c) { return f(c, 6, 0x12345678); },
            {{1, 6, kAll}, {2, 0x12345678, kAll}},
            {},
            nullptr};
}
// Five words: object 6, then the two values in words 2 and 3.
Simple set_ww(unsigned id, SetWW f) {
    return {id,
            5,
            [f](QX_PE_Context c) { return f(c, 6, 0x111, 0x222); },
            {{1, 6, kAll}, {2, 0x111, kAll}, {3, 0x222, kAll}},
            {},
            nullptr};
}
// Reply word 2 must reach the output unchanged.
Simple get_w(unsigned id, GetW f) {
    return {id,
            4,
            [f](QX_PE_Context c) { return f(c, 6, &out.u[0]); },
            {{1, 6, kAll}},
            {{2, 0x13579BDF}},
            [](const Out& o) { EXPECT_EQ(o.u[0], 0x13579BDFu); }};
}
// Reply word 2 has a different byte in each position, so an output of 0xF0 shows the low byte was
// taken.
Simple get_u8(unsigned id, GetU8 f) {
    return {id,
            4,
            [f](QX_PE_Context c) { return f(c, 6, &out.b[0]); },
            {{1, 6, kAll}},
            {{2, 0x3C2B1AF0}},
            [](const Out& o) {
                EXPECT_EQ(o.b[0], 0xF0);
                // b[1] keeps its fill, so only one byte was written.
                EXPECT_EQ(o.b[1], 0xEE);
            }};
}
// Words 2 and 3 go to the two outputs in order.
Simple get_ww(unsigned id, GetWW f) {
    return {id,
            5,
            [f](QX_PE_Context c) { return f(c, 6, &out.u[0], &out.u[1]); },
            {{1, 6, kAll}},
            {{2, 21}, {3, 31}},
            [](const Out& o) {
                EXPECT_EQ(o.u[0], 21u);
                EXPECT_EQ(o.u[1], 31u);
            }};
}

TEST_F(DisplayOutputRows, EveryOtherMember) {
    // A static because the row lambdas capture nothing. Its remoteId 0x5151 must appear in word 6
    // of the 1440 request.
    static QX_PE_DataBufferRecord buf{};
    buf.remoteId = 0x5151;
    // Among the hand-written rows: 1319 sends its two values swapped, 1415 and 1416 pack two bytes
    // low first into word 2, and 1422 returns only the low byte of word 2 as a word (0xABCD gives
    // 0xCD). 1431's argument is compared in its low byte only.
    const std::vector<Simple> rows = {
        set_u8(1289, QX_PE_SetDisplayParam1289),
        set_ww(1296, QX_PE_SetDisplayParam1296),
        set_w(1299, QX_PE_SetDisplayParam1299),
        set_w(1300, QX_PE_SetDisplayParam1300),
        set_u8(1302, QX_PE_SetDisplayParam1302),
        set_u8(1307, QX_PE_SetDisplayParam1307),
        set_u8(1308, QX_PE_SetDisplayParam1308),
        set_u8(1309, QX_PE_SetDisplayParam1309),
        set_u8(1310, QX_PE_SetDisplayParam1310),
        set_u8(1311, QX_PE_SetDisplayParam1311),
        set_u8(1312, QX_PE_SetDisplayParam1312),
        set_ww(1313, QX_PE_SetDisplayParam1313),
        {1314,
         5,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1314(c, 6, 0xA7, 0x99); },
         {{1, 6, kAll}, {2, 0xA7, 0xFF}, {3, 0x99, kAll}},
         {},
         nullptr},
        set_u8(1318, QX_PE_SetDisplayParam1318),
        {1319,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1319(c, 0x31, 0x32); },
         {{1, 0x32, kAll}, {2, 0x31, kAll}},
         {},
         nullptr},
        set_u8(1320, QX_PE_SetDisplayParam1320),
        set_u8(1321, QX_PE_SetDisplayParam1321),
        set_u8(1322, QX_PE_SetDisplayParam1322),
        set_ww(1323, QX_PE_SetDisplayParam1323),
        set_w(1324, QX_PE_SetDisplayParam1324),
        {1326,
         3,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1326(c, 0xB4); },
         {{1, 0xB4, 0xFF}},
         {},
         nullptr},
        set_ww(1327, QX_PE_SetDisplayParam1327),
        set_w(1328, QX_PE_SetDisplayParam1328),
        set_w(1329, QX_PE_SetDisplayParam1329),
        set_w(1330, QX_PE_SetDisplayParam1330),
        set_ww(1331, QX_PE_SetDisplayParam1331),
        set_ww(1332, QX_PE_SetDisplayParam1332),
        {1333,
         5,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1333(c, 6, 0xA7, 0x99); },
         {{1, 6, kAll}, {2, 0xA7, 0xFF}, {3, 0x99, kAll}},
         {},
         nullptr},
        set_w(1335, QX_PE_SetDisplayParam1335),
        set_w(1336, QX_PE_SetDisplayParam1336),
        get_u8(1339, QX_PE_GetDisplayParam1339),
        get_u8(1340, QX_PE_GetDisplayParam1340),
        get_w(1342, QX_PE_GetDisplayParam1342),
        get_w(1347, QX_PE_GetDisplayParam1347),
        {1350,
         3,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1350(c, &out.b[0]); },
         {},
         {{1, 0x1C2}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0xC2); }},
        get_ww(1351, QX_PE_GetDisplayParam1351),
        get_w(1352, QX_PE_GetDisplayParam1352),
        get_w(1353, QX_PE_GetDisplayParam1353),
        {1354,
         5,
         [](QX_PE_Context c) { return QX_PE_QueryDisplay1354(c, 6, 0x44, &out.u[0]); },
         {{1, 6, kAll}, {2, 0x44, kAll}},
         {{3, 54}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 54u); }},
        {1355,
         5,
         [](QX_PE_Context c) { return QX_PE_QueryDisplay1355(c, 6, 0x45, &out.u[0]); },
         {{1, 6, kAll}, {2, 0x45, kAll}},
         {{3, 55}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 55u); }},
        get_ww(1359, QX_PE_GetDisplayParam1359),
        get_w(1360, QX_PE_GetDisplayParam1360),
        get_w(1367, QX_PE_GetDisplayParam1367),
        {1368, 3, [](QX_PE_Context c) { return QX_PE_DisplayCall1368(c, 6); }, {{1, 6, kAll}}, {}, nullptr},
        set_w(1369, QX_PE_SetDisplayParam1369),
        set_u8(1376, QX_PE_SetDisplayParam1376),
        get_u8(1392, QX_PE_GetDisplayParam1392),
        {1393,
         5,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1393(c, 6, &out.b[0], &out.u[0]); },
         {{1, 6, kAll}},
         {{2, 0x193}, {3, 1393}},
         [](const Out& o) {
             // A byte from word 2 (0x193 gives 0x93) and a whole word from word 3.
             EXPECT_EQ(o.b[0], 0x93);
             EXPECT_EQ(o.u[0], 1393u);
         }},
        get_u8(1394, QX_PE_GetDisplayParam1394),
        get_u8(1395, QX_PE_GetDisplayParam1395),
        get_u8(1396, QX_PE_GetDisplayParam1396),
        get_u8(1397, QX_PE_GetDisplayParam1397),
        get_u8(1398, QX_PE_GetDisplayParam1398),
        get_u8(1399, QX_PE_GetDisplayParam1399),
        get_w(1400, QX_PE_GetDisplayParam1400),
        get_w(1401, QX_PE_GetDisplayParam1401),
        get_u8(1408, QX_PE_GetDisplayParam1408),
        {1410,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1410(c, 0x32, &out.u[0]); },
         {{2, 0x32, kAll}},
         {{1, 1410}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 1410u); }},
        set_u8(1411, QX_PE_SetDisplayParam1411),
        set_u8(1412, QX_PE_SetDisplayParam1412),
        set_u8(1413, QX_PE_SetDisplayParam1413),
        set_u8(1414, QX_PE_SetDisplayParam1414),
        {1415,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1415(c, 6, 0x15, 0x51); },
         {{1, 6, kAll}, {2, 0x5115, 0xFFFF}},
         {},
         nullptr},
        {1416,
         4,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1416(c, 6, 0x16, 0x61); },
         {{1, 6, kAll}, {2, 0x6116, 0xFFFF}},
         {},
         nullptr},
        {1418,
         3,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1418(c, 0xB8); },
         {{1, 0xB8, 0xFF}},
         {},
         nullptr},
        {1422,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1422(c, 6, &out.u[0]); },
         {{1, 6, kAll}},
         {{2, 0xABCD}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 0xCDu); }},
        {1423,
         12,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1423(c, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); },
         {{1, 1, kAll}, {10, 10, kAll}},
         {},
         nullptr},
        get_w(1425, QX_PE_GetDisplayParam1425),
        {1426,
         3,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1426(c, &out.u[0]); },
         {},
         {{1, 1426}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 1426u); }},
        {1430,
         4,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1430(c, 0xF0); },
         {{1, 0xF0, kAll}},
         {},
         nullptr},
        {1431,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1431(c, 7, &out.u[0]); },
         {{1, 7, 0xFF}},
         {{2, 1431}},
         [](const Out& o) { EXPECT_EQ(o.u[0], 1431u); }},
        {1432,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1432(c, &out.b[0]); },
         {},
         {{1, 0x132}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0x32); }},
        get_u8(1433, QX_PE_GetDisplayParam1433),
        get_u8(1434, QX_PE_GetDisplayParam1434),
        get_u8(1436, QX_PE_GetDisplayParam1436),
        {1437,
         4,
         [](QX_PE_Context c) { return QX_PE_GetDisplayParam1437(c, &out.b[0]); },
         {},
         {{1, 0x137}},
         [](const Out& o) { EXPECT_EQ(o.b[0], 0x37); }},
        {1440,
         8,
         [](QX_PE_Context c) { return QX_PE_SetDisplayBuffer1440(c, 6, 1, &buf); },
         {{1, 6, kAll}, {2, 1, kAll}, {6, 0x5151, kAll}},
         {},
         nullptr},
        {1441,
         6,
         [](QX_PE_Context c) { return QX_PE_SetDisplayParam1441(c, 6, 1, 2, 3); },
         {{1, 6, kAll}, {2, 1, kAll}, {3, 2, kAll}, {4, 3, kAll}},
         {},
         nullptr},
        set_w(1472, QX_PE_SetDisplayParam1472),
        get_w(1473, QX_PE_GetDisplayParam1473),
        {1474, 3, [](QX_PE_Context c) { return QX_PE_DisplayCall1474(c, 6); }, {{1, 6, kAll}}, {}, nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub1(c, 6, 0x71); },
         {{2, 1, kAll}, {3, 0x71, kAll}},
         {},
         nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub2(c, 6, 0x72); },
         {{2, 2, kAll}, {3, 0x72, kAll}},
         {},
         nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub4(c, 6, 0x74); },
         {{2, 4, kAll}, {3, 0x74, kAll}},
         {},
         nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub5(c, 6, 0x75); },
         {{2, 5, kAll}, {3, 0x75, kAll}},
         {},
         nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub6(c, 6, 0x76); },
         {{2, 6, kAll}, {3, 0x76, kAll}},
         {},
         nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub7(c, 6, 0x77); },
         {{2, 7, kAll}, {3, 0x77, kAll}},
         {},
         nullptr},
        {1476,
         8,
         [](QX_PE_Context c) { return QX_PE_DisplayCall1476Sub8(c, 6, 0x78); },
         {{2, 8, kAll}, {3, 0x78, kAll}},
         {},
         nullptr},
        set_u8(1540, QX_PE_SetOutputParam1540),
        set_w(1541, QX_PE_SetOutputParam1541),
        set_ww(1543, QX_PE_SetOutputParam1543),
        set_w(1547, QX_PE_SetOutputParam1547),
        set_ww(1549, QX_PE_SetOutputParam1549),
        get_u8(1554, QX_PE_GetOutputParam1554),
        get_w(1557, QX_PE_GetOutputParam1557),
        get_w(1558, QX_PE_GetOutputParam1558),
        get_ww(1559, QX_PE_GetOutputParam1559),
        get_w(1560, QX_PE_GetOutputParam1560),
        set_w(1563, QX_PE_SetOutputParam1563),
        get_w(1564, QX_PE_GetOutputParam1564),
        {1569,
         16,
         [](QX_PE_Context c) { return QX_PE_SetOutputParam1569(c, 6, 0x69); },
         {{1, 6, kAll}, {2, 0x69, kAll}},
         {},
         nullptr},
        set_w(1573, QX_PE_SetOutputParam1573),
        get_w(1574, QX_PE_GetOutputParam1574),
        set_w(1586, QX_PE_SetOutputParam1586),
        get_w(1587, QX_PE_GetOutputParam1587),
        set_w(1588, QX_PE_SetOutputParam1588),
        set_w(1592, QX_PE_SetOutputParam1592),
        get_w(1593, QX_PE_GetOutputParam1593),
        get_w(1594, QX_PE_GetOutputParam1594),
        set_w(1600, QX_PE_SetOutputParam1600),
        set_w(1601, QX_PE_SetOutputParam1601),
        set_w(1602, QX_PE_SetOutputParam1602),
        set_w(1603, QX_PE_SetOutputParam1603),
        get_w(1605, QX_PE_GetOutputParam1605),
        get_w(1606, QX_PE_GetOutputParam1606),
        get_w(1607, QX_PE_GetOutputParam1607),
        set_w(1608, QX_PE_SetOutputParam1608),
    };
    // Unlike run, this loop compares word 0 with the handle for every row.
    const uint32_t h = ctx->remoteHandle;
    for (const Simple& r : rows) {
        SCOPED_TRACE(r.id);
        out.reset();
        ASSERT_EQ(b.ctl(script(r.id, 0, r.reply)), "ok");
        ASSERT_EQ(r.call(ctx), QX_OK);
        auto c = qxtest::last_call(b);
        EXPECT_EQ(c.id, r.id);
        ASSERT_EQ(c.words.size(), r.count);
        EXPECT_EQ(c.words[0], h);
        // Each listed word is masked before the compare. For a set_u8 row, word 2 passes if its
        // low byte is 0xA7.
        for (auto& [i, v, m] : r.sent) EXPECT_EQ(c.words[i] & m, v) << "request word " << i;
        if (r.got) r.got(out);
        // The second pass repeats run's check with a non-zero result.
        out.reset();
        ASSERT_EQ(b.ctl(script(r.id, 0x80001234u, r.reply)), "ok");
        EXPECT_EQ(r.call(ctx), static_cast<QX_Status>(0x80001234u));
        EXPECT_TRUE(out.untouched());
    }
}

TEST_F(DisplayOutputRows, ChecksSendNothing) {
    uint32_t u = 0;
    uint8_t byte = 0;
    QX_PE_Rect r{};
    // 41 entries, one more than the 1562 limit, so the array really holds as many entries as the
    // call is told.
    uint16_t e[41] = {};
    // Nine words for the count-9 row.
    const uint32_t w[9] = {};
    // A record whose remoteId is zero.
    QX_PE_DataBufferRecord noId{};
    // Each row is a call that its own checks refuse, with the status it must return. 1417's second
    // row passes 0x109 cast to a byte, which is 9.
    const struct {
        const char* name;
        std::function<QX_Status()> call;
        QX_Status want;
    } rows[] = {
        {"1417 refuses 9", [&] { return QX_PE_DisplayCall1417(ctx, 9); }, QX_ERR_BAD_ARGUMENT},
        {"1417 compares the low byte",
         [&] { return QX_PE_DisplayCall1417(ctx, static_cast<uint8_t>(0x109)); }, QX_ERR_BAD_ARGUMENT},
        {"1419 refuses 8", [&] { return QX_PE_SetDisplayParam1419(ctx, 8, 0); }, QX_ERR_BAD_ARGUMENT},
        {"1420 refuses 8", [&] { return QX_PE_GetDisplayParam1420(ctx, 8, &u); }, QX_ERR_BAD_ARGUMENT},
        {"1420 NULL", [&] { return QX_PE_GetDisplayParam1420(ctx, 1, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1421 count 9", [&] { return QX_PE_SetDisplayData1421(ctx, 1, 9, w); }, QX_ERR_BAD_ARGUMENT},
        {"1421 NULL words", [&] { return QX_PE_SetDisplayData1421(ctx, 1, 1, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1286 NULL", [&] { return QX_PE_GetDisplayParam1286(ctx, 1, &u, &u, &u, &u, &u, &u, &u, nullptr); },
         QX_ERR_POINTER},
        {"1392 NULL", [&] { return QX_PE_GetDisplayParam1392(ctx, 1, nullptr); }, QX_ERR_POINTER},
        {"1393 NULL", [&] { return QX_PE_GetDisplayParam1393(ctx, 1, &byte, nullptr); }, QX_ERR_POINTER},
        {"1439 NULL", [&] { return QX_PE_GetDisplayParam1439(ctx, 1, &u, &u, nullptr, &u); },
         QX_ERR_BAD_ARGUMENT},
        {"1438 mode 2 needs a buffer", [&] { return QX_PE_SetDisplayBuffer1438(ctx, 1, 2, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1440 mode 1 needs a buffer", [&] { return QX_PE_SetDisplayBuffer1440(ctx, 1, 1, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1291 NULL buffer", [&] { return QX_PE_SetDisplayBuffer1291(ctx, 1, nullptr, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1298 NULL (unchecked in the table)", [&] { return QX_PE_GetDisplayParam1298(ctx, 1, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1402 NULL", [&] { return QX_PE_GetPlaneRect(ctx, 1, &r, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1548 refuses 2", [&] { return QX_PE_SetOutputParam1548(ctx, 1, 2); }, QX_ERR_BAD_ARGUMENT},
        {"1562 41 entries", [&] { return QX_PE_SetOutputData1562(ctx, 1, e, 41); }, QX_ERR_BAD_ARGUMENT},
        {"1567 remote id 0", [&] { return QX_PE_QueryOutput1567(ctx, 1, &noId, 0, &u, &u); },
         QX_ERR_BAD_ARGUMENT},
        {"1567 NULL buffer", [&] { return QX_PE_QueryOutput1567(ctx, 1, nullptr, 0, &u, &u); },
         QX_ERR_BAD_ARGUMENT},
        {"1555 NULL fourth (unchecked in the table)",
         [&] { return QX_PE_GetOutputParam1555(ctx, 1, &u, &u, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1587 NULL (unchecked in the table)", [&] { return QX_PE_GetOutputParam1587(ctx, 1, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1590 NULL (unchecked in the table)", [&] { return QX_PE_SetOutputData1590(ctx, 1, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"1358 NULL format", [&] { return QX_PE_GetOutputFormat(ctx, 1, nullptr, nullptr); },
         QX_ERR_BAD_ARGUMENT},
        {"bad context", [&] { return QX_PE_SetOutputMode(nullptr, 1, 0, 2, 1); }, QX_ERR_HANDLE},
        {"foreign context",
         [&] {
             // A zeroed record did not come from QX_PE_Init and must be refused with
             // QX_ERR_HANDLE.
             QX_PE_ContextRecord fake{};
             return QX_PE_EnablePlane(&fake, 3, 1);
         },
         QX_ERR_HANDLE},
    };
    for (const auto& row : rows) {
        // The engine's call count before the row. It must not change, which shows the refusal came
        // before any request.
        const uint64_t before = calls(b);
        EXPECT_EQ(row.call(), row.want) << row.name;
        EXPECT_EQ(calls(b), before) << row.name << " sent a call";
    }
    // The bounds themselves pass.
    EXPECT_EQ(QX_PE_SetOutputParam1548(ctx, 1, 0), QX_OK);
    // 0 and 40 are accepted, next to the refused 2 and 41.
    EXPECT_EQ(QX_PE_SetOutputData1562(ctx, 1, e, 40), QX_OK);
    // A transport failure is returned as it stands and leaves the outputs.
    ASSERT_EQ(b.ctl("fault status 5"), "ok");
    // Set after the transport was made to fail with status 5 for the next call.
    u = 0x1234;
    // The transport's status comes back unchanged.
    EXPECT_EQ(QX_PE_GetOutputParam1557(ctx, 1, &u), static_cast<QX_Status>(0x80c00005u));
    // The output keeps the value it had before the call.
    EXPECT_EQ(u, 0x1234u);
}

}  // namespace
