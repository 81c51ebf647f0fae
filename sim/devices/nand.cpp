/*
 * Simulates a NAND flash chip kept as files in DIR/nand and serves it as MTD character devices.
 * The chip's state is a geometry text file, chip.bin holding the complement of every cell (so a
 * hole or zero reads as erased 0xFF), bbt with one mark byte per block, a faults text file, and a
 * 24-byte power record. Chip does raw access through peek and poke, and driver-like read, erase,
 * program and mark_bad. These count operations in the power record to simulate a planned power cut
 * and obey a FaultPlan. MtdView turns read, write, lseek and ioctl on one whole-chip or partition
 * node into those Chip calls, and open_nand picks the view from the board path.
 */
#include "sim/devices/nand.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>
#include <sstream>

#include "sim/devices/devices.h"

// The request numbers and records the NAND driver of the board answers.
static_assert(MEMGETINFO == 0x80204d01u && sizeof(struct mtd_info_user) == 32);
static_assert(MEMERASE == 0x40084d02u && sizeof(struct erase_info_user) == 8);
static_assert(MEMGETBADBLOCK == 0x40084d0bu && MEMSETBADBLOCK == 0x40084d0cu && sizeof(__kernel_loff_t) == 8);

namespace qxsim::nand {

namespace {

// One lock for every chip of the process: operations are short, and views of
// one chip may be used from several threads.
std::mutex& chip_lock() {
    // A function-local static is built on first use in a thread-safe way. It orders the threads of
    // this process only: other processes that map the same power record and bbt are not held back
    // by it.
    static std::mutex m;
    return m;
}

// Each chip file lives under DIR/nand: geometry, chip.bin, bbt, faults and power.
std::string nand_dir(const std::string& dir) { return dir + "/nand"; }

// Loops because pread may return fewer bytes than asked, and retries on EINTR. When the file ends
// early, the rest of BUF is zero-filled and the read still succeeds; once inverted, those zeros
// read as erased 0xFF cells.
bool pread_all(int fd, void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {  // past the end of a short file: nothing stored yet
            std::memset(p, 0, len);
            return true;
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A zero-byte pwrite counts as failure, so the loop can't spin forever on a device that accepts
// nothing.
bool pwrite_all(int fd, const void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The power record holds three little-endian u64 words: the operation count at 0, the cut point at
// 8 (all ones, i.e. -1, for none) and the off flag at 16.
constexpr size_t kPowerRecord = 24;

// Stored bytes are complements: an erased (0xFF) byte is stored as 0.
// OUT = NOT IN (the two may be the same buffer).
void invert(uint8_t* out, const uint8_t* in, size_t n) {
    // Works eight bytes at a time through memcpy, so no unaligned access is needed, and the tail
    // loop does the rest. For n = 20, the words cover bytes 0..15 and the tail does 16..19.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        w = ~w;
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(~in[i]);
}
// In-place form, used after a read to turn stored complements back into cell values.
void invert(uint8_t* p, size_t n) { invert(p, p, n); }

// Programming only clears bits: the stored complement gains the bits that
// DATA clears. CELLS |= NOT DATA.
void program_cells(uint8_t* cells, const uint8_t* data, size_t n) {
    // This gives the AND of successive writes, as real NAND does. A stored 0x00 (reads 0xFF)
    // programmed with 0xF0 becomes 0x0F (reads 0xF0); programming 0x0F on top then gives 0xFF,
    // which reads 0x00.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t c, d;
        std::memcpy(&c, cells + i, 8);
        std::memcpy(&d, data + i, 8);
        c |= ~d;
        std::memcpy(cells + i, &c, 8);
    }
    for (; i < n; ++i) cells[i] |= static_cast<uint8_t>(~data[i]);
}

// FD's file mapped shared for reading and writing, LEN bytes; a shorter file
// is first extended with zeros (which read as they did past its end: a good
// block, a zero field). Null when it cannot be mapped.
uint8_t* map_file(int fd, size_t len) {
    // A zero length is refused, since mmap cannot map it. ftruncate runs only when the file is
    // shorter, so a longer file is never cut down.
    struct stat st;
    if (len == 0 || ::fstat(fd, &st) != 0) return nullptr;
    if (static_cast<uint64_t>(st.st_size) < len && ::ftruncate(fd, static_cast<off_t>(len)) != 0) return nullptr;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Makes the file PATH of SIZE bytes beginning with LEN BYTES, in place of
// the one there: a process that has the chip open keeps the old files whole
// (a mapping of one must never see it shrink).
bool replace_file(const std::string& path, const void* bytes, size_t len, uint64_t size) {
    // Writes PATH.new, sizes it with ftruncate (the untouched space stays sparse), then renames it
    // over PATH. Anyone holding the old inode open or mapped keeps it unchanged. The errno of the
    // failing step is kept across the unlink of the temporary file.
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && (len == 0 || pwrite_all(fd, bytes, len, 0));
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
}

// Whether [OFF, OFF + LEN) of FD's file is a hole (what an erase leaves), so
// that reading it would only bring zeros; false when the file system cannot tell.
bool is_hole(int fd, uint64_t off, uint64_t len) {
    // SEEK_DATA gives the first data at or after OFF. If that lies at or past OFF + LEN, the whole
    // range is a hole. Any error other than ENXIO gives false, and the caller then reads the bytes
    // instead.
    off_t data = ::lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // no data from OFF to the end
    return static_cast<uint64_t>(data) >= off + len;
}

// Deallocating keeps the file size, so later reads of the range get zeros, which is an erased
// block. Where punching is refused, writing zeros in 64 KiB pieces stores the same value.
bool punch(int fd, uint64_t off, uint64_t len) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                    static_cast<off_t>(len)) == 0)
        return true;
    std::vector<uint8_t> zeros(64 * 1024, 0);
    while (len > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, zeros.size()));
        if (!pwrite_all(fd, zeros.data(), n, off)) return false;
        off += n;
        len -= n;
    }
    return true;
}

