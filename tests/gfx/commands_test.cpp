// Every drawing and object command as the server receives it (its journal), and
// the results of waited commands copied from scripted replies.
#include <fstream>
#include <functional>
#include <sstream>

#include "gfx/gfx_fixture.h"
#include "osal/byte_order.h"

namespace qxtest {
namespace {

// A row value whose high half is 0xFEED marks a new id: the loop compares the field's low 12 bits
// with tag << 8 | the session's low byte, so kId | 3 on a session ending in 0x42 expects 0x342.
constexpr uint32_t kId = 0xFEED0000;  // a field that holds a new id of the tag in the low bits

// One command call and what the last packet it adds must hold: the returned status, op, payload
// length, and little-endian words at byte offsets.
struct CommandRow {
    const char* what;
    std::function<QX_Status(Scene&)> call;
    QX_Status rc;
    uint16_t op;   // 0: nothing is sent
    size_t len;    // payload bytes
    std::vector<std::pair<size_t, uint32_t>> fields;
};

// Parameterised by board mode, so the same rows run with the board in process and in a separate
// process.
class GfxCommands : public ::testing::TestWithParam<Cpu1Board::Mode> {};

TEST_P(GfxCommands, EveryMemberAsTheServerReceivesIt) {
    Cpu1Board::Options opt;
    opt.mode = GetParam();
    GfxBoard b(nullptr, opt);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    GfxRect r1{1, 2, 3, 4}, r2{5, 6, 7, 8};
    const uint32_t optWord = 0x0BADF00D;
    // 86 points: polygon 85 fills 32 + 85 × 4 = 372 bytes, the largest payload any row here sends;
    // 86 would need 376 and is refused.
    std::vector<uint32_t> pts(86);
    for (uint32_t i = 0; i < 86; ++i) pts[i] = GFX_POINT(10 + i, 20 + (i % 7));
    std::vector<uint16_t> text(200);
    // Letters a to z repeating; 200 characters are cut to 164, since 44 + 164 × 2 = 372, while 3
    // characters take 44 + 6 bytes rounded up to 52.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint16_t>('a' + i % 26);
    uint32_t out = 0;
    // Two rectangles as little-endian 16-bit x, y, w, h, {1, 2, 3, 4} and {5, 6, 7, 8}; the update
    // row expects the first at +12, the second's w and h at +24 and the count 2 at +28.
    uint8_t rects16[16] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
    uint32_t eight[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    // Room for 44 items of 8 bytes: list 286 takes 43 (28 + 344 = 372) and refuses 44 (380); list
    // 287's items are 4 bytes, so 86 fit the same 372; list 293 of 42 needs 32 + 336 = 368.
    uint8_t items[8 * 44] = {};
    // Word 0 is 1 and word 1 the length set by rawOf; with 368 the payload is 4 + 368 = 372 and
    // 369 is too long. List 288 reads its bytes here too: 345 gives 28 + 345 = 373 and is refused,
    // while 5 bytes round up to 36.
    std::vector<uint8_t> raw(400, 0x77);
    qx::put_le32(&raw[0], 1);
    // Writes the length into the shared buffer and returns it; each row reads it during its own
    // call, so a later row's length cannot disturb an earlier one.
    auto rawOf = [&](uint32_t n) {
        qx::put_le32(&raw[4], n);
        return raw.data();
    };

    // Field masks mark the given fields: w1 and a rectangle give 0x09 in the set-attributes row.
    // "destroy" first creates a pen, so its packet is the later of two.
    std::vector<CommandRow> rows = {
        {"destroy", [&](Scene& s) { uint32_t p; GfxCreatePen(s.s, 1, 1, &p); return GfxDestroyObject(s.s, p); }, 0, 259, 8, {}},
        {"layer", [&](Scene& s) { return GfxCreateLayer(s.s, 7, 9, 0x00100020, 3, 4, &r1, 99, &out); }, 0, 260, 96,
         {{4, kId | 3}, {8, 7}, {12, 9}, {16, 0x00100020}, {20, 3}, {24, 4}, {28, 0x00020001}, {32, 0x00040003}, {36, 0}}},
        {"set attributes", [&](Scene& s) { uint32_t w1 = 5; return GfxSetLayerAttributes(s.s, s.layer, &w1, nullptr, &r2); },
         0, 262, 92, {{4, sc.layer}, {8, 0x09}, {12, 5}, {16, 0}, {24, 0x00060005}, {28, 0x00080007}}},
        {"update, no rectangles", [&](Scene& s) { return GfxUpdateLayer(s.s, s.layer, 0, nullptr, 0); }, 0, 263, 32,
         {{4, sc.layer}, {12, 0}, {28, 0x100}}},
        {"update with rectangles", [&](Scene& s) { return GfxUpdateLayer(s.s, s.layer, 0, rects16, 2); }, 0, 263, 32,
         {{12, 0x00020001}, {24, 0x00080007}, {28, 2}}},
        {"new image 5", [&](Scene& s) { return GfxNewImage(s.s, 5, 0x1234, 77, &out); }, 0, 264, 24,
         {{4, kId | 1}, {8, 0}, {12, 77}, {16, 0x1234}}},
        {"new image -1", [&](Scene& s) { return GfxNewImage(s.s, -1, 1, 2, &out); }, 0, 264, 24, {{8, 0xFFFFFFFF}}},
        {"op 266", [&](Scene& s) { uint8_t r[36]; for (int i = 0; i < 36; ++i) r[i] = uint8_t(i + 1); return GfxObjectOp266(s.s, 9, r); },
         0, 266, 48, {{4, 9}, {8, 0}, {12, 0x04030201}, {44, 0x24232221}}},
        {"op 267", [&](Scene& s) { return GfxObjectOp267(s.s, 9, &r1, nullptr); }, 0, 267, 24, {{8, 0x00020001}, {16, 0}}},
        {"pen", [&](Scene& s) { return GfxCreatePen(s.s, 1, 0xFF102030, &out); }, 0, 268, 28, {{4, kId | 2}, {8, 1}, {12, 0xFF102030}}},
        {"brush", [&](Scene& s) { return GfxCreateSolidBrush(s.s, 0x80FFFFFF, &out); }, 0, 269, 12, {{4, kId | 4}, {8, 0x80FFFFFF}}},
        {"pattern brush", [&](Scene& s) { const uint8_t p[8] = {1, 2, 3, 4, 5, 6, 7, 8}; return GfxCreatePatternBrush(s.s, p, &out); },
         0, 270, 16, {{4, kId | 4}, {8, 0x04030201}, {12, 0x08070605}}},
        {"brush 271", [&](Scene& s) { return GfxCreateBrush271(s.s, eight, &out); }, 0, 271, 264,
         {{4, kId | 4}, {8, 11}, {36, 18}, {40, 0}, {260, 0}}},
        {"object 272", [&](Scene& s) { return GfxCreateObject272(s.s, 1, 2, &out); }, 0, 272, 16, {{4, kId | 5}, {8, 1}, {12, 2}}},
        {"op 278", [&](Scene& s) { return GfxImageOp278(s.s, 1, &r1, 2, 3, &r2, 4); }, 0, 278, 36,
         {{4, 1}, {8, 0x00020001}, {16, 2}, {20, 3}, {24, 0x00060005}, {32, 4}}},
        {"stub 279", [&](Scene& s) { return GfxOp279Stub(s.s); }, QX_ERR_NOT_IMPLEMENTED, 0, 0, {}},
        {"op 280", [&](Scene& s) { const uint32_t six[6] = {1, 2, 3, 4, 5, 6}; return GfxObjectOp280(s.s, 1, &r1, &r2, six); },
         0, 280, 48, {{16, 0x00060005}, {24, 1}, {44, 6}}},
        {"op 281", [&](Scene& s) { return GfxImageOp281(s.s, 1, &r1, 2, 3, &r2, 4, 5); }, 0, 281, 40, {{32, 4}, {36, 5}}},
        {"op 282", [&](Scene& s) { return GfxImageOp282(s.s, 0, nullptr, 0, nullptr, nullptr, 6); }, 0, 282, 40, {{36, 6}}},
        {"op 283", [&](Scene& s) { return GfxImageOp283(s.s, 1, nullptr, 2, 3, nullptr, 4); }, 0, 283, 36, {{32, 4}}},
        {"raw 368", [&](Scene& s) { return GfxSendRawCommand(s.s, rawOf(368)); }, 0, 284, 372, {{4, 1}, {8, 368}, {12, 0x77777777}}},
        {"raw 369", [&](Scene& s) { return GfxSendRawCommand(s.s, rawOf(369)); }, QX_GFX_ERR_TOO_LONG, 0, 0, {}},
        {"raw length 0", [&](Scene& s) { return GfxSendRawCommand(s.s, rawOf(0)); }, QX_ERR_BAD_MESSAGE, 0, 0, {}},
        {"raw NULL", [&](Scene& s) { return GfxSendRawCommand(s.s, nullptr); }, QX_ERR_POINTER, 0, 0, {}},
        {"op 285", [&](Scene& s) { return GfxImageOp285(s.s, 1, &r1, 2, 3, 4, &r2, &optWord); }, 0, 285, 40,
         {{20, 3}, {24, 4}, {28, 0x00060005}, {36, optWord}}},
        {"list 286 43", [&](Scene& s) { return GfxListOp286(s.s, 1, 43, items, 2, &r1, &optWord); }, 0, 286, 372,
         {{4, 1}, {8, 2}, {12, 0x00020001}, {20, optWord}, {24, 43}}},
        {"list 286 44", [&](Scene& s) { return GfxListOp286(s.s, 1, 44, items, 2, nullptr, nullptr); }, QX_ERR_FAILED, 0, 0, {}},
        {"list 287 86", [&](Scene& s) { return GfxListOp287(s.s, 1, 86, items, 2, nullptr, nullptr); }, 0, 287, 372, {{24, 86}}},
        {"list 288 5 bytes", [&](Scene& s) { const uint8_t by[5] = {9, 9, 9, 9, 9}; return GfxListOp288(s.s, 1, 2, nullptr, 5, by, nullptr); },
         0, 288, 36, {{24, 5}, {28, 0x09090909}, {32, 0x09}}},
        {"list 288 345", [&](Scene& s) { return GfxListOp288(s.s, 1, 2, nullptr, 345, raw.data(), nullptr); }, QX_ERR_FAILED, 0, 0, {}},
        {"list NULL items", [&](Scene& s) { return GfxListOp287(s.s, 1, 3, nullptr, 2, nullptr, nullptr); }, QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"op 290", [&](Scene& s) { return GfxImageOp290(s.s, 1, &r1, 2, 3, &r2, &optWord); }, 0, 290, 36, {{32, optWord}}},
        {"op 291", [&](Scene& s) { return GfxObjectOp291(s.s, 1, nullptr, &r2); }, 0, 291, 24, {{8, 0}, {16, 0x00060005}}},
        {"polygon 85", [&](Scene& s) { return GfxFillPolygon(s.s, s.layer, 85, pts.data(), s.pen, s.brush, &r2, &optWord); }, 0, 292, 372,
         {{4, sc.layer}, {8, sc.pen}, {12, sc.brush}, {16, 0x00060005}, {24, optWord}, {28, 85}, {32, GFX_POINT(10, 20)}, {368, pts[84]}}},
        {"polygon 86", [&](Scene& s) { return GfxFillPolygon(s.s, s.layer, 86, pts.data(), s.pen, s.brush, nullptr, nullptr); },
         QX_ERR_FAILED, 0, 0, {}},
        {"polygon 0", [&](Scene& s) { return GfxFillPolygon(s.s, s.layer, 0, pts.data(), s.pen, s.brush, nullptr, nullptr); }, 0, 0, 0, {}},
        {"list 293 42", [&](Scene& s) { return GfxListOp293(s.s, s.layer, 42, items, 0, 0, nullptr, nullptr); }, 0, 293, 368, {{28, 42}}},
        {"op 294", [&](Scene& s) { return GfxImageOp294(s.s, 1, nullptr, 2, 3, 4, nullptr, nullptr); }, 0, 294, 40, {{36, 0}}},
        {"op 296", [&](Scene& s) { return GfxObjectOp296(s.s, 1, 2, 3, &optWord); }, 0, 296, 20, {{16, optWord}}},
        {"clear", [&](Scene& s) { return GfxClearLayer(s.s, s.layer, 0xFFFFFFFF, &r1, &r2, &optWord); }, 0, 300, 32,
         {{4, sc.layer}, {8, 0xFFFFFFFF}, {12, 0x00020001}, {20, 0x00060005}, {28, optWord}}},
        {"op 301", [&](Scene& s) { return GfxObjectOp301(s.s, 1, 2); }, 0, 301, 12, {{8, 2}}},
        {"op 302", [&](Scene& s) { return GfxImageOp302(s.s, 1, nullptr, 2, 3, 4, nullptr, nullptr); }, 0, 302, 40, {}},
        {"op 303", [&](Scene& s) { return GfxImageOp303(s.s, 1, &r1, 2, 3, 4, 5, &r2, &optWord); }, 0, 303, 44,
         {{28, 5}, {32, 0x00060005}, {40, optWord}}},
        {"op 304", [&](Scene& s) { return GfxImageOp304(s.s, 1, nullptr, 2, 3, 4, 5, nullptr, nullptr); }, 0, 304, 44, {{28, 5}}},
        {"font, no name", [&](Scene& s) { return GfxCreateFont(s.s, 0, nullptr, 16, 1, 0, &out); }, 0, 307, 24,
         {{4, kId | 6}, {8, 0}, {12, 16}, {16, 1}, {20, 0}}},
        {"font, 25 characters", [&](Scene& s) { return GfxCreateFont(s.s, 0, "ABCDEFGHIJKLMNOPQRSTUVWXY", 20, 2, 3, &out); }, 0, 307, 44,
         {{16, 0x00030002}, {20, 0x44434241}, {36, 0x54535251}, {40, 0}}},
        {"font, NULL out", [&](Scene& s) { return GfxCreateFont(s.s, 0, nullptr, 16, 1, 0, nullptr); }, QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"op 308", [&](Scene& s) { return GfxObjectOp308(s.s, 1, 2, 3); }, 0, 308, 16, {{12, 3}}},
        {"text 200", [&](Scene& s) { return GfxDrawText(s.s, s.layer, s.font, text.data(), 200, GFX_POINT(5, 40), 7, 0xFF000000, 0xFFFF00FF, &r1, &optWord); },
         0, 312, 372, {{4, sc.layer}, {8, sc.font}, {12, 164}, {16, GFX_POINT(5, 40)}, {20, 7}, {24, 0xFF000000}, {28, 0xFFFF00FF},
                       {32, 0x00020001}, {40, optWord}, {44, 0x00620061}, {368, 0x00680067}}},
        {"text 3", [&](Scene& s) { return GfxDrawText(s.s, s.layer, s.font, text.data(), 3, 0, 0, 0, 0, nullptr, nullptr); }, 0, 312, 52,
         {{12, 3}, {48, 0x63}}},
        {"text 0", [&](Scene& s) { return GfxDrawText(s.s, s.layer, s.font, text.data(), 0, 0, 0, 0, 0, nullptr, nullptr); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"flush without wait", [&](Scene& s) { return GfxFlush(s.s, 0); }, 0, 314, 8, {{4, 0}}},
        {"op 315", [&](Scene& s) { return GfxImageOp315(s.s, 1, &r1, 2, 3, &r2); }, 0, 315, 32, {{24, 0x00060005}}},
        {"op 317", [&](Scene& s) { uint8_t by[32]; for (int i = 0; i < 32; ++i) by[i] = uint8_t(0xA0 + i); return GfxObjectOp317(s.s, 4, by); },
         0, 317, 40, {{4, 4}, {8, 0xA3A2A1A0}, {36, 0xBFBEBDBC}}},
        {"op 318", [&](Scene& s) { return GfxObjectOp318(s.s, 1, 2, 3, 4); }, 0, 318, 20, {{16, 4}}},
        {"op 320", [&](Scene& s) { return GfxObjectOp320(s.s, 9); }, 0, 320, 8, {{4, 9}}},
        {"op 324", [&](Scene& s) { return GfxImageOp324(s.s, 1, &r1, 2, &r2, &r1, 3, 4); }, 0, 324, 44,
         {{20, 0x00060005}, {28, 0x00020001}, {36, 3}, {40, 4}}},
        {"op 325 c 1", [&](Scene& s) { const uint32_t rec[4] = {21, 22, 23, 24}; return GfxImageOp325(s.s, 1, nullptr, 2, 3, rec, &r2, 1, 5, 6); },
         0, 325, 60, {{24, 21}, {36, 24}, {40, 0x00060005}, {48, 1}, {52, 5}, {56, 6}}},
        {"op 325 c 2", [&](Scene& s) { const uint32_t rec[4] = {21, 22, 23, 24}; return GfxImageOp325(s.s, 1, nullptr, 2, 3, rec, nullptr, 2, 5, 6); },
         0, 325, 60, {{24, 0}, {36, 0}, {48, 2}}},
        {"op 325 a 0", [&](Scene& s) { const uint32_t rec[4] = {}; return GfxImageOp325(s.s, 1, nullptr, 2, 0, rec, nullptr, 1, 5, 6); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"op 326", [&](Scene& s) { return GfxLayerOp326(s.s, s.layer, 7, 0, nullptr, 1); }, 0, 326, 32, {{8, 7}, {28, 0x101}}},
        {"unknown session", [&](Scene&) { return GfxCreatePen(0x4242, 1, 1, &out); }, QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"pen, NULL out", [&](Scene& s) { return GfxCreatePen(s.s, 1, 1, nullptr); }, QX_ERR_BAD_MESSAGE, 0, 0, {}},
    };

    // Counts the packets already judged, closing flush included, so the next row's packets start
    // right after them.
    size_t seen = 0;
    // The session's low byte, expected in the low bits of every new id.
    uint32_t low = sc.s & 0xFF;
    for (const CommandRow& row : rows) {
        if (!row.call) continue;
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(sc), row.rc);
        ASSERT_EQ(GfxFlush(sc.s, 1), QX_OK);
        std::vector<Packet> pkts;
        journal(b.dir(), &pkts, nullptr);
        ASSERT_GE(pkts.size(), seen + 1);
        std::vector<Packet> fresh(pkts.begin() + static_cast<long>(seen), pkts.end() - 1);  // the flush is last
        seen = pkts.size();
        if (row.op == 0) {
            EXPECT_TRUE(fresh.empty());
            continue;
        }
        ASSERT_FALSE(fresh.empty());
        // The last packet is the row's own; an earlier one may come from a helper call such as the
        // pen created before "destroy".
        const Packet& p = fresh.back();
        EXPECT_EQ(p.op, row.op);
        EXPECT_EQ(p.payload.size(), row.len);
        // Every packet starts with the session.
        EXPECT_EQ(p.w(0), sc.s);
        for (auto [off, v] : row.fields) {
            // Id fields are compared on their low 12 bits only; their upper bits are not fixed by
            // the rows.
            if ((v & 0xFFFF0000) == kId)
                EXPECT_EQ(p.w(off) & 0xFFF, (v & 0xF) << 8 | low) << "+" << off;
            else
                EXPECT_EQ(p.w(off), v) << "+" << off;
        }
    }
    // Closed before the open checks below, which make sessions of their own.
    EXPECT_EQ(GfxClose(sc.s), QX_OK);

    // The open blocks: the name cut to 8 characters, the length rounded to words.
    struct Name {
        const char* name;
        size_t len;
    } names[] = {{"LAYER2", 24}, {"ABCDEFGHI", 24}, {"", 16}, {nullptr, 16}, {"ABCD", 20}, {"ABCDE", 24}, {"ABC", 20}};
    // The sizes fit 16 + 4 × ceil(n / 4) for a name of n characters after the cut: "ABC" and
    // "ABCD" take 20, "ABCDE" 24, "ABCDEFGHI" as 8 characters also 24, an empty or null name 16.
    for (const Name& n : names) {
        uint32_t h = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, n.name, &h), QX_OK);
        std::vector<std::pair<int, std::vector<uint8_t>>> calls;
        journal(b.dir(), nullptr, &calls);
        // The last call 2 in the journal is the one this open just made.
        auto it = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.first == 2; });
        ASSERT_NE(it, calls.rend());
        EXPECT_EQ(it->second.size(), n.len) << (n.name ? n.name : "NULL");
        // The block ends in a zero byte whatever the name's length.
        EXPECT_EQ(it->second[it->second.size() - 1], 0);
        EXPECT_EQ(GfxClose(h), QX_OK);
    }
    // Every session opened in this test has been closed again.
    EXPECT_EQ(b.ctl("gfx sessions"), "");
}

