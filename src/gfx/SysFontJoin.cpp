// The joined system font: the main font plus the glyphs of a second (join) font for the
// code-point ranges that the main font lacks, rescaled to the main font's units per em.
//
// Every length, offset and count read from a font file is checked against the bytes it
// describes before it is used; the font tables are big-endian and read byte by byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gfx/GfxAgent.h"
#include "gfx/gfx_internal.h"
#include "gfx/sys_font_join.h"

namespace qx {
namespace gfx {
namespace {

// Read and write big-endian values at p, the byte order font tables use. None of these check
// bounds, so each caller checks the length of the table it reads first.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The same two bytes read as two's complement; for example, bytes FF FE give -2.
int16_t bes16(const uint8_t* p) { return static_cast<int16_t>(be16(p)); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Appends to a growing buffer; set16 and set32 below overwrite bytes in place in the preallocated
// result.
void put16(std::vector<uint8_t>& o, uint32_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
void set16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void set32(uint8_t* p, uint32_t v) {
    set16(p, v >> 16);
    set16(p + 2, v & 0xFFFF);
}
// Packs four characters with the first in the high byte, the way the table directory stores a tag,
// so tag_of("cmap") equals the be32 read of a directory entry's tag.
uint32_t tag_of(const char* t) {
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8 | static_cast<uint8_t>(t[3]);
}

// collect rejects a composite chain deeper than this instead of following it.
constexpr uint32_t kMaxDepth = 16;  // component nesting

// A table directory entry: its tag, byte offset and length in the file. The stored checksum is not
// kept.
struct Table {
    uint32_t tag = 0, off = 0, len = 0;
};

struct MapPair {
    uint32_t code, glyph;
};

// A parsed input font. d points into the caller's buffer, which is not owned and must outlive the
// Font.
struct Font {
    const uint8_t* d = nullptr;
    size_t n = 0;
    std::vector<Table> dir;
    Table cmap, head, hhea, hmtx, maxp, glyf, loca;
    // upem comes from head, glyphs from maxp, nhm (the count of long horizontal metrics) from
    // hhea. defaultAdvance is the advance of the last long metric, which every glyph at or past
    // nhm shares.
    uint32_t upem = 0, glyphs = 0, nhm = 0, defaultAdvance = 0;
    std::vector<uint32_t> offsets;  // glyphs + 1 byte offsets into glyf
    std::vector<MapPair> map;       // ascending codes

    // The length is the difference of two consecutive loca offsets, and zero means an empty glyph.
    // parse_tables keeps offsets ascending and within glyf, so for g < glyphs the span lies inside
    // glyf.
    const uint8_t* glyph(uint32_t g, uint32_t* len) const {
        *len = offsets[g + 1] - offsets[g];
        return d + glyf.off + offsets[g];
    }
    // hmtx holds nhm (advance, lsb) pairs of 4 bytes each, then a bare 2-byte lsb for each
    // remaining glyph.
    uint32_t advance(uint32_t g) const { return g < nhm ? be16(d + hmtx.off + 4 * g) : defaultAdvance; }
    // For a glyph past nhm the lsb lies after the long metrics; for example, with nhm 3 and g 5 it
    // is 4*3 + 2*2 = 16 bytes into hmtx.
    int32_t lsb(uint32_t g) const {
        return g < nhm ? bes16(d + hmtx.off + 4 * g + 2) : bes16(d + hmtx.off + 4 * nhm + 2 * (g - nhm));
    }
};

// Fills f from the table directory and from head, hhea, maxp, hmtx and loca. It returns false on
// any size or consistency failure, and f may then be partly filled.
bool parse_tables(const uint8_t* d, size_t n, Font* f) {
    // Only sfnt version 1.0 (TrueType outlines) passes; a CFF-based font or a collection header
    // fails here.
    if (n < 12 || be32(d) != 0x00010000) return false;
    uint32_t count = be16(d + 4);
    // A 12-byte header, then 16-byte records. The product is computed in 64 bits so a large count
    // cannot wrap.
    if (count == 0 || 12 + 16ull * count > n) return false;
    f->d = d;
    f->n = n;
    struct Want {
        const char* tag;
        Table* t;
        // min is the fewest bytes the table needs for the fixed offsets read below. For example,
        // head needs 54 so that indexToLocFormat at offset 50 can be read, and maxp needs 32 for
        // the 13 maxima the join reads.
        uint32_t min;
    } want[] = {{"cmap", &f->cmap, 4},  {"head", &f->head, 54}, {"hhea", &f->hhea, 36}, {"hmtx", &f->hmtx, 0},
                {"maxp", &f->maxp, 32}, {"glyf", &f->glyf, 0},  {"loca", &f->loca, 0}};
    bool have[7] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d + 12 + 16 * i;
        Table t{be32(e), be32(e + 8), be32(e + 12)};
        // The sum is taken in 64 bits so that an offset near 4 GiB plus a length cannot wrap past
        // the check.
        if (static_cast<uint64_t>(t.off) + t.len > n) return false;
        f->dir.push_back(t);
        for (int k = 0; k < 7; ++k)
            if (t.tag == tag_of(want[k].tag)) {
                if (t.len < want[k].min) return false;
                *want[k].t = t;
                have[k] = true;
            }
    }
    for (bool h : have)
        if (!h) return false;
    // Each tag names one table: the join copies and patches tables by tag.
    std::vector<uint32_t> tags;
    for (const Table& t : f->dir) tags.push_back(t.tag);
    std::sort(tags.begin(), tags.end());
    if (std::adjacent_find(tags.begin(), tags.end()) != tags.end()) return false;
    // head gives unitsPerEm at 18 and indexToLocFormat at 50; maxp gives numGlyphs at 4; hhea
    // gives numberOfHMetrics at 34.
    f->upem = be16(d + f->head.off + 18);
    int16_t locaFormat = bes16(d + f->head.off + 50);
    f->glyphs = be16(d + f->maxp.off + 4);
    f->nhm = be16(d + f->hhea.off + 34);
    if (f->upem < 16 || f->upem > 16384 || (locaFormat != 0 && locaFormat != 1)) return false;
    // nhm must be at least 1, because defaultAdvance reads the last long metric.
    if (f->glyphs == 0 || f->nhm == 0 || f->nhm > f->glyphs) return false;
    // For example, 10 glyphs with nhm 4 need 16 + 12 = 28 bytes of hmtx.
    if (f->hmtx.len < 4ull * f->nhm + 2ull * (f->glyphs - f->nhm)) return false;
    // Format 1 stores 32-bit byte offsets. Format 0 stores 16-bit offsets halved, which are
    // doubled when read.
    uint32_t step = locaFormat ? 4 : 2;
    if (f->loca.len < static_cast<uint64_t>(f->glyphs + 1) * step) return false;
    f->offsets.resize(f->glyphs + 1);
    const uint8_t* l = d + f->loca.off;
    for (uint32_t g = 0; g <= f->glyphs; ++g) {
        uint32_t v = locaFormat ? be32(l + 4 * g) : 2u * be16(l + 2 * g);
        // An offset must not decrease and must not pass the end of glyf, so glyph() never gives a
        // negative length or reads outside glyf.
        if (v > f->glyf.len || (g && v < f->offsets[g - 1])) return false;
        f->offsets[g] = v;
    }
    // The advance of the last long metric, at 4*nhm - 4.
    f->defaultAdvance = be16(d + f->hmtx.off + 4 * f->nhm - 4);
    return true;
}

// The readers of a map hand each pair to add(code, glyph) in ascending code order.
template <typename Add>
bool read_cmap4(const Font& f, const uint8_t* s, uint32_t avail, Add add) {
    // The 14-byte header plus the 2-byte pad that follows endCode, with no segments.
    if (avail < 16) return false;
    // segCountX2, at offset 6, is twice the number of segments, so it must be even.
    uint32_t segX2 = be16(s + 6);
    if (segX2 == 0 || segX2 % 2) return false;
    uint32_t segs = segX2 / 2;
    // Four arrays of segs 16-bit values (endCode, startCode, idDelta, idRangeOffset) follow the
    // header, making 16 + 8*segs bytes.
    if (16ull + 8ull * segs > avail) return false;
    uint32_t prevEnd = 0;
    for (uint32_t i = 0; i < segs; ++i) {
        // endCode starts at 14; startCode starts after the pad, at 16 + segX2.
        uint32_t end = be16(s + 14 + 2 * i), start = be16(s + 16 + segX2 + 2 * i);
        uint32_t delta = be16(s + 16 + 2 * segX2 + 2 * i);
        // roPos is where this segment's idRangeOffset lies. The glyph lookup below counts from
        // this position.
        uint32_t roPos = 16 + 3 * segX2 + 2 * i;
        uint32_t ro = be16(s + roPos);
        // Segments must be ascending and disjoint, which also gives add its ascending order.
        if (end < start || (i && start <= prevEnd)) return false;
        prevEnd = end;
        // A segment with this range offset adds no codes.
        if (ro == 0xFFFF) continue;
        for (uint32_t c = start; c <= end; ++c) {
            uint32_t g;
            if (ro) {
                // idRangeOffset counts bytes from its own position, so the entry for c lies at
                // roPos + ro + 2*(c - start). For example, roPos 40, ro 8 and c = start + 3 give
                // byte 54.
                uint64_t at = static_cast<uint64_t>(roPos) + ro + 2ull * (c - start);
                if (at + 2 > avail) return false;
                uint32_t v = be16(s + at);
                // A zero entry means no glyph and stays 0; any other entry gets delta added modulo
                // 65536.
                g = v ? (v + delta) & 0xFFFF : 0;
            } else {
                // For example, c 0x41 with delta 0xFFE3 gives (0x41 + 0xFFE3) & 0xFFFF = 0x24.
                g = (c + delta) & 0xFFFF;
            }
            // One glyph index past the font's glyph count fails the whole map, not only that code.
            if (g >= f.glyphs) return false;
            add(c, g);
        }
    }
    return true;
}

template <typename Add>
bool read_cmap12(const Font& f, const uint8_t* s, uint32_t avail, Add add) {
    if (avail < 16) return false;
    // numGroups is at 12. need is computed in 64 bits, so 12 times a 32-bit count cannot wrap.
    uint64_t groups = be32(s + 12);
    uint64_t need = 16 + 12 * groups;
    // Both the subtable's own length field at offset 4 and the bytes left in cmap must cover every
    // group.
    if (be32(s + 4) < need || need > avail) return false;
    uint64_t prevLast = 0;
    for (uint64_t i = 0; i < groups; ++i) {
        const uint8_t* g = s + 16 + 12 * i;
        uint64_t first = be32(g), last = be32(g + 4), glyph = be32(g + 8);
        // Groups must be ascending, disjoint and end at or below 0x10FFFF.
        if (last < first || last > 0x10FFFF || (i && first <= prevLast)) return false;
        // The last glyph of the group must exist; for example, glyph 100 for codes 0x41..0x43
        // requires more than 102 glyphs.
        if (glyph + (last - first) >= f.glyphs) return false;
        prevLast = last;
        for (uint64_t c = first; c <= last; ++c) add(static_cast<uint32_t>(c), static_cast<uint32_t>(glyph + (c - first)));
    }
    return true;
}

// Picks one cmap subtable and fills f->map from it. It returns false for a cmap version other than
// 0, for no usable record, for an unsupported format, or for a malformed map.
bool select_cmap(Font* f) {
    const uint8_t* c = f->d + f->cmap.off;
    uint32_t len = f->cmap.len;
    if (be16(c) != 0) return false;
    uint32_t records = be16(c + 2);
    int64_t chosen = -1;
    bool unicode = false;
    // A record is read only while its 8 bytes lie inside the table; records beyond that, even if
    // the count claims them, are ignored.
    for (uint32_t i = 0; i < records && 4 + 8ull * i + 8 <= len; ++i) {
        const uint8_t* r = c + 4 + 8 * i;
        uint32_t platform = be16(r), off = be32(r + 4);
        // Platforms 1 and 2 are passed over, as is any offset that leaves no room for the format
        // field.
        if (off == 0 || static_cast<uint64_t>(off) + 2 > len || platform == 1 || platform == 2) continue;
        // Until a platform-0 record is seen, each candidate replaces the last one; the first
        // platform-0 record then stays chosen. For records (3,1), (0,3), (3,10), the (0,3) record
        // wins.
        if (!unicode) chosen = off;
        if (platform == 0 && !unicode) unicode = true;
    }
    if (chosen < 0) return false;
    // A BMP-only map loses every code past 0xFFFF: a full (format 12) map of the font is taken
    // in its place.
    for (uint32_t i = 0; i < records && 4 + 8ull * i + 8 <= len && be16(c + chosen) == 4; ++i) {
        const uint8_t* r = c + 4 + 8 * i;
        uint32_t platform = be16(r), off = be32(r + 4);
        if (off == 0 || static_cast<uint64_t>(off) + 2 > len || platform == 1 || platform == 2) continue;
        if (be16(c + off) == 12) chosen = off;
    }
    const uint8_t* s = c + chosen;
    // chosen is below len, because the +2 check above held for it.
    uint32_t avail = len - static_cast<uint32_t>(chosen);
    uint32_t format = be16(s);
    if (format != 4 && format != 12) {
        GfxTrace(2, "[SysFont] Unsupported cmap format %d\n", static_cast<int>(format));
        return false;
    }
    // Runs the chosen reader with the same inputs on each call, so both passes see the same pairs.
    auto read = [&](auto add) { return format == 4 ? read_cmap4(*f, s, avail, add) : read_cmap12(*f, s, avail, add); };
    // Counted first, so that the list is taken once at its size.
    size_t count = 0;
    // The counting pass also validates the map: a malformed map fails before any pair is stored.
    if (!read([&](uint32_t, uint32_t) { ++count; })) return false;
    f->map.reserve(count);
    return read([&](uint32_t code, uint32_t glyph) { f->map.push_back({code, glyph}); });
}

struct Range {
    uint32_t first, end;  // end exclusive
};

// Items are "first[:last]" separated by commas. Numbers are read by strtoull with base 0, so
// decimal, 0x hex and leading-zero octal are all accepted. For example, "0x4E00:0x9FFF,0x3000"
// gives {0x4E00,0x9FFF} and {0x3000,0x3000}.
std::vector<Range> parse_ranges(const char* text, uint32_t last) {
    std::vector<Range> r;
    std::string s(text ? text : "");
    size_t pos = 0;
    // Using <= visits the text after the last comma once, as well as an empty text. Setting pos to
    // size + 1 ends the loop.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? s.size() + 1 : comma + 1;
        if (item.empty() || item[0] < '0' || item[0] > '9') {
            GfxTrace(2, "[GfxAgent] Range [%c] not digit\n", item.empty() ? ' ' : item[0]);
            continue;
        }
        char* e = nullptr;
        unsigned long long f = strtoull(item.c_str(), &e, 0);
        // A first value above last lies past the main font's highest code, so the item is dropped.
        if (f > last) continue;
        unsigned long long to = f;
        // Only a ':' right after the first number starts a second one; other trailing characters
        // are ignored.
        if (*e == ':') {
            to = strtoull(e + 1, nullptr, 0);
            GfxTrace(2, "[GfxAgent] Range to=%llxh\n", to);
            // A reversed pair shrinks to its first code.
            if (to < f) {
                GfxTrace(2, "[GfxAgent] Range to=%llxh<%llxh\n", to, f);
                to = f;
            }
            if (to > last) to = last;
        } else {
            GfxTrace(2, "[GfxAgent] no range to");
        }
        GfxTrace(2, "[GfxAgent] Range v0=%llxh\n", f);
        // Both values are at most last, a 32-bit code, so the casts keep them exact.
        r.push_back({static_cast<uint32_t>(f), static_cast<uint32_t>(to)});
    }
    // Walked in order: sorted, overlapping ones merged.
    std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (const Range& x : r) {
        // A range that starts at or before the previous end is joined to it. {10,20} and {20,30}
        // become {10,30}, while {10,20} and {21,30} stay apart.
        if (!merged.empty() && x.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, x.end);
        else
            merged.push_back(x);
    }
    return merged;
}

// A pair of the merged map: a code point and the glyph of one of the two fonts that draws it.
struct Merged {
    uint32_t code;
    // Numbered in the src font. 16 bits are enough, since maxp stores the glyph count in 16 bits.
    uint16_t glyph;
    uint8_t src;  // 0 the main font, 1 the join font
};

// A collected glyph: its source font in the top bit, its index in that font below.
constexpr uint32_t kJoinBit = 0x80000000u;
// src_of takes the top bit and glyph_of the low 31 bits, so order can keep both fonts' glyphs in
// one list.
uint32_t src_of(uint32_t packed) { return packed >> 31; }
uint32_t glyph_of(uint32_t packed) { return packed & ~kJoinBit; }

// collect decides which glyphs enter the new font and in what order. build then fills index, which
// metrics, write_main and emit_join use to produce each glyph's new metrics and bytes.
struct Builder {
    const Font* font[2];
    // For example, a main upem of 1000 and a join upem of 2048 give 1000*16384/2048 = 8000, which
    // scales join units by about 0.488.
    int64_t scale = 16384;  // units of the join font times this / 16384
    // Per source font, per glyph: 0 unseen, 1 being walked, 2 collected; and its new index
    // (the new font has at most 0xFFFF glyphs).
    std::vector<uint8_t> state[2];
    std::vector<uint16_t> index[2];
    std::vector<uint32_t> order;  // collected glyphs (src << 31 | glyph), walk order

