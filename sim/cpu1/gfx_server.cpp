/*
 * Serves the simulated graphics protocol over rings in the shared window. Each session opened by
 * direct call 2 gets a block holding a command ring and a reply ring. A render thread drains the
 * packets the client writes there, woken by kicks or a poll timer, and pass_on_loop can also drain
 * them at once on the loop thread. Each packet is checked against a length rule and the session's
 * sequence and id rules, then run against the session's objects (layers with ARGB canvases,
 * images, pens, brushes, fonts). A waited packet is answered in the reply ring, followed by a
 * queue message. Allocator, block lookup and messages are used on the loop thread, which the
 * render thread reaches through posted jobs while it lets the server mutex go; an update composes
 * the layers in creation order into a 720x480 PNG and a text list.
 */
#include "sim/cpu1/gfx_server.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "sim/cpu1/gfx_canvas.h"
#include "sim/cpu1/picture_store.h"
#include "sim/cpu1/shm_side.h"

namespace qxsim::cpu1 {

namespace {

using gfx::Box;
using gfx::Canvas;
using gfx::Face;

// Ring block: ring 0 (commands) at 0, ring 1 (replies) at 16400; each a u32
// read index at +8, a u32 write index at +12 and 16,384 data bytes from +16.
constexpr uint32_t kBlockBytes = 32800;
// Indexes are free-running 32-bit counts taken modulo 16,384; since 2^32 is a multiple of it,
// wrapping the counters keeps the positions right.
constexpr uint32_t kRingBytes = 16384;
// At most 16,383 bytes may be in use, because a full 16,384 would reduce to the same positions as
// an empty ring and used_of would read it as 0.
constexpr uint32_t kRingHold = kRingBytes - 1;
// Ring 1 starts at 16,400 = 16 + 16,384, right after ring 0's data, and the block's 32,800 bytes
// are two such rings.
constexpr uint32_t kR0 = 0, kR1 = 16400, kRd = 8, kWr = 12, kData = 16;
// A command head is a u16 total length, a u16 opcode whose bit 0x8000 asks for a reply, a u32
// sequence and a u32 result, so a payload is at most 372 bytes.
constexpr uint32_t kMinPacket = 16, kMaxPacket = 384, kHead = 12;
// The frame size, and also the layer size when CreateLayer gives neither a size word nor a
// rectangle.
constexpr int kScreenW = 720, kScreenH = 480;

// Results the server writes.
constexpr uint32_t kBadArgument = 0x80007057, kBadMessage = 0x80007060, kNotFound = 0x80007067,
                   kNoMemory = 0x8000700e;

// Object tags in the ids the client makes.
enum Tag : uint32_t { kImage = 1, kPen = 2, kLayer = 3, kBrush = 4, kObj272 = 5, kFont = 6, kFontFile = 7 };

// Acquire on the load and release on the store order the ring bytes against the index words. Data
// the other side wrote before publishing its index is seen, and data read here is done before the
// read index is given back.
uint32_t idx_load(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE); }
void idx_store(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }
// Bytes in use: with rd 16,380 and wr 4 after a wrap, this gives (4 + 16,384 - 16,380) % 16,384 =
// 8.
uint32_t used_of(uint32_t rd, uint32_t wr) { return ((wr % kRingBytes) + kRingBytes - (rd % kRingBytes)) % kRingBytes; }

// Copies byte by byte, so a packet that runs past the end of the data area continues at its start.
void ring_get(const uint8_t* data, uint32_t pos, uint8_t* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) out[i] = data[(pos + i) % kRingBytes];
}
void ring_put(uint8_t* data, uint32_t pos, const uint8_t* in, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) data[(pos + i) % kRingBytes] = in[i];
}

// Four consecutive 16-bit fields: x, y, width, height.
Box rect_at(const uint8_t* p) { return Box{get16(p), get16(p + 2), get16(p + 4), get16(p + 6)}; }
// A rectangle with zero width or height counts as not given, and callers put a default in its
// place.
bool rect_set(const Box& b) { return b.w > 0 && b.h > 0; }

// Pads to a multiple of 4: 21 becomes 24, and 24 stays.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// --- bulk data --------------------------------------------------------------------
// Blocks of the window named in packets (pixels, colour tables, arrays, properties,
// tables) and the direct property and drawing calls.

constexpr uint16_t kInBlock = 0x1000;

// Pixel formats: bytes per pixel of ids 0-11 (ARGB 8888 ... 16-bit without colour).
uint32_t format_bytes(uint32_t id) {
    // Ids 12 and up give 0, which the draw-from-GSB opcode refuses as a format.
    static const uint8_t bytes[12] = {4, 4, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2};
    return id < 12 ? bytes[id] : 0;
}

// Properties: record kind (0 optional 16 bytes, 1/2 {count, token} of 4/32-byte
// items, else that many bytes), bytes returned, items sent, items returned.
struct PropRule {
    uint16_t kind;
    uint8_t returned;
    bool itemsIn, itemsOut;
};
// Indexed by the property number in the word at +8 of a property block. property_size refuses
// numbers from 22 up, and every caller of property_returns has run it first.
constexpr PropRule kProps[22] = {
    {16, 16, false, false}, {0, 0, false, false},  {0, 0, false, false},   {0, 0, false, false},
    {48, 48, false, false}, {48, 0, false, false}, {4, 4, false, false},   {4, 4, false, false},
    {4, 0, false, false},   {4, 4, false, false},  {16, 0, false, false},  {16, 0, false, false},
    {4, 4, false, false},   {1, 0, false, true},   {1, 0, true, false},    {4, 4, false, false},
    {2, 0, false, true},    {2, 0, true, false},   {2, 0, true, false},    {16, 16, false, false},
    {0, 0, false, false},   {4, 0, false, false},
};

// Size of a property block: 16 + record + items; -1 when it cannot be told.
int64_t property_size(const uint8_t* b, uint64_t len) {
    // Fewer than 16 bytes or an unknown number gives -1.
    if (len < 16 || get32(b + 8) >= 22) return -1;
    const PropRule& r = kProps[get32(b + 8)];
    // Kind 0 carries its 16-byte record only when the word at +12 is set: then 32 bytes, else the
    // 16-byte head alone.
    if (r.kind == 0) return get32(b + 12) ? 32 : 16;
    if (r.kind != 1 && r.kind != 2) return 16 + int64_t{r.kind};
    if (len < 24) return -1;
    // Kinds 1 and 2 need the count at +16: kind 2 with a count of 3 is 24 + 3 * 32 = 120 bytes.
    return 24 + int64_t{get32(b + 16)} * (r.kind == 1 ? 4 : 32);
}
// What a property returns after its 16-byte head: record bytes, then items.
uint64_t property_returns(const uint8_t* b) {
    // The rule's returned record bytes, plus count * 4 or count * 32 item bytes when the rule
    // returns items.
    const PropRule& r = kProps[get32(b + 8)];
    return r.returned + (r.itemsOut ? uint64_t{get32(b + 16)} * (r.kind == 1 ? 4 : 32) : 0);
}

// Size of an uploaded table from its words (t: the table, n its bytes); -1 when unknown.
int64_t table_size(uint32_t kind, const uint8_t* t, uint64_t n) {
    // w(i) is the i-th word, or -1 when the table's bytes end before it, so a short table gives -1
    // rather than a read past n.
    auto w = [&](uint32_t i) -> int64_t { return 4 * i + 4 <= n ? int64_t{get32(t + 4 * i)} : -1; };
    switch (kind) {
    // A count in word 0, then entries of 16 bytes (kinds 1, 2, 4) or 24 bytes (kind 8): kind 8
    // with a count of 2 is 4 + 48 = 52 bytes.
    case 1: case 2: case 4: return w(0) < 0 ? -1 : w(0) * 16 + 4;
    case 8: return w(0) < 0 ? -1 : w(0) * 24 + 4;
    // Kind 256 takes its count from word 1 and has a 12-byte head.
    case 256: return w(1) < 0 ? -1 : w(1) * 24 + 12;
    case 512: return 36;
    default: return -1;
    }
}

// Payload length of the bulk opcodes (see rule_length).
int64_t bulk_rule_length(uint16_t op, const uint8_t* p, uint32_t len) {
    // -2 marks a count that would make the payload exceed the 372 bytes a packet can carry; -1
    // passes on an unknown opcode.
    switch (op) {
    case 275: case 276: return 32;
    case 297: case 299: return 36;
    case 316: return 48;
    case 319: {
        if (len < 68) return -2;
        // A 68-byte head, then the count at +52 of 4-byte items and the count at +60 of 32-byte
        // items: counts 2 and 1 give 68 + 8 + 32 = 108.
        int64_t n = 68 + int64_t{get32(p + 52)} * 4 + int64_t{get32(p + 60)} * 32;
        return n > kMaxPacket - kHead ? -2 : n;
    }
    case 321: {
        int64_t n = property_size(p, len);
        return n < 0 || n > kMaxPacket - kHead ? -2 : n;
    }
    case 323: {
        // A 44-byte head whose word at +8 is the table kind, then the table itself.
        int64_t n = len >= 44 ? table_size(get32(p + 8), p + 44, len - 44) : -1;
        return n < 0 || 44 + n > kMaxPacket - kHead ? -2 : 44 + n;
    }
    // The in-block forms (opcode plus 0x1000) carry only a head naming the block that holds the
    // data.
    case 319 | kInBlock: case 321 | kInBlock: return 8;
    case 323 | kInBlock: return 44;
    default: return -1;
    }
}

// Payload length the opcode requires for this payload; -1 for an opcode the
// server does not know, -2 when a count in the payload is out of its range.
int64_t rule_length(uint16_t op, const uint8_t* p, uint32_t len) {
    // Each fixed case is the exact payload length, and packet() refuses any other length. Counted
    // cases cap the count so the whole stays within 372 bytes. w() gives -1 when the count's word
    // lies beyond the payload.
    auto w = [&](uint32_t off) -> int64_t { return off + 4 <= len ? int64_t{get32(p + off)} : -1; };
    switch (op) {
    case 258: return 4;
    case 259: return 8;
    case 260: return 96;
    case 261: return 104;
    case 262: return 92;
    case 263: return 32;
    case 264: return 24;
    case 265: return 8;
    case 266: return 48;
    case 267: return 24;
    case 268: return 28;
    case 269: return 12;
    case 270: return 16;
    case 271: return 264;
    case 272: return 16;
    case 273: return 12;
    case 274: return 20;
    case 277: case 281: case 282: case 285: case 294: case 302: return 40;
    case 278: case 283: case 290: return 36;
    case 280: return 48;
    // Any value passes here; the comparison with the real payload length in packet() bounds it.
    case 284: return w(8) < 0 ? -2 : w(8) + 4;
    // At most 43 items of 8 bytes: 43 * 8 + 28 = 372, the largest payload.
    case 286: return w(24) < 0 || w(24) > 43 ? -2 : w(24) * 8 + 28;
    case 287: return w(24) < 0 || w(24) > 86 ? -2 : w(24) * 4 + 28;
    // A byte count of at most 344, padded: 344 + 28 = 372.
    case 288: return w(24) < 0 || w(24) > 344 ? -2 : round4(static_cast<uint32_t>(w(24)) + 28);
    case 291: return 24;
    // At least one point and at most 85 points of 4 bytes: 85 * 4 + 32 = 372.
    case 292: return w(28) < 1 || w(28) > 85 ? -2 : w(28) * 4 + 32;
    case 293: return w(28) < 1 || w(28) > 42 ? -2 : w(28) * 8 + 32;
    case 295: return 12;
    case 296: return 20;
    case 298: return 16;
    case 300: return 32;
    case 301: return 12;
    case 303: case 304: case 324: return 44;
    case 306: return 8;
    case 307: {
        // The name starts at +20 and must end in a NUL inside the payload after at most 20
        // characters; a 3-character name gives round4(24) = 24.
        if (len < 21) return -2;
        uint32_t n = 0;
        while (20 + n < len && p[20 + n]) ++n;
        if (20 + n >= len || n > 20) return -2;
        return round4(21 + n);
    }
    case 308: return 16;
    case 309: return 16;
    case 310: return 8;
    // At most 178 16-bit characters: round4(356 + 16) = 372; DrawText below allows 164 after its
    // 44-byte head, 328 + 44 = 372.
    case 311: return w(8) < 1 || w(8) > 178 ? -2 : round4(static_cast<uint32_t>(w(8)) * 2 + 16);
    case 312: return w(12) < 1 || w(12) > 164 ? -2 : round4(static_cast<uint32_t>(w(12)) * 2 + 44);
    case 314: return 8;
    case 315: return 32;
    case 317: return 40;
    case 318: return 20;
    case 320: return 8;
    case 325: return 60;
    case 326: return 32;
    case 327: return 12;
    case 4401: return 16;
    default: return bulk_rule_length(op, p, len);
    }
}

