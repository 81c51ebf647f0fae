// The second CPU's shared-memory window and its allocator (service 258).
//
// The window is the file DIR/dev/QX_CC_SHM0 (DIR/dev/QX_CC_SHM1 is a second
// name of it), shm_size bytes from board.conf, made afresh at the start and
// removed at the end. Its first three quarters are the allocator's first pool,
// the rest the second. Blocks start on 64-byte boundaries, are filled with
// 0xA5 when given out and are followed by a guard zone of 0xFD bytes, checked
// when the block is freed, on "violations" and at the end. Handles are odd
// numbers from 0x40000001 up: never an address or an offset.
//
// Commands (see cpu1.h):
//   shm                       -> "size S uncached P0 cached P1"
//   shm live                  -> live blocks of both pools
//   shm blocks                -> a line "HANDLE OFFSET SIZE" per live block
//   shm read OFFSET LENGTH    -> the window's bytes, hex
//   shm write OFFSET HEX      -> writes them
//   shm fault KIND [N]        -> the next N allocations answer: status (status 1,
//                                no block), length (4 bytes, no block), zero
//                                (a block at physical address 0), outside (a
//                                block at an address outside the window),
//                                misaligned (2 bytes into the block), straddle
//                                (a block whose first bytes are the view's last)
//   shm fault addr-misaligned [N] -> the next N address look-ups answer 2 bytes
//                                into the block
#include "sim/cpu1/shm_side.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qxsim::cpu1 {

namespace {

// Used when board.conf lacks the key, or its value is not a whole number that fits in 32 bits.
constexpr uint32_t kDefaultSize = 0x2000000, kDefaultPhys0 = 0x52000000, kDefaultPhys1 = 0x12000000;

// Rounds up to a multiple of kAlign, so 100 becomes 128 and 128 stays 128. Values within kAlign-1
// of 2^32 wrap to 0.
uint32_t align_up(uint32_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// A number from DIR/board.conf ("key = value" lines, '#' comments).
uint32_t conf_number(const std::string& dir, const std::string& key, uint32_t fallback) {
    // A missing file reads as empty, so the fallback comes back.
    std::ifstream in(dir + "/board.conf");
    std::string line;
    uint32_t v = fallback;
    while (std::getline(in, line)) {
        // Everything from '#' on is dropped before the key is looked at.
        line = line.substr(0, line.find('#'));
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // All whitespace is removed from the key, so "  shm_size  = 5" matches "shm_size".
        std::string k = line.substr(0, eq);
        // isspace takes the byte as unsigned char (char is signed on the PC).
        k.erase(std::remove_if(k.begin(), k.end(), [](unsigned char c) { return ::isspace(c) != 0; }), k.end());
        if (k != key) continue;
        char* end = nullptr;
        // Base 0 takes decimal, 0x hex and leading-zero octal. A value counts only when nothing
        // but whitespace follows it, so "4M" is ignored. A later valid line for the same key
        // overrides an earlier one.
        unsigned long long x = std::strtoull(line.c_str() + eq + 1, &end, 0);
        while (end && *end && ::isspace(static_cast<unsigned char>(*end))) ++end;
        if (end && !*end && x <= UINT32_MAX) v = static_cast<uint32_t>(x);
    }
    return v;
}

// A known answer with status 1 and no result words.
Answer failed() { return Answer{true, 1, {}}; }

}  // namespace

// --- pools ------------------------------------------------------------------------

void ShmPool::init(uint32_t lo, uint32_t hi) {
    lo_ = lo;
    hi_ = hi;
    free_.clear();
    blocks_.clear();
    handles_.clear();
    // An empty or inverted range leaves the pool with no free space at all.
    if (hi > lo) free_[lo] = hi - lo;
}

// First fit in offset order. The span is the size rounded up to 64 plus 64 guard bytes, so a
// request of 100 takes 192. Any remainder stays free right after the block. With the 64-aligned
// bounds that start_shared_memory gives, every block offset stays 64-aligned. The caller chooses
// the handle, and the pool does not advance any counter.
const ShmBlock* ShmPool::alloc(uint8_t* window, uint32_t size, uint32_t handle) {
    // A size of 0, or one larger than the whole pool, is refused before rounding.
    if (size == 0 || size > hi_ - lo_) return nullptr;
    uint32_t span = align_up(size) + kGuard;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < span) continue;
        uint32_t off = it->first, left = it->second - span;
        free_.erase(it);
        if (left) free_[off + span] = left;
        // Map nodes do not move, so the returned pointer stays valid until this block is freed.
        ShmBlock& b = blocks_[off];
        b = ShmBlock{handle, off, size, span};
        handles_[handle] = off;
        std::memset(window + off, kPoison, size);
        std::memset(window + off + size, kGuardByte, span - size);
        return &b;
    }
    return nullptr;
}

