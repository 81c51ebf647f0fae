// The simulated server's checks of what a client sends: packets written into a
// session's command ring by hand, each fault named in the violations.
#include <functional>

#include "gfx/gfx_fixture.h"
#include "osal/byte_order.h"

namespace qxtest {
namespace {

// Writes a packet into the session's command ring as the client would.
void push(uint32_t s, std::vector<uint8_t> pkt) {
    // A failed ASSERT_TRUE returns from push only, so a row whose session is gone goes on to fail
    // at its own checks.
    GfxSessionRef ref(s);
    ASSERT_TRUE(ref);
    uint8_t* b = ref->queue->base;
    std::lock_guard<std::mutex> g(ref->queue->lock);
    // The write index is a running count: byte i of the packet lands at (wr + i) modulo the ring's
    // data size, so a packet may wrap past the end.
    uint32_t wr = qx::get_le32(b + gfx::kRing0Write);
    for (size_t i = 0; i < pkt.size(); ++i) b[gfx::kRing0Data + (wr + i) % gfx::kRingData] = pkt[i];
    // The index is published with a release store after the bytes, so a reader that sees the new
    // index also sees the whole packet.
    __atomic_store_n(reinterpret_cast<uint32_t*>(b + gfx::kRing0Write), wr + static_cast<uint32_t>(pkt.size()),
                     __ATOMIC_RELEASE);
}

// Header: 16-bit length at 0, opcode at 2, then sequence and result as 32-bit words at 4 and 8;
// the words follow from byte 12, and only those that fit in len are written. packet(15, 320, n, 0,
// {s}) thus carries no word at all (12 + 4 > 15), while a 20-byte packet carries two, the 8
// payload bytes the first row names.
std::vector<uint8_t> packet(uint16_t len, uint16_t op, uint32_t seq, uint32_t result, std::vector<uint32_t> words) {
    std::vector<uint8_t> p(len, 0);
    qx::put_le16(&p[0], len);
    qx::put_le16(&p[2], op);
    qx::put_le32(&p[4], seq);
    qx::put_le32(&p[8], result);
    for (size_t i = 0; i < words.size() && 12 + 4 * i + 4 <= len; ++i) qx::put_le32(&p[12 + 4 * i], words[i]);
    return p;
}

TEST(GfxViolations, TheServerNamesWhatIsWrong) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    // The ids built below carry this byte lowest, with a tag from bit 8 up; the id rows flip one
    // bit of it (low ^ 1) or change the tag from 4 to 2.
    const uint32_t low = sc.s & 0xFF;
    // Each row builds its packet from the sequence number it should carry, names text the
    // violations must contain, and says whether the fault stops the server reading that ring.
    struct Row {
        const char* what;
        std::function<std::vector<uint8_t>(uint32_t next)> pkt;
        const char* says;
        bool breaks;
    } rows[] = {
        {"opcode length", [&](uint32_t n) { return packet(20, 269, n, 0, {sc.s, 5u << 12 | 4u << 8 | low}); },
         "opcode 269 with 8 payload bytes", false},
        {"word 0", [&](uint32_t n) { return packet(20, 320, n, 0, {sc.s + 1, 0}); }, "names session", false},
        {"result", [&](uint32_t n) { return packet(20, 320, n, 7, {sc.s, 0}); }, "with result 0x7", false},
        {"sequence", [&](uint32_t n) { return packet(20, 320, n - 5, 0, {sc.s, 0}); }, "sequence", false},
        {"id byte", [&](uint32_t n) { return packet(24, 269, n, 0, {sc.s, 0x9000u | 4u << 8 | (low ^ 1), 1}); },
         "wrong tag or session byte", false},
        {"id tag", [&](uint32_t n) { return packet(24, 269, n, 0, {sc.s, 0x9000u | 2u << 8 | low, 1}); },
         "wrong tag or session byte", false},
        {"id reused", [&](uint32_t n) { return packet(24, 269, n, 0, {sc.s, sc.brush, 1}); }, "used again", false},
        {"unknown layer", [&](uint32_t n) { return packet(44, 300, n, 0, {sc.s, 0x77000u | 3u << 8 | low}); },
         "is no such object", false},
        {"unknown opcode", [&](uint32_t n) { return packet(20, 305, n, 0, {sc.s, 0}); }, "unknown opcode 305", false},
        {"length 15", [&](uint32_t n) { return packet(15, 320, n, 0, {sc.s}); }, "packet length 15", true},
        {"length 385", [&](uint32_t n) { return packet(385, 320, n, 0, {sc.s}); }, "packet length 385", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t s = sc.s;
        // A breaking row gets a session of its own, so sc.s stays readable for the rows after it
        // and for the moved-back index at the end.
        if (r.breaks) {
            ASSERT_EQ(GfxOpen(nullptr, 3, "B", &s), QX_OK);
        }
        // Every row but "sequence" (n - 5) sends this value, kept to 28 bits, so each packet is
        // wrong in its one named field only.
        uint32_t next = (QX_Gfx_NewHandleId(0) + 1) & 0x0FFFFFFF;
        push(s, r.pkt(next));
        QX_Gfx_NewHandleId(1);
        if (r.breaks) {
            // The flush's status is left unchecked: the server has stopped on this ring, and the
            // test only waits for the violation to be recorded.
            GfxFlush(s, 0);
            ASSERT_TRUE(GfxBoard::wait_for([&] { return !b.ctl("violations").empty(); }, 5000));
        } else {
            // A non-breaking fault leaves the session working: a flush queued behind the bad
            // packet still succeeds.
            ASSERT_EQ(GfxFlush(s, 1), QX_OK);
        }
        std::string v = b.ctl("violations clear");
        EXPECT_NE(v.find(r.says), std::string::npos) << v;
        if (r.breaks) {
            // A short wait limit lets the close give up quickly on a ring the server has stopped
            // reading.
            gfx::set_wait_limit_ms(200);
            EXPECT_NE(GfxClose(s), QX_OK);  // the server no longer reads that ring
            gfx::set_wait_limit_ms(20000);
            b.ctl("violations clear");
        }
    }
    // An index that moves back.
    {
        // Moves the published write index 16 bytes back, under the same lock push takes.
        GfxSessionRef ref(sc.s);
        uint8_t* base = ref->queue->base;
        std::lock_guard<std::mutex> g(ref->queue->lock);
        uint32_t wr = qx::get_le32(base + gfx::kRing0Write);
        __atomic_store_n(reinterpret_cast<uint32_t*>(base + gfx::kRing0Write), wr - 16, __ATOMIC_RELEASE);
    }
    ASSERT_TRUE(GfxBoard::wait_for([&] { return !b.ctl("violations").empty(); }, 5000));
    EXPECT_NE(b.ctl("violations clear").find("write index moved back"), std::string::npos);
    gfx::set_wait_limit_ms(200);
    // Closed under a short limit with its status unchecked, as for the breaking rows.
    GfxClose(sc.s);
    gfx::set_wait_limit_ms(20000);
    b.ctl("violations clear");
}

}  // namespace
}  // namespace qxtest