// Names for the journal; opcodes without a name print as a dash.
const char* op_name(uint16_t op) {
    switch (op) {
    case 258: return "Close";
    case 259: return "DestroyObject";
    case 260: return "CreateLayer";
    case 261: return "GetLayerAttributes";
    case 262: return "SetLayerAttributes";
    case 263: return "UpdateLayer";
    case 264: return "NewImage";
    case 265: return "GetImageBuffer";
    case 268: return "CreatePen";
    case 269: return "CreateSolidBrush";
    case 270: return "CreatePatternBrush";
    case 271: return "CreateBrush271";
    case 272: return "CreateObject272";
    case 277: return "DrawImage";
    case 284: return "RawCommand";
    case 292: return "FillPolygon";
    case 298: return "CreateImage";
    case 300: return "ClearLayer";
    case 307: return "CreateFont";
    case 312: return "DrawText";
    case 314: return "Flush";
    case 4401: return "InstallFontFile";
    default: return "-";
    }
}

// The fields of the drawing commands, for the journal.
std::string decode(uint16_t op, const uint8_t* p, uint32_t len) {
    // Fields past the payload read as 0 and rectangles as a dash, so a short packet still gets a
    // journal line.
    auto w = [&](uint32_t off) { return off + 4 <= len ? get32(p + off) : 0u; };
    auto r = [&](uint32_t off) {
        return off + 8 <= len ? fmt("%u,%u %ux%u", get16(p + off), get16(p + off + 2), get16(p + off + 4),
                                    get16(p + off + 6))
                              : std::string("-");
    };
    switch (op) {
    // The size word packs the width in its high 16 bits and the height in its low 16, as
    // CreateLayer reads it.
    case 260: return fmt(" [layer %#x size %ux%u at ", w(4), w(16) >> 16, w(16) & 0xFFFF) + r(28) + "]";
    case 263: return fmt(" [layer %#x flags %#x]", w(4), w(28));
    case 268: return fmt(" [pen %#x style %u colour %#010x]", w(4), w(8), w(12));
    case 269: return fmt(" [brush %#x colour %#010x]", w(4), w(8));
    case 277: return fmt(" [image %#x on %#x src ", w(4), w(16)) + r(8) + " dst " + r(20) + "]";
    case 292: {
        std::string pts;
        for (uint32_t i = 0; i < w(28) && 32 + 4 * i + 4 <= len; ++i)
            pts += fmt(" %u,%u", w(32 + 4 * i) >> 16, w(32 + 4 * i) & 0xFFFF);
        return fmt(" [on %#x pen %#x brush %#x points", w(4), w(8), w(12)) + pts + "]";
    }
    case 298: return fmt(" [image %#x kind %u source %#x]", w(4), w(8), w(12));
    case 300: return fmt(" [layer %#x value %#010x ", w(4), w(8)) + r(12) + " " + r(20) + "]";
    case 307: return fmt(" [font %#x file %#x size %u]", w(4), w(8), w(12));
    case 312: {
        std::string text;
        for (uint32_t i = 0; i < w(12) && 44 + 2 * i + 2 <= len; ++i) {
            uint16_t ch = get16(p + 44 + 2 * i);
            // Only printable ASCII other than ':' is copied; every other character shows as '.'.
            text += (ch >= 0x20 && ch < 0x7F && ch != ':') ? static_cast<char>(ch) : '.';
        }
        return fmt(" [on %#x font %#x at %u,%u fg %#010x bg %#010x \"", w(4), w(8), w(16) >> 16, w(16) & 0xFFFF,
                   w(24), w(28)) + text + "\"]";
    }
    case 4401: return fmt(" [font file %#x GSB %#x of %u bytes]", w(4), w(8), w(12));
    default: return "";
    }
}

// A text drawn on a layer: its pen origin in layer coordinates, the box draw_text reported and the
// characters as UTF-8. write_frame lists these records and drop_covered removes them.
struct TextRec {
    int x = 0, y = 0;
    Box box;
    std::string text;
};

// A drawing that replaces or opaquely covers pixels hides the texts under it:
// `paint` repeats it on a scratch canvas the size of a text's visible box,
// shifted by (dx, dy), and a text whose every pixel came out opaque is
// dropped. `reach` bounds what the drawing can touch.
void drop_covered(std::vector<TextRec>& texts, const Box& layer, const Box& reach,
                  const std::function<void(Canvas&, int dx, int dy)>& paint) {
    // Each text is tested on its own scratch canvas, which starts fully transparent; partial cover
    // or a translucent result keeps the text.
    std::erase_if(texts, [&](const TextRec& t) {
        Box b = t.box.cut(layer);
        // A text wholly off the layer is tested by the single pixel at its box's corner.
        if (b.empty()) b = Box{t.box.x, t.box.y, 1, 1};  // nothing shows: its place stands for it
        // A drawing whose reach does not hold the whole box cannot have hidden it, so the text
        // stays without painting.
        if (!reach.contains(b)) return false;
        Canvas scratch;
        scratch.resize(b.w, b.h, 0);
        // Example: a text box {100, 50, 40, 12} gives a 40x12 scratch and a paint shifted by
        // (-100, -50), so the box's corner lands at (0, 0).
        paint(scratch, -b.x, -b.y);
        return std::all_of(scratch.px.begin(), scratch.px.end(), [](uint32_t p) { return (p >> 24) == 0xFF; });
    });
}

// One record for every tag; each tag uses only its own fields, and the rest stay default.
struct Object {
    uint32_t tag = 0;
    uint32_t colour = 0, style = 0;
    // Layer.
    Canvas canvas;
    int x = 0, y = 0;
    // Texts drawn on this layer that no later drawing has wholly covered.
    std::vector<TextRec> texts;
    // Image.
    std::vector<uint32_t> argb;
    int w = 0, h = 0;
    // Font: its file (0 = the system font at draw time) and pixel size.
    uint32_t file = 0, size = 0;
    // Only font-file objects hold a face; a font object points at one through file.
    std::shared_ptr<Face> face;  // font file
};

struct Session {
    // The handle's low byte is the session byte every new object id must carry; block and offset
    // place the rings in the window.
    uint32_t handle = 0, type = 0, queueId = 0, block = 0, offset = 0;
    std::string name;
    uint8_t* ring = nullptr;
    // lastSeq means something only once seqSeen is set, so the first packet's sequence is taken
    // without a check.
    bool seqSeen = false;
    uint32_t lastSeq = 0;
    // The last command write index and reply read index seen; each must only move forward, which
    // serve_ring and write_reply check.
    uint32_t lastR0Write = 0, lastR1Read = 0;
    // Once set, serve_ring takes no more packets from this session.
    bool broken = false;
    std::map<uint32_t, Object> objects;
    // Every id ever created in the session, destroyed or not, so fresh() refuses any id used
    // before.
    std::set<uint32_t> usedIds;
    // Set when the session closes; finish_closing frees the block after it even if replies stay
    // unread.
    std::chrono::steady_clock::time_point closeDeadline;
};

struct FaultSet {
    // Each is armed by the fault command with a count and, for some, a value, and is consulted
    // through take() where its effect applies.
    Fault stall, delay, replyLen, replySeq, replyOp, noMsg, dupMsg, status, openStatus, openShort, kickReply;
    Fault rows, pitch, retlen;  // read-pixels row count and pitch, a direct property's returned length
};

}  // namespace

struct GfxServer::Impl {
    GfxHost host;
    std::mutex m;  // everything below but the wake state
    std::map<uint32_t, std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Session>> closing;
    // Composition order for write_frame: later entries are drawn over earlier ones, and destroy
    // and close remove entries.
    std::vector<std::pair<uint32_t, uint32_t>> layerOrder;  // {session, layer} in creation order
    uint32_t sessionCount = 0;
    uint64_t frame = 0;
    FaultSet faults;
    // Per opcode, queued (payload, result) pairs that replace the next replies to it, front first,
    // after the packet has run.
    std::map<uint16_t, std::vector<std::pair<Bytes, uint32_t>>> scripted;
    std::map<uint32_t, std::vector<Bytes>> scriptedProperties;  // number -> what the next calls return
    FT_Library ft = nullptr;
    // System font.
    bool fontReserved = false;
    // fontHandle is 0 while no system font is loaded; each load takes the next of 0x5F000001,
    // 0x5F000002 and so on.
    uint32_t fontHandle = 0, fontGsb = 0, fontSize = 0, fontCounter = 0;
    std::shared_ptr<Face> sysFace;
    uint32_t serverLevel = 0;
    // Shared images: block handle -> size.
    std::map<uint32_t, uint32_t> sharedImages;

    std::mutex wakeLock;
    std::condition_variable wakeCv;
    bool kicked = false, stop = false;
    std::vector<std::function<void(Answer)>> pendingKicks;  // answered after the next pass
    bool onLoop = false;  // a pass runs on the loop thread (under m)
    // Atomic because the render loop reads it without the server mutex to choose its poll period.
    std::atomic<int64_t> lastPacket{0};  // when a packet was last taken (steady clock, ns)
    std::thread fontWorker;
    // "gfx sysfont hold": system fonts handed over are held, unanswered, until released.
    bool holdFont = false;
    std::vector<std::pair<Bytes, std::function<void(Answer)>>> heldFonts;
    // Guarded by wakeLock; while now is before it, no pass runs and waited kicks are answered
    // without one.
    std::chrono::steady_clock::time_point stallUntil{};
    std::thread render;
    Canvas screen;  // the frame being composed (kept: no new pages per frame)

    std::mutex journalLock;
    std::FILE* journalFile = nullptr;

    // Jobs for the loop thread run while the server is up, or not at all: halt()
    // closes the gate and waits for a job that runs now. The loop may go on
    // after the server (or the server after the loop): no job reaches a server,
    // a session or an allocator that is gone.
    struct Gate {
        std::mutex m;
        bool open = true;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // The gate mutex is held while the job runs, so halt's closing of the gate waits for a running
    // job, and a job that starts afterwards is skipped.
    void post_job(std::function<void()> job) {
        host.post([g = gate, job = std::move(job)] {
            std::lock_guard<std::mutex> l(g->m);
            if (g->open) job();
        });
    }

