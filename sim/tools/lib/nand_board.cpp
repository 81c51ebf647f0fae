/*
 * Builds and inspects the board's simulated NAND store from board.conf. nand_format turns the
 * conf's sizes and its kernel-style mtdparts string into a nand::Geometry and writes the /proc and
 * /dev files the kernel would show. When the geometry is new or has changed, it also makes a
 * factory-fresh chip with bad blocks, DDR/CPU bytes and a version table in each boot-loader copy.
 * A version table is a little-endian area at kVtOffset in each of the first kBootCopies blocks of
 * "bootloader", read by vt_read and vt_decode and written by vt_write. nand_fault edits the chip's
 * power record and fault plan, and nand_describe prints all of this as text.
 */
#include "sim/tools/lib/nand_board.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qxsim {

namespace {

// Header: magic at byte 0, status at 4, row count at 8.
constexpr uint32_t kVtHeader = 12;
// Row: a 16-byte name, then versionA at 16, firstA at 24, blocksA at 28, versionB at 32, firstB at
// 40 and blocksB at 44.
constexpr uint32_t kVtRowSize = 48;
// Whole rows that fit after the header; any bytes left at the end of the area are never used.
constexpr uint32_t kVtRowsInArea = (kVtArea - kVtHeader) / kVtRowSize;

// Little-endian: put32(p, 0x12345678) writes 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Returns false, so callers can write "return fail(...)".
bool fail(std::string* err, const std::string& what) {
    if (err) *err = what;
    return false;
}

bool write_text(const fs::path& p, const std::string& text, std::string* err) {
    std::ofstream out(p, std::ios::trunc | std::ios::binary);
    out << text;
    // Fails both when the file cannot be opened and when writing fails.
    return out.flush() ? true : fail(err, "cannot write " + p.string());
}

// A number with an optional K, M or G suffix, as the kernel reads it.
bool kernel_size(const std::string& s, size_t* pos, uint64_t* v) {
    const char* start = s.c_str() + *pos;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0.
    unsigned long long x = std::strtoull(start, &end, 0);
    // Signs are rejected here because strtoull would accept "-1" and wrap it.
    if (end == start || errno || *start == '-' || *start == '+') return false;
    int shift = 0;
    switch (*end) {
        case 'G': case 'g': shift = 30; ++end; break;
        case 'M': case 'm': shift = 20; ++end; break;
        case 'K': case 'k': shift = 10; ++end; break;
        default: break;
    }
    // The result must fit in 32 bits: "4G" fails because 4 > 0xffffffff >> 30 = 3, while "3G"
    // gives 0xC0000000.
    if (x > (0xffffffffull >> shift)) return false;
    *v = x << shift;
    *pos = static_cast<size_t>(end - s.c_str());
    return true;
}

// Covers everything nand_format derives from board.conf, so a match means the existing chip's
// contents can stay.
bool same_geometry(const nand::Geometry& a, const nand::Geometry& b) {
    if (a.pageSize != b.pageSize || a.pagesPerBlock != b.pagesPerBlock || a.blocks != b.blocks ||
        a.oobSize != b.oobSize || a.wholeChip != b.wholeChip || a.parts.size() != b.parts.size())
        return false;
    for (size_t i = 0; i < a.parts.size(); ++i)
        if (a.parts[i].name != b.parts[i].name || a.parts[i].offset != b.parts[i].offset ||
            a.parts[i].size != b.parts[i].size)
            return false;
    return true;
}

const nand::Partition* find_part(const nand::Geometry& g, const std::string& name) {
    for (const auto& p : g.parts)
        if (p.name == name) return &p;
    return nullptr;
}

// The factory table: "bootloader" (its partition's first eight blocks),
// "sysconf" (one copy, its partition), and one row with copies A and B for
// every pair of partitions "NAME_a" and "NAME_b".
VtTable factory_table(const nand::Geometry& g, uint64_t version) {
    VtTable t;
    const uint32_t es = g.erase_size();
    auto single = [&](const std::string& name, uint32_t first, uint32_t blocks) {
        // A single-copy partition gets the same version and block range as both its A and its B
        // copy.
        t.rows.push_back({name, version, first, blocks, version, first, blocks});
    };
    if (const auto* p = find_part(g, "bootloader"))
        single("bootloader", p->offset / es, std::min<uint32_t>(kBootCopies, p->size / es));
    if (const auto* p = find_part(g, "sysconf")) single("sysconf", p->offset / es, p->size / es);
    for (const auto& a : g.parts) {
        // The name needs at least one character before "_a": "kernel_a" together with "kernel_b"
        // gives the row "kernel".
        if (a.name.size() < 3 || a.name.compare(a.name.size() - 2, 2, "_a") != 0) continue;
        std::string base = a.name.substr(0, a.name.size() - 2);
        const auto* b = find_part(g, base + "_b");
        // A base longer than 16 characters would not fit the row's 16-byte name, so such pairs get
        // no row, and neither does an "_a" with no "_b".
        if (!b || base.size() > 16) continue;
        t.rows.push_back({base, version, a.offset / es, a.size / es, version, b->offset / es, b->size / es});
    }
    t.count = static_cast<uint32_t>(t.rows.size());
    return t;
}

bool conf_u32(const BoardConf& conf, const std::string& key, uint32_t* v, std::string* err) {
    // A missing key reads as -1 through the default and is reported as not a number.
    int64_t x = conf.get_int(key, -1);
    if (x < 0 || x > 0xffffffffll) return fail(err, "board.conf: " + key + " must be a number");
    *v = static_cast<uint32_t>(x);
    return true;
}

}  // namespace