// Byte order is fixed little-endian whatever the host, so the record means the same in every
// process that maps it.
void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Base 0 accepts 0x hex, a leading 0 for octal, and decimal. Trailing characters, overflow (errno
// ERANGE) and a leading '-' are refused; strtoull would otherwise wrap a negative number to a huge
// value.
bool parse_u64(const std::string& s, uint64_t* v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno || !end || *end || s[0] == '-') return false;
    *v = x;
    return true;
}

// Gives the comma-separated form that split reads back. With HEX, each value gets a 0x prefix, and
// the stream goes back to decimal after each one.
template <typename T>
std::string join(const std::set<T>& s, bool hex) {
    std::ostringstream o;
    bool first = true;
    for (T v : s) {
        if (!first) o << ',';
        first = false;
        if (hex)
            o << "0x" << std::hex << v << std::dec;
        else
            o << v;
    }
    return o.str();
}

// An empty LIST gives an empty set and true. An empty item, as in "1,,2", or a value too large for
// T fails: with T = uint32_t, "0x100000000" is refused. Duplicates collapse in the set.
template <typename T>
bool split(const std::string& list, std::set<T>* out) {
    out->clear();
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ',')) {
        uint64_t v;
        if (!parse_u64(item, &v) || v > static_cast<uint64_t>(static_cast<T>(~T(0)))) return false;
        out->insert(static_cast<T>(v));
    }
    return true;
}

}  // namespace

// Returns an empty string when the geometry is usable, else the reason. The 4 GiB bound keeps
// every chip offset within the u32 partition fields and the u32 view sizes used by open_nand.
std::string Geometry::check() const {
    if (!power_of_two(pageSize) || pageSize < 256) return "page size must be a power of two of 256 or more";
    if (!power_of_two(pagesPerBlock)) return "pages per block must be a power of two";
    if (blocks == 0) return "the chip has no blocks";
    if (chip_size() > 0xffffffffull) return "the chip must be smaller than 4 GiB";
    for (const auto& p : parts) {
        if (p.size == 0 || p.offset % erase_size() || p.size % erase_size())
            return "partition " + p.name + " is not made of whole erase blocks";
        if (static_cast<uint64_t>(p.offset) + p.size > chip_size()) return "partition " + p.name + " ends past the chip";
    }
    return "";
}