    explicit Impl(GfxHost h) : host(std::move(h)) {
        FT_Init_FreeType(&ft);
        ::mkdir((host.dir + "/screen").c_str(), 0755);
        ::mkdir((host.dir + "/journal").c_str(), 0755);
        journalFile = std::fopen((host.dir + "/journal/gfx.log").c_str(), "ae");
        // The render thread starts last, once the journal and FreeType are ready for it.
        render = std::thread([this] { render_loop(); });
    }
    // Ends the threads that read the window; the window may go afterwards.
    void halt() {
        {
            std::lock_guard<std::mutex> g(wakeLock);
            stop = true;
        }
        wakeCv.notify_all();
        // The render thread and the font worker are joined before the gate closes, since both read
        // the window.
        if (render.joinable()) render.join();
        if (fontWorker.joinable()) fontWorker.join();
        {
            // Blocks of sessions still closing are dropped with the window.
            std::lock_guard<std::mutex> l(gate->m);
            gate->open = false;
        }
        std::lock_guard<std::mutex> g(m);
        sessions.clear();
        closing.clear();
        layerOrder.clear();
        heldFonts.clear();  // their callers' calls run out
        // A null window makes later opens answer with the no-memory result. A second halt, as from
        // the destructor after stop, finds the threads joined and the gate already closed.
        host.window = nullptr;
    }
    ~Impl() {
        halt();
        {
            std::lock_guard<std::mutex> g(m);
            sessions.clear();
            closing.clear();
            // Faces, the system one included, go before the FreeType library they were opened
            // with.
            sysFace.reset();
        }
        if (ft) FT_Done_FreeType(ft);
        if (journalFile) std::fclose(journalFile);
    }

    void journal(const std::string& line) {
        std::lock_guard<std::mutex> g(journalLock);
        if (!journalFile) return;
        std::fprintf(journalFile, "%s\n", line.c_str());
        // Flushed per line, so the log holds every line written so far.
        std::fflush(journalFile);
    }
    void violation(const std::string& what) {
        journal("violation: " + what);
        host.violation("gfx: " + what);
    }
    bool stopping() {
        std::lock_guard<std::mutex> g(wakeLock);
        return stop;
    }

    // --- direct calls (loop thread) -------------------------------------------------

    Answer call(uint16_t fn, const Bytes& p) {
        journal(fmt("call %u: ", fn) + to_hex(p.data(), p.size()));
        std::unique_lock<std::mutex> lk(m);
        int64_t v = 0;
        // An armed status fault answers whatever call comes next with that status and no payload,
        // before any check of it.
        if (faults.status.take(&v)) {
            journal(fmt("fault: call %u answers status %lld", fn, static_cast<long long>(v)));
            return Answer{true, static_cast<uint16_t>(v), {}};
        }
        switch (fn) {
        case 1:
            return Answer{true, 0, words({0, 0x00010000, 0, 0})};
        case 2:
            return open(p);
        case 5: {
            // A kick must be exactly the 12-byte head; another size is a violation but still wakes
            // the render thread.
            if (p.size() != kHead) violation(fmt("kick with %zu bytes", p.size()));
            bool junk = faults.kickReply.take();
            lk.unlock();
            wake();
            // With the kick-reply fault the answer is 12 bytes of 0xEE instead of an empty one.
            if (junk) return Answer{true, 0, Bytes(kHead, 0xEE)};
            return Answer{true, 0, {}};
        }
        case 8:
        case 9:
            return shared_image(fn, p);
        case 11:
            return sysfont(p);
        default:
            return bulk_call(fn, p);
        }
    }

    bool serve(uint16_t fn, const Bytes& p, Answer* now, std::function<void(Answer)> later) {
        // The deferred path is taken only for a kick whose head has the wait bit; other kicks go
        // through call.
        if (fn == 5 && p.size() == kHead && (get16(&p[2]) & 0x8000)) {
            bool faulty;
            {
                std::lock_guard<std::mutex> g(m);
                faulty = faults.status.count || faults.kickReply.count;
            }
            // With a status or kick-reply fault armed, the kick goes through call, which applies
            // the fault.
            if (faulty) return *now = call(fn, p), true;
            journal(fmt("call %u: ", fn) + to_hex(p.data(), p.size()));
            // When the pass ran on the loop thread, the waited reply is already in the ring, so
            // the kick is answered at once.
            if (pass_on_loop()) {
                *now = Answer{true, 0, {}};
                return true;
            }
            {
                std::lock_guard<std::mutex> g(wakeLock);
                // During a stall the kick is answered without a pass, and kicked is left for the
                // render thread, which skips passes until the stall ends.
                if (std::chrono::steady_clock::now() < stallUntil) {
                    kicked = true;
                    *now = Answer{true, 0, {}};
                    return true;
                }
                // The deferred answer is queued under wakeLock before the notify, so the render
                // thread's swap after its wait finds it. Returning false also lets the glue's 20
                // ms timer answer it.
                pendingKicks.push_back(std::move(later));
                kicked = true;
            }
            wakeCv.notify_all();
            return false;
        }
        // A system font handed over (sub-command 1 naming a GSB or a size) loads off the loop. The
        // reserve form, with both words zero, and the other sub-commands run synchronously in
        // sysfont.
        if (fn == 11 && p.size() == 16 && get32(&p[0]) == 1 && (get32(&p[8]) || get32(&p[12])) && !stopping()) {
            bool faulty;
            {
                std::lock_guard<std::mutex> g(m);
                faulty = faults.status.count != 0;
            }
            if (faulty) return *now = call(fn, p), true;
            journal(fmt("call %u: ", fn) + to_hex(p.data(), p.size()));
            {
                std::lock_guard<std::mutex> g(m);
                // While the hold is on, the request and its deferred answer are kept until the
                // release command loads them.
                if (holdFont) {
                    heldFonts.emplace_back(p, std::move(later));
                    journal("system font: held");
                    return false;
                }
            }
            return load_font(p, now, std::move(later));
        }
        *now = call(fn, p);
        return true;
    }

    // A system font handed over in the GSB that p names (loop thread, m not
    // held): refused now (true), or loaded and answered through later.
    bool load_font(const Bytes& p, Answer* now, std::function<void(Answer)> later) {
        uint32_t a = get32(&p[4]), b = get32(&p[8]), c = get32(&p[12]);
        uint32_t offset = 0, size = 0;
        // The block is looked up here on the loop thread. An unknown GSB, a zero size or a size
        // beyond the block is refused at once, with the arguments echoed.
        if (!host.find(b, &offset, &size) || c == 0 || c > size) {
            journal(fmt("system font: GSB %#x of %u bytes refused", b, c));
            *now = Answer{true, 0, words({kBadArgument, a, b, c})};
            return true;
        }
        // FreeType reads the font off the loop: a large font keeps nobody waiting.
        if (fontWorker.joinable()) fontWorker.join();
        fontWorker = std::thread([this, a, b, c, offset, later] {
            // The font bytes are copied out of the window, so the face keeps them after the GSB is
            // freed.
            auto bytes = std::make_shared<Bytes>(host.window + offset, host.window + offset + c);
            std::lock_guard<std::mutex> g(m);
            std::string err;
            auto face = Face::open(ft, bytes, &err);
            if (!face) {
                journal("system font: " + err);
                later(Answer{true, 0, words({kBadMessage, a, b, c})});
                return;
            }
            sysFace = face;
            // A new load replaces the face and takes the next handle.
            fontHandle = 0x5F000001 + fontCounter++;
            fontGsb = b;
            fontSize = c;
            journal(fmt("system font: %u bytes from GSB %#x, %u glyphs", c, b, face->glyphs()));
            later(Answer{true, 0, words({0, a, b, c})});
        });
        return false;
    }

    Answer open(const Bytes& p) {
        if (!host.window) return Answer{true, 0, words({kNoMemory, 0, 0})};
        // The open block is 16 to 24 bytes in steps of 4: a result word, the queue id, the type,
        // then a NUL-terminated name of at most 8 characters.
        if (p.size() < 16 || p.size() > 24 || p.size() % 4) {
            violation(fmt("open block of %zu bytes", p.size()));
            return Answer{true, 0, words({kBadArgument, 0, 0})};
        }
        uint32_t queueId = get32(&p[4]), type = get32(&p[8]);
        size_t n = 0;
        while (12 + n < p.size() && p[12 + n]) ++n;
        // The length must be exactly the name padded: a 3-character name needs round4(19) = 20
        // bytes.
        if (12 + n >= p.size() || n > 8 || round4(static_cast<uint32_t>(16 + n)) != p.size()) {
            violation(fmt("open block of %zu bytes for a name of %zu characters", p.size(), n));
            return Answer{true, 0, words({kBadArgument, 0, 0})};
        }
        std::string name(reinterpret_cast<const char*>(&p[12]), n);
        // A nonzero result word is only reported, and the open goes on.
        if (get32(&p[0]) != 0) violation(fmt("open with result word %#x", get32(&p[0])));
        if (!host.queue_exists(queueId)) {
            violation(fmt("open with queue id %#x that names no queue", queueId));
            return Answer{true, 0, words({kBadArgument, 0, 0})};
        }
        int64_t v = 0;
        // Faults apply only after the open block has passed its checks and before anything is
        // allocated.
        if (faults.openStatus.take(&v)) {
            journal("fault: open refused");
            return Answer{true, 0, words({static_cast<uint32_t>(v), 0, 0})};
        }
        if (faults.openShort.take()) {
            journal("fault: short open reply");
            return Answer{true, 0, words({0})};
        }
        uint32_t block = 0, offset = 0;
        if (!host.alloc(kBlockBytes, &block, &offset)) return Answer{true, 0, words({kNoMemory, 0, 0})};
        // Zeroing the whole block starts both rings with read and write indexes 0.
        std::memset(host.window + offset, 0, kBlockBytes);
        auto s = std::make_shared<Session>();
        uint32_t k = sessionCount++;
        // Handles come from the open count: the first open gives (1 << 8) | 0x15 = 0x115 and the
        // second 0x200 | 0x50 = 0x250. The low byte is the session byte object ids must carry.
        s->handle = (k + 1) << 8 | ((k * 0x3B + 0x15) & 0xFF);
        s->type = type;
        s->queueId = queueId;
        s->block = block;
        s->offset = offset;
        s->name = name;
        s->ring = host.window + offset;
        sessions[s->handle] = s;
        journal(fmt("open \"%s\" type %u queue %#x -> session %#x block %#x", name.c_str(), type, queueId,
                    s->handle, block));
        // The answer is the open block itself, with result 0, the block handle at +4 and the
        // session handle at +8.
        Bytes r = p;
        put32(&r[0], 0);
        put32(&r[4], block);
        put32(&r[8], s->handle);
        return Answer{true, 0, r};
    }

    Answer sysfont(const Bytes& p) {
        if (p.size() != 16) {
            violation(fmt("system-font call of %zu bytes", p.size()));
            return Answer{true, 0, words({kBadArgument, 0, 0, 0})};
        }
        uint32_t sub = get32(&p[0]), a = get32(&p[4]), b = get32(&p[8]), c = get32(&p[12]);
        switch (sub) {
        case 0:
            // Sub-command 0 answers the current handle and GSB, or the not-found result when none
            // is loaded.
            if (!fontHandle) return Answer{true, 0, words({kNotFound, 0, 0, 0})};
            return Answer{true, 0, words({0, fontHandle, fontGsb, 0})};
        case 1: {
            // Both words zero only reserves the slot and answers without loading.
            if (b == 0 && c == 0) {
                fontReserved = true;
                journal("system font: slot reserved");
                return Answer{true, 0, words({0, a, 0, 0})};
            }
            uint32_t offset = 0, size = 0;
            // The same checks and load as load_font, run here on the loop thread with the server
            // mutex held, for requests that reach call directly.
            if (!host.window || !host.find(b, &offset, &size) || c == 0 || c > size) {
                journal(fmt("system font: GSB %#x of %u bytes refused", b, c));
                return Answer{true, 0, words({kBadArgument, a, b, c})};
            }
            auto bytes = std::make_shared<Bytes>(host.window + offset, host.window + offset + c);
            std::string err;
            auto face = Face::open(ft, bytes, &err);
            if (!face) {
                journal("system font: " + err);
                return Answer{true, 0, words({kBadMessage, a, b, c})};
            }
            sysFace = face;
            fontHandle = 0x5F000001 + fontCounter++;
            fontGsb = b;
            fontSize = c;
            journal(fmt("system font: %u bytes from GSB %#x, %u glyphs", c, b, face->glyphs()));
            return Answer{true, 0, words({0, a, b, c})};
        }
        case 3:
            // Sub-command 3 only stores the level and echoes it.
            serverLevel = a;
            return Answer{true, 0, words({0, a, 0, 0})};
        default:
            violation(fmt("system-font sub-command %u", sub));
            return Answer{true, 0, words({kBadArgument, 0, 0, 0})};
        }
    }