const ShmBlock* ShmPool::by_handle(uint32_t handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &blocks_.at(it->second);
}

const ShmBlock* ShmPool::by_offset(uint32_t offset) const {
    auto it = blocks_.find(offset);
    return it == blocks_.end() ? nullptr : &it->second;
}

namespace {
std::string guard_damage(const uint8_t* window, const ShmBlock& b) {
    // Scans from the requested size to the span end, so the rounding slack is checked along with
    // the guard bytes. Reports the first wrong byte and up to 16 bytes from there. Returns an
    // empty string when all is intact.
    for (uint32_t i = b.size; i < b.span; ++i)
        if (window[b.offset + i] != kGuardByte)
            return fmt("guard zone of block %#x (offset %#x, %u bytes) overwritten at byte %u: %s", b.handle,
                       b.offset, b.size, i, to_hex(window + b.offset + i, std::min<uint32_t>(16, b.span - i)).c_str());
    return "";
}
}  // namespace

void ShmPool::free(uint8_t* window, const ShmBlock* b, std::string* damage) {
    *damage = guard_damage(window, *b);
    // Offset and span are copied before the entries are erased, because b points into blocks_ and
    // dangles after the erase.
    uint32_t off = b->offset, len = b->span;
    handles_.erase(b->handle);
    blocks_.erase(off);
    // Joins the free neighbours.
    auto next = free_.find(off + len);
    if (next != free_.end()) {
        len += next->second;
        free_.erase(next);
    }
    auto prev = free_.lower_bound(off);
    // lower_bound finds the first range at or after off; only the range before it can end at off.
    if (prev != free_.begin() && (--prev)->first + prev->second == off) {
        prev->second += len;
    } else {
        free_[off] = len;
    }
}

std::vector<std::string> ShmPool::check(const uint8_t* window) const {
    std::vector<std::string> out;
    for (auto& [off, b] : blocks_) {
        std::string d = guard_damage(window, b);
        if (!d.empty()) out.push_back(d);
    }
    return out;
}

uint32_t ShmPool::free_bytes() const {
    uint32_t n = 0;
    for (auto& [off, len] : free_) n += len;
    return n;
}

uint32_t ShmPool::largest_free() const {
    uint32_t n = 0;
    for (auto& [off, len] : free_) n = std::max(n, len);
    return n;
}

// The uncached view is checked before the cached one. With base P and size S, P+S-1 maps to S-1,
// while P+S maps to -1 unless it lies inside the other view.
int64_t Engine::Shm::offset_of(uint32_t physical) const {
    for (uint32_t p : phys)
        if (physical >= p && uint64_t{physical} - p < size) return physical - p;
    return -1;
}

// --- start and stop ---------------------------------------------------------------

