// Bulk data through blocks of the window: colour tables, pixels written and read
// back (and shown), the array command, properties, table uploads and the direct
// drawing calls, as the server receives them; replies that lie about their
// sizes; and every block handed over freed again.
#include <functional>

#include "gfx/gfx_fixture.h"

namespace qxtest {
namespace {

// Returns the board's reply to "shm live" as opaque text; tests only compare it with a reply taken
// earlier, so any block left behind or freed twice shows as a difference.
std::string live(GfxBoard& b) { return b.ctl("shm live"); }

// Spells bytes as upper-case hex, high digit first, two digits a byte: {0x01, 0x2F} gives "012F",
// the form the board's "gfx property" script is given here.
std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t v : bytes) out += {digits[v >> 4], digits[v & 15]};
    return out;
}

// Waits (bounded) until the window holds as many blocks as at the start.
void expect_live(GfxBoard& b, const std::string& baseline) {
    // Polls rather than comparing once: blocks whose packets reached the ring are freed by the
    // server, which may happen after the call has returned, so the count can lag for a while.
    EXPECT_TRUE(GfxBoard::wait_for([&] { return live(b) == baseline; }, 5000))
        << "live " << live(b) << ", baseline " << baseline;
}

// Every id from 0 to 15 is checked against the table, 12 to 15 giving 0. Ids past 15 give 0 even
// when their low four bits name a row with a size: 16 would be row 0 (4 bytes), 0x8000000B row 11
// (2 bytes).
TEST(GfxBulk, PixelFormats) {
    const uint32_t bytes[16] = {4, 4, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2, 0, 0, 0, 0};
    for (uint32_t id = 0; id < 16; ++id) EXPECT_EQ(GfxBytesPerPixel(id), bytes[id]) << id;
    EXPECT_EQ(GfxBytesPerPixel(16), 0u);  // row 0, but not its id
    EXPECT_EQ(GfxBytesPerPixel(0x8000000Bu), 0u);
}

// One bulk call and what the journal must show for it: the status it returns, the op and payload
// length of the single packet it adds, and words at byte offsets of that payload, read
// little-endian by Packet::w.
struct BulkRow {
    const char* what;
    std::function<QX_Status()> call;
    QX_Status rc;
    uint16_t op;  // 0: nothing sent in the ring
    // Expected payload size in bytes; unused when op is 0.
    size_t len;
    // Pairs of byte offset and expected 32-bit word; offsets not listed are not checked.
    std::vector<std::pair<size_t, uint32_t>> fields;
};