uint32_t get32(const uint8_t* p) {
    // p[3] is widened first because p[3] << 24 done as int could reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// vt_version(1, 2) is 0x0000000100000002, which version_text prints as "1.2".
uint64_t vt_version(uint32_t major, uint32_t minor) { return (static_cast<uint64_t>(major) << 32) | minor; }

std::string version_text(uint64_t v) { return std::to_string(v >> 32) + "." + std::to_string(v & 0xffffffffu); }

std::string vt_status_text(uint32_t status) {
    if (status == kVtUpgraded) return "UPGRADED";
    if (status == kVtUpgrading) return "UPGRADING";
    // Any other status prints as hex: 5 gives "0x00000005".
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", status);
    return hex;
}

// Reads "id:size[@offset][(name)][ro][lk],...", where "-" as a size means the rest of the chip.
// *out is left untouched on any error.
bool parse_kernel_mtdparts(const std::string& text, uint64_t chipSize, std::vector<nand::Partition>* out,
                           std::string* err) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return fail(err, "mtdparts: no ':' after the device id");
    std::string list = text.substr(colon + 1);
    list = list.substr(0, list.find(';'));  // only the first device's list
    std::vector<nand::Partition> parts;
    // Where a partition with no "@" starts: the end of the previous one.
    uint64_t next = 0;
    size_t pos = 0;
    bool filled = false;
    // An empty list still goes once through the loop and fails on the missing size, as does a
    // trailing ','.
    while (pos <= list.size()) {
        // Checked at the top of the loop, so it catches any item that comes after a "-" item.
        if (filled) return fail(err, "mtdparts: a partition after the fill-up partition");
        uint64_t size = 0, offset = next;
        if (pos < list.size() && list[pos] == '-') {
            filled = true;
            ++pos;
        } else if (!kernel_size(list, &pos, &size)) {
            return fail(err, "mtdparts: bad size in '" + list + "'");
        }
        if (pos < list.size() && list[pos] == '@') {
            ++pos;
            if (!kernel_size(list, &pos, &offset)) return fail(err, "mtdparts: bad offset in '" + list + "'");
        }
        std::string name;
        if (pos < list.size() && list[pos] == '(') {
            size_t close = list.find(')', pos);
            if (close == std::string::npos) return fail(err, "mtdparts: no ')' after a name");
            name = list.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        } else {
            char buf[32];
            // Unnamed partitions are called Partition_000, Partition_001 and so on, by their
            // index.
            std::snprintf(buf, sizeof buf, "Partition_%03zu", parts.size());
            name = buf;
        }
        // Flags are skipped only in the order "ro" then "lk".
        if (list.compare(pos, 2, "ro") == 0) pos += 2;
        if (list.compare(pos, 2, "lk") == 0) pos += 2;
        // A fill-up partition takes the rest: a chip of 0x8000000 with offset 0x7000000 gives
        // 0x1000000.
        if (filled) size = offset < chipSize ? chipSize - offset : 0;
        // A fill-up that starts at or past the chip's end gets size 0 and is rejected here.
        if (size == 0 || offset + size > chipSize)
            return fail(err, "mtdparts: partition " + name + " does not fit the chip");
        parts.push_back({name, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)});
        next = offset + size;
        // The loop ends only when the list is used up right after a partition.
        if (pos == list.size()) break;
        if (list[pos] != ',') return fail(err, "mtdparts: unexpected '" + list.substr(pos) + "'");
        ++pos;
    }
    *out = std::move(parts);
    return true;
}