// Each file is released only when it was opened or mapped. A Chip dropped by a failed open may
// have only some of them.
Chip::~Chip() {
    if (marks_) ::munmap(marks_, geo_.blocks);
    if (record_) ::munmap(record_, kPowerRecord);
    for (int fd : {data_, bbt_, power_})
        if (fd >= 0) ::close(fd);
}

// Each line is either "KEY VALUE" or "part OFFSET SIZE NAME", with numbers in any base parse_u64
// takes. Blank lines are skipped, and keys that are absent keep what Geometry starts with. G is
// written only after check passes, so a failure leaves it untouched.
bool Chip::load_geometry(const std::string& dir, Geometry* g, std::string* err) {
    std::ifstream in(nand_dir(dir) + "/geometry");
    if (!in) {
        if (err) *err = "no NAND chip in " + dir;
        return false;
    }
    Geometry geo;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key, a, b;
        l >> key >> a;
        uint64_t v = 0;
        // A value above 32 bits counts as not a number, so the casts below never truncate.
        bool num = parse_u64(a, &v) && v <= 0xffffffffull;
        if (key == "part") {
            l >> b;
            uint64_t size = 0;
            std::string name;
            // The name is the rest of the line after the spaces, so it may contain spaces.
            std::getline(l >> std::ws, name);
            if (!num || !parse_u64(b, &size) || size > 0xffffffffull || name.empty()) {
                if (err) *err = "bad partition line in " + nand_dir(dir) + "/geometry: " + line;
                return false;
            }
            geo.parts.push_back({name, static_cast<uint32_t>(v), static_cast<uint32_t>(size)});
        } else if (!key.empty()) {
            if (!num) {
                if (err) *err = "bad line in " + nand_dir(dir) + "/geometry: " + line;
                return false;
            }
            // A numeric line with an unknown key is accepted and ignored.
            if (key == "page_size") geo.pageSize = static_cast<uint32_t>(v);
            else if (key == "pages_per_block") geo.pagesPerBlock = static_cast<uint32_t>(v);
            else if (key == "blocks") geo.blocks = static_cast<uint32_t>(v);
            else if (key == "oob_size") geo.oobSize = static_cast<uint32_t>(v);
            else if (key == "whole_chip") geo.wholeChip = v != 0;
        }
    }
    std::string why = geo.check();
    if (!why.empty()) {
        if (err) *err = nand_dir(dir) + "/geometry: " + why;
        return false;
    }
    *g = geo;
    return true;
}

// Builds a blank chip: a sparse chip.bin where every cell is erased, every block good, no faults,
// and a power record with no ops, no cut and power on. mkdir's result is ignored, so an existing
// directory is reused. The data files go through replace_file, so a process that still has an
// older chip open keeps its mappings whole.
bool Chip::create(const std::string& dir, const Geometry& g, std::string* err) {
    std::string why = g.check();
    if (!why.empty()) {
        if (err) *err = why;
        return false;
    }
    std::string nd = nand_dir(dir);
    ::mkdir(nd.c_str(), 0755);
    // Reports errno as it stands when called, and always returns false so callers can return its
    // value.
    auto fail = [&](const std::string& what) {
        if (err) *err = "cannot write " + nd + "/" + what + ": " + std::strerror(errno);
        return false;
    };
    {
        std::ofstream out(nd + "/geometry", std::ios::trunc);
        out << "page_size " << g.pageSize << "\npages_per_block " << g.pagesPerBlock << "\nblocks " << g.blocks
            << "\noob_size " << g.oobSize << "\nwhole_chip " << (g.wholeChip ? 1 : 0) << "\n";
        for (const auto& p : g.parts)
            out << "part 0x" << std::hex << p.offset << " 0x" << p.size << std::dec << " " << p.name << "\n";
        if (!out.flush()) return fail("geometry");
    }
    if (!replace_file(nd + "/chip.bin", nullptr, 0, g.chip_size())) return fail("chip.bin");
    // One '.' per block means every block starts good.
    const std::string marks(g.blocks, '.');
    if (!replace_file(nd + "/bbt", marks.data(), marks.size(), marks.size())) return fail("bbt");
    {
        std::ofstream out(nd + "/faults", std::ios::trunc);
        if (!out.flush()) return fail("faults");
    }
    uint8_t rec[kPowerRecord] = {};
    // A cut point of -1 (all ones) means no cut is planned; ops and the off flag stay zero.
    put_le64(rec + 8, static_cast<uint64_t>(-1));
    if (!replace_file(nd + "/power", rec, sizeof rec, sizeof rec)) return fail("power");
    return true;
}