    bool rescale(int64_t v, int32_t* out) const {
        // Rounded to the nearest unit on both sides of zero (a truncating division would pull
        // negative values up by as much as 1.5 units).
        int64_t t = v * scale + 8192;
        // Both branches compute floor(t/16384), so the result is v*scale/16384 rounded half up.
        // With scale 8000, v -3 gives t -15808 and r -1 (the exact value is -1.46); v 100 gives
        // 808192/16384, which is 49.
        int64_t r = t >= 0 ? t / 16384 : -((-t + 16383) / 16384);
        // Each result is written to a 16-bit signed field, so it must fit that range.
        if (r < -32768 || r > 32767) return false;
        *out = static_cast<int32_t>(r);
        return true;
    }

    // The components of a composite glyph: calls fn(pos of flags) for each, inside the glyph.
    template <typename Fn>
    static bool components(const uint8_t* g, uint32_t len, Fn fn) {
        // Components begin after the 10-byte glyph header (numberOfContours and the bounding box).
        uint32_t p = 10;
        for (;;) {
            if (p + 4 > len) return false;
            uint32_t flags = be16(g + p);
            // Each component has 4 bytes of flags and glyph index, plus args of 4 bytes if bit 1
            // is set or 2 if not, plus 2, 4 or 8 bytes for a scale (8), an x-and-y scale (0x40) or
            // a 2x2 matrix (0x80). For example, flags 0x23 give 8 bytes, with more components to
            // follow.
            uint32_t size = 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
            if (p + size > len) return false;
            if (!fn(p, flags, size)) return false;
            p += size;
            // Clearing bit 0x20 ends the list; any instructions after the last component are not
            // walked.
            if (!(flags & 0x20)) return true;
        }
    }