    Answer shared_image(uint16_t fn, const Bytes& p) {
        if (p.size() != 48) {
            violation(fmt("shared-image call of %zu bytes", p.size()));
            return Answer{true, 0, {}};
        }
        Bytes r = p;
        if (fn == 8) {
            // Call 8 sizes a 4-byte-per-pixel image from the words at +4 and +8: 640 by 480 gives
            // 1,228,800 bytes. Zero or more than 16 MiB is refused in the result word at +44.
            uint64_t size = uint64_t{get32(&p[4])} * get32(&p[8]) * 4;
            if (size == 0 || size > 16u << 20) {
                put32(&r[44], kBadArgument);
                return Answer{true, 0, r};
            }
            uint32_t block = 0, offset = 0;
            if (!host.alloc(static_cast<uint32_t>(size), &block, &offset)) {
                put32(&r[44], kNoMemory);
                return Answer{true, 0, r};
            }
            // The block is recorded so that call 9 may free it; its handle goes at +32 and its
            // size at +36.
            sharedImages[block] = static_cast<uint32_t>(size);
            put32(&r[32], block);
            put32(&r[36], static_cast<uint32_t>(size));
            put32(&r[44], 0);
            return Answer{true, 0, r};
        }
        // Call 9 frees only a block that call 8 made, named at +32; any other handle is refused.
        uint32_t block = get32(&p[32]);
        if (!sharedImages.count(block)) {
            put32(&r[44], kBadArgument);
            return Answer{true, 0, r};
        }
        sharedImages.erase(block);
        host.free(block);
        put32(&r[44], 0);
        return Answer{true, 0, r};
    }

    void wake() {
        {
            std::lock_guard<std::mutex> g(wakeLock);
            kicked = true;
        }
        wakeCv.notify_all();
    }

    // --- the render thread ------------------------------------------------------------

    void render_loop() {
        // A packet taken in the last 50 ms marks the server busy.
        constexpr auto kBusy = std::chrono::milliseconds(50);
        for (;;) {
            {
                using namespace std::chrono;
                const bool busy = steady_clock::now().time_since_epoch() - nanoseconds(lastPacket.load()) < kBusy;
                // When busy, the poll period is a fifth of the configured one, else all of it:
                // with 5, that is 1 ms and 5 ms. The max keeps a zero setting from giving a zero
                // period.
                const auto period = microseconds(std::max<uint32_t>(1, host.pollMs) * (busy ? 200 : 1000));
                std::unique_lock<std::mutex> g(wakeLock);
                wakeCv.wait_for(g, period, [this] { return stop || kicked; });
                if (stop) return;
                kicked = false;
                // During a stall the pass is skipped and queued kicks keep waiting; the stall ends
                // only by time or a fault clear.
                if (std::chrono::steady_clock::now() < stallUntil) continue;
            }
            std::vector<std::function<void(Answer)>> kicks;
            {
                std::lock_guard<std::mutex> g(wakeLock);
                // Kicks are taken before the pass, so each one answered follows a pass that began
                // after it was queued; kicks arriving meanwhile wait for the next pass.
                kicks.swap(pendingKicks);
            }
            pass();
            // Answers are given outside every lock.
            for (auto& k : kicks) k(Answer{true, 0, {}});
        }
    }

    // The pass a waited command's kick asks for, run at once on the loop thread
    // when nothing holds the server and no fault delays it: its reply is then in
    // the ring when the kick is answered.
    bool pass_on_loop() {
        {
            std::lock_guard<std::mutex> g(wakeLock);
            if (stop || std::chrono::steady_clock::now() < stallUntil) return false;
        }
        std::unique_lock<std::mutex> lk(m, std::try_to_lock);
        // try_lock keeps the loop from waiting behind a pass on the render thread. An armed delay
        // fault also leaves the work there, where write_reply's sleep does not hold the loop.
        if (!lk.owns_lock() || faults.delay.count) return false;
        // onLoop makes find_block, on_loop and free_block call the host directly, and makes
        // serve_ring skip a session whose reply ring lacks room. Closing sessions are left to the
        // render thread's pass.
        onLoop = true;
        std::vector<std::shared_ptr<Session>> list;
        for (auto& [h, s] : sessions) list.push_back(s);
        for (auto& s : list) serve_ring(lk, s);
        onLoop = false;
        return true;
    }

    void pass() {
        std::unique_lock<std::mutex> lk(m);
        {
            // A stall set while this pass waited for the server holds it too:
            // nothing written after the stall was set may be answered.
            std::lock_guard<std::mutex> g(wakeLock);
            if (std::chrono::steady_clock::now() < stallUntil) return;
        }
        std::vector<std::shared_ptr<Session>> list;
        // The sessions are copied first: a packet may close its session and erase it from the map,
        // and serve_ring lets the mutex go while it waits.
        for (auto& [h, s] : sessions) list.push_back(s);
        for (auto& s : list) serve_ring(lk, s);
        finish_closing();
    }

    void finish_closing() {
        auto now = std::chrono::steady_clock::now();
        for (auto it = closing.begin(); it != closing.end();) {
            Session& s = **it;
            uint8_t* r1 = s.ring + kR1;
            // A closed session's block is freed once the client has read every reply or its
            // 2-second deadline has passed, through a loop job.
            bool read = idx_load(r1 + kRd) % kRingBytes == idx_load(r1 + kWr) % kRingBytes;
            if (!read && now < s.closeDeadline) {
                ++it;
                continue;
            }
            uint32_t block = s.block;
            post_job([this, block] { host.free(block); });
            it = closing.erase(it);
        }
    }

    void serve_ring(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Session>& sp) {
        Session& s = *sp;
        uint8_t* r0 = s.ring + kR0;
        // At most 4,096 packets per session and pass; the loop also stops when the session breaks
        // or a close packet removes it.
        for (int guard = 0; guard < 4096 && !s.broken && sessions.count(s.handle); ++guard) {
            uint32_t rd = idx_load(r0 + kRd), wr = idx_load(r0 + kWr);
            // Signed difference, so a write index that wraps past 2^32 still counts as forward.
            if (static_cast<int32_t>(wr - s.lastR0Write) < 0) {
                violation(fmt("session %#x: command write index moved back from %u to %u", s.handle,
                              s.lastR0Write, wr));
                s.broken = true;
                return;
            }
            s.lastR0Write = wr;
            uint32_t used = used_of(rd, wr);
            // An unsigned wr - rd above 16,383 means the indexes claim more than the ring can
            // hold, or the write index is behind the read index.
            if (wr - rd > kRingHold) {
                violation(fmt("session %#x: command ring holds %u bytes", s.handle, wr - rd));
                s.broken = true;
                return;
            }
            // A partial head waits for the next pass.
            if (used < kHead) return;
            uint8_t pkt[kMaxPacket];
            ring_get(r0 + kData, rd, pkt, kHead);
            uint32_t len = get16(pkt);
            // The whole packet must already be in the ring: a length larger than the bytes in use
            // breaks the session rather than waiting.
            if (len < kMinPacket || len > kMaxPacket || len > used) {
                violation(fmt("session %#x: packet length %u with %u bytes in the ring", s.handle, len, used));
                s.broken = true;
                return;
            }
            if (onLoop) {
                // The loop never waits for room in the reply ring: that is the render thread's.
                uint8_t* r1 = s.ring + kR1;
                // Example: 16,100 reply bytes in use plus a 384-byte largest reply exceed 16,383,
                // so the loop leaves this session's packets to the render thread.
                if (used_of(idx_load(r1 + kRd), idx_load(r1 + kWr)) + kMaxPacket > kRingHold) return;
            }
            ring_get(r0 + kData, rd, pkt, len);
            // The read index is given back before the packet runs, so the client may reuse that
            // space while the reply is pending.
            idx_store(r0 + kRd, rd + len);
            lastPacket = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
            packet(lk, sp, pkt, len);
        }
    }

    bool known(Session& s, uint32_t id, uint32_t tag, const char* what) {
        auto it = s.objects.find(id);
        if (it != s.objects.end() && it->second.tag == tag) return true;
        violation(fmt("session %#x: %s %#x is no such object", s.handle, what, id));
        return false;
    }
    bool fresh(Session& s, uint32_t id, uint32_t tag) {
        // A new id carries the tag in bits 8-11, the session byte in bits 0-7 and a nonzero rest:
        // for session 0x115, layer id 0x1315 qualifies.
        if (((id >> 8) & 0xF) != tag || (id & 0xFF) != (s.handle & 0xFF) || (id >> 12) == 0) {
            violation(fmt("session %#x: new id %#x has a wrong tag or session byte (tag %u)", s.handle, id, tag));
            return false;
        }
        // Ids are never reused in a session, even after destroy.
        if (!s.usedIds.insert(id).second) {
            violation(fmt("session %#x: id %#x used again", s.handle, id));
            return false;
        }
        return true;
    }
    Object* layer(Session& s, uint32_t id) { return known(s, id, kLayer, "layer") ? &s.objects[id] : nullptr; }
    // Pen or brush colour; 0 = none.
    bool paint(Session& s, uint32_t id, uint32_t tag, uint32_t* colour) {
        // Id 0 means no pen or brush and is no violation; a nonzero id must name one of the right
        // tag.
        if (id == 0) return false;
        if (!known(s, id, tag, tag == kPen ? "pen" : "brush")) return false;
        *colour = s.objects[id].colour;
        return true;
    }