// On any failure it returns null with ERR set, and the shared_ptr then destroys the half-opened
// Chip.
std::shared_ptr<Chip> Chip::open(const std::string& dir, std::string* err) {
    std::shared_ptr<Chip> c(new Chip);
    c->dir_ = dir;
    if (!load_geometry(dir, &c->geo_, err)) return nullptr;
    std::string nd = nand_dir(dir);
    c->data_ = ::open((nd + "/chip.bin").c_str(), O_RDWR | O_CLOEXEC);
    c->bbt_ = ::open((nd + "/bbt").c_str(), O_RDWR | O_CLOEXEC);
    c->power_ = ::open((nd + "/power").c_str(), O_RDWR | O_CLOEXEC);
    if (c->data_ < 0 || c->bbt_ < 0 || c->power_ < 0) {
        if (err) *err = "cannot open the chip files in " + nd + ": " + std::strerror(errno);
        return nullptr;
    }
    // The bad-block marks and the power record are mapped: they are looked
    // at on every request. The cells are read and written as a file, a whole
    // request at a time (cheaper than the page faults of a mapping).
    c->marks_ = map_file(c->bbt_, c->geo_.blocks);
    // map_file pads a short bbt with zero bytes. These are not 'B', so those blocks read as good.
    c->record_ = map_file(c->power_, kPowerRecord);
    if (!c->marks_ || !c->record_) {
        if (err) *err = "cannot map the chip files in " + nd + ": " + std::strerror(errno);
        return nullptr;
    }
    return c;
}

bool Chip::peek(uint64_t off, void* buf, size_t len) const {
    // Written as two comparisons so that OFF + LEN cannot overflow. For a 1 MiB chip, off = 1 MiB
    // with len = 0 is accepted, and any larger len is refused.
    if (off > geo_.chip_size() || len > geo_.chip_size() - off) return false;
    // Raw access: no lock, no power state and no fault plan, and it does not count as an
    // operation.
    if (!pread_all(data_, buf, len, off)) return false;
    invert(static_cast<uint8_t*>(buf), len);
    return true;
}

// Overwrites the cells outright instead of ANDing them as program does, and ignores power and
// faults. The inversion runs before the lock is taken, so the lock is held only for the write.
bool Chip::poke(uint64_t off, const void* buf, size_t len) {
    if (off > geo_.chip_size() || len > geo_.chip_size() - off) return false;
    std::vector<uint8_t> tmp(len);
    invert(tmp.data(), static_cast<const uint8_t*>(buf), len);
    std::lock_guard<std::mutex> g(chip_lock());
    return pwrite_all(data_, tmp.data(), len, off);
}

// A block past the end reads as not bad.
bool Chip::bad(uint32_t block) const { return block < geo_.blocks && marks_[block] == 'B'; }

bool Chip::set_bad(uint32_t block, bool isBad) {
    if (block >= geo_.blocks) return false;
    // Writes straight into the shared mapping, so other processes see the mark at once. It takes
    // no lock and does not check power.
    marks_[block] = isBad ? 'B' : '.';
    return true;
}

std::vector<uint32_t> Chip::bad_blocks() const {
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < geo_.blocks; ++b)
        if (bad(b)) out.push_back(b);
    return out;
}