    // A depth-first walk. Each glyph is added to order once, on its first visit and before its
    // components.
    bool collect(uint32_t src, uint32_t g, uint32_t depth) {
        const Font& f = *font[src];
        // A bad index or too deep a chain fails the whole build.
        if (g >= f.glyphs || depth > kMaxDepth) return false;
        if (state[src][g] == 2) return true;
        // A glyph still being walked means some component refers back to one of its ancestors.
        if (state[src][g] == 1) return false;  // a cycle
        state[src][g] = 1;
        order.push_back(src << 31 | g);
        uint32_t len;
        const uint8_t* d = f.glyph(g, &len);
        // A non-empty glyph needs at least its 10-byte header.
        if (len && len < 10) return false;
        // A negative numberOfContours marks a composite.
        if (len && bes16(d) < 0) {
            if (!components(d, len, [&](uint32_t p, uint32_t, uint32_t) { return collect(src, be16(d + p + 2), depth + 1); }))
                return false;
        }
        state[src][g] = 2;
        return true;
    }

    // Main-font metrics are used as they are. Join-font metrics are rescaled; the advance must
    // stay non-negative and both values must fit 16 bits.
    bool metrics(uint32_t src, uint32_t g, uint32_t* adv, int32_t* lsb) const {
        const Font& f = *font[src];
        if (src == 0) {
            *adv = f.advance(g);
            *lsb = f.lsb(g);
            return true;
        }
        int32_t a;
        if (!rescale(f.advance(g), &a) || a < 0 || !rescale(f.lsb(g), lsb)) return false;
        *adv = static_cast<uint32_t>(a);
        return true;
    }