// Spells each word as its four bytes, least significant first, in lower-case hex: 0x00020001 gives
// "01000200", the form scripted replies take.
std::string hexwords(std::initializer_list<uint32_t> ws) {
    std::string out;
    char b[9];
    for (uint32_t w : ws) {
        for (int i = 0; i < 4; ++i) {
            snprintf(b, sizeof b, "%02x", (w >> (8 * i)) & 0xFF);
            out += b;
        }
    }
    return out;
}

TEST(GfxWaited, ResultsComeFromInsideTheReply) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    // Scripts the body and result of the server's next reply to op; the result defaults to "0",
    // and a failing one such as 0x80004005 makes the call return QX_ERR_FAILED.
    auto script = [&](int op, const std::string& hex, const char* result = "0") {
        ASSERT_EQ(b.ctl("gfx reply " + std::to_string(op) + " " + hex + " " + result), "ok");
    };
    uint32_t w1 = 0, w2 = 0, w3 = 0, word = 0;
    uint16_t h1 = 0, h2 = 0;
    GfxRect rect{};
    // Session, layer, mask 0x3F, then the fields in fixed slots: 0x11 to 0x55 and a rectangle of
    // 0x00020001 and 0x00040003, which reads as x 1 and h 4.
    script(261, hexwords({sc.s, sc.layer, 0x3F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00020001, 0x00040003}));
    ASSERT_EQ(GfxGetLayerAttributes(sc.s, sc.layer, &w1, &w2, &w3, &rect, &h1, &h2), QX_OK);
    EXPECT_EQ(w1, 0x11u);
    EXPECT_EQ(w2, 0x22u);
    EXPECT_EQ(w3, 0x33u);
    EXPECT_EQ(h1, 0x44);
    EXPECT_EQ(h2, 0x55);
    EXPECT_EQ(rect.x, 1);
    EXPECT_EQ(rect.h, 4);
    // Only what was asked and what the reply's mask has.
    w1 = w2 = 0;
    // Mask 0x02: the reply still has w1's slot, but only w2 is copied, so w1 keeps 0.
    script(261, hexwords({sc.s, sc.layer, 0x02, 0x11, 0x22}));
    ASSERT_EQ(GfxGetLayerAttributes(sc.s, sc.layer, &w1, &w2, nullptr, nullptr, nullptr, nullptr), QX_OK);
    EXPECT_EQ(w1, 0u);
    EXPECT_EQ(w2, 0x22u);
    // A mask that claims fields past the reply's end.
    script(261, hexwords({sc.s, sc.layer, 0x3F, 0x11}));
    w1 = 7;
    // Refused as a whole: w1 keeps 7, so the reply is checked before any field is copied.
    EXPECT_EQ(GfxGetLayerAttributes(sc.s, sc.layer, &w1, &w2, &w3, &rect, &h1, &h2), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(w1, 7u);

    script(273, hexwords({0x99}));
    EXPECT_EQ(GfxQueryOp273(sc.s, 1, 2, &word), QX_OK);
    EXPECT_EQ(word, 0x99u);
    script(273, "-");
    EXPECT_EQ(GfxQueryOp273(sc.s, 1, 2, &word), QX_ERR_BAD_MESSAGE);
    script(273, hexwords({0x98}), "0x80004005");
    EXPECT_EQ(GfxQueryOp273(sc.s, 1, 2, &word), QX_ERR_FAILED);
    EXPECT_EQ(word, 0x99u);  // untouched on a failed result

    script(274, hexwords({0xA1, 0xA2, 0x03}));
    EXPECT_EQ(GfxQueryOp274(sc.s, 1, &w1, &w2), QX_OK);
    EXPECT_EQ(w1, 0xA1u);
    EXPECT_EQ(w2, 0xA2u);
    script(295, hexwords({0xB1}));
    EXPECT_EQ(GfxQueryOp295(sc.s, 1, 2, &word), QX_OK);
    EXPECT_EQ(word, 0xB1u);
    script(311, hexwords({0xC1}));
    const uint16_t t[3] = {'a', 'b', 'c'};
    EXPECT_EQ(GfxQueryOp311(sc.s, 1, t, 3, 0, &word), QX_OK);
    EXPECT_EQ(word, 0xC1u);
    std::vector<uint16_t> long_text(179, 'x');
    // 179 characters are refused with QX_ERR_FULL where 3 are sent.
    EXPECT_EQ(GfxQueryOp311(sc.s, 1, long_text.data(), 179, 0, &word), QX_ERR_FULL);

    // Text: cut to the caller's room; a text not ended inside the reply is refused.
    char text[8];
    script(306, hexwords({0x5, 0x6c6c6568, 0x0000006f}));
    // A room of 4 keeps three characters and the terminator; word still gets 5.
    EXPECT_EQ(GfxQueryOp306(sc.s, 1, &word, text, 4), QX_OK);
    EXPECT_EQ(word, 5u);
    EXPECT_STREQ(text, "hel");
    script(306, hexwords({0x5, 0x6c6c6568}));
    // The same reply without the word holding the terminator is refused.
    EXPECT_EQ(GfxQueryOp306(sc.s, 1, &word, text, sizeof text), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(GfxQueryOp306(sc.s, 0, &word, text, sizeof text), QX_ERR_BAD_ARGUMENT);

    uint8_t bytes[8] = {};
    script(309, hexwords({0x04030201, 0x08070605}));
    EXPECT_EQ(GfxQueryOp309(sc.s, 1, 0, 8, bytes), QX_OK);
    EXPECT_EQ(bytes[7], 8);
    script(309, hexwords({0x04030201}));
    // A 4-byte reply where 8 bytes are asked is refused.
    EXPECT_EQ(GfxQueryOp309(sc.s, 1, 0, 8, bytes), QX_ERR_BAD_MESSAGE);

    uint32_t rec[10] = {};
    script(310, hexwords({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(GfxQueryOp310(sc.s, 1, rec), QX_OK);
    EXPECT_EQ(rec[9], 10u);
    script(327, "-", "0x80007067");
    EXPECT_EQ(GfxQueryOp327(sc.s, 1), QX_ERR_NOT_FOUND);

    GfxImageBuffer ib{};
    uint32_t img = 0;
    ASSERT_EQ(GfxNewImage(sc.s, 0, 0, 0, &img), QX_OK);
    // The image words come from reply word 2 on, so words[6] is the ninth word, 9.
    script(265, hexwords({0, 0x1234, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(GfxGetImageBuffer(sc.s, img, &ib), QX_OK);
    EXPECT_EQ(ib.block, 0u);
    EXPECT_EQ(ib.address, 0u);  // no block: no address on this side
    EXPECT_EQ(ib.words[6], 9u);

    // The image id the server confirms; the picture need not exist when the reply is scripted.
    uint32_t image = 0;
    script(298, hexwords({sc.s, 0x12345}));
    // The id is the reply's second word, not one made on this side.
    EXPECT_EQ(GfxCreateImage(sc.s, 0, 0x77, &image), QX_OK);
    EXPECT_EQ(image, 0x12345u);
    EXPECT_EQ(GfxCreateImage(sc.s, 0, 0x77, &image), QX_ERR_NOT_FOUND);  // nothing lent by that decoder
    EXPECT_EQ(GfxCreateImage(sc.s, 0, 0, &image), QX_ERR_BAD_ARGUMENT);

    // A font file from a GSB that does not map.
    EXPECT_EQ(GfxInstallFontFile(sc.s, 0x12345679, 100, &word), QX_ERR_HANDLE);
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
}

// The session named "DirectFB": its layer remembered, markers in w1 of 262.
TEST(GfxWaited, DirectFbBookkeeping) {
    GfxBoard b(nullptr);
    uint32_t s = 0, layer = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "DirectFB", &s), QX_OK);
    ASSERT_EQ(GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &layer), QX_OK);
    ASSERT_EQ(GfxFlush(s, 1), QX_OK);
    std::vector<Packet> before;
    journal(b.dir(), &before, nullptr);
    const GfxRect r{9, 8, 7, 6};
    const uint32_t remember = 0xABCDABCD, forget = 0xABCD1234, send = 0x1234ABCD, w2 = 55;
    EXPECT_EQ(GfxSetLayerAttributes(0, 0, &remember, nullptr, &r), QX_OK);  // nothing sent
    EXPECT_EQ(GfxSetLayerAttributes(0, 0, &forget, nullptr, nullptr), QX_OK);
    EXPECT_EQ(GfxSetLayerAttributes(0, 0, &send, &w2, &r), QX_OK);  // on the DirectFB session and its layer
    EXPECT_EQ(GfxSetLayerAttributes(0, 0, nullptr, &w2, nullptr), QX_ERR_BAD_ARGUMENT);  // no marker: session 0
    ASSERT_EQ(GfxFlush(s, 1), QX_OK);
    std::vector<Packet> after;
    journal(b.dir(), &after, nullptr);
    // Remembering and forgetting added nothing: the only new packets are the 262 and the closing
    // flush, so the 262 is second to last.
    ASSERT_EQ(after.size(), before.size() + 2);
    const Packet& p = after[after.size() - 2];
    EXPECT_EQ(p.op, 262);
    EXPECT_EQ(p.w(0), s);
    // Sent on the DirectFB session's layer although session and layer 0 were passed.
    EXPECT_EQ(p.w(4), layer);
    // Mask 0x0B: w1, w2 and the rectangle given, 0x02 added to the 0x09 of w1 and a rectangle
    // alone.
    EXPECT_EQ(p.w(8), 0x0Bu);
    EXPECT_EQ(p.w(12), send);
    EXPECT_EQ(p.w(16), 0u);  // the remembered value, not w2
    EXPECT_EQ(GfxClose(s), QX_OK);
}

// Runs every GfxCommands test in both board modes.
INSTANTIATE_TEST_SUITE_P(Modes, GfxCommands, ::testing::Values(Cpu1Board::InProcess, Cpu1Board::Process));

}  // namespace
}  // namespace qxtest