// Returns false for an unknown key or a bad list. The *_fail lists hold chip block numbers, and
// bitflip holds chip byte offsets. slow_erase takes at most one value of up to 10000 ms, and an
// empty list turns it off.
bool FaultPlan::set(const std::string& key, const std::string& list) {
    if (key == "erase_fail") return split(list, &eraseFail);
    if (key == "write_fail") return split(list, &writeFail);
    if (key == "read_fail") return split(list, &readFail);
    if (key == "bitflip") return split(list, &bitflip);
    if (key == "query_fail") return split(list, &queryFail);
    if (key == "slow_erase") {
        std::set<uint32_t> one;
        if (!split(list, &one) || one.size() > 1 || (!one.empty() && *one.begin() > 10000)) return false;
        slowEraseMs = one.empty() ? 0 : *one.begin();
        return true;
    }
    return false;
}

// Writes one KEY=LIST line for each non-empty setting, the form faults() parses.
std::string FaultPlan::text() const {
    std::string t;
    if (!eraseFail.empty()) t += "erase_fail=" + join(eraseFail, false) + "\n";
    if (!writeFail.empty()) t += "write_fail=" + join(writeFail, false) + "\n";
    if (!readFail.empty()) t += "read_fail=" + join(readFail, false) + "\n";
    if (!bitflip.empty()) t += "bitflip=" + join(bitflip, true) + "\n";
    if (!queryFail.empty()) t += "query_fail=" + join(queryFail, false) + "\n";
    if (slowEraseMs) t += "slow_erase=" + std::to_string(slowEraseMs) + "\n";
    return t;
}

// A missing file gives an empty plan. Lines without '=' and lines that set rejects are dropped
// silently, and a later line for the same key replaces an earlier one.
FaultPlan Chip::faults() const {
    FaultPlan f;
    std::ifstream in(nand_dir(dir_) + "/faults");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) f.set(line.substr(0, eq), line.substr(eq + 1));
    }
    return f;
}

// Views already open keep the plan they read when opened; only views opened afterwards see the new
// one.
bool Chip::set_faults(const FaultPlan& f, std::string* err) {
    std::ofstream out(nand_dir(dir_) + "/faults", std::ios::trunc);
    out << f.text();
    if (!out.flush()) {
        if (err) *err = "cannot write " + nand_dir(dir_) + "/faults";
        return false;
    }
    return true;
}

// Read from the shared mapping, so the count and cut point are common to every process using this
// board's chip.
Power Chip::power() const {
    Power p;
    p.ops = get_le64(record_);
    p.cutAt = static_cast<int64_t>(get_le64(record_ + 8));
    p.off = get_le64(record_ + 16) != 0;
    return p;
}

// The words go straight into the shared mapping, so nothing here can fail.
bool Chip::set_power(const Power& p) {
    put_le64(record_, p.ops);
    put_le64(record_ + 8, static_cast<uint64_t>(p.cutAt));
    put_le64(record_ + 16, p.off ? 1 : 0);
    return true;
}

// The operation count is kept, so a cut point set later must be given against the running count.
bool Chip::power_on() {
    std::lock_guard<std::mutex> g(chip_lock());
    Power p = power();
    p.off = false;
    p.cutAt = -1;
    return set_power(p);
}

int Chip::power_check() const { return power().off ? EIO : 0; }

// The caller holds chip_lock. Each erase, each programmed page and each mark_bad calls this once.
// The call that finds ops at or past cutAt is cut: it turns the power off and does not count. With
// ops = 5 and cutAt = 7, two calls go (ops reaches 7) and the third is cut.
Chip::Op Chip::begin_op() {
    Power p = power();
    if (p.off) return Op::Off;
    if (p.cutAt >= 0 && p.ops >= static_cast<uint64_t>(p.cutAt)) {
        p.off = true;
        set_power(p);
        return Op::Cut;
    }
    ++p.ops;
    set_power(p);
    return Op::Go;
}