std::string board_mtdparts(const BoardConf& conf) {
    // Adds a "BDlocalstorage" partition of the size localstorage_part when that key is set;
    // otherwise mtdparts is returned as it stands.
    std::string list = conf.get("mtdparts");
    const std::string size = conf.get("localstorage_part");
    if (size.empty()) return list;
    const std::string part = size + "(BDlocalstorage)";
    // Before a fill-up partition, which must stay last.
    size_t last = list.rfind(',');
    size_t lastStart = last == std::string::npos ? list.find(':') : last;
    // "nand:1M(a),-(b)" becomes "nand:1M(a),SIZE(BDlocalstorage),-(b)", and "nand:-(b)", which has
    // no comma, becomes "nand:SIZE(BDlocalstorage),-(b)".
    if (lastStart != std::string::npos && lastStart + 1 < list.size() && list[lastStart + 1] == '-')
        return list.insert(lastStart + 1, part + ",");
    // Otherwise the partition is appended, with no ',' when the list ends in ':' or ',' or has
    // neither a ',' nor a ':'.
    return list + (lastStart == std::string::npos || lastStart + 1 == list.size() ? "" : ",") + part;
}

int64_t vt_copy_block(const nand::Geometry& g, uint32_t copy) {
    const auto* p = find_part(g, "bootloader");
    // Copy C is block C of "bootloader": -1 when that partition is missing, when C is kBootCopies
    // or more, or when C lies past the partition's end.
    if (!p || copy >= kBootCopies || copy >= p->size / g.erase_size()) return -1;
    return p->offset / g.erase_size() + copy;
}

bool vt_read(const std::string& dir, uint32_t copy, VtTable* out, std::string* why) {
    std::string err;
    auto chip = nand::Chip::open(dir, &err);
    if (!chip) return fail(why, err);
    const auto& g = chip->geometry();
    int64_t block = vt_copy_block(g, copy);
    if (block < 0) return fail(why, "no such copy");
    // The table area must lie within one erase block.
    if (g.erase_size() < kVtOffset + kVtArea) return fail(why, "erase blocks too small for a table");
    std::vector<uint8_t> area(kVtArea);
    if (!chip->peek(static_cast<uint64_t>(block) * g.erase_size() + kVtOffset, area.data(), area.size()))
        return fail(why, "cannot read the chip");
    return vt_decode(area.data(), out, why);
}

// AREA must hold kVtArea bytes. Only the magic and the row count are checked, and the count keeps
// every row read inside the area.
bool vt_decode(const uint8_t* area, VtTable* out, std::string* why) {
    VtTable t;
    t.magic = get32(&area[0]);
    t.status = get32(&area[4]);
    t.count = get32(&area[8]);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", t.magic);
    if (t.magic != kVtMagic) return fail(why, std::string("wrong magic ") + hex);
    if (t.count > kVtRowsInArea) return fail(why, "row count " + std::to_string(t.count) + " does not fit the area");
    for (uint32_t i = 0; i < t.count; ++i) {
        const uint8_t* r = &area[kVtHeader + i * kVtRowSize];
        VtRow row;
        size_t n = 0;
        while (n < 16 && r[n]) ++n;
        row.name.assign(reinterpret_cast<const char*>(r), n);
        row.versionA = get64(r + 16);
        row.firstA = get32(r + 24);
        row.blocksA = get32(r + 28);
        row.versionB = get64(r + 32);
        row.firstB = get32(r + 40);
        row.blocksB = get32(r + 44);
        t.rows.push_back(row);
    }
    *out = std::move(t);
    return true;
}