    void packet(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Session>& sp, const uint8_t* pkt,
                uint32_t len) {
        Session& s = *sp;
        uint16_t rawOp = get16(pkt + 2);
        // The wait bit asks for a reply; the opcode proper is the low 15 bits.
        bool waited = rawOp & 0x8000;
        uint16_t op = rawOp & 0x7FFF;
        uint32_t seq = get32(pkt + 4), result = get32(pkt + 8);
        const uint8_t* p = pkt + kHead;
        uint32_t plen = len - kHead;
        journal(fmt("pkt %#x seq %u op %u%s %s len %u", s.handle, seq, op, waited ? " wait" : "", op_name(op), plen) +
                decode(op, p, plen) + ": " + to_hex(p, plen));
        // The head and session checks only report violations, and the packet still runs.
        if (result != 0) violation(fmt("session %#x: request seq %u with result %#x", s.handle, seq, result));
        if (get32(p) != s.handle)
            violation(fmt("session %#x: packet seq %u names session %#x", s.handle, seq, get32(p)));
        if (s.seqSeen) {
            // Sequences are 28-bit and must move forward by 1 to 0x7FFFFFF. After 0x0FFFFFFF, a 0
            // gives d = 1 and passes; a repeated sequence gives 0 and is reported.
            uint32_t d = (seq - s.lastSeq) & 0x0FFFFFFF;
            if (d == 0 || d >= 0x08000000 || seq > 0x0FFFFFFF)
                violation(fmt("session %#x: sequence %u after %u", s.handle, seq, s.lastSeq));
        }
        s.seqSeen = true;
        s.lastSeq = seq;
        int64_t rule = rule_length(op, p, plen);
        uint32_t res = 0;
        Bytes reply(p, p + plen);
        // An unknown opcode answers the bad-argument result, and a length other than its rule, a
        // count out of range included, the bad-message result; only a matching packet runs.
        if (rule == -1) {
            violation(fmt("session %#x: unknown opcode %u", s.handle, op));
            res = kBadArgument;
        } else if (rule != plen) {
            violation(fmt("session %#x: opcode %u with %u payload bytes (rule %lld)", s.handle, op, plen,
                          static_cast<long long>(rule)));
            res = kBadMessage;
        } else {
            res = execute(lk, sp, op, p, plen, &reply);
        }
        // A scripted reply replaces the payload and result after the packet has run, so its
        // effects on objects still happen.
        auto sc = scripted.find(op);
        if (sc != scripted.end() && !sc->second.empty()) {
            reply = sc->second.front().first;
            res = sc->second.front().second;
            sc->second.erase(sc->second.begin());
        }
        // Replies go out only for waited packets, with the opcode lacking its wait bit.
        if (waited) write_reply(lk, sp, rawOp & 0x7FFF, seq, res, reply);
        // A successful close takes effect after its reply is in the ring.
        if (op == 258 && res == 0) close_session(s);
    }

    void close_session(Session& s) {
        auto it = sessions.find(s.handle);
        if (it == sessions.end()) return;
        // The session's layers leave the frame at once; the block stays until finish_closing frees
        // it.
        std::erase_if(layerOrder, [&](const auto& e) { return e.first == s.handle; });
        s.closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        closing.push_back(it->second);
        sessions.erase(it);
        journal(fmt("session %#x closed", s.handle));
    }

    uint32_t execute(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Session>& sp, uint16_t op,
                     const uint8_t* p, uint32_t plen, Bytes* reply) {
        Session& s = *sp;
        auto w = [&](uint32_t off) { return get32(p + off); };
        switch (op) {
        case 258:
        case 314:
            return 0;
        case 259: {
            uint32_t id = w(4);
            if (!s.objects.count(id)) {
                violation(fmt("session %#x: destroy of unknown object %#x", s.handle, id));
                return kBadArgument;
            }
            // A destroyed layer leaves the composition order, but its id stays used.
            if (s.objects[id].tag == kLayer) std::erase(layerOrder, std::make_pair(s.handle, id));
            s.objects.erase(id);
            return 0;
        }
        case 260: {
            uint32_t id = w(4);
            if (!fresh(s, id, kLayer)) return kBadArgument;
            Object& o = s.objects[id];
            o.tag = kLayer;
            // Width and height come from the size word, else from the rectangle at +28, else the
            // screen: a zero size word with a rectangle 10,20 300x200 gives a 300x200 layer at
            // (10, 20).
            uint32_t size = w(16);
            Box r = rect_at(p + 28);
            int lw = static_cast<int>(size >> 16), lh = static_cast<int>(size & 0xFFFF);
            if (!lw || !lh) lw = r.w, lh = r.h;
            if (!lw || !lh) lw = kScreenW, lh = kScreenH;
            // Each side is capped at 4,096 pixels, and the canvas starts fully transparent.
            o.canvas.resize(std::min(lw, 4096), std::min(lh, 4096), 0);
            o.x = r.x;
            o.y = r.y;
            layerOrder.emplace_back(s.handle, id);
            return 0;
        }
        case 261: {
            Object* l = layer(s, w(4));
            if (!l) return kBadArgument;
            Bytes r(40, 0);
            put32(&r[0], s.handle);
            put32(&r[4], w(4));
            // The 40-byte answer echoes the session, the layer and the low six bits of the
            // requested mask, then gives the size word and the position rectangle at +32.
            put32(&r[8], w(8) & 0x3F);
            put32(&r[12], static_cast<uint32_t>(l->canvas.w) << 16 | static_cast<uint32_t>(l->canvas.h));
            put16(&r[32], static_cast<uint16_t>(l->x));
            put16(&r[34], static_cast<uint16_t>(l->y));
            put16(&r[36], static_cast<uint16_t>(l->canvas.w));
            put16(&r[38], static_cast<uint16_t>(l->canvas.h));
            *reply = r;
            return 0;
        }
        case 262: {
            Object* l = layer(s, w(4));
            if (!l) return kBadArgument;
            // Only mask bit 0x08 has an effect: the layer moves to the x and y of the rectangle at
            // +24.
            if (w(8) & 0x08) {
                Box r = rect_at(p + 24);
                l->x = r.x;
                l->y = r.y;
            }
            return 0;
        }
        case 263:
        case 326: {
            if (!layer(s, w(4))) return kBadArgument;
            // Any layer of the session triggers a full frame of every layer in the order, not just
            // this one.
            write_frame();
            return 0;
        }
        case 264: {
            if (!fresh(s, w(4), kImage)) return kBadArgument;
            // An image made here stays 0 by 0 without pixels.
            s.objects[w(4)].tag = kImage;
            return 0;
        }
        case 265: {
            if (!known(s, w(4), kImage, "image")) return kBadArgument;
            // Nine words, with width, height and a pitch of width * 4 in the third to fifth.
            Object& o = s.objects[w(4)];
            *reply = words({0, 0, static_cast<uint32_t>(o.w), static_cast<uint32_t>(o.h),
                            static_cast<uint32_t>(o.w) * 4, 0, 0, 0, 0});
            return 0;
        }
        case 268:
        case 269:
        case 270:
        case 271:
        case 272: {
            // Pens, brushes and object 272 share one path. The pen keeps style and colour, brushes
            // 269 and 271 their colour, and the pattern brush a fixed opaque grey.
            uint32_t tag = op == 268 ? kPen : op == 272 ? kObj272 : kBrush;
            if (!fresh(s, w(4), tag)) return kBadArgument;
            Object& o = s.objects[w(4)];
            o.tag = tag;
            if (op == 268) o.style = w(8), o.colour = w(12);
            if (op == 269 || op == 271) o.colour = w(8);
            if (op == 270) o.colour = 0xFF808080;
            return 0;
        }
        case 277: {
            if (!known(s, w(4), kImage, "image")) return kBadArgument;
            Object* l = layer(s, w(16));
            if (!l) return kBadArgument;
            Object& img = s.objects[w(4)];
            Box src = rect_at(p + 8), dst = rect_at(p + 20), clip = rect_at(p + 28);
            // Defaults: the whole image as source, a destination of the source's size at the layer
            // origin, and the layer bounds as clip.
            if (!rect_set(src)) src = Box{0, 0, img.w, img.h};
            if (!rect_set(dst)) dst = Box{0, 0, src.w, src.h};
            if (!rect_set(clip)) clip = l->canvas.bounds();
            gfx::draw_picture(l->canvas, img.argb, img.w, img.h, src, dst, clip);
            // Only texts inside the destination cut by the clip can be hidden, and the repeat on
            // the scratch canvas decides whether the picture's pixels there are opaque.
            drop_covered(l->texts, l->canvas.bounds(), dst.cut(clip), [&](Canvas& c, int dx, int dy) {
                gfx::draw_picture(c, img.argb, img.w, img.h, src, Box{dst.x + dx, dst.y + dy, dst.w, dst.h},
                                  Box{clip.x + dx, clip.y + dy, clip.w, clip.h});
            });
            return 0;
        }
        case 292: {
            Object* l = layer(s, w(4));
            if (!l) return kBadArgument;
            uint32_t pen = 0, brush = 0;
            bool hasPen = paint(s, w(8), kPen, &pen), hasBrush = paint(s, w(12), kBrush, &brush);
            // A nonzero pen or brush id that names no such object refuses the whole command; a
            // zero id just leaves out that part.
            if ((w(8) && !hasPen) || (w(12) && !hasBrush)) return kBadArgument;
            Box clip = rect_at(p + 16);
            std::vector<std::pair<int, int>> pts;
            for (uint32_t i = 0; i < w(28); ++i) {
                // Each point word holds x in its high 16 bits and y in its low 16.
                uint32_t v = w(32 + 4 * i);
                pts.emplace_back(static_cast<int>(v >> 16), static_cast<int>(v & 0xFFFF));
            }
            if (!rect_set(clip)) clip = l->canvas.bounds();
            gfx::fill_polygon(l->canvas, pts, clip, hasBrush, brush, hasPen, pen);
            if (pts.empty()) return 0;
            // The reach is the points' bounding box, one pixel past the largest: (2,3), (10,3),
            // (6,9) give {2, 3, 9, 7}.
            Box reach{pts[0].first, pts[0].second, 1, 1};
            for (auto [x, y] : pts) {
                int x1 = std::max(reach.x + reach.w, x + 1), y1 = std::max(reach.y + reach.h, y + 1);
                reach.x = std::min(reach.x, x);
                reach.y = std::min(reach.y, y);
                reach.w = x1 - reach.x;
                reach.h = y1 - reach.y;
            }
            // The repeat shifts both the points and the clip by the scratch offset, so each
            // scratch pixel matches its layer pixel.
            drop_covered(l->texts, l->canvas.bounds(), reach.cut(clip), [&](Canvas& c, int dx, int dy) {
                std::vector<std::pair<int, int>> shifted;
                for (auto [x, y] : pts) shifted.emplace_back(x + dx, y + dy);
                gfx::fill_polygon(c, shifted, Box{clip.x + dx, clip.y + dy, clip.w, clip.h}, hasBrush, brush, hasPen,
                                  pen);
            });
            return 0;
        }
        case 298: {
            uint32_t id = w(4), kind = w(8), handle = w(12);
            if (!fresh(s, id, kImage)) return kBadArgument;
            // Only source kind 0, a picture lent under the handle at +12, is served; fresh has
            // already recorded the id, so a refused CreateImage still uses it up.
            if (kind != 0) {
                journal(fmt("image source kind %u not served", kind));
                return kBadArgument;
            }
            auto pic = borrow_picture(handle);
            if (!pic) {
                journal(fmt("no picture lent by decoder %#x", handle));
                return kNotFound;
            }
            Object& o = s.objects[id];
            o.tag = kImage;
            o.w = static_cast<int>(pic->width);
            o.h = static_cast<int>(pic->height);
            o.argb = pic->argb;
            return 0;
        }
        case 300: {
            Object* l = layer(s, w(4));
            if (!l) return kBadArgument;
            Box region = l->canvas.bounds();
            Box r1 = rect_at(p + 12), r2 = rect_at(p + 20);
            // The region is the layer bounds cut by each given rectangle at +12 and +20.
            if (rect_set(r1)) region = region.cut(r1);
            if (rect_set(r2)) region = region.cut(r2);
            // The fill replaces pixels, alpha included, so a transparent value clears them.
            l->canvas.fill(region, w(8));
            // The scratch fill is opaque whatever the value, so any text whose box lies inside the
            // region is dropped.
            drop_covered(l->texts, l->canvas.bounds(), region, [](Canvas& c, int, int) { c.fill(c.bounds(), ~0u); });
            return 0;
        }
        case 307: {
            uint32_t id = w(4), file = w(8);
            if (!fresh(s, id, kFont)) return kBadArgument;
            // File 0 means the system font as it is at draw time; any other value must name a font
            // file of this session.
            if (file && !known(s, file, kFontFile, "font file")) return kBadArgument;
            Object& o = s.objects[id];
            o.tag = kFont;
            o.file = file;
            o.size = w(12);
            return 0;
        }
        case 312: {
            Object* l = layer(s, w(4));
            if (!l || !known(s, w(8), kFont, "font")) return kBadArgument;
            Object& font = s.objects[w(8)];
            // A font on file 0 draws with whatever system font is loaded at that moment, so a
            // later load or drop changes how it draws.
            std::shared_ptr<Face> face = font.file ? s.objects[font.file].face : sysFace;
            std::vector<uint16_t> text;
            // Characters are 16-bit from +44, and the rule has already bounded their count at 164.
            for (uint32_t i = 0; i < w(12); ++i) text.push_back(get16(p + 44 + 2 * i));
            uint32_t pos = w(16);
            int x = static_cast<int>(pos >> 16), y = static_cast<int>(pos & 0xFFFF);
            // Without a face nothing is drawn and no text is recorded, yet the packet succeeds.
            if (!face) {
                journal("text without a font: not drawn");
                return 0;
            }
            Box clip = rect_at(p + 32);
            Box box = gfx::draw_text(l->canvas, *face, font.size, x, y, text, w(24), w(28),
                                     rect_set(clip) ? clip : l->canvas.bounds());
            // The text is kept with its pen origin so write_frame can list it in screen
            // coordinates and later drawings can drop it.
            l->texts.push_back(TextRec{x, y, box, gfx::utf8(text)});
            return 0;
        }
        case 4401: {
            uint32_t id = w(4), gsb = w(8), size = w(12);
            if (!fresh(s, id, kFontFile)) return kBadArgument;
            uint32_t offset = 0, bsize = 0;
            // The GSB is looked up through the loop thread. A zero size or one beyond the block
            // refuses the object, whose id fresh has already used up.
            if (!find_block(lk, gsb, &offset, &bsize) || size == 0 || size > bsize) {
                violation(fmt("session %#x: font file in GSB %#x of %u bytes that is no such block", s.handle, gsb,
                              size));
                return kBadArgument;
            }
            // Copying the bytes lets the face outlive the GSB.
            auto bytes = std::make_shared<Bytes>(host.window + offset, host.window + offset + size);
            std::string err;
            auto face = Face::open(ft, bytes, &err);
            if (!face) {
                journal("font file: " + err);
                return kBadMessage;
            }
            Object& o = s.objects[id];
            o.tag = kFontFile;
            o.face = face;
            return 0;
        }
        case 306: {
            // A 12-byte answer with "gfx" and its NUL at +4.
            Bytes r(12, 0);
            std::memcpy(&r[4], "gfx", 4);
            *reply = r;
            return 0;
        }
        // A zero answer as long as the word at +12 asks for, capped at 372 bytes.
        case 309:
            *reply = Bytes(std::min<uint32_t>(w(12), kMaxPacket - kHead), 0);
            return 0;
        case 310:
            *reply = Bytes(40, 0);
            return 0;
        case 273:
        case 274:
        case 295:
        case 311:
            *reply = Bytes(16, 0);
            return 0;
        default:
            return execute_bulk(lk, s, op, p, plen, reply);
        }
    }