bool Chip::peek_planned(uint64_t off, void* buf, size_t len, const FaultPlan& f) const {
    if (len > 0) {
        // Block numbers fit u32 because check limits the chip to 4 GiB. With a block size of
        // 0x20000, off = 0x1F000 and len = 0x2000, the read covers blocks 0 and 1. If readFail
        // contains 1, the first entry at or past 0 is 1, which is at most 1, so the read fails.
        auto first = f.readFail.lower_bound(static_cast<uint32_t>(off / geo_.erase_size()));
        // A zero length skips this check; off + len - 1 would otherwise wrap below OFF.
        if (first != f.readFail.end() && *first <= (off + len - 1) / geo_.erase_size()) return false;
    }
    if (!peek(off, buf, len)) return false;
    auto* p = static_cast<uint8_t*>(buf);
    // Bitflip offsets are chip offsets. Bit 0 of each listed byte inside the range is flipped in
    // the caller's copy only; the cells are left as they are.
    for (auto it = f.bitflip.lower_bound(off); it != f.bitflip.end() && *it < off + len; ++it) p[*it - off] ^= 0x01;
    return true;
}

// Reads take the lock and fail while the power is off, but they neither count as operations nor
// can be cut.
int Chip::read(uint64_t off, void* buf, size_t len, const FaultPlan& f) {
    std::lock_guard<std::mutex> g(chip_lock());
    if (int e = power_check()) return e;
    return peek_planned(off, buf, len, f) ? 0 : EIO;
}

int Chip::erase(uint32_t block, const FaultPlan& f) {
    // The delay runs before the lock is taken, so other threads' operations are not held up by it.
    if (f.slowEraseMs) std::this_thread::sleep_for(std::chrono::milliseconds(f.slowEraseMs));
    std::lock_guard<std::mutex> g(chip_lock());
    if (int e = power_check()) return e;
    // This check comes before begin_op, so refusing a bad block uses no operation.
    if (bad(block)) return EIO;  // the driver refuses to erase a block marked bad
    uint64_t at = static_cast<uint64_t>(block) * geo_.erase_size();
    switch (begin_op()) {
        case Op::Off: return EIO;
        // A cut leaves the block half erased: only its first half becomes a hole.
        case Op::Cut: punch(data_, at, geo_.erase_size() / 2); return EIO;
        case Op::Go: break;
    }
    // A planned erase failure still used up an operation, and it leaves the cells as they were.
    if (f.eraseFail.count(block)) return EIO;
    return punch(data_, at, geo_.erase_size()) ? 0 : EIO;
}

int Chip::program(uint64_t off, const uint8_t* data, size_t pages, const FaultPlan& f) {
    std::lock_guard<std::mutex> g(chip_lock());
    const size_t page = geo_.pageSize;
    // The operations first, page by page as the driver makes them: the pages
    // that go, then the one a cut leaves half programmed or a fault refuses.
    size_t whole = 0, half = 0;
    int result = 0;
    while (whole < pages) {
        const Op op = begin_op();
        if (op == Op::Cut) half = page / 2;
        // A refused page has already used its operation; it, and every page after it, stays as it
        // was.
        if (op != Op::Go || f.writeFail.count(static_cast<uint32_t>((off + whole * page) / geo_.erase_size()))) {
            result = EIO;
            break;
        }
        ++whole;
    }
    const size_t len = whole * page + half;
    // Power already off gives Op::Off on the first page, so nothing is written.
    if (len == 0) return result;
    // cells_ is a scratch buffer that only grows and is reused across calls; chip_lock guards it.
    cells_.resize(std::max(cells_.size(), len));
    // Skipping the read when the range is all hole saves reading zeros; programming onto erased
    // cells equals storing the complement directly.
    if (is_hole(data_, off, len)) {
        invert(cells_.data(), data, len);  // erased cells take the data as it is
    } else {
        if (!pread_all(data_, cells_.data(), len, off)) return EIO;
        program_cells(cells_.data(), data, len);
    }
    if (!pwrite_all(data_, cells_.data(), len, off)) return EIO;
    return result;
}