    // Bytes of main-font glyph g in the new font (padded to an even length).
    uint32_t main_length(uint32_t g) const {
        uint32_t len;
        font[0]->glyph(g, &len);
        // The length is rounded up to even, for example 37 to 38, so every glyph offset stays
        // even, as short loca (offset/2) needs.
        return (len + 1) & ~1u;
    }

    // Writes main-font glyph g at dst, its components renumbered; the bytes written.
    uint32_t write_main(uint32_t g, uint8_t* dst) const {
        uint32_t len;
        const uint8_t* d = font[0]->glyph(g, &len);
        if (!len) return 0;
        memcpy(dst, d, len);
        if (len % 2) dst[len] = 0;
        if (bes16(d) < 0)
            components(d, len, [&](uint32_t p, uint32_t, uint32_t) {
                // The component's glyph index at p+2 becomes its new index; collect visited every
                // component, so index[0] holds it.
                set16(dst + p + 2, index[0][be16(d + p + 2)]);
                return true;
            });
        return (len + 1) & ~1u;
    }

    // Appends join-font glyph g in its new form (rescaled, padded to an even length).
    bool emit_join(uint32_t g, std::vector<uint8_t>& o) const {
        uint32_t len;
        const uint8_t* d = font[1]->glyph(g, &len);
        if (!len) return true;
        size_t at = o.size();
        // On failure o keeps the bytes appended so far, but build then stops.
        if (!(bes16(d) < 0 ? emit_join_composite(d, len, o) : emit_join_simple(d, len, o))) return false;
        if ((o.size() - at) % 2) o.push_back(0);
        return true;
    }

    // Copies numberOfContours and rescales xMin, yMin, xMax and yMax.
    bool put_box(const uint8_t* d, std::vector<uint8_t>& o) const {
        put16(o, be16(d));
        for (int k = 0; k < 4; ++k) {
            int32_t v;
            if (!rescale(bes16(d + 2 + 2 * k), &v)) return false;
            put16(o, static_cast<uint16_t>(v));
        }
        return true;
    }

    bool emit_join_composite(const uint8_t* d, uint32_t len, std::vector<uint8_t>& o) const {
        if (!put_box(d, o)) return false;
        return components(d, len, [&](uint32_t p, uint32_t flags, uint32_t size) {
            const uint8_t* c = d + p;
            uint32_t words = flags & 1;
            // The instructions after the last component are not copied, so the flag must not claim
            // them.
            uint32_t nf = flags & ~0x0100u;  // the instructions are not taken
            int32_t a1, a2;
            // With ARGS_ARE_XY_VALUES (bit 2) the args are offsets in font units and are rescaled;
            // byte args are signed.
            if (flags & 2) {  // offsets
                int32_t r1 = words ? bes16(c + 4) : static_cast<int8_t>(c[4]);
                int32_t r2 = words ? bes16(c + 6) : static_cast<int8_t>(c[5]);
                if (!rescale(r1, &a1) || !rescale(r2, &a2)) return false;
                // The byte form is used when both values fit 8 bits. At scale 8000, offsets 200
                // and -10 become 98 and -5, so they are stored as bytes with bit 1 cleared.
                bool bytes = a1 >= -128 && a1 <= 127 && a2 >= -128 && a2 <= 127;
                nf = bytes ? nf & ~1u : nf | 1u;
            } else {  // point numbers
                // Point numbers are not lengths, so they keep their value and width, and the words
                // bit stays unchanged.
                a1 = words ? be16(c + 4) : c[4];
                a2 = words ? be16(c + 6) : c[5];
            }
            put16(o, nf);
            // The component glyph is renumbered through index[1]; collect visited it.
            put16(o, index[1][be16(c + 2)]);
            if (nf & 1) {
                put16(o, static_cast<uint16_t>(a1));
                put16(o, static_cast<uint16_t>(a2));
            } else {
                o.push_back(static_cast<uint8_t>(a1));
                o.push_back(static_cast<uint8_t>(a2));
            }
            // Scale and matrix values are ratios, not lengths, so they are copied unchanged.
            uint32_t tail = 4 + (words ? 4 : 2);
            o.insert(o.end(), c + tail, c + size);
            return true;
        });
    }