// Each row runs between two flushes and is judged by the packets it alone added to the journal.
// The GSB and every block are freed at the end, and the live count must come back to the baseline.
TEST(GfxBulk, EveryMemberAsTheServerReceivesIt) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    const std::string baseline = live(b);
    // Table ranges of the rows: 250 + 6 ends at 256 and is sent, 250 + 7 would end at 257 and is
    // refused with no packet.
    uint32_t entries[7] = {0xFF000001, 2, 3, 4, 5, 6, 7};
    // 100 pixels of 4 bytes. The write row passes pitch 100 and expects 128 at +24, 100 rounded up
    // to the next multiple of 32, while the read row's stride of 80 arrives unchanged.
    std::vector<uint8_t> src(100 * 4, 0x5A);
    // Packed as y << 16 | x and h << 16 | w: {8, 9, 20, 4} becomes 0x00090008 and 0x00040014, the
    // words the pixel rows expect at +12 and +16.
    GfxRect px{8, 9, 20, 4};
    std::vector<uint32_t> itemsA(80, 0xA0A0A0A0);
    std::vector<uint8_t> itemsB(32 * 3, 0xB5);
    // An A item is one word, a B item 32 bytes, and items start at +68: 75 A items take 68 + 300 =
    // 368 bytes and 3 B items 68 + 96 = 164, both in the ring packet. 80 A items would take 388,
    // so that row expects op 319 with 0x1000 set and an 8-byte payload, the items going in a
    // block.
    GfxItemArray a80{80, itemsA.data()}, a75{75, itemsA.data()}, b3{3, itemsB.data()};
    uint8_t record[48];
    // Bytes 0 to 47 make the record's place readable: the 75-item row expects 0x03020100 at +4 and
    // 0x2F2E2D2C at +48, so the record fills +4 to +51.
    for (int i = 0; i < 48; ++i) record[i] = static_cast<uint8_t>(i);
    uint32_t out = 0;
    std::vector<uint32_t> items30(30, 0x14141414);
    // 30 words on the ring: 24 + 30 × 4 = 144 bytes, the first item at +24 and the last at +140.
    GfxItemArray p14{30, items30.data()};
    const uint32_t h512[9] = {512, 11, 12, 13, 14, 15, 16, 17, 18};
    const uint32_t h4[9] = {4, 21, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint32_t> table(85, 0x7A);
    // The kind-512 upload sends the header's nine words from +8 and table words 0 to 8 from +44 in
    // 80 bytes; kind 4 with 21 entries sends a 44-byte packet with 0x1000 set instead.
    table[0] = 21;  // 21 entries: 340 bytes
    uint32_t word = 0x44;
    QX_CC_ShmHandle gsb = 0;
    void* gsbAddr = nullptr;
    // A 4096-byte GSB for the draw rows; its handle must reach +4 of the payload, and it is freed
    // before the live count is compared with the baseline taken before it existed.
    ASSERT_EQ(GsbAlloc(64 * 16 * 4, &gsb, &gsbAddr), QX_OK);

    // Rows with op 0 are refused or empty calls that must add no packet; "table of 0" even returns
    // 0 yet sends nothing. Only the low byte of a table start reaches +8, so 0x1FA arrives as 250.
    std::vector<BulkRow> rows = {
        {"table 250 + 6", [&] { return GfxSetTableEntries275(sc.s, sc.layer, 250, 6, entries, 1); }, 0, 275, 32,
         {{4, sc.layer}, {8, 250}, {12, 6}, {16, 0}, {20, 0}, {28, 0}}},
        {"table 0x1FA + 6 (low byte)", [&] { return GfxSetTableEntries276(sc.s, sc.layer, 0x1FA, 6, entries, 0); }, 0,
         276, 32, {{8, 250}, {12, 6}}},
        {"table 250 + 7", [&] { return GfxSetTableEntries275(sc.s, sc.layer, 250, 7, entries, 1); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"table of 0", [&] { return GfxSetTableEntries275(sc.s, sc.layer, 0, 0, nullptr, 1); }, 0, 0, 0, {}},
        {"table unknown session", [&] { return GfxSetTableEntries275(sc.s + 1, sc.layer, 0, 1, entries, 1); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"pixels pitch 100", [&] { return GfxWritePixels(sc.s, sc.layer, 3, 100, &px, src.data(), 1); }, 0, 299, 36,
         {{4, sc.layer}, {8, 3}, {12, 0x00090008}, {16, 0x00040014}, {20, 4}, {24, 128}, {32, 0}}},
        {"pixels without rectangle", [&] { return GfxWritePixels(sc.s, sc.layer, 0, 100, nullptr, src.data(), 1); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"pixels of height 0",
         [&] { GfxRect r{0, 0, 4, 0}; return GfxWritePixels(sc.s, sc.layer, 0, 100, &r, src.data(), 1); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"pixels past the window",
         [&] { GfxRect r{0, 0, 4, 0xFFFF}; return GfxWritePixels(sc.s, sc.layer, 0, 0xFFFFFFF0u, &r, src.data(), 1); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"read without stride", [&] { return GfxReadPixels(sc.s, sc.layer, &px, 0, src.data(), src.size()); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"read taller than the destination",
         [&] { return GfxReadPixels(sc.s, sc.layer, &px, 200, src.data(), src.size()); }, QX_ERR_BAD_ARGUMENT, 0, 0,
         {}},
        {"read", [&] { return GfxReadPixels(sc.s, sc.layer, &px, 80, src.data(), src.size()); }, 0, 297, 36,
         {{4, sc.layer}, {8, 0x00090008}, {16, 1}, {20, 4}, {24, 80}, {28, 0}}},
        {"array 80 items", [&] { return GfxArrayOp319(sc.s, record, &a80, nullptr, &out); }, 0, 319 | 0x1000, 8, {}},
        {"array 75 items", [&] { return GfxArrayOp319(sc.s, record, &a75, nullptr, &out); }, 0, 319, 368,
         {{4, 0x03020100}, {48, 0x2F2E2D2C}, {52, 75}, {60, 0}, {64, 0}, {68, 0xA0A0A0A0}, {364, 0xA0A0A0A0}}},
        {"array B only", [&] { return GfxArrayOp319(sc.s, nullptr, nullptr, &b3, &out); }, 0, 319, 164,
         {{4, 0}, {52, 0}, {56, 0}, {60, 3}, {68, 0xB5B5B5B5}}},
        {"array without out", [&] { return GfxArrayOp319(sc.s, record, &a75, nullptr, nullptr); },
         QX_ERR_BAD_MESSAGE, 0, 0, {}},
        {"property 0 on the ring", [&] { uint8_t r[16]; return GfxProperty(sc.s, 1, 0, r, 0); }, QX_ERR_BAD_ARGUMENT,
         0, 0, {}},
        {"property 0 direct without record", [&] { return GfxProperty(sc.s, 1, 0, nullptr, 1); }, QX_ERR_POINTER, 0, 0,
         {}},
        {"property 22", [&] { return GfxProperty(sc.s, 1, 22, &word, 1); }, QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"property 14 without items",
         [&] { GfxItemArray e{0, items30.data()}; return GfxProperty(sc.s, 1, 14, &e, 1); }, QX_ERR_BAD_ARGUMENT, 0, 0,
         {}},
        {"property 14 on the ring", [&] { return GfxProperty(sc.s, 0x99, 14, &p14, 0); }, 0, 321, 144,
         {{0, sc.s}, {4, 0x99}, {8, 14}, {16, 30}, {24, 0x14141414}, {140, 0x14141414}}},
        {"property 1 without record on the ring", [&] { return GfxProperty(sc.s, 2, 1, nullptr, 0); }, 0, 321, 16,
         {{8, 1}, {12, 0}}},
        {"property 8 on the ring", [&] { return GfxProperty(sc.s, 3, 8, &word, 0); }, 0, 321, 20, {{16, 0x44}}},
        {"upload 512", [&] { return GfxUploadTable(sc.s, h512, table.data(), 1); }, 0, 323, 80,
         {{4, 0}, {8, 512}, {12, 11}, {40, 18}, {44, 21}, {76, 0x7A}}},
        {"upload kind 4 of 21", [&] { return GfxUploadTable(sc.s, h4, table.data(), 1); }, 0, 323 | 0x1000, 44,
         {{8, 4}, {12, 21}}},
        {"upload kind 3", [&] { const uint32_t h[9] = {3}; return GfxUploadTable(sc.s, h, table.data(), 1); },
         QX_ERR_NOT_IMPLEMENTED, 0, 0, {}},
        {"upload session 0", [&] { return GfxUploadTable(0, h512, table.data(), 1); }, QX_GFX_ERR_NO_SESSION, 0, 0, {}},
        {"upload unknown session", [&] { return GfxUploadTable(sc.s + 1, h512, table.data(), 1); },
         QX_GFX_ERR_NOT_AVAILABLE, 0, 0, {}},
        {"upload without table", [&] { return GfxUploadTable(sc.s, h512, nullptr, 1); }, QX_GFX_ERR_NULL_ARGUMENT, 0,
         0, {}},
        {"draw from GSB", [&] { return GfxDrawFromBuffer(sc.s, gsb, sc.layer, 0, 64, 32, 16, 5, 6, &px); }, 0, 316, 48,
         {{4, gsb}, {8, sc.layer}, {12, 0}, {16, 64}, {20, 32}, {24, 16}, {28, 5}, {32, 6}, {36, 0x00090008}, {44, 0}}},
        {"draw from GSB 0", [&] { return GfxDrawFromBuffer(sc.s, 0, sc.layer, 0, 64, 32, 16, 5, 6, &px); },
         QX_ERR_HANDLE, 0, 0, {}},
        {"draw from GSB, format 12", [&] { return GfxDrawFromBuffer(sc.s, gsb, 0, 12, 64, 32, 16, 0, 0, nullptr); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
        {"draw from GSB, d 0", [&] { return GfxDrawFromBuffer(sc.s, gsb, 0, 0, 64, 32, 0, 0, 0, nullptr); },
         QX_ERR_BAD_ARGUMENT, 0, 0, {}},
    };
    // Each row is framed by two waited flushes; only packets after the first journal read and
    // before the second flush count, so nothing left from an earlier row is taken for this one's.
    std::vector<Packet> seen;
    for (const BulkRow& r : rows) {
        SCOPED_TRACE(r.what);
        size_t before = 0;
        // Result not checked: this flush only puts anything still queued into the journal before
        // the count is taken.
        GfxFlush(sc.s, 1);
        seen.clear();
        journal(b.dir(), &seen, nullptr);
        before = seen.size();
        EXPECT_EQ(r.call(), r.rc);
        ASSERT_EQ(GfxFlush(sc.s, 1), QX_OK);
        seen.clear();
        journal(b.dir(), &seen, nullptr);
        // At least the closing flush must be there, even when the row sent nothing.
        ASSERT_GE(seen.size(), before + 1);
        std::vector<Packet> added(seen.begin() + static_cast<long>(before), seen.end() - 1);  // the flush is last
        if (r.op == 0) {
            EXPECT_TRUE(added.empty());
            continue;
        }
        // A row that sends must add exactly one packet besides the flush.
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].op, r.op);
        EXPECT_EQ(added[0].payload.size(), r.len);
        for (auto [off, v] : r.fields) EXPECT_EQ(added[0].w(off), v) << "at +" << off;
    }
    // An empty reply means the board logged no violation while the rows ran, refused ones
    // included.
    EXPECT_EQ(b.ctl("violations"), "");
    GsbFree(gsb);
    expect_live(b, baseline);
}

// On the DirectFB session a kind-1 table is compared with the remembered
// rectangle, and only as far as the table reaches.
TEST(GfxBulk, DirectFbTableCheck) {
    GfxBoard b(nullptr);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "DirectFB", &s), QX_OK);
    const uint32_t mark = 0xABCDABCD, clear = 0xABCD1234;
    GfxRect remembered{10, 20, 30, 40};
    ASSERT_EQ(GfxSetLayerAttributes(0, 0, &mark, nullptr, &remembered), QX_OK);
    // Kind 1, with 0x77 in word 1 that must arrive at +12, and 5 and 6 in words 2 and 3 that
    // arrive at +16 and +20 unless the table check rewrites them.
    const uint32_t header[9] = {1, 0x77, 5, 6, 0, 0, 0, 0, 0};
    // The expected +16 and +20 words: an empty table keeps the header's 5 and 6; a table equal to
    // the remembered rectangle gives 0 and 273, one overlapping it 5 and 273, and one apart from
    // it leaves 5 and 6.
    struct Case {
        const char* what;
        std::vector<uint32_t> table;  // exactly as long as its size says
        uint32_t w16, w20;
    } cases[] = {
        {"empty table", {0}, 5, 6},
        {"equal", {1, 10, 20, 30, 40}, 0, 273},
        {"overlapping", {1, 0, 0, 15, 25}, 5, 273},
        {"apart", {1, 100, 100, 200, 200}, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read without a flush: the upload must already be the journal's last packet when the call
        // returns.
        ASSERT_EQ(GfxUploadTable(s, header, c.table.data(), 1), QX_OK);
        std::vector<Packet> seen;
        journal(b.dir(), &seen, nullptr);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().op, 323);
        // 44 bytes plus the table's own words: the 5-word "equal" table gives 64.
        EXPECT_EQ(seen.back().payload.size(), 44 + 4 * c.table.size());
        EXPECT_EQ(seen.back().w(12), 0x77u);
        EXPECT_EQ(seen.back().w(16), c.w16);
        EXPECT_EQ(seen.back().w(20), c.w20);
    }
    // 0xABCD1234 forgets the stored rectangle so that later uploads on this board are not compared
    // with it.
    EXPECT_EQ(GfxSetLayerAttributes(0, 0, &clear, nullptr, nullptr), QX_OK);
    EXPECT_EQ(b.ctl("violations"), "");
    EXPECT_EQ(GfxClose(s), QX_OK);
}

// Direct calls leave the ring aside and show in the journal as numbered calls; the six checked
// here are call 6 twice, then 10, 7, and 4 and 3 for the two properties, in the order made.
TEST(GfxBulk, DirectCallsAsTheServerReceivesThem) {
    GfxBoard b(nullptr);
    Scene sc;  // direct property calls build their blocks in the command buffers of the sessions
    ASSERT_EQ(sc.open(), QX_OK);
    GfxRect r1{1, 2, 3, 4}, r2{5, 6, 7, 8};
    uint8_t rec[16];
    for (int i = 0; i < 16; ++i) rec[i] = static_cast<uint8_t>(0xC0 + i);
    // Both rectangles and no record; the next call drops the first rectangle and passes a record,
    // so the two calls differ at +8, +28 and +44.
    EXPECT_EQ(GfxDirectCall6(11, 12, &r1, &r2, 13, nullptr, 0x3), QX_OK);
    EXPECT_EQ(GfxDirectCall6(11, 12, nullptr, &r2, 13, rec, 0x3), QX_OK);
    EXPECT_EQ(GfxDirectCall10(21, 22, 23, &r1, nullptr, 24, nullptr, 0), QX_OK);
    EXPECT_EQ(GfxDirectCall7(31, 32, 33), QX_OK);
    std::vector<uint32_t> items(30, 0x14141414);
    GfxItemArray p14{30, items.data()};
    EXPECT_EQ(GfxProperty(0x1234, 7, 14, &p14, 1), QX_OK);  // 144 bytes: call 4
    uint32_t w = 9;
    EXPECT_EQ(GfxProperty(0x1234, 7, 21, &w, 1), QX_OK);  // 20 bytes: call 3
    std::vector<std::pair<int, std::vector<uint8_t>>> calls;
    journal(b.dir(), nullptr, &calls);
    std::vector<std::pair<int, std::vector<uint8_t>>> drawn;
    // Keeps only the call numbers these six calls use, in order; other numbered calls, such as the
    // call 2 that opening a session makes, are dropped.
    for (auto& c : calls)
        if (c.first == 3 || c.first == 4 || c.first == 6 || c.first == 7 || c.first == 10) drawn.push_back(c);
    ASSERT_EQ(drawn.size(), 6u);
    // Reads a little-endian word at a byte offset of a call's bytes.
    auto w32 = [](const std::vector<uint8_t>& v, size_t off) { return qx::get_le32(&v[off]); };
    EXPECT_EQ(drawn[0].first, 6);
    ASSERT_EQ(drawn[0].second.size(), 52u);
    // r1 {1, 2, 3, 4} packs as 0x00020001 at +8; r2's width and height, 7 and 8, give 0x00080007
    // at +20.
    EXPECT_EQ(w32(drawn[0].second, 8), 0x00020001u);
    EXPECT_EQ(w32(drawn[0].second, 20), 0x00080007u);
    EXPECT_EQ(w32(drawn[0].second, 24), 13u);
    // No record was passed, so +28 is zero.
    EXPECT_EQ(w32(drawn[0].second, 28), 0u);
    // The flags 0x3 arrive with 0x100 added; the next call, whose first rectangle is null, shows
    // 0x3 alone, so 0x100 marks that rectangle present.
    EXPECT_EQ(w32(drawn[0].second, 44), 0x103u);
    EXPECT_EQ(w32(drawn[1].second, 8), 0u);
    // The record's first bytes 0xC0 to 0xC3 read as one little-endian word.
    EXPECT_EQ(w32(drawn[1].second, 28), 0xC3C2C1C0u);
    EXPECT_EQ(w32(drawn[1].second, 44), 0x3u);
    EXPECT_EQ(drawn[2].first, 10);
    ASSERT_EQ(drawn[2].second.size(), 56u);
    // Call 10 puts its third argument at +8 and the rectangle right after it; its flags 0 become
    // 0x100 because the rectangle is given.
    EXPECT_EQ(w32(drawn[2].second, 8), 23u);
    EXPECT_EQ(w32(drawn[2].second, 12), 0x00020001u);
    EXPECT_EQ(w32(drawn[2].second, 28), 24u);
    EXPECT_EQ(w32(drawn[2].second, 48), 0x100u);
    EXPECT_EQ(drawn[3].first, 7);
    // Call 7 is the three arguments as little-endian words and nothing more.
    EXPECT_EQ(drawn[3].second, (std::vector<uint8_t>{31, 0, 0, 0, 32, 0, 0, 0, 33, 0, 0, 0}));
    EXPECT_EQ(drawn[4].first, 4);
    ASSERT_EQ(drawn[4].second.size(), 20u);
    // The 20-byte call describes the packet: a 16-bit payload length of 144 (24 + 30 × 4), the op
    // 321 with 0x1000, and the session at +12.
    EXPECT_EQ(qx::get_le16(&drawn[4].second[0]), 144u);
    EXPECT_EQ(qx::get_le16(&drawn[4].second[2]), 321u | 0x1000u);
    EXPECT_EQ(w32(drawn[4].second, 12), 0x1234u);
    EXPECT_EQ(drawn[5].first, 3);
    ASSERT_EQ(drawn[5].second.size(), 20u);
    // The property sent whole: its id at +8 and the value 9 at +16.
    EXPECT_EQ(w32(drawn[5].second, 8), 21u);
    EXPECT_EQ(w32(drawn[5].second, 16), 9u);
    EXPECT_EQ(b.ctl("violations"), "");
}

// What a property returns comes back into the caller's record or items, no
// further than they reach; a returned length past the block is refused.
TEST(GfxBulk, PropertyReturns) {
    GfxBoard b(nullptr);
    Scene sc;  // direct property calls build their blocks in the command buffers of the sessions
    ASSERT_EQ(sc.open(), QX_OK);
    const std::string baseline = live(b);
    // 48 return bytes valued 1 to 48, so the record's first and last bytes show both ends arrived.
    std::vector<uint8_t> ret48(48);
    for (int i = 0; i < 48; ++i) ret48[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(b.ctl("gfx property 4 " + hex_of(ret48)), "ok");
    uint8_t rec[48] = {};
    EXPECT_EQ(GfxProperty(0x1234, 0, 4, rec, 1), QX_OK);  // 64 bytes: call 3
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[47], 48);
    // 40 items back through a block (call 4); the server offers more than asked.
    std::vector<uint32_t> items(41, 0xEEEEEEEE);
    GfxItemArray arr{40, items.data()};
    std::string hex;
    // Each word's bytes 0A 0B 0C 0D read back little-endian as 0x0D0C0B0A.
    for (int i = 0; i < 44; ++i) hex += "0A0B0C0D";
    ASSERT_EQ(b.ctl("gfx property 13 " + hex), "ok");
    EXPECT_EQ(GfxProperty(0x1234, 0, 13, &arr, 1), QX_OK);
    EXPECT_EQ(items[0], 0x0D0C0B0Au);
    EXPECT_EQ(items[39], 0x0D0C0B0Au);
    EXPECT_EQ(items[40], 0xEEEEEEEEu);
    // A returned length past the block.
    std::fill(items.begin(), items.end(), 0xEEEEEEEE);
    // A returned length of 4000 reaches past the block; the call refuses it before copying, so
    // items[0] keeps its fill.
    ASSERT_EQ(b.ctl("gfx fault retlen 4000"), "ok");
    EXPECT_EQ(GfxProperty(0x1234, 0, 13, &arr, 1), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(items[0], 0xEEEEEEEEu);
    // And through call 3: a reply longer than the block never arrives.
    ASSERT_EQ(b.ctl("gfx fault retlen 200"), "ok");
    EXPECT_NE(GfxProperty(0x1234, 0, 4, rec, 1), QX_OK);
    EXPECT_EQ(b.ctl("violations"), "");
    expect_live(b, baseline);
}

TEST(GfxBulk, PixelsWrittenAreReadBackAndShown) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    const std::string baseline = live(b);
    // Opaque black everywhere first, so pixels outside the written rectangle are known: 0xFF000000
    // when read back, 0 in the shown frame.
    ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
    // 268 bytes a source row, 256 of pixels and 12 of padding that the write must skip and the
    // comparison leaves out.
    const int w = 64, h = 32, pitch = w * 4 + 12;  // a source pitch that is no multiple of 32
    std::vector<uint8_t> src(static_cast<size_t>(pitch) * h, 0);
    // x × 4 in red, y × 8 in green and 0x40 in blue stay under 256 for x < 64 and y < 32;
    // colour(9, 7) is 0xFF243840.
    auto colour = [](int x, int y) { return 0xFF000000u | uint32_t(x * 4) << 16 | uint32_t(y * 8) << 8 | 0x40u; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) qx::put_le32(&src[static_cast<size_t>(y) * pitch + 4 * x], colour(x, y));
    GfxRect r{100, 50, w, h};
    ASSERT_EQ(GfxWritePixels(sc.s, sc.layer, GFX_PIXEL_ARGB8888, pitch, &r, src.data(), 1), QX_OK);
    // Read back with a stride of exactly 256, so each row is compared with a source row minus its
    // padding.
    std::vector<uint8_t> back(static_cast<size_t>(w * 4) * h, 0);
    ASSERT_EQ(GfxReadPixels(sc.s, sc.layer, &r, w * 4, back.data(), back.size()), QX_OK);
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(memcmp(&back[static_cast<size_t>(y) * w * 4], &src[static_cast<size_t>(y) * pitch], w * 4), 0)
            << "row " << y;
    // The whole layer into a destination of 3 rows: the wrapper asks for 3 rows.
    std::vector<uint8_t> rows3(720 * 4 * 3, 0xCC);
    GfxRect three{0, 0, 720, 3};
    ASSERT_EQ(GfxReadPixels(sc.s, sc.layer, &three, 720 * 4, rows3.data(), rows3.size()), QX_OK);
    // The first pixel lies outside the written rectangle and keeps the cleared colour.
    EXPECT_EQ(qx::get_le32(&rows3[0]), 0xFF000000u);
    ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 1, nullptr, 0), QX_OK);
    Frame f = b.frame();
    ASSERT_EQ(f.w, 720);
    // Samples every 7th row and 9th column; the frame holds no alpha, so colour(9, 7) must read
    // 0x243840 at (109, 57).
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 9) ASSERT_EQ(f.at(100 + x, 50 + y), colour(x, y) & 0xFFFFFF) << x << "," << y;
    // (99, 50) is the column just left of the written rectangle and (164, 81) the column just
    // right of its last row; both stay black.
    EXPECT_EQ(f.at(99, 50), 0u);
    EXPECT_EQ(f.at(100 + w, 50 + h - 1), 0u);
    EXPECT_EQ(b.ctl("violations"), "");
    expect_live(b, baseline);
}

TEST(GfxBulk, RowCountPastWhatWasAskedIsRefused) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    const std::string baseline = live(b);
    std::vector<uint8_t> dst(16 * 4 * 8, 0xCC);
    GfxRect r{0, 0, 16, 8};
    // 9 rows is one more than the 8 asked, 100000 far more; either way the reply is refused and
    // the destination keeps its 0xCC fill.
    for (const char* rows : {"9", "100000"}) {
        SCOPED_TRACE(rows);
        ASSERT_EQ(b.ctl(std::string("gfx fault rows ") + rows), "ok");
        EXPECT_EQ(GfxReadPixels(sc.s, sc.layer, &r, 16 * 4, dst.data(), dst.size()), QX_ERR_BAD_MESSAGE);
        EXPECT_EQ(dst[0], 0xCC);  // nothing copied
    }
    // Without a rectangle the destination's size is the limit: 2 rows of the 480.
    std::vector<uint8_t> two(720 * 4 * 2 + 100, 0xCC);
    // two holds 2 × 2880 + 100 = 5860 bytes, room for two whole rows of 720 pixels; the call is
    // refused and nothing is copied.
    EXPECT_EQ(GfxReadPixels(sc.s, sc.layer, nullptr, 720 * 4, two.data(), two.size()), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(two[0], 0xCC);
    expect_live(b, baseline);
}

// A read of pixels takes the block of its own successful reply and no other:
// a refusal echoes the request, whose rectangle may spell a block of the
// caller; a pitch wider than the rows asked would take them from the blocks
// beside the server's. Nothing is copied then, and the caller's block lives.
TEST(GfxBulk, ReadPixelsTakesOnlyTheBlockOfItsReply) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF102030, nullptr, nullptr, nullptr), QX_OK);
    QX_CC_ShmHandle mine = 0;
    // Taken before the baseline: every case must leave it mapped and the live count unchanged.
    ASSERT_NE(QX_Gfx_ShmAlloc(&mine, 4096), nullptr);
    const std::string baseline = live(b);
    const GfxRect rows16x8{0, 0, 16, 8};
    // Past the layer's right edge (refused); its first two words read as the caller's block.
    const GfxRect spells{static_cast<uint16_t>(mine), static_cast<uint16_t>(mine >> 16), 0xFFFF, 1};
    // The echoed request whose rectangle words spell the caller's handle, pitches of 4096 and 96
    // for rows of 16 × 4 = 64 bytes (96 being one more 32-byte step), and the exact pitch, which
    // alone succeeds.
    const struct {
        const char* what;
        const char* fault;
        const GfxRect* rect;
        QX_Status rc;
    } cases[] = {
        {"refused, the request echoed", nullptr, &spells, QX_ERR_BAD_ARGUMENT},
        {"a pitch of 4096 for rows of 64 bytes", "pitch 4096", &rows16x8, QX_ERR_BAD_MESSAGE},
        {"a pitch of one boundary more", "pitch 96", &rows16x8, QX_ERR_BAD_MESSAGE},
        {"the pitch of the rows asked", nullptr, &rows16x8, QX_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fault lasts one reply only: the case after "pitch 96" sets none and succeeds.
        if (c.fault) {
            ASSERT_EQ(b.ctl(std::string("gfx fault ") + c.fault), "ok");
        }
        std::vector<uint8_t> dst(16 * 4 * 8, 0xCC);
        EXPECT_EQ(GfxReadPixels(sc.s, sc.layer, c.rect, 16 * 4, dst.data(), dst.size()), c.rc);
        // Success copies the cleared colour 0xFF102030; any refusal must leave the 0xCC fill.
        EXPECT_EQ(qx::get_le32(&dst[0]), c.rc == QX_OK ? 0xFF102030u : 0xCCCCCCCCu);
        // The caller's block must survive every case, including the refusal whose echo spells its
        // handle.
        EXPECT_NE(QX_Gfx_ShmMap(&mine), nullptr);
        expect_live(b, baseline);
    }
    EXPECT_EQ(b.ctl("violations"), "");
    QX_Gfx_ShmFree(&mine);
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
}