// A cut or a power-off leaves the block unmarked. A block number past the end still uses an
// operation before set_bad refuses it.
int Chip::mark_bad(uint32_t block) {
    std::lock_guard<std::mutex> g(chip_lock());
    if (int e = power_check()) return e;
    if (begin_op() != Op::Go) return EIO;
    return set_bad(block, true) ? 0 : EIO;
}

namespace {

// One MTD character device: the whole chip or one partition.
class MtdView : public board::sim::Device {
public:
    // The fault plan is read once here, so a view keeps that plan for its whole life. base and
    // size are chip offsets for the partition, and accmode is O_RDONLY, O_WRONLY or O_RDWR.
    MtdView(int fd, std::shared_ptr<Chip> chip, uint32_t base, uint32_t size, int accmode)
        : Device(fd), chip_(std::move(chip)), faults_(chip_->faults()), base_(base), size_(size), accmode_(accmode) {}

    // Reads are clamped to the view's end. With size 0x100000, pos 0xFF000 and count 0x2000, only
    // 0x1000 bytes are read. The position moves only when the read succeeds.
    ssize_t read(void* buf, size_t count) override {
        if (accmode_ == O_WRONLY) return fail(EBADF);
        if (pos_ >= size_ || count == 0) return 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - pos_));
        if (int e = chip_->read(base_ + pos_, buf, n, faults_)) return fail(e);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    // The position and count must both be whole pages. At or past the end, even a zero count gives
    // ENOSPC. When program fails, the position stays put, though pages before the failure may
    // already be written.
    ssize_t write(const void* buf, size_t count) override {
        if (accmode_ == O_RDONLY) return fail(EBADF);
        if (pos_ >= size_) return fail(ENOSPC);
        if (count == 0) return 0;
        const uint32_t page = chip_->geometry().pageSize;
        if (pos_ % page || count % page) return fail(EINVAL);
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - pos_));
        if (int e = chip_->program(base_ + pos_, static_cast<const uint8_t*>(buf), n / page, faults_)) return fail(e);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    // Unlike a plain file, a position past the view's end is refused. SEEK_END with offset 0 lands
    // exactly on size.
    off_t lseek(off_t offset, int whence) override {
        int64_t at;
        switch (whence) {
            case SEEK_SET: at = offset; break;
            case SEEK_CUR: at = static_cast<int64_t>(pos_) + offset; break;
            case SEEK_END: at = static_cast<int64_t>(size_) + offset; break;
            default: return fail(EINVAL);
        }
        if (at < 0 || at > static_cast<int64_t>(size_)) return fail(EINVAL);
        pos_ = static_cast<uint64_t>(at);
        return static_cast<off_t>(at);
    }

    int ioctl(unsigned long request, void* arg) override {
        if (!arg) return fail(EFAULT);
        // While the power is off, every request fails with EIO, MEMGETINFO included.
        if (int e = chip_->power_check()) return fail(e);
        const Geometry& g = chip_->geometry();
        const uint32_t es = g.erase_size();
        switch (request) {
            case MEMGETINFO: {
                mtd_info_user info{};
                info.type = MTD_NANDFLASH;
                info.flags = MTD_CAP_NANDFLASH;
                // Reports the view's size, not the chip's, so a partition looks like a chip of its
                // own.
                info.size = size_;
                info.erasesize = es;
                info.writesize = g.pageSize;
                info.oobsize = g.oobSize;
                std::memcpy(arg, &info, sizeof info);
                return 0;
            }
            case MEMERASE: {
                if (accmode_ == O_RDONLY) return fail(EPERM);
                erase_info_user e;
                std::memcpy(&e, arg, sizeof e);
                // The range is checked in 64 bits, which keeps start + length in the loop below
                // from overflowing. Blocks are erased one by one, and the first error stops the
                // loop; blocks before it stay erased. For example, with es = 0x20000, start =
                // 0x40000 and length = 0x40000, view blocks 2 and 3 are erased.
                if (static_cast<uint64_t>(e.start) + e.length > size_ || e.start % es || e.length % es)
                    return fail(EINVAL);
                for (uint32_t at = e.start; at < e.start + e.length; at += es)
                    if (int err = chip_->erase((base_ + at) / es, faults_)) return fail(err);
                return 0;
            }
            case MEMGETBADBLOCK:
            case MEMSETBADBLOCK: {
                __kernel_loff_t off;
                std::memcpy(&off, arg, sizeof off);
                if (off < 0 || static_cast<uint64_t>(off) >= size_) return fail(EINVAL);
                // The offset is taken within the view, but the block number is counted from the
                // start of the chip, which is how the fault lists and bbt index blocks.
                uint32_t block = static_cast<uint32_t>((base_ + static_cast<uint64_t>(off)) / es);
                if (request == MEMGETBADBLOCK) {
                    // query_fail affects only the query; marking a block bad is not affected by
                    // it.
                    if (faults_.queryFail.count(block)) return fail(EIO);
                    // Returns 1 for a bad block and 0 for a good one.
                    return chip_->bad(block) ? 1 : 0;
                }
                if (accmode_ == O_RDONLY) return fail(EPERM);
                if (int err = chip_->mark_bad(block)) return fail(err);
                return 0;
            }
            default: return fail(ENOTTY);
        }
    }

    // The device cannot be mapped; callers must use read and write.
    void* mmap(void*, size_t, int, int, off_t) override {
        errno = ENODEV;
        return MAP_FAILED;
    }