    // A live block of the allocator, asked of the loop thread (this lock is let go meanwhile).
    bool find_block(std::unique_lock<std::mutex>& lk, uint32_t handle, uint32_t* offset, uint32_t* size) {
        // On the loop thread the host is asked directly; a render-thread pass posts the lookup and
        // waits for it.
        if (onLoop) return host.find(handle, offset, size);
        struct Found {
            bool ok = false;
            uint32_t offset = 0, size = 0;
        };
        auto prom = std::make_shared<std::promise<Found>>();
        auto fut = prom->get_future();
        post_job([this, prom, handle] {
            Found f;
            f.ok = host.find(handle, &f.offset, &f.size);
            prom->set_value(f);
        });
        // The server mutex is let go while waiting, since the loop's direct calls take it and the
        // posted job could otherwise never run; sessions and objects may change meanwhile.
        lk.unlock();
        // Bounded, and no longer than the server runs: a stopping loop drops the job.
        bool ready = false;
        // Up to 100 waits of 50 ms, 5 s in all, cut short by stop; a job the closed gate skips
        // ends as not found.
        for (int i = 0; i < 100 && !ready && !stopping(); ++i)
            ready = fut.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        lk.lock();
        if (!ready) return false;
        Found f = fut.get();
        *offset = f.offset;
        *size = f.size;
        return f.ok;
    }