bool vt_write(const std::string& dir, uint32_t copy, const VtTable& t, std::string* err) {
    auto chip = nand::Chip::open(dir, err);
    if (!chip) return false;
    const auto& g = chip->geometry();
    int64_t block = vt_copy_block(g, copy);
    if (block < 0) return fail(err, "boot-loader copy " + std::to_string(copy) + " does not exist");
    if (g.erase_size() < kVtOffset + kVtArea) return fail(err, "erase blocks too small for a table");
    // Bytes past the last row stay 0xff, the erased state of NAND.
    std::vector<uint8_t> area(kVtArea, 0xff);
    put32(&area[0], t.magic);
    put32(&area[4], t.status);
    // The header count is t.count as given, while at most kVtRowsInArea of t.rows are written.
    put32(&area[8], t.count);
    for (size_t i = 0; i < t.rows.size() && i < kVtRowsInArea; ++i) {
        uint8_t* r = &area[kVtHeader + i * kVtRowSize];
        const VtRow& row = t.rows[i];
        // The name is cut at 16 bytes and padded with zeros.
        for (size_t k = 0; k < 16; ++k) r[k] = k < row.name.size() ? static_cast<uint8_t>(row.name[k]) : 0;
        put64(r + 16, row.versionA);
        put32(r + 24, row.firstA);
        put32(r + 28, row.blocksA);
        put64(r + 32, row.versionB);
        put32(r + 40, row.firstB);
        put32(r + 44, row.blocksB);
    }
    if (!chip->poke(static_cast<uint64_t>(block) * g.erase_size() + kVtOffset, area.data(), area.size()))
        return fail(err, "cannot write the chip");
    return true;
}

bool nand_format(const std::string& dir, const BoardConf& conf, std::string* err) {
    nand::Geometry g;
    uint32_t chipSize = 0;
    if (!conf_u32(conf, "nand_page_size", &g.pageSize, err) ||
        !conf_u32(conf, "nand_pages_per_block", &g.pagesPerBlock, err) ||
        !conf_u32(conf, "nand_chip_size", &chipSize, err) || !conf_u32(conf, "nand_oob_size", &g.oobSize, err))
        return false;
    // An OOB size of 0 becomes pageSize / 32, so a 2048-byte page gets 64.
    if (g.oobSize == 0) g.oobSize = g.pageSize / 32;
    g.wholeChip = conf.get_int("nand_whole_chip", 1) != 0;
    // For example, with an erase size of 0x20000 a chip of 0x8000000 bytes gives 1024 blocks.
    if (g.erase_size() == 0 || chipSize % g.erase_size())
        return fail(err, "board.conf: nand_chip_size is not a whole number of erase blocks");
    g.blocks = chipSize / g.erase_size();
    const std::string mtdparts = board_mtdparts(conf);
    // The same string goes on the command line below, so the layout parsed here is the one the
    // kernel file shows.
    if (!parse_kernel_mtdparts(mtdparts, chipSize, &g.parts, err)) return false;
    std::string why = g.check();
    if (!why.empty()) return fail(err, "board.conf: " + why);

    nand::Geometry old;
    // The chip is kept when the stored geometry matches: its contents survive, and only the /proc
    // and /dev files are written again.
    bool keep = nand::Chip::load_geometry(dir, &old, nullptr) && same_geometry(old, g);
    if (!keep && !nand::Chip::create(dir, g, err)) return false;

    // What the kernel shows of it.
    fs::path d(dir);
    if (!write_text(d / "proc/cmdline", conf.get("kernel_cmdline") + " mtdparts=" + mtdparts + "\n", err))
        return false;
    std::string procMtd = "dev:    size   erasesize  name\n";
    for (size_t i = 0; i < g.parts.size(); ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, g.parts[i].size, g.erase_size(),
                      g.parts[i].name.c_str());
        procMtd += line;
    }
    if (!write_text(d / "proc/mtd", procMtd, err)) return false;
    std::error_code ec;
    // Old mtd* files are removed first, so a layout with fewer partitions leaves no stale ones; a
    // missing dev directory is ignored through ec.
    for (const auto& e : fs::directory_iterator(d / "dev", ec))
        if (e.path().filename().string().starts_with("mtd")) fs::remove(e.path(), ec);
    for (size_t i = 0; i < g.parts.size(); ++i)
        if (!write_text(d / ("dev/mtd" + std::to_string(i)), "", err)) return false;
    if (g.wholeChip && !write_text(d / "dev/mtd_qx", "", err)) return false;
    // A kept chip gets no bad blocks, DDR bytes or tables, so whatever it already holds stays as
    // it is.
    if (keep) return true;

    // A factory-fresh chip.
    auto chip = nand::Chip::open(dir, err);
    if (!chip) return false;
    std::istringstream bad(conf.get("nand_bad_blocks"));
    std::string item;
    // A comma-separated list in any base strtoul accepts; empty items are skipped, and trailing
    // text or a block past the chip fails.
    while (std::getline(bad, item, ',')) {
        if (item.empty()) continue;
        char* end = nullptr;
        unsigned long b = std::strtoul(item.c_str(), &end, 0);
        if (*end || b >= g.blocks) return fail(err, "board.conf: nand_bad_blocks: no block " + item);
        chip->set_bad(static_cast<uint32_t>(b), true);
    }
    uint32_t ddrType, ddrChannels, cpuType, major = 0, minor = 0;
    if (!conf_u32(conf, "ddr_type", &ddrType, err) || !conf_u32(conf, "ddr_channels", &ddrChannels, err) ||
        !conf_u32(conf, "cpu_type", &cpuType, err))
        return false;
    if (std::sscanf(conf.get("factory_version").c_str(), "%u.%u", &major, &minor) != 2)
        return fail(err, "board.conf: factory_version must be MAJOR.MINOR");
    // Byte 0 holds the channels in the high nibble and the type in the low one (type 3 with 2
    // channels gives 0x23); byte 1 is the CPU type.
    const uint8_t ddr[2] = {static_cast<uint8_t>((ddrChannels & 0xf) << 4 | (ddrType & 0xf)),
                            static_cast<uint8_t>(cpuType)};
    // First written at kDdrOffset of block 0, the start of the chip; the guard keeps both bytes
    // inside that block.
    if (g.erase_size() <= kDdrOffset + 1 || !chip->poke(kDdrOffset, ddr, sizeof ddr))
        return fail(err, "cannot write the DDR and CPU bytes");
    // The boot loader's copies carry the same image: DDR and CPU bytes and the table.
    VtTable table = factory_table(g, vt_version(major, minor));
    for (uint32_t c = 0; c < kBootCopies; ++c) {
        int64_t block = vt_copy_block(g, c);
        // Boot copies that do not exist, are marked bad or have blocks too small for a table are
        // skipped without an error.
        if (block < 0 || chip->bad(static_cast<uint32_t>(block)) || g.erase_size() < kVtOffset + kVtArea) continue;
        // vt_write opens its own handle on the store, separate from chip.
        if (!chip->poke(static_cast<uint64_t>(block) * g.erase_size() + kDdrOffset, ddr, sizeof ddr) ||
            !vt_write(dir, c, table, err))
            return false;
    }
    return true;
}