    bool emit_join_simple(const uint8_t* d, uint32_t len, std::vector<uint8_t>& o) const {
        // Read unsigned; emit_join sends only non-negative numberOfContours here.
        uint32_t contours = be16(d);
        uint64_t p = 10 + 2ull * contours;
        // Covers endPtsOfContours and the instructionLength field.
        if (p + 2 > len) return false;
        uint32_t points = 0;
        for (uint32_t i = 0; i < contours; ++i) {
            uint32_t e = be16(d + 10 + 2 * i);
            // End points must not decrease; each one is compared with the previous endPt at 8 +
            // 2i.
            if (i && e < be16(d + 8 + 2 * i)) return false;
            // For example, endPts 3 and 7 give 8 points.
            points = std::max(points, e + 1);
        }
        // The instruction bytes are skipped. The flag loop's p >= len check bounds them.
        p += 2 + be16(d + p);  // instructions skipped
        std::vector<uint8_t> flags;
        flags.reserve(points);
        while (flags.size() < points) {
            if (p >= len) return false;
            uint8_t fl = d[p++];
            flags.push_back(fl);
            // With REPEAT (8), the next byte gives the number of extra copies, capped so that
            // flags never exceeds points.
            if (fl & 8) {
                if (p >= len) return false;
                for (uint32_t r = d[p++]; r && flags.size() < points; --r) flags.push_back(fl);
            }
        }
        std::vector<int32_t> xs(points), ys(points);
        // x deltas are read, then y deltas, and each is summed into an absolute position.
        for (int axis = 0; axis < 2; ++axis) {
            std::vector<int32_t>& v = axis ? ys : xs;
            uint8_t shortBit = axis ? 4 : 2, sameBit = axis ? 32 : 16;
            int32_t at = 0;
            for (uint32_t i = 0; i < points; ++i) {
                // The short form is one unsigned byte with its sign in sameBit (set means
                // positive). With neither bit set the delta is a 16-bit word. With only sameBit
                // set the coordinate repeats and no bytes are read.
                if (flags[i] & shortBit) {
                    if (p + 1 > len) return false;
                    at += (flags[i] & sameBit) ? d[p] : -d[p];
                    p += 1;
                } else if (!(flags[i] & sameBit)) {
                    if (p + 2 > len) return false;
                    at += bes16(d + p);
                    p += 2;
                }
                // Positions are kept absolute so that rescaling rounds each one once and rounding
                // errors cannot pile up along the contour; deltas are recomputed from the rounded
                // positions.
                v[i] = at;
            }
        }
        if (!put_box(d, o)) return false;
        // The end points are copied unchanged, since the point count stays the same.
        o.insert(o.end(), d + 10, d + 10 + 2 * contours);
        // An instruction length of 0 drops the hinting.
        put16(o, 0);
        // New deltas, each in the smallest form that holds it.
        std::vector<uint8_t> nf(points);
        std::vector<int32_t> dx(points), dy(points);
        int32_t px = 0, py = 0;
        for (uint32_t i = 0; i < points; ++i) {
            int32_t x, y;
            if (!rescale(xs[i], &x) || !rescale(ys[i], &y)) return false;
            dx[i] = x - px;
            dy[i] = y - py;
            px = x;
            py = y;
            // Only ON_CURVE (1) and OVERLAP_SIMPLE (0x40) carry over; the short, same and repeat
            // bits are recomputed.
            uint8_t fl = flags[i] & 0x41;  // on-curve, overlap
            // A delta of 0 uses the same form with no bytes. A delta up to 255 either way takes
            // one byte, with the sign in bit 16. Anything larger takes a word and must fit 16
            // bits. So dx -7 sets only bit 2 and writes byte 7, and dx 300 writes the word 300.
            if (dx[i] == 0) fl |= 16;
            else if (dx[i] >= -255 && dx[i] <= 255) fl |= 2 | (dx[i] > 0 ? 16 : 0);
            else if (dx[i] < -32768 || dx[i] > 32767) return false;
            if (dy[i] == 0) fl |= 32;
            else if (dy[i] >= -255 && dy[i] <= 255) fl |= 4 | (dy[i] > 0 ? 32 : 0);
            else if (dy[i] < -32768 || dy[i] > 32767) return false;
            nf[i] = fl;
        }
        for (uint32_t i = 0; i < points;) {
            uint32_t run = 1;
            while (i + run < points && nf[i + run] == nf[i] && run < 256) ++run;
            // A repeated flag costs 2 bytes, so only runs of 3 or more use it; for example, 5
            // equal flags are written as flag|8, 4.
            if (run > 2) {
                o.push_back(nf[i] | 8);
                o.push_back(static_cast<uint8_t>(run - 1));
            } else {
                o.insert(o.end(), run, nf[i]);
            }
            i += run;
        }
        for (int axis = 0; axis < 2; ++axis) {
            std::vector<int32_t>& dv = axis ? dy : dx;
            uint8_t shortBit = axis ? 4 : 2, sameBit = axis ? 32 : 16;
            for (uint32_t i = 0; i < points; ++i) {
                // A short delta is stored as its magnitude; its sign is in the flag.
                if (nf[i] & shortBit) o.push_back(static_cast<uint8_t>(dv[i] < 0 ? -dv[i] : dv[i]));
                else if (!(nf[i] & sameBit)) put16(o, static_cast<uint16_t>(dv[i]));
            }
        }
        return true;
    }
};

// Tables named here are left out of the new font. Many of them hold data indexed by glyph, which
// the join renumbers.
bool dropped(uint32_t tag) {
    static const char* const kDropped[] = {"hdmx", "LTSH", "kern", "GSUB", "GPOS", "GDEF", "vhea", "vmtx",
                                           "EBDT", "EBLC", "EBSC", "CBDT", "CBLC", "sbix", "DSIG", "JSTF",
                                           "MATH", "COLR", "SVG ", "gvar", "HVAR", "VVAR", "morx", "mort",
                                           "kerx", "bdat", "bloc", "VORG"};
    for (const char* t : kDropped)
        if (tag == tag_of(t)) return true;
    return false;
}

// A table checksum: the sum of big-endian 32-bit words modulo 2^32, with the last partial word
// padded with zeros. For example, bytes 00 00 00 01 02 sum to 1 + 0x02000000.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint8_t w[4] = {};
        for (size_t k = 0; k < 4 && i + k < n; ++k) w[k] = p[i + k];
        s += be32(w);
    }
    return s;
}

// One table of the new font: where it goes and how long it is.
struct Placed {
    uint32_t tag, off, len;
    // from is the entry the table's unchanged bytes are copied from, so it must not be moved while
    // placed is used.
    const Table* from;  // the main font's table
};

// Builds the joined font straight into the bytes that sink gives for its exact size, so that
// nothing but the two fonts, the result and the lists of glyphs and codes is held at once.
int build(Font& a, Font& b, const std::vector<Range>& ranges, const FontSink& sink) {
    // build returns 0 on success, -3 for a glyph or metrics failure and -4 for a size or
    // allocation failure. The sink is called at most once, with the whole file size.
    Builder bl;
    bl.font[0] = &a;
    bl.font[1] = &b;
    // For example, a main upem of 2048 and a join upem of 1000 give 33554432/1000, truncated to
    // 33554.
    bl.scale = static_cast<int64_t>(a.upem) * 16384 / b.upem;
    for (int s = 0; s < 2; ++s) {
        // Both arrays cover every glyph of each font; index is read only for collected glyphs.
        bl.state[s].assign(bl.font[s]->glyphs, 0);
        bl.index[s].assign(bl.font[s]->glyphs, 0);
    }
    // The merged map: every code of the main font that has a glyph; the join font adds the
    // codes inside the ranges that the main font does not draw.
    std::vector<Merged> merged;
    // A main glyph of 0 means the code is not drawn, so such codes are skipped.
    merged.reserve(a.map.size() + b.map.size());
    size_t ia = 0, ib = 0;
    auto takeA = [&](const MapPair& p) {
        if (p.glyph) merged.push_back({p.code, static_cast<uint16_t>(p.glyph), 0});
    };
    // The ranges are sorted and disjoint, so ia and ib only move forward and merged stays in
    // ascending code order.
    for (const Range& r : ranges) {
        while (ia < a.map.size() && a.map[ia].code < r.first) takeA(a.map[ia++]);
        while (ib < b.map.size() && b.map[ib].code < r.first) ++ib;
        while ((ia < a.map.size() && a.map[ia].code < r.end) || (ib < b.map.size() && b.map[ib].code < r.end)) {
            uint32_t ca = ia < a.map.size() ? a.map[ia].code : UINT32_MAX;
            uint32_t cb = ib < b.map.size() ? b.map[ib].code : UINT32_MAX;
            uint32_t c = std::min(ca, cb);
            // The main font wins wherever it draws c. If the main font maps U+4E00 to 0 and the
            // join font maps it to 812, the entry becomes {0x4E00, 812, 1}.
            bool aDraws = ca == c && a.map[ia].glyph != 0;
            if (aDraws) merged.push_back({c, static_cast<uint16_t>(a.map[ia].glyph), 0});
            else if (cb == c && b.map[ib].glyph != 0) merged.push_back({c, static_cast<uint16_t>(b.map[ib].glyph), 1});
            if (ca == c) ++ia;
            if (cb == c) ++ib;
        }
    }
    while (ia < a.map.size()) takeA(a.map[ia++]);

    // Glyph 0 is the main font's, then every glyph reached from the map, depth first.
    bl.order.reserve(static_cast<size_t>(a.glyphs) + b.glyphs);
    // The main font's glyph 0 is collected first, so it keeps index 0, the glyph used for missing
    // codes.
    if (!bl.collect(0, 0, 0)) return -3;
    // Component glyphs follow their composite in order, before the next mapped glyph.
    for (const Merged& m : merged)
        if (!bl.collect(m.src, m.glyph, 0)) return -3;
    bl.order.shrink_to_fit();
    const uint32_t glyphs = static_cast<uint32_t>(bl.order.size());
    // Both the glyph count and the indices are 16 bits in the new font.
    if (glyphs > 0xFFFF) return -3;
    // Indices: glyph 0, then the glyphs with an advance of their own, then the glyphs that share
    // the default advance; the first of those ends the long metrics, so they all keep it.
    const uint32_t d0 = a.defaultAdvance;
    std::vector<uint16_t> adv(glyphs);
    std::vector<int16_t> lsb(glyphs);
    uint32_t own = 0;
    for (uint32_t i = 0; i < glyphs; ++i) {
        uint32_t v;
        int32_t l;
        if (!bl.metrics(src_of(bl.order[i]), glyph_of(bl.order[i]), &v, &l)) return -3;
        adv[i] = static_cast<uint16_t>(v);
        lsb[i] = static_cast<int16_t>(l);
        // own counts the glyphs other than glyph 0 whose advance differs from d0. Glyph 0 is
        // always index 0, whatever its advance.
        if (i && v != d0) ++own;
    }
    uint32_t nextOwn = 1, nextShared = own + 1;
    std::vector<uint32_t> byIndex(glyphs);  // new index -> place in order
    for (uint32_t i = 0; i < glyphs; ++i) {
        // For order [0, A(600), B(1000), C(600)] with d0 1000, own is 2, so A becomes 1, C becomes
        // 2 and B becomes 3.
        uint32_t idx = i == 0 ? 0 : adv[i] != d0 ? nextOwn++ : nextShared++;
        bl.index[src_of(bl.order[i])][glyph_of(bl.order[i])] = static_cast<uint16_t>(idx);
        byIndex[idx] = i;
    }
    // Glyph 0 and the own glyphs, plus the first shared glyph, whose long metric carries d0 for
    // all the glyphs after it. In the example this gives 2 + 1 + 1 = 4; with no shared glyphs, nhm
    // equals glyphs.
    const uint32_t nhm = own + 1 + (glyphs > own + 1 ? 1 : 0);

    // The join font's glyphs in their new form, in index order; the main font's are copied
    // straight into the result later.
    std::vector<uint8_t> joinGlyf;
    std::vector<uint32_t> joinLen;
    uint64_t glyfSize = 0;
    // Join glyphs are built here so the total glyf size is known before the result is allocated;
    // main glyphs are only measured.
    for (uint32_t g = 0; g < glyphs; ++g) {
        uint32_t packed = bl.order[byIndex[g]];
        if (src_of(packed) == 0) {
            glyfSize += bl.main_length(glyph_of(packed));
            continue;
        }
        size_t at = joinGlyf.size();
        if (!bl.emit_join(glyph_of(packed), joinGlyf)) return -3;
        joinLen.push_back(static_cast<uint32_t>(joinGlyf.size() - at));
        glyfSize += joinGlyf.size() - at;
    }
    // Keeps glyph offsets in 32 bits and the file within the later size limit.
    if (glyfSize > 0x7FFFFFFFu) return -3;
    // Short loca holds offset/2 in 16 bits, so 0xFFFF*2 = 0x1FFFE is the largest offset it can
    // hold; anything longer needs the long form.
    const bool longLoca = glyfSize > 0x1FFFE;
    // cmap: one format-12 map of the runs {first code, last code, first glyph}, counted first.
    auto runs = [&](auto group) {
        // Groups merged pairs whose codes and new indices both rise by one. Codes 0x41..0x43
        // mapped to 5, 6, 7, then 0x44 mapped to 20, give the groups {0x41,0x43,5} and
        // {0x44,0x44,20}. It is called twice: once to count, once to fill.
        for (size_t i = 0; i < merged.size();) {
            const uint32_t code = merged[i].code, g = bl.index[merged[i].src][merged[i].glyph];
            size_t n = 1;
            while (i + n < merged.size() && merged[i + n].code == code + n &&
                   bl.index[merged[i + n].src][merged[i + n].glyph] == g + n)
                ++n;
            group(code, code + static_cast<uint32_t>(n) - 1, g);
            i += n;
        }
    };
    uint32_t ng = 0;
    runs([&](uint32_t, uint32_t, uint32_t) { ++ng; });
    std::vector<uint32_t> groups;
    groups.reserve(3ull * ng);
    runs([&](uint32_t first, uint32_t last, uint32_t g) { groups.insert(groups.end(), {first, last, g}); });

    // The tables in the main font's file order, each at the next multiple of 4.
    std::vector<Table> tabs;
    for (const Table& t : a.dir)
        if (!dropped(t.tag) && !(t.tag == tag_of("post") && t.len < 32)) tabs.push_back(t);
    // Sorting by source offset keeps the main font's table order in the file; the stable sort
    // keeps directory order for equal offsets.
    std::stable_sort(tabs.begin(), tabs.end(), [](const Table& x, const Table& y) { return x.off < y.off; });
    std::vector<Placed> placed;
    // Data begins after the 12-byte header and one 16-byte entry per table.
    uint64_t at = 12 + 16ull * tabs.size();
    for (const Table& t : tabs) {
        // cmap is a 4-byte header, one 8-byte encoding record, a 16-byte format-12 header, then 12
        // bytes per group. hmtx is 4 bytes per long metric plus 2 per remaining lsb.
        uint64_t len = t.tag == tag_of("cmap")   ? 28ull + 12ull * ng
                       : t.tag == tag_of("glyf") ? glyfSize
                       : t.tag == tag_of("loca") ? (glyphs + 1ull) * (longLoca ? 4 : 2)
                       : t.tag == tag_of("hmtx") ? 4ull * nhm + 2ull * (glyphs - nhm)
                       : t.tag == tag_of("post") ? 32
                                                 : t.len;
        placed.push_back({t.tag, static_cast<uint32_t>(at), static_cast<uint32_t>(len), &t});
        // Each table starts on a multiple of 4; for example, at 100 with length 37 the next starts
        // at 140. The final at is the file size, including the trailing padding.
        at = (at + len + 3) & ~uint64_t{3};
        if (at > 0x7FFFFFF0u) return -4;
    }
    // What the join font gives to maxp, then what is done with: the result is as large as
    // the main font, and the sink may let the join font's bytes go.
    uint16_t joinMaxp[13];
    // The 13 16-bit maxima after numGlyphs in maxp. They are copied now because build reads no
    // join-font bytes after calling the sink.
    for (uint32_t k = 0; k < 13; ++k) joinMaxp[k] = be16(b.d + b.maxp.off + 6 + 2 * k);
    // Swapping with an empty vector frees the memory before the result is allocated. index[0] is
    // kept, because write_main still renumbers main-font components.
    std::vector<Merged>().swap(merged);
    std::vector<MapPair>().swap(a.map);
    std::vector<MapPair>().swap(b.map);
    for (int k = 0; k < 2; ++k) std::vector<uint8_t>().swap(bl.state[k]);
    std::vector<uint16_t>().swap(bl.index[1]);
    uint8_t* base = sink(static_cast<size_t>(at));
    if (!base) return -4;
    // Zeroing leaves the padding, the glyph pad bytes and the unset cmap fields (version,
    // platform, encoding, language) at 0.
    memset(base, 0, static_cast<size_t>(at));

    uint8_t* head = nullptr;
    uint8_t* glyf = nullptr;
    uint8_t* loca = nullptr;
    for (const Placed& p : placed) {
        uint8_t* o = base + p.off;
        const uint8_t* src = a.d + p.from->off;
        if (p.tag == tag_of("cmap")) {
            // The encoding record's offset of 12 points just past it. The subtable then has format
            // 12 at +12, its length at +16 and numGroups at +24, with the groups from +28.
            set16(o + 2, 1);  // one map: platform 0, encoding 0
            set32(o + 8, 12);
            set16(o + 12, 12);
            set32(o + 16, 16 + 12 * ng);
            set32(o + 24, ng);
            for (uint32_t k = 0; k < groups.size(); ++k) set32(o + 28 + 4 * k, groups[k]);
        } else if (p.tag == tag_of("glyf")) {
            glyf = o;
        } else if (p.tag == tag_of("loca")) {
            loca = o;
        } else if (p.tag == tag_of("hmtx")) {
            // The first nhm glyphs get an advance and an lsb, the rest an lsb alone, in new index
            // order.
            for (uint32_t g = 0; g < glyphs; ++g) {
                if (g < nhm) {
                    set16(o, adv[byIndex[g]]);
                    o += 2;
                }
                set16(o, static_cast<uint16_t>(lsb[byIndex[g]]));
                o += 2;
            }
        } else if (p.tag == tag_of("post")) {
            memcpy(o, src, 32);
            set32(o, 0x00030000);  // no glyph names: they would name the old glyphs
        } else {
            if (p.tag == tag_of("head")) head = o;
            // Other tables are copied unchanged at their original length; head is patched
            // afterwards.
            memcpy(o, src, p.len);
        }
    }
    // glyf and its loca, glyph by glyph.
    uint32_t off = 0;
    size_t nextJoin = 0, joinAt = 0;
    // loca has glyphs + 1 entries, the last being glyf's total length. Short form stores off/2,
    // which is exact because every glyph length is even.
    for (uint32_t g = 0; g <= glyphs; ++g) {
        if (longLoca)
            set32(loca + 4 * g, off);
        else
            set16(loca + 2 * g, off / 2);
        if (g == glyphs) break;
        uint32_t packed = bl.order[byIndex[g]];
        if (src_of(packed) == 0) {
            // The glyph is written in place with its components renumbered.
            off += bl.write_main(glyph_of(packed), glyf + off);
        } else {
            // Empty glyphs copy nothing (and all of them empty leave no buffer at all).
            if (joinLen[nextJoin]) memcpy(glyf + off, joinGlyf.data() + joinAt, joinLen[nextJoin]);
            off += joinLen[nextJoin];
            joinAt += joinLen[nextJoin++];
        }
    }
    // Patches.
    set16(head + 50, longLoca ? 1 : 0);
    for (const Placed& p : placed) {
        if (p.tag == tag_of("maxp")) {
            uint8_t* m = base + p.off;
            set16(m + 4, glyphs);
            // Each maxp maximum becomes the larger of the main and join values, since the new font
            // holds glyphs from both.
            for (uint32_t k = 0; k < 13; ++k) set16(m + 6 + 2 * k, std::max(be16(m + 6 + 2 * k), joinMaxp[k]));
        } else if (p.tag == tag_of("hhea")) {
            uint8_t* h = base + p.off;
            set16(h + 34, nhm);
            // advanceWidthMax rises to the widest new advance, or keeps the main font's value if
            // that is larger.
            uint32_t widest = be16(h + 10);
            for (uint16_t v : adv) widest = std::max<uint32_t>(widest, v);
            set16(h + 10, widest);
        }
    }
    // Directory, sorted by tag, with fresh checksums; then the whole font's.
    std::sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) { return x.tag < y.tag; });
    const uint32_t count = static_cast<uint32_t>(placed.size());
    set32(base, 0x00010000);
    set16(base + 4, count);
    // pow is the largest power of two not above count. For count 11: pow 8, log 3, searchRange
    // 128, entrySelector 3, rangeShift 176 - 128 = 48.
    uint32_t pow = 1, log = 0;
    while (pow * 2 <= count) {
        pow *= 2;
        ++log;
    }
    set16(base + 6, pow * 16);
    set16(base + 8, log);
    set16(base + 10, count * 16 - pow * 16);
    // checkSumAdjustment is zeroed so that head's table checksum and the whole-file sum are
    // computed without it.
    set32(head + 8, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = base + 12 + 16 * i;
        set32(e, placed[i].tag);
        set32(e + 4, checksum(base + placed[i].off, placed[i].len));
        set32(e + 8, placed[i].off);
        set32(e + 12, placed[i].len);
    }
    // The checksum adjustment is 0xB1B0AFBA minus the whole font's checksum, so the file as a
    // whole sums to that constant.
    set32(head + 8, 0xB1B0AFBAu - checksum(base, static_cast<size_t>(at)));
    return 0;
}

}  // namespace