void Engine::start_shared_memory() {
    auto s = std::make_shared<Shm>();
    // The configured size is rounded down to a multiple of 64, so a value below 64 gives no
    // window.
    s->size = conf_number(dir_, "shm_size", kDefaultSize) & ~(kAlign - 1);
    s->phys[0] = conf_number(dir_, "shm_phys_uncached", kDefaultPhys0);
    s->phys[1] = conf_number(dir_, "shm_phys_cached", kDefaultPhys1);
    s->file0 = dir_ + "/dev/QX_CC_SHM0";
    s->file1 = dir_ + "/dev/QX_CC_SHM1";
    ::unlink(s->file1.c_str());
    s->fd = ::open(s->file0.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    void* m = MAP_FAILED;
    if (s->fd >= 0 && s->size > 0 && ::ftruncate(s->fd, s->size) == 0)
        m = ::mmap(nullptr, s->size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
    // Any failure leaves a Shm with no base, size 0 and fd -1. The services are still registered,
    // and every allocation then fails.
    if (m == MAP_FAILED || ::link(s->file0.c_str(), s->file1.c_str()) != 0) {
        journal(fmt("no shared-memory window: %s", strerror(errno)));
        if (m != MAP_FAILED) ::munmap(m, s->size);
        if (s->fd >= 0) ::close(s->fd);
        ::unlink(s->file0.c_str());
        s->fd = -1;
        s->size = 0;
    } else {
        s->base = static_cast<uint8_t*>(m);
        // Pool 0 gets three quarters rounded down to 64, so a size of 960 gives pool 0 [0,704) and
        // pool 1 [704,960).
        uint32_t split = (s->size / 4 * 3) & ~(kAlign - 1);
        s->pools[0].init(0, split);
        s->pools[1].init(split, s->size);
        journal(fmt("shared-memory window of %#x bytes at %#x / %#x", s->size, s->phys[0], s->phys[1]));
    }
    shm_ = s;
    add_service(258, [this](uint16_t fn, const Bytes& p) { return allocator(fn, p); });
    add_service(259, [this](uint16_t fn, const Bytes& p) { return registry(fn, p); });
}

void Engine::stop_shared_memory() {
    if (!shm_) return;
    Shm& s = *shm_;
    // Stream threads see the stopping flag, and are joined before the window is unmapped because
    // they touch its bytes. Guard zones are checked while the window is still mapped.
    s.stopping = true;
    for (auto& [id, st] : s.streams)
        if (st->thread.joinable()) st->thread.join();
    s.streams.clear();
    check_shm();
    if (s.base) ::munmap(s.base, s.size);
    if (s.fd >= 0) {
        ::close(s.fd);
        ::unlink(s.file0.c_str());
        ::unlink(s.file1.c_str());
    }
    shm_.reset();
}

void Engine::check_shm() {
    if (!shm_ || !shm_->base) return;
    // Each damaged guard zone of a live block, in either pool, is reported as a violation.
    for (ShmPool& p : shm_->pools)
        for (const std::string& d : p.check(shm_->base)) violation(d);
}

// --- the allocator ------------------------------------------------------------------

Answer Engine::allocator(uint16_t fn, const Bytes& p) {
    // Assumes shm_ exists, which start_shared_memory ensures before it registers the service.
    Shm& s = *shm_;
    if (fn < 1 || fn > 9) return Answer{false, 0, {}};
    ShmPool& pool = s.pools[fn >= 6 ? 1 : 0];
    // Functions 1 to 5 act on pool 0. Functions 6 to 9 act on pool 1 as operations 1 to 4, so
    // function 7 is an address look-up in pool 1. The statistics operation exists only for pool 0.
    unsigned op = fn >= 6 ? fn - 5 : fn;
    static const size_t kRequestLength[] = {0, 8, 4, 4, 8, 24};
    // Each operation takes a fixed number of parameter bytes (index 0 unused). Any other count is
    // a violation and is answered with status 1.
    if (p.size() != kRequestLength[op]) {
        violation(fmt("allocator function %u with %zu parameter bytes", fn, p.size()));
        return failed();
    }
    auto release = [&](const ShmBlock* b) {
        std::string damage;
        journal(fmt("shm: block %#x freed", b->handle));
        pool.free(s.base, b, &damage);
        if (!damage.empty()) violation(damage);
    };
    switch (op) {
    case 1: {
        // A nonzero incoming handle is only reported; the allocation still goes ahead.
        if (get32(&p[0]) != 0) violation(fmt("allocation with handle %#x going in", get32(&p[0])));
        // A pending fault is used up by this call even when the pool then has no room.
        const std::string fault = s.mallocFault.take() ? s.mallocFaultKind : "";
        if (!fault.empty()) journal("fault: allocation answers " + fault);
        if (fault == "status") return failed();
        // Shows the next handle without taking it: no block is made and nextHandle stays put.
        if (fault == "length") return Answer{true, 0, words({s.nextHandle})};
        uint32_t size = get32(&p[4]);
        const ShmBlock* b = s.base ? pool.alloc(s.base, size, s.nextHandle) : nullptr;
        if (!b) return failed();
        // Adding 2 keeps handles odd: 0x40000001, 0x40000003 and so on.
        s.nextHandle += 2;
        // Given in the uncached view for blocks of either pool, since offsets are window offsets.
        uint32_t phys = s.phys[0] + b->offset;
        if (fault == "zero") phys = 0;
        if (fault == "outside") {
            phys = s.phys[0] + s.size;  // just past a view
            // When the address just past the uncached view lies inside the cached view, the
            // address just past the cached view is used instead.
            if (s.offset_of(phys) >= 0) phys = s.phys[1] + s.size;
        }
        if (fault == "misaligned") phys += 2;
        if (fault == "straddle") phys = s.phys[0] + s.size - 16;  // runs past the view's end
        journal(fmt("shm: block %#x of %u bytes at %#x", b->handle, size, b->offset));
        return Answer{true, 0, words({b->handle, phys})};
    }
    case 2: {
        const ShmBlock* b = pool.by_handle(get32(&p[0]));
        // The skew fault is consumed only when the handle is found. An unknown handle answers
        // address 0.
        uint32_t skew = b && s.addrFault.take() ? 2 : 0;
        if (skew) journal("fault: address look-up answers 2 bytes into the block");
        return Answer{true, 0, words({b ? s.phys[0] + b->offset + skew : 0})};
    }
    case 3: {
        // Freeing by address accepts either view. The address must be a block's exact start, and
        // the block must belong to this pool; otherwise the answer is kErrBadArgument.
        int64_t off = s.offset_of(get32(&p[0]));
        const ShmBlock* b = off < 0 ? nullptr : pool.by_offset(static_cast<uint32_t>(off));
        if (!b) return Answer{true, 0, words({kErrBadArgument})};
        release(b);
        return Answer{true, 0, words({kOk})};
    }
    case 4: {
        uint32_t handle = get32(&p[0]);
        const ShmBlock* b = pool.by_handle(handle);
        // The handle is echoed after the result word, whether or not the free succeeded.
        if (!b) return Answer{true, 0, words({kErrBadArgument, handle})};
        release(b);
        return Answer{true, 0, words({kOk, handle})};
    }
    default:
        // Result, pool size, free bytes, live blocks, largest free range and alignment.
        return Answer{true, 0,
                      words({kOk, pool.hi() - pool.lo(), pool.free_bytes(), pool.live(), pool.largest_free(), kAlign})};
    }
}

// --- remote-call parameters in shared memory -------------------------------------

const ShmBlock* Engine::Shm::find(uint32_t handle) const {
    // Pool 0 is searched before pool 1.
    for (const ShmPool& p : pools)
        if (const ShmBlock* b = p.by_handle(handle)) return b;
    return nullptr;
}

bool Engine::shm_params_in(const uint8_t* req, Bytes* params) {
    const ShmBlock* b = shm_ ? shm_->find(get32(req + at::shmHandle)) : nullptr;
    // Only the low byte of the length counts, so parameters stay under 256 bytes; a length of
    // 0x104 reads as 4. A length above the block's size is refused.
    uint32_t length = get32(req + at::shmLen) & 0xFF;
    if (!b || length > b->size) {
        journal(fmt("request in shared block %#x that is not one", get32(req + at::shmHandle)));
        return false;
    }
    const uint8_t* data = shm_->base + b->offset;
    params->assign(data, data + length);
    return true;
}

uint16_t Engine::shm_answer(const uint8_t* req, const Answer& a, uint8_t* r) {
    // Cleared first so that every failure goes out with shared length 0. The reply is written at
    // the block's start only when it fits both the block and 255 bytes.
    put32(r + at::shmLen, 0);
    const ShmBlock* b = shm_ ? shm_->find(get32(req + at::shmHandle)) : nullptr;
    if (!b) return 1;  // freed meanwhile: the caller gave up
    if (!a.known) return 2;
    if (a.reply.size() > b->size || a.reply.size() > 0xFF) return 1;
    std::copy(a.reply.begin(), a.reply.end(), shm_->base + b->offset);
    put32(r + at::shmLen, static_cast<uint32_t>(a.reply.size()));
    return a.status;
}

uint32_t Engine::shm_params_out(const Bytes& params) {
    if (!shm_ || !shm_->base) return 0;
    Shm& s = *shm_;
    // Always taken from pool 0, and it shares the handle counter with the allocator service.
    const ShmBlock* b = s.pools[0].alloc(s.base, static_cast<uint32_t>(params.size()), s.nextHandle);
    if (!b) return 0;
    s.nextHandle += 2;
    std::copy(params.begin(), params.end(), s.base + b->offset);
    return b->handle;
}

Bytes Engine::shm_reply_in(uint32_t handle, uint32_t length) {
    Shm& s = *shm_;
    const ShmBlock* b = s.pools[0].by_handle(handle);
    if (!b) return {};
    // Reads at most the block's size. The block is freed even when the reply carried nothing, and
    // damage to its guard zone is reported.
    Bytes out(s.base + b->offset, s.base + b->offset + std::min(length, b->size));
    std::string damage;
    s.pools[0].free(s.base, b, &damage);
    if (!damage.empty()) violation(damage);
    return out;
}

// --- commands -----------------------------------------------------------------------

bool command_number(const std::vector<std::string>& t, size_t i, uint64_t* v) {
    if (i >= t.size()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(t[i].c_str(), &end, 0);
    // errno catches out-of-range values, and the whole word must be used.
    return !errno && end && !*end;
}

bool Engine::shm_command(const std::vector<std::string>& t, const Done& done) {
    if (t[0] == "cbuf") return cbuf_command(t, done);
    // "cbuf" commands are handed on. Any other first word but "shm" returns false, so another
    // handler can try it. Once "shm" is matched the result is always true, and shm_ must exist.
    if (t[0] != "shm") return false;
    Shm& s = *shm_;
    auto number = [&](size_t i, uint64_t* v) { return command_number(t, i, v); };
    const std::string sub = t.size() > 1 ? t[1] : "";
    uint64_t a = 0, b = 0;
    if (sub.empty()) {
        done(fmt("size %u uncached %#x cached %#x", s.size, s.phys[0], s.phys[1]));
    } else if (sub == "live") {
        done(std::to_string(s.pools[0].live() + s.pools[1].live()));
    } else if (sub == "blocks") {
        std::string out;
        for (const ShmPool& p : s.pools)
            for (auto& [off, blk] : p.blocks()) out += fmt("%#x %#x %u\n", blk.handle, blk.offset, blk.size);
        if (!out.empty()) out.pop_back();
        done(out);
    } else if (sub == "read" && number(2, &a) && number(3, &b)) {
        // Comparing the length with size - a cannot overflow the way a + b could. Reads are capped
        // at 4096 bytes.
        if (a > s.size || b > s.size - a || b > 4096) return done("error outside"), true;
        done(to_hex(s.base + a, b));
    } else if (sub == "write" && number(2, &a) && t.size() == 4) {
        Bytes bytes;
        // Writes have the same bounds as reads but no length cap. Bad hex is refused before
        // anything is written.
        if (!from_hex(t[3], &bytes) || a > s.size || bytes.size() > s.size - a) return done("error usage"), true;
        std::copy(bytes.begin(), bytes.end(), s.base + a);
        done("ok");
    } else if (sub == "fault" && t.size() >= 3 && t[2] == "addr-misaligned") {
        int64_t n = 1;
        // A count, if given, must be a number; without one the fault applies once.
        if (t.size() > 3 && !number(3, &a)) return done("error usage"), true;
        if (t.size() > 3) n = static_cast<int64_t>(a);
        s.addrFault = Fault{0, static_cast<int>(n)};
        done("ok");
    } else if (sub == "fault" && t.size() >= 3 &&
               (t[2] == "status" || t[2] == "length" || t[2] == "zero" || t[2] == "outside" ||
                t[2] == "misaligned" || t[2] == "straddle")) {
        int64_t n = 1;
        if (t.size() > 3 && !number(3, &a)) return done("error usage"), true;
        if (t.size() > 3) n = static_cast<int64_t>(a);
        // A new fault replaces any allocation fault still pending, kind included.
        s.mallocFault = Fault{0, static_cast<int>(n)};
        s.mallocFaultKind = t[2];
        done("ok");
    } else {
        // Unknown subcommands, and read or write with bad numbers, end here and still return true.
        done("error usage: shm " + sub);
    }
    return true;
}

}  // namespace qxsim::cpu1