    void write_reply(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Session>& sp, uint16_t op, uint32_t seq,
                     uint32_t result, const Bytes& payload) {
        Session& s = *sp;
        int64_t v = 0;
        // The delay fault sleeps without the server mutex, so the loop's calls go on meanwhile.
        if (faults.delay.take(&v) && v > 0) {
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(v));
            lk.lock();
        }
        // Payloads longer than 372 bytes are cut, so a reply never exceeds 384 bytes.
        uint32_t plen = std::min<uint32_t>(static_cast<uint32_t>(payload.size()), kMaxPacket - kHead);
        Bytes r(kHead + plen);
        // Reply heads put the opcode first and the total length second, the reverse of the command
        // head.
        put16(&r[0], op);
        put16(&r[2], static_cast<uint16_t>(r.size()));
        put32(&r[4], seq);
        put32(&r[8], result);
        std::copy(payload.begin(), payload.begin() + plen, r.begin() + kHead);
        if (faults.replyLen.take(&v)) put16(&r[2], static_cast<uint16_t>(v));
        if (faults.replySeq.take()) put32(&r[4], seq + 1);
        if (faults.replyOp.take()) put16(&r[0], static_cast<uint16_t>(op ^ 0x01));
        uint8_t* r1 = s.ring + kR1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            uint32_t rd = idx_load(r1 + kRd), wr = idx_load(r1 + kWr);
            // A read index that moves back or passes the write index breaks the session.
            if (static_cast<int32_t>(rd - s.lastR1Read) < 0 || static_cast<int32_t>(wr - rd) < 0) {
                violation(fmt("session %#x: reply read index moved from %u to %u (write %u)", s.handle, s.lastR1Read,
                              rd, wr));
                s.broken = true;
                return;
            }
            s.lastR1Read = rd;
            // Writing waits for room up to 20 s, sleeping 1 ms at a time without the server mutex;
            // when the time runs out or the server stops, the reply is dropped.
            if (used_of(rd, wr) + r.size() <= kRingHold) {
                ring_put(r1 + kData, wr, r.data(), static_cast<uint32_t>(r.size()));
                idx_store(r1 + kWr, wr + static_cast<uint32_t>(r.size()));
                break;
            }
            if (std::chrono::steady_clock::now() > deadline || stopping()) {
                journal(fmt("session %#x: reply seq %u dropped, the reply ring stays full", s.handle, seq));
                return;
            }
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lk.lock();
        }
        if (faults.noMsg.take()) {
            journal("fault: no reply message");
            return;
        }
        int n = faults.dupMsg.take() ? 2 : 1;
        uint32_t q = s.queueId, h = s.handle;
        // Each written reply is announced by a message to the session's queue carrying the handle
        // and sequence, sent from the loop thread. The no-msg fault leaves it out, and the dup-msg
        // fault sends it twice.
        for (int i = 0; i < n; ++i) post_job([this, q, h, seq] { host.send_msg(q, 0x800001, h, seq); });
    }

    void write_frame() {
        // Each frame starts from opaque black.
        screen.resize(kScreenW, kScreenH, 0xFF000000);
        std::string texts;
        // Entries whose session or layer has gone are skipped.
        for (auto& [h, id] : layerOrder) {
            auto sit = sessions.find(h);
            if (sit == sessions.end()) continue;
            auto oit = sit->second->objects.find(id);
            if (oit == sit->second->objects.end()) continue;
            const Object& l = oit->second;
            // Opaque pixels replace, clear ones leave the screen as it is.
            const Box on = Box{l.x, l.y, l.canvas.w, l.canvas.h}.cut(screen.bounds());
            // Only the part of the layer on the screen is copied, and rows index the layer canvas
            // from the layer's own origin.
            for (int y = on.y; y < on.y + on.h; ++y) {
                const uint32_t* from = &l.canvas.px[static_cast<size_t>(y - l.y) * l.canvas.w + (on.x - l.x)];
                uint32_t* to = &screen.px[static_cast<size_t>(y) * screen.w + on.x];
                for (int i = 0; i < on.w; ++i) {
                    // Alpha 0 is skipped, 0xFF replaces, and anything between is blended.
                    if (from[i] >> 24 == 0xFF)
                        to[i] = from[i];
                    else if (from[i] >> 24)
                        screen.blend(on.x + i, y, from[i]);
                }
            }
            // Texts are listed per layer in composition order as "x y text" in screen coordinates.
            for (const TextRec& t : l.texts) texts += fmt("%d %d ", l.x + t.x, l.y + t.y) + t.text + "\n";
        }
        // The counter goes up even when the PNG cannot be written; the failure is only journaled.
        ++frame;
        std::string err;
        if (!gfx::write_png(screen, host.dir + "/screen/tv.png", &err)) journal("frame: " + err);
        std::string txt = host.dir + "/screen/tv.txt";
        {
            // tv.txt is written under a temporary name and renamed, so readers see either the old
            // list or the new one.
            std::ofstream out(txt + ".tmp", std::ios::trunc);
            out << "frame " << frame << "\n" << texts;
        }
        std::rename((txt + ".tmp").c_str(), txt.c_str());
        journal(fmt("frame %llu", static_cast<unsigned long long>(frame)));
    }

    // --- bulk data (blocks named in packets, direct property and drawing calls) -----------

    // Runs fn on the loop thread (at once when this pass is on it) and waits for it.
    bool on_loop(std::unique_lock<std::mutex>& lk, std::function<void()> fn) {
        // On the loop thread fn runs at once. Otherwise it is posted and waited for up to 5 s with
        // the server mutex let go, and false means it had not run by then.
        if (onLoop) {
            fn();
            return true;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        host.post([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        lk.unlock();
        bool ready = fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        lk.lock();
        return ready;
    }
    void free_block(uint32_t handle) {
        // On the render thread the free is posted directly, not through the gate.
        if (onLoop)
            host.free(handle);
        else
            host.post([this, handle] { host.free(handle); });
        journal(fmt("block %#x handed over: freed", handle));
    }
    // A block named by a packet: live and at least `need` bytes, else a violation.
    // A live block is the server's from now on: *owned is set so that it is freed.
    uint8_t* named_block(std::unique_lock<std::mutex>& lk, Session& s, const char* what, uint32_t handle,
                         uint64_t need, uint32_t* size, bool* owned) {
        uint32_t offset = 0, bsize = 0;
        // Handle 0, or a block the allocator does not know, is a violation.
        if (!handle || !find_block(lk, handle, &offset, &bsize)) {
            violation(fmt("session %#x: %s names block %#x that is no live block", s.handle, what, handle));
            return nullptr;
        }
        *owned = true;
        if (size) *size = bsize;
        // A live block too small for need is still owned, and it is freed with the packet.
        if (need > bsize) {
            violation(fmt("session %#x: %s needs %llu bytes of block %#x of %u", s.handle, what,
                          static_cast<unsigned long long>(need), handle, bsize));
            return nullptr;
        }
        return host.window + offset;
    }

    // A row of n pixels between the canvas and a block (little-endian ARGB words).
    static void copy_row(uint8_t* block, const uint32_t* px, int n) {
        // On little-endian hosts memory already matches the block's byte order; elsewhere each
        // word goes through put32 or get32.
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(block, px, static_cast<size_t>(n) * 4);
        else
            for (int x = 0; x < n; ++x) put32(block + 4 * x, px[x]);
    }
    static void copy_row(uint32_t* px, const uint8_t* block, int n) {
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(px, block, static_cast<size_t>(n) * 4);
        else
            for (int x = 0; x < n; ++x) px[x] = get32(block + 4 * x);
    }

    // Rows in a block begin at the first multiple of 32 above its start (the
    // window is page-aligned in both views, so offsets align as addresses do).
    static uint32_t rows_at(uint32_t offset) { return ((offset + 32) & ~31u) - offset; }

    uint32_t execute_bulk(std::unique_lock<std::mutex>& lk, Session& s, uint16_t op, const uint8_t* p, uint32_t plen,
                          Bytes* reply) {
        auto w = [&](uint32_t off) { return get32(p + off); };
        // The Free guard below frees the handed block on every return once named_block has found
        // it live, whether the command succeeds or not.
        uint32_t handed = 0;  // a block this packet hands over
        bool owned = false;
        struct Free {
            Impl* self;
            const uint32_t* h;
            const bool* owned;
            ~Free() {
                if (*owned && *h) self->free_block(*h);
            }
        } freeIt{this, &handed, &owned};
        switch (op) {
        case 275:
        case 276: {
            uint32_t first = w(8), n = w(12);
            // The table's block handle is at +24, and the block must hold n entries of 4 bytes.
            handed = w(24);
            uint8_t* b = named_block(lk, s, "colour table", handed, uint64_t{n} * 4, nullptr, &owned);
            if (!b) return kBadArgument;
            if (!s.objects.count(w(4))) {
                violation(fmt("session %#x: colour table of unknown object %#x", s.handle, w(4)));
                return kBadArgument;
            }
            // Entries must stay within 256: first 250 with 6 entries passes and with 7 fails. The
            // table is only journaled.
            if (first > 255 || first + uint64_t{n} > 256 || n == 0) return kBadArgument;
            journal(fmt("colour table of %#x: %u entries from %u, first %#010x", w(4), n, first, get32(b)));
            return 0;
        }
        case 297: {
            Object* l = layer(s, w(4));
            if (!l) return kBadArgument;
            Box r = rect_at(p + 8);
            if (!rect_set(r)) r = l->canvas.bounds();
            // Word 16 must be 1 and word 24 nonzero, and with a rectangle given, word 20 must
            // equal its height field sign-extended.
            if (w(16) != 1 || w(24) == 0 || (rect_set(rect_at(p + 8)) &&
                                              w(20) != static_cast<uint32_t>(static_cast<int16_t>(get16(p + 14))))) {
                violation(fmt("session %#x: read of pixels with fields %#x %#x %#x", s.handle, w(16), w(20), w(24)));
                return kBadArgument;
            }
            // The rectangle must lie wholly inside the layer.
            if (!l->canvas.bounds().contains(r)) return kBadArgument;
            // Rows are padded to 32 bytes: a 10-pixel row of 40 bytes takes a pitch of 64, and the
            // block adds 32 bytes for the row start.
            uint32_t pitch = (static_cast<uint32_t>(r.w) * 4 + 31) & ~31u;
            uint32_t bytes = pitch * static_cast<uint32_t>(r.h) + 32;
            struct Got {
                bool ok = false;
                uint32_t handle = 0, offset = 0;
            };
            auto got = std::make_shared<Got>();
            // The block is allocated through the loop thread. It is not handed, so it stays
            // allocated for the client after the answer.
            if (!on_loop(lk, [this, got, bytes] { got->ok = host.alloc(bytes, &got->handle, &got->offset); }) ||
                !got->ok)
                return kNoMemory;
            const uint32_t handle = got->handle, offset = got->offset;
            // Rows begin at rows_at(offset): offset 100 gives 28 and offset 96 gives 32, so even a
            // 32-aligned offset skips 32 bytes, which the extra 32 covers.
            uint8_t* rows = host.window + offset + rows_at(offset);
            for (int y = 0; y < r.h; ++y)
                copy_row(rows + static_cast<size_t>(y) * pitch,
                         &l->canvas.px[static_cast<size_t>(r.y + y) * l->canvas.w + r.x], r.w);
            int64_t v = 0;
            uint32_t count = static_cast<uint32_t>(r.h);
            if (faults.rows.take(&v)) {
                journal(fmt("fault: read of pixels answers %lld rows", static_cast<long long>(v)));
                count = static_cast<uint32_t>(v);
            }
            // The rows and pitch faults change only the answered numbers, not the pixels written.
            uint32_t named = pitch;
            if (faults.pitch.take(&v)) {
                journal(fmt("fault: read of pixels answers a pitch of %lld", static_cast<long long>(v)));
                named = static_cast<uint32_t>(v);
            }
            *reply = words({count, named, handle});
            return 0;
        }
        case 299: {
            Box r = rect_at(p + 12);
            uint32_t pitch = w(24);
            handed = w(28);
            // The block must hold the pitch times the height, plus the 32 bytes rows_at may skip.
            uint64_t need = uint64_t{pitch} * static_cast<uint32_t>(std::max(r.h, 0)) + 32;
            uint32_t size = 0;
            uint8_t* b = named_block(lk, s, "pixels", handed, need, &size, &owned);
            if (!b) return kBadArgument;
            Object* l = layer(s, w(4));
            if (!l) return kBadArgument;
            // The pitch must be a multiple of 32 and cover a row, and word 20 must equal the
            // height field sign-extended.
            if (!rect_set(r) || pitch % 32 || pitch < static_cast<uint32_t>(r.w) * 4 ||
                w(20) != static_cast<uint32_t>(static_cast<int16_t>(get16(p + 18)))) {
                violation(fmt("session %#x: pixels %dx%d with pitch %u, height word %#x", s.handle, r.w, r.h, pitch,
                              w(20)));
                return kBadArgument;
            }
            // The rows' offset comes from the block's place in the window.
            const uint8_t* rows = b + rows_at(static_cast<uint32_t>(b - host.window));
            Box dst = r.cut(l->canvas.bounds());
            // The copy replaces pixels whatever their alpha, so texts wholly under the written
            // part are dropped first.
            drop_covered(l->texts, l->canvas.bounds(), dst, [](Canvas& c, int, int) { c.fill(c.bounds(), ~0u); });
            // Only the part inside the layer is written, and each row starts dst.x - r.x pixels
            // into its source row.
            for (int y = dst.y; y < dst.y + dst.h; ++y)
                copy_row(&l->canvas.px[static_cast<size_t>(y) * l->canvas.w + dst.x],
                         rows + static_cast<size_t>(y - r.y) * pitch + 4 * (dst.x - r.x), dst.w);
            return 0;
        }
        case 316: {
            // bpp comes from the format id at +12. b, c and d are signed 16-bit: the row stride in
            // pixels, the width (at most the stride) and the row count.
            uint32_t bpp = format_bytes(get16(p + 12));
            auto sw = [&](uint32_t off) { return static_cast<int16_t>(get16(p + off)); };
            int b = sw(16), c = sw(20), d = sw(24);
            if (!bpp || b <= 0 || c <= 0 || d <= 0 || c > b) {
                violation(fmt("session %#x: draw from GSB with format %u and %d/%d/%d", s.handle, get16(p + 12), b, c, d));
                return kBadArgument;
            }
            // mine stays apart from owned, so the Free guard never frees this block.
            bool mine = false;  // the GSB stays the client's
            uint8_t* px = named_block(lk, s, "draw from GSB", w(4), uint64_t(b) * d * bpp, nullptr, &mine);
            if (!px) return kBadArgument;
            auto it = s.objects.find(w(8));
            // Only format 0 onto a layer of the session is drawn, blended at the x and y of the
            // rectangle at +36; anything else is accepted and ignored.
            if (it != s.objects.end() && it->second.tag == kLayer && get16(p + 12) == 0) {
                Canvas& cv = it->second.canvas;
                Box at = rect_at(p + 36);
                Box dst = Box{at.x, at.y, c, d}.cut(cv.bounds());
                // Source pixels are read from the block's start, without the rows_at offset, b
                // pixels per row.
                for (int y = dst.y; y < dst.y + dst.h; ++y)
                    for (int x = dst.x; x < dst.x + dst.w; ++x)
                        cv.blend(x, y, get32(px + (static_cast<size_t>(y - at.y) * b + (x - at.x)) * 4));
            }
            return 0;
        }
        case 319:
        case 319 | kInBlock: {
            const uint8_t* a = p;
            uint64_t avail = plen;
            // In-block form: the block at +4 holds the whole array command, whose first word must
            // be the session handle.
            if (op & kInBlock) {
                handed = w(4);
                uint32_t size = 0;
                a = named_block(lk, s, "array command", handed, 68, &size, &owned);
                if (!a) return kBadArgument;
                avail = size;
                if (get32(a) != s.handle) violation(fmt("session %#x: array block names session %#x", s.handle, get32(a)));
            }
            // The command must fit in what holds it, the payload or the block; the answer is one
            // word, the sum of the two counts.
            uint64_t total = 68 + uint64_t{get32(a + 52)} * 4 + uint64_t{get32(a + 60)} * 32;
            if (total > avail) {
                violation(fmt("session %#x: array command of %llu bytes in %llu", s.handle,
                              static_cast<unsigned long long>(total), static_cast<unsigned long long>(avail)));
                return kBadArgument;
            }
            // A command small enough for a packet but sent in a block is reported, yet still
            // answered.
            if ((op & kInBlock) && total + kHead <= kMaxPacket)
                violation(fmt("session %#x: array command of %llu bytes sent in a block", s.handle,
                              static_cast<unsigned long long>(total)));
            *reply = words({get32(a + 52) + get32(a + 60)});
            return 0;
        }
        case 321:
        case 321 | kInBlock: {
            const uint8_t* b = p;
            if (op & kInBlock) {
                handed = w(4);
                uint32_t size = 0;
                b = named_block(lk, s, "property", handed, 16, &size, &owned);
                if (!b) return kBadArgument;
                // In a block, the property size is taken from the block itself and must fit it.
                int64_t n = property_size(b, size);
                if (n < 0 || n > size) {
                    violation(fmt("session %#x: property block of %lld bytes in a block of %u", s.handle,
                                  static_cast<long long>(n), size));
                    return kBadArgument;
                }
            }
            if (get32(b) != s.handle) violation(fmt("session %#x: property names session %#x", s.handle, get32(b)));
            // Any property whose rule returns data is refused in a packet, in the ring or in a
            // block; direct calls 3 and 4 serve those.
            if (property_returns(b)) {
                violation(fmt("session %#x: property %u that returns data sent in the ring", s.handle, get32(b + 8)));
                return kBadArgument;
            }
            journal(fmt("property %u value %#x", get32(b + 8), get32(b + 4)));
            return 0;
        }
        case 323:
            // A table carried in the ring needs no check beyond its length rule.
            return 0;
        case 323 | kInBlock: {
            handed = w(4);
            uint32_t size = 0;
            const uint8_t* t = named_block(lk, s, "table", handed, 4, &size, &owned);
            if (!t) return kBadArgument;
            // The kind is at +8 of the packet and the table is in the block; the size table_size
            // gives must fit the block.
            int64_t n = table_size(w(8), t, size);
            if (n < 0 || n > size) {
                violation(fmt("session %#x: table of kind %u (%lld bytes) in a block of %u", s.handle, w(8),
                              static_cast<long long>(n), size));
                return kBadArgument;
            }
            return 0;
        }
        default:
            // Opcodes with a length rule but no action succeed without effect.
            return 0;
        }
    }

    // Direct calls 3 and 4 (properties) and the drawing calls 6, 7, 10 (loop thread, m held).
    Answer bulk_call(uint16_t fn, const Bytes& p) {
        // Refusals answer status 1 with no payload.
        auto bad = [&](const std::string& what) {
            violation(what);
            return Answer{true, 1, {}};
        };
        switch (fn) {
        case 3:
        case 4: {
            uint8_t* b = nullptr;
            uint32_t size = 0;
            // Call 3 carries the property block itself, at most 100 bytes.
            if (fn == 3) {
                if (p.size() > 100) return bad(fmt("property call of %zu bytes", p.size()));
                size = static_cast<uint32_t>(p.size());
            } else {
                // Call 4 is a 20-byte record: the property's length as a u16 at 0, the in-block
                // property opcode at 2, the block's first word at +12 and the block handle at +16.
                if (p.size() != 20 || get16(&p[2]) != (321 | kInBlock))
                    return bad(fmt("shared property call of %zu bytes", p.size()));
                uint32_t offset = 0, bsize = 0;
                if (!host.window || !host.find(get32(&p[16]), &offset, &bsize) || get16(&p[0]) > bsize)
                    return bad(fmt("shared property call names block %#x of %u bytes that is no live block",
                                   get32(&p[16]), get16(&p[0])));
                b = host.window + offset;
                size = get16(&p[0]);
                // The record's word at +12 must match the first word of the block it names.
                if (get32(b) != get32(&p[12])) return bad("shared property block with another first word");
            }
            Bytes local = fn == 3 ? p : Bytes();
            if (fn == 3) b = local.data();
            // The size must equal the rule exactly; under 16 bytes property_size gives -1, so size
            // - 16 below cannot wrap.
            int64_t n = property_size(b, size);
            if (n != size) return bad(fmt("property block of %u bytes (rule %lld)", size, static_cast<long long>(n)));
            uint32_t number = get32(b + 8);
            // The returned bytes are zeros of the rule's length, unless the property command
            // queued others for this number.
            Bytes ret(property_returns(b), 0);
            auto sc = scriptedProperties.find(number);
            if (sc != scriptedProperties.end() && !sc->second.empty()) {
                ret = sc->second.front();
                sc->second.erase(sc->second.begin());
            }
            journal(fmt("property %u value %#x returns %zu bytes", number, get32(b + 4), ret.size()));
            // room is what follows the 16-byte head, and returned bytes beyond it are dropped.
            uint64_t room = size - 16;
            int64_t v = 0;
            uint64_t retlen = std::min<uint64_t>(ret.size(), room);
            if (faults.retlen.take(&v)) {
                journal(fmt("fault: property returned length %lld", static_cast<long long>(v)));
                retlen = static_cast<uint64_t>(v);
            }
            // The copy always uses the true length; the retlen fault changes only the length
            // reported.
            std::copy(ret.begin(), ret.begin() + static_cast<long>(std::min<uint64_t>(ret.size(), room)), b + 16);
            if (fn == 4) {
                // Call 4 reports the length in the block's first 16 bits and echoes the record.
                put16(b, static_cast<uint16_t>(retlen));
                return Answer{true, 0, p};
            }
            // Call 3 answers the block cut to its head plus the returned length, at most 255
            // bytes: a 20-byte block returning 4 bytes answers all 20.
            local.resize(static_cast<size_t>(std::min<uint64_t>(16 + retlen, 255)));
            return Answer{true, 0, local};
        }
        case 6:
        case 10: {
            // Calls 6 and 10 are 52 and 56 bytes with a 16-byte record at +28 or +32. Bit 0x100 of
            // the word 8 bytes from the end marks the record absent, and then it must be zero.
            size_t want = fn == 6 ? 52 : 56, rec = fn == 6 ? 28 : 32;
            if (p.size() != want) return bad(fmt("drawing call %u of %zu bytes", fn, p.size()));
            bool absent = get32(&p[want - 8]) & 0x100;
            bool zero = std::all_of(p.begin() + static_cast<long>(rec), p.begin() + static_cast<long>(rec + 16),
                                    [](uint8_t c) { return c == 0; });
            if (absent && !zero) return bad(fmt("drawing call %u: record marked absent but given", fn));
            // The last word must be 0, and a valid call is echoed.
            if (get32(&p[want - 4]) != 0) return bad(fmt("drawing call %u: last word %#x", fn, get32(&p[want - 4])));
            return Answer{true, 0, p};
        }
        case 7:
            if (p.size() != 12) return bad(fmt("drawing call 7 of %zu bytes", p.size()));
            return Answer{true, 0, p};
        default:
            // An unknown call is answered with false in its first field.
            return Answer{false, 0, {}};
        }
    }

    // --- commands (loop thread) ----------------------------------------------------------

    std::string command(const std::vector<std::string>& t) {
        auto num = [&](size_t i, uint64_t* v) { return command_number(t, i, v); };
        const std::string sub = t.size() > 1 ? t[1] : "";
        uint64_t a = 0, b = 0;
        if (sub == "sysfont" && t.size() == 3 && t[2] == "release") {
            // Loaded now, off the lock: a load joins the font worker, which takes it.
            std::vector<std::pair<Bytes, std::function<void(Answer)>>> held;
            {
                std::lock_guard<std::mutex> g(m);
                holdFont = false;
                held.swap(heldFonts);
            }
            for (auto& [p, later] : held) {
                Answer now;
                // A refused load answers at once here; a started one answers from the worker.
                if (load_font(p, &now, later)) later(now);
            }
            return "ok";
        }
        std::lock_guard<std::mutex> g(m);
        // The number of frames written so far.
        if (sub == "frame") return std::to_string(frame);
        if (sub == "sysfont" && t.size() == 3 && t[2] == "hold") {
            holdFont = true;
            return "ok";
        }
        // One line per open session: handle, type, name and block.
        if (sub == "sessions") {
            std::string out;
            for (auto& [h, s] : sessions) out += fmt("%#x %u %s %#x\n", h, s->type, s->name.c_str(), s->block);
            if (!out.empty()) out.pop_back();
            return out;
        }
        if (sub == "sysfont" && t.size() == 3 && t[2] == "drop") {
            // Dropping the font leaves fonts on file 0 drawing nothing until another load.
            fontHandle = fontGsb = fontSize = 0;
            fontReserved = false;
            sysFace.reset();
            journal("system font dropped");
            return "ok";
        }
        if (sub == "sysfont") {
            if (!fontHandle) return "none";
            return fmt("handle %#x gsb %#x size %u glyphs %u charmaps %u", fontHandle, fontGsb, fontSize, sysFace->glyphs(),
                       sysFace->charmaps());
        }
        // Queues bytes that the next direct property call of number N returns in place of zeros.
        if (sub == "property" && num(2, &a) && a < 22 && t.size() == 4) {
            Bytes bytes;
            if (!from_hex(t[3], &bytes)) return "error usage";
            scriptedProperties[static_cast<uint32_t>(a)].push_back(bytes);
            return "ok";
        }
        if (sub == "reply" && num(2, &a) && t.size() >= 4) {
            Bytes bytes;
            if (!from_hex(t[3], &bytes) || bytes.size() > kMaxPacket - kHead) return "error usage";
            if (t.size() > 4 && !num(4, &b)) return "error usage";
            // Queues a reply of at most 372 bytes for opcode OP, matched without the wait bit;
            // RESULT defaults to 0.
            scripted[static_cast<uint16_t>(a)].emplace_back(bytes, static_cast<uint32_t>(b));
            return "ok";
        }
        if (sub == "notice" && t.size() == 8) {
            uint64_t v[6];
            for (size_t i = 0; i < 6; ++i)
                if (!num(2 + i, &v[i])) return "error usage";
            Bytes payload(20);
            // The five numbers after the session become the 20-byte payload of event 51, posted
            // through the host.
            for (int i = 0; i < 5; ++i) put32(&payload[4 * i], static_cast<uint32_t>(v[1 + i]));
            journal(fmt("notice to %#x: %s", static_cast<uint32_t>(v[0]), to_hex(payload.data(), 20).c_str()));
            if (!host.post_event || !host.post_event(static_cast<uint32_t>(v[0]), 51, payload))
                return "error no engine";
            return "ok";
        }
        if (sub == "fault" && t.size() >= 3) {
            if (t[2] == "clear") {
                // clear disarms every fault and ends a stall.
                faults = FaultSet{};
                std::lock_guard<std::mutex> w(wakeLock);
                stallUntil = {};
                return "ok";
            }
            struct Row {
                const char* name;
                Fault FaultSet::*f;
                bool value;
            };
            static const Row rows[] = {
                {"stall", &FaultSet::stall, true},         {"delay", &FaultSet::delay, true},
                {"reply-len", &FaultSet::replyLen, true},  {"reply-seq", &FaultSet::replySeq, false},
                {"reply-op", &FaultSet::replyOp, false},   {"no-msg", &FaultSet::noMsg, false},
                {"dup-msg", &FaultSet::dupMsg, false},     {"status", &FaultSet::status, true},
                {"open-status", &FaultSet::openStatus, true}, {"open-short", &FaultSet::openShort, false},
                {"kick-reply", &FaultSet::kickReply, false},
                {"rows", &FaultSet::rows, true},           {"pitch", &FaultSet::pitch, true},
                {"retlen", &FaultSet::retlen, true},
            };
            for (const Row& r : rows) {
                if (t[2] != r.name) continue;
                size_t i = 3;
                Fault f;
                f.count = 1;
                // Faults with a value need VALUE; an optional N after it sets the count, 1 by
                // default.
                if (r.value) {
                    if (!num(i, &a)) return "error usage";
                    f.value = static_cast<int64_t>(a);
                    ++i;
                }
                if (i < t.size()) {
                    char* end = nullptr;
                    long c = std::strtol(t[i].c_str(), &end, 0);
                    if (!end || *end) return "error usage";
                    f.count = static_cast<int>(c);
                }
                // stall takes effect at once, so no pass runs for VALUE milliseconds from now; its
                // count is not kept.
                if (t[2] == "stall") {
                    std::lock_guard<std::mutex> w(wakeLock);
                    stallUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.value);
                    return "ok";
                }
                faults.*r.f = f;
                return "ok";
            }
        }
        return "error usage: gfx frame|sessions|sysfont [drop|hold|release]|reply OP HEX [RESULT]|property N HEX|"
               "notice SESSION CB A1 A2 A3 A4|"
               "fault KIND [VALUE] [N]";
    }
};

GfxServer::GfxServer(GfxHost host) : d_(std::make_unique<Impl>(std::move(host))) {}
GfxServer::~GfxServer() = default;
Answer GfxServer::call(uint16_t fn, const Bytes& params) { return d_->call(fn, params); }
std::string GfxServer::command(const std::vector<std::string>& t) { return d_->command(t); }
// Runs one pass on the caller's thread.
void GfxServer::serve_now() { d_->pass(); }
void GfxServer::stop() { d_->halt(); }
uint64_t GfxServer::frames() {
    std::lock_guard<std::mutex> g(d_->m);
    return d_->frame;
}
// Sets the counter, then composes and writes a frame, which takes the next number: blank(10)
// writes frame 11.
void GfxServer::blank(uint64_t after) {
    std::lock_guard<std::mutex> g(d_->m);
    d_->frame = after;
    d_->write_frame();
}
bool GfxServer::serve(uint16_t fn, const Bytes& params, Answer* now, std::function<void(Answer)> later) {
    return d_->serve(fn, params, now, std::move(later));
}

}  // namespace qxsim::cpu1