bool nand_fault(const std::string& dir, const std::string& key, const std::string& value, std::string* err) {
    auto chip = nand::Chip::open(dir, err);
    if (!chip) return false;
    const auto& g = chip->geometry();
    nand::Power p = chip->power();
    // "reset" powers the chip on and keeps the fault plan; "clear" also empties the plan.
    if (key == "reset" || key == "clear") {
        if (!chip->power_on()) return fail(err, "cannot write the power record");
        return key == "reset" || chip->set_faults({}, err);
    }
    if (key == "power_cut") {
        if (value == "off") {
            p.cutAt = -1;
        } else {
            char* end = nullptr;
            errno = 0;
            long long n = std::strtoll(value.c_str(), &end, 0);
            if (value.empty() || *end || errno || n < 0) return fail(err, "power_cut takes a count or 'off'");
            // The cut is counted from now: with 100 operations done, "5" plans the cut at
            // operation 105.
            p.cutAt = static_cast<int64_t>(p.ops) + n;
        }
        return chip->set_power(p) ? true : fail(err, "cannot write the power record");
    }
    if (key == "bad") {
        // FaultPlan's list parser is reused through the "erase_fail" key, but the blocks are
        // marked bad for good rather than stored as a fault.
        nand::FaultPlan list;
        if (!list.set("erase_fail", value)) return fail(err, "bad takes a list of blocks");
        for (uint32_t b : list.eraseFail)
            if (b >= g.blocks || !chip->set_bad(b, true)) return fail(err, "no block " + std::to_string(b));
        return true;
    }
    nand::FaultPlan f = chip->faults();
    // Any other key edits the current plan; every block list and bitflip offset is range-checked
    // before the plan is saved.
    if (!f.set(key, value)) return fail(err, "unknown fault '" + key + "' or bad list '" + value + "'");
    for (uint32_t b : f.eraseFail)
        if (b >= g.blocks) return fail(err, "no block " + std::to_string(b));
    for (const auto* list : {&f.writeFail, &f.readFail, &f.queryFail})
        for (uint32_t b : *list)
            if (b >= g.blocks) return fail(err, "no block " + std::to_string(b));
    for (uint64_t o : f.bitflip)
        if (o >= g.chip_size()) return fail(err, "offset past the chip");
    return chip->set_faults(f, err);
}