// Blocks whose packets never reach the ring are freed here; those that do are
// freed by the server, also when it refuses them.
TEST(GfxBulk, BlocksOfFailedSendsAreFreed) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    const std::string baseline = live(b);
    uint32_t entries[4] = {1, 2, 3, 4};
    std::vector<uint8_t> src(64 * 64 * 4, 1);
    GfxRect r{0, 0, 64, 64};
    std::vector<uint32_t> itemsA(100, 7), table(200, 0);
    table[0] = 40;
    GfxItemArray a{100, itemsA.data()};
    const uint32_t h4[9] = {4};
    uint32_t out = 0;
    std::vector<uint8_t> items(100 * 32, 3);
    GfxItemArray big{100, items.data()};
    // Five sends without waiting, each carrying bulk data, all expected to give one status; used
    // once on a working session and once on a broken one.
    auto all = [&](uint32_t s, QX_Status want) {
        EXPECT_EQ(GfxSetTableEntries275(s, sc.layer, 0, 4, entries, 0), want);
        EXPECT_EQ(GfxWritePixels(s, sc.layer, 0, 64 * 4, &r, src.data(), 0), want);
        EXPECT_EQ(GfxArrayOp319(s, nullptr, &a, nullptr, &out), want);
        EXPECT_EQ(GfxUploadTable(s, h4, table.data(), 0), want);
        EXPECT_EQ(GfxProperty(s, 0, 17, &big, 0), want);  // 3,224 bytes: in a block
    };
    all(sc.s, QX_OK);
    // Flushed with waiting so the server has taken, and freed, every block before the count is
    // compared.
    ASSERT_EQ(GfxFlush(sc.s, 1), QX_OK);
    expect_live(b, baseline);
    // Refused by the server (no such object): freed all the same.
    EXPECT_EQ(GfxWritePixels(sc.s, sc.layer + 0x1000, 0, 64 * 4, &r, src.data(), 1), QX_ERR_BAD_ARGUMENT);
    // Clears the board's record so the deliberate refusal just made does not remain in it.
    b.ctl("violations clear");
    expect_live(b, baseline);
    // A reply the client cannot read breaks the session: later sends never reach the ring.
    ASSERT_EQ(b.ctl("gfx fault reply-len 5000"), "ok");
    // The unreadable reply fails this flush and leaves the session unusable; every later send
    // returns QX_ERR_ABORTED, and its block must be freed on this side because the server never
    // receives it.
    EXPECT_EQ(GfxFlush(sc.s, 1), QX_ERR_BAD_MESSAGE);
    all(sc.s, QX_ERR_ABORTED);
    expect_live(b, baseline);
    // Shortens the wait so closing the broken session does not stall; the close's result is not
    // checked.
    gfx::set_wait_limit_ms(200);
    GfxClose(sc.s);
}

}  // namespace
}  // namespace qxtest