// Returns 2 to 5 for a table or cmap failure (main font first, then join font); otherwise it
// returns build's 0, -3 or -4.
int join_fonts(const uint8_t* main, size_t mainSize, const uint8_t* join, size_t joinSize, const char* ranges,
               const FontSink& sink) {
    Font a, b;
    if (!parse_tables(main, mainSize, &a)) return 2;
    if (!select_cmap(&a)) return 3;
    if (!parse_tables(join, joinSize, &b)) return 4;
    if (!select_cmap(&b)) return 5;
    // last is the highest code the main font maps; parse_ranges cuts every range to it.
    uint32_t last = a.map.empty() ? 0 : a.map.back().code;
    std::vector<Range> r = parse_ranges(ranges, last);
    // With no text or no usable item, one range starting at 0 lets the join font fill the codes
    // the main font lacks below its highest code.
    if (!ranges || r.empty()) r = {{0, last}};
    for (size_t i = 0; i < r.size(); ++i) GfxTrace(2, "\tRange%d: %xh:%xh", static_cast<int>(i), r[i].first, r[i].end);
    GfxTrace(2, "\n");
    return build(a, b, r, sink);
}

int join_fonts(const uint8_t* main, size_t mainSize, const uint8_t* join, size_t joinSize, const char* ranges,
               std::vector<uint8_t>* out) {
    // The sink resizes out and hands back its storage, so on success out holds the new font.
    return join_fonts(main, mainSize, join, joinSize, ranges, [out](size_t size) {
        out->assign(size, 0);
        return out->data();
    });
}