private:
    // Sets errno and returns -1, which serves as the failure value for ssize_t, off_t and int
    // results alike.
    static int fail(int e) {
        errno = e;
        return -1;
    }

    std::shared_ptr<Chip> chip_;
    FaultPlan faults_;  // read when the device is opened
    // Chip offset of the view's first byte.
    uint64_t base_;
    uint64_t size_;
    int accmode_;
    // Current offset within the view, in the range 0 to size_.
    uint64_t pos_ = 0;
};

}  // namespace

}  // namespace qxsim::nand

namespace qxsim {

using nand::Chip;
using nand::Geometry;
using nand::MtdView;

// BOARDPATH must be a suffix of HOSTPATH and start with /dev/mtd. "/dev/mtd_qx" is the whole chip;
// one to three digits name a partition by index. Any other name, such as mtdblock0, opens the host
// file itself as a plain device.
std::unique_ptr<board::sim::Device> open_nand(const std::string& boardPath, const std::string& hostPath,
                                                int flags) {
    if (hostPath.size() < boardPath.size() || hostPath.compare(hostPath.size() - boardPath.size(), std::string::npos,
                                                               boardPath) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    // HOSTPATH "/tmp/b1/dev/mtd2" with BOARDPATH "/dev/mtd2" gives board directory "/tmp/b1", rest
    // "2" and partition index 2.
    std::string dir = hostPath.substr(0, hostPath.size() - boardPath.size());
    std::string rest = boardPath.substr(std::strlen("/dev/mtd"));
    bool whole = rest == "_qx";
    bool numbered = !rest.empty() && rest.size() <= 3 &&
                    std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!whole && !numbered) {  // mtdblockN and the like: plain board files
        int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        return std::make_unique<board::sim::Device>(fd);
    }
    // The node must exist in the board directory, as it would under /dev.
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string err;
    auto chip = Chip::open(dir, &err);
    const Geometry* g = chip ? &chip->geometry() : nullptr;
    // At most three digits, so stoul cannot overflow.
    size_t index = numbered ? static_cast<size_t>(std::stoul(rest)) : 0;
    // No chip, a whole-chip node when whole_chip is 0, or an index past the partition list all
    // give ENXIO.
    if (!g || (whole && !g->wholeChip) || (numbered && index >= g->parts.size())) {
        ::close(fd);
        errno = ENXIO;
        return nullptr;
    }
    // Whole-chip views start at offset 0 and span the chip; partition views take the offset and
    // size from the geometry.
    uint32_t base = whole ? 0 : g->parts[index].offset;
    uint32_t size = whole ? static_cast<uint32_t>(g->chip_size()) : g->parts[index].size;
    return std::make_unique<MtdView>(fd, std::move(chip), base, size, flags & O_ACCMODE);
}

}  // namespace qxsim