bool nand_describe(const std::string& dir, std::string* out, std::string* err) {
    auto chip = nand::Chip::open(dir, err);
    if (!chip) return false;
    const auto& g = chip->geometry();
    const uint32_t es = g.erase_size();
    std::ostringstream o;
    char line[256];
    std::snprintf(line, sizeof line,
                  "NAND chip: %" PRIu64 " bytes, %u erase blocks of %u bytes (%u pages of %u bytes, OOB %u)\n",
                  g.chip_size(), g.blocks, es, g.pagesPerBlock, g.pageSize, g.oobSize);
    o << line << "whole-chip device: " << (g.wholeChip ? "/dev/mtd_qx" : "none") << "\npartitions:\n";
    for (size_t i = 0; i < g.parts.size(); ++i) {
        const auto& p = g.parts[i];
        std::snprintf(line, sizeof line, "  /dev/mtd%-3zu offset 0x%08x  size 0x%08x  blocks %u-%u  \"%s\"\n", i,
                      p.offset, p.size, p.offset / es, (p.offset + p.size) / es - 1, p.name.c_str());
        o << line;
    }
    o << "bad blocks:";
    auto bad = chip->bad_blocks();
    if (bad.empty()) o << " none";
    for (uint32_t b : bad) o << " " << b;
    uint8_t ddr[2] = {};
    // The result is not checked; on a failed read the bytes stay zero.
    chip->peek(kDdrOffset, ddr, sizeof ddr);
    std::snprintf(line, sizeof line, "\nDDR type %u, DDR channels %u, CPU type 0x%02x\n", ddr[0] & 0xf, ddr[0] >> 4,
                  ddr[1]);
    o << line;
    nand::Power p = chip->power();
    o << "power: " << (p.off ? "off (cut)" : "on") << ", " << p.ops << " operations";
    // A planned cut is shown only while the power is on.
    if (p.cutAt >= 0 && !p.off) o << ", cut planned at operation " << p.cutAt;
    std::string plan = chip->faults().text();
    // Newlines become spaces, so the plan fits on one line.
    for (char& c : plan)
        if (c == '\n') c = ' ';
    o << "\nfault plan: " << (plan.empty() ? "none" : plan) << "\n";

    if (!find_part(g, "bootloader")) {
        o << "no \"bootloader\" partition\n";
    } else {
        o << "version tables (byte 0x3000 of the first eight blocks of \"bootloader\"):\n";
        VtTable prev;
        bool havePrev = false;
        uint32_t prevCopy = 0;
        for (uint32_t c = 0; c < kBootCopies; ++c) {
            int64_t block = vt_copy_block(g, c);
            // A copy that does not exist means no higher copy exists either, so the loop stops
            // there.
            if (block < 0) break;
            o << "  copy " << c << " (block " << block << (chip->bad(static_cast<uint32_t>(block)) ? ", marked bad" : "")
              << "): ";
            VtTable t;
            std::string why;
            if (!vt_read(dir, c, &t, &why)) {
                o << why << "\n";
                // An unreadable copy resets the comparison, so the next readable copy is printed
                // in full.
                havePrev = false;
                continue;
            }
            // A copy counts as the same when its status and every field of every row match the
            // last copy printed in full.
            bool same = havePrev && t.status == prev.status && t.rows.size() == prev.rows.size();
            for (size_t i = 0; same && i < t.rows.size(); ++i) {
                const VtRow &a = t.rows[i], &b = prev.rows[i];
                same = a.name == b.name && a.versionA == b.versionA && a.firstA == b.firstA &&
                       a.blocksA == b.blocksA && a.versionB == b.versionB && a.firstB == b.firstB &&
                       a.blocksB == b.blocksB;
            }
            if (same) {
                o << "same table as copy " << prevCopy << "\n";
                // prev and prevCopy stay unchanged, so copies 1 to 7 that all match copy 0 each
                // print "same table as copy 0".
                continue;
            }
            o << "status " << vt_status_text(t.status) << ", " << t.count << " rows\n";
            for (const auto& r : t.rows) {
                std::snprintf(line, sizeof line, "    %-16s A %-8s blocks %-10s B %-8s blocks %s\n",
                              r.name.c_str(), version_text(r.versionA).c_str(),
                              (std::to_string(r.firstA) + "+" + std::to_string(r.blocksA)).c_str(),
                              version_text(r.versionB).c_str(),
                              (std::to_string(r.firstB) + "+" + std::to_string(r.blocksB)).c_str());
                o << line;
            }
            prev = t;
            havePrev = true;
            prevCopy = c;
        }
    }
    *out = o.str();
    return true;
}

}  // namespace qxsim