std::vector<uint8_t> read_font_file(const char* path) {
    std::vector<uint8_t> bytes;
    // O_NONBLOCK keeps open from waiting on a FIFO; the S_ISREG check below then refuses anything
    // but a regular file.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        GfxTrace(1, "[GfxAgent] Open fle[%s] failed\n", path);
        return bytes;
    }
    struct stat st;
    // A file that cannot be stat'ed, is not regular, is empty or is larger than kMaxFontFile gives
    // an empty vector.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFontFile) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            // EINTR is retried; an error or an early end of file stops the loop, and the short
            // count empties the result.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != bytes.size()) {
            GfxTrace(2, "[GfxAgent] Read file[%s] failed; size(%d) != read(%d)\n", path, static_cast<int>(bytes.size()),
                     static_cast<int>(got));
            bytes.clear();
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace gfx
}  // namespace qx

// Reads QXGFX_SYS_FONT_JOIN as "joinPath[,ranges]" and joins the font at mainPath with the font at
// joinPath. On success it returns the new font's GSB handle and size; missing input or an
// unreadable file gives QX_ERR_EMPTY.
QX_Status SysFontJoin(const char* mainPath, QX_CC_ShmHandle* gsb, uint32_t* size) {
    const char* env = getenv("QXGFX_SYS_FONT_JOIN");
    if (!env || !*env || !mainPath || !gsb || !size) return QX_ERR_EMPTY;
    std::string value(env);
    size_t comma = value.find(',');
    std::string joinPath = value.substr(0, comma);
    // ranges points into env just past the comma, so it stays valid for the call.
    const char* ranges = comma == std::string::npos ? nullptr : env + comma + 1;
    GfxTrace(2, "[GfxAgent] Join attempt: %s and %s\n", mainPath, joinPath.c_str());
    std::vector<uint8_t> a = qx::gfx::read_font_file(mainPath);
    if (a.empty()) return QX_ERR_EMPTY;
    std::vector<uint8_t> b = qx::gfx::read_font_file(joinPath.c_str());
    if (b.empty()) return QX_ERR_EMPTY;
    GfxTrace(2, "[GfxAgent] SysFont Main[%s] Join[%s]:\n", mainPath, joinPath.c_str());
    // The new font is built straight into its GSB, the join font let go first.
    QX_CC_ShmHandle h = 0;
    uint8_t* font = nullptr;
    size_t fontSize = 0;
    int rc = qx::gfx::join_fonts(a.data(), a.size(), b.data(), b.size(), ranges, [&](size_t n) {
        // The join font's bytes are freed before the GSB is allocated. build reads none of them
        // after calling the sink, so peak memory is the main font plus the result.
        b = std::vector<uint8_t>();
        // A null allocation makes build return -4. n is at most 0x7FFFFFF0, so it fits in 32 bits.
        font = static_cast<uint8_t*>(GsbAllocTraced("New Memory Font", static_cast<uint32_t>(n), &h));
        fontSize = n;
        return font;
    });
    if (rc != 0) {
        GfxTrace(1, "[GfxAgent] SysFont join failed %d\n", rc);
        // h stays 0 unless the sink ran, so only a GSB the sink obtained is freed.
        if (h) GsbFree(h);
        return static_cast<QX_Status>(rc);
    }
    // If set, a copy of the font is written to this path in 2048-byte writes. A failed open or
    // write only stops the copy; the font is returned either way.
    if (const char* save = getenv("QXGFX_SYS_FONT_JOIN_SAVE")) {
        if (*save) {
            int fd = ::open(save, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                size_t put = 0;
                while (put < fontSize) {
                    size_t chunk = std::min<size_t>(2048, fontSize - put);
                    ssize_t n = ::write(fd, font + put, chunk);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    put += static_cast<size_t>(n);
                }
                ::close(fd);
            }
        }
    }
    *gsb = h;
    *size = static_cast<uint32_t>(fontSize);
    // On success the caller receives h and the size of the new font.
    return QX_OK;
}
