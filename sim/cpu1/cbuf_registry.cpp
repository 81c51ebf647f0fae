// The second CPU's circular-buffer registry (service 259) and the circular
// buffers it plays a party of for tests.
//
// The registry pairs a consumer and a producer under a buffer id; the first
// open of an id makes the record and, unless the buffer is private, a block
// of the window from the allocator's first pool: zeroed, with its header (data
// offset, read and write offsets, size, mirror size, flags). The last close
// frees the block.
//
// Commands (see cpu1.h):
//   cbuf list                              -> a line per buffer: "ID consumer C producer P block OFFSET
//                                             size S mirror M flags F notify N"
//   cbuf produce ID SEED TOTAL [MAXCHUNK]  -> opens buffer ID as its producer and writes TOTAL bytes of the
//   cbuf consume ID SEED TOTAL [MAXCHUNK]     stream SEED (or opens it as its consumer and checks them) in
//                                             chunks of 1..MAXCHUNK bytes through the areas and the mirror,
//                                             on a thread of its own; "ok" once it runs
//   cbuf source ID TOTAL CHUNK             -> the same with chunks of CHUNK bytes copied from (or to) a
//   cbuf sink ID TOTAL CHUNK                  buffer of its own, unchecked: for measuring
//   cbuf wait ID                           -> once that party is done and closed: "done TOTAL",
//                                             "mismatch at N: got X want Y", "timeout at N" or "error ..."
//   cbuf fault open SIZE MIRROR FLAGS      -> the next open reply carries these instead
//   cbuf fault close RESULT                -> the next close (done as usual) answers RESULT
// Byte i of stream SEED is the low byte of the (i+1)-th value of xorshift32
// (shifts 13, 17, 5) started at SEED (0 starts at 0x9e3779b9).
#include "sim/cpu1/shm_side.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qxsim::cpu1 {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the offset words are read and written whole, as little-endian u32");

constexpr uint32_t kNew = 0x80000000;
constexpr int kStallSeconds = 10;  // a stream gives up after this long without progress

struct XorShift {
    uint32_t s;
    explicit XorShift(uint32_t seed) : s(seed ? seed : 0x9e3779b9u) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

std::atomic_ref<uint32_t> offset_word(uint8_t* block, size_t at) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + at));
}

// One party of a stream; returns its verdict.
std::string run_stream(CbufStream& st, const std::atomic<bool>& stopping, const std::function<void()>& notify) {
    auto rd = offset_word(st.block, cb::readOffset), wr = offset_word(st.block, cb::writeOffset);
    uint8_t* ring = st.block + st.dataOffset;
    uint8_t* mirror = ring + st.size;
    const uint32_t size = st.size, mirrorSize = st.mirror;
    XorShift data(st.seed), chunks(st.seed * 2654435761u + 12345u);
    uint32_t mirrorFill = 0;
    uint64_t pos = 0;
    std::vector<uint8_t> scratch(st.bulk ? st.maxChunk : 0, 0x5A);
    unsigned idle = 0;
    auto deadline = Clock::now() + std::chrono::seconds(kStallSeconds);
    while (pos < st.total) {
        if (stopping.load()) return fmt("stopped at %llu", (unsigned long long)pos);
        uint32_t want = static_cast<uint32_t>(
            std::min<uint64_t>(st.bulk ? st.maxChunk : 1 + chunks.next() % st.maxChunk, st.total - pos));
        uint32_t r = rd.load(std::memory_order_acquire), w = wr.load(std::memory_order_acquire);
        if (r >= size || w >= size) return fmt("error offsets %u %u", r, w);
        uint32_t n;
        if (st.role == cb::producer) {
            uint32_t space = (r > w ? r - w : r + size - w) - 1;
            uint32_t run = r > w ? r - w - 1 : size - w - (r == 0 ? 1 : 0);
            if (mirrorSize && space > run) run += std::min(mirrorSize, space - run);
            n = std::min(want, run);
            if (n) {
                if (st.bulk)
                    std::memcpy(ring + w, scratch.data(), n);
                else
                    for (uint32_t i = 0; i < n; ++i) ring[w + i] = static_cast<uint8_t>(data.next());
                uint32_t next = w + n;
                if (next >= size) {
                    next -= size;
                    std::memcpy(ring, mirror, next);  // what went into the mirror belongs at the start
                }
                // The consumer may be waiting when it had read all there was
                // (before this chunk, or meanwhile: the store and the load
                // below are not reordered).
                wr.store(next, std::memory_order_seq_cst);
                if (notify && (r == w || rd.load(std::memory_order_seq_cst) == w)) notify();
            }
        } else {
            uint32_t avail = w >= r ? w - r : w + size - r;
            uint32_t run = w >= r ? w - r : size - r;
            if (mirrorSize && avail > run) run += std::min(mirrorSize, avail - run);
            n = std::min(want, run);
            if (n) {
                if (r + n > size + mirrorFill) {
                    uint32_t end = std::min(w < r ? w : 0, mirrorSize);
                    if (end > mirrorFill) std::memcpy(mirror + mirrorFill, ring + mirrorFill, end - mirrorFill);
                    mirrorFill = end;
                }
                if (st.bulk) std::memcpy(scratch.data(), ring + r, n);
                for (uint32_t i = 0; i < n && !st.bulk; ++i) {
                    auto expect = static_cast<uint8_t>(data.next());
                    if (ring[r + i] != expect)
                        return fmt("mismatch at %llu: got %#x want %#x", (unsigned long long)(pos + i), ring[r + i],
                                   expect);
                }
                uint32_t next = r + n;
                if (next >= size) {
                    next -= size;
                    mirrorFill = 0;
                }
                rd.store(next, std::memory_order_release);
            }
        }
        pos += n;
        if (n) {
            idle = 0;
            deadline = Clock::now() + std::chrono::seconds(kStallSeconds);
            continue;
        }
        // Nothing to do until the other party moves.
        if (Clock::now() > deadline) return fmt("timeout at %llu", (unsigned long long)pos);
        if (++idle < 1000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return fmt("done %llu", (unsigned long long)pos);
}

}  // namespace

// --- the registry -----------------------------------------------------------------

uint32_t Engine::cbuf_open(uint32_t* id, uint32_t role, uint32_t* size, uint32_t* mirror, uint32_t* flags,
                           uint32_t* notify, uint32_t* party) {
    Shm& s = *shm_;
    if (role != cb::consumer && role != cb::producer) return kErrBadArgument;
    if (*id == 0) return kErrBadArgument;
    auto it = *id == kNew ? s.records.end() : s.records.find(*id);
    if (it != s.records.end()) {
        CbufRecord& rec = it->second;
        uint32_t& mine = role == cb::consumer ? rec.consumer : rec.producer;
        if (mine) return kErrBadMessage;
        mine = *party = ++s.partyCounter;
        *size = rec.size;
        *mirror = rec.mirror;
        *flags = rec.flags;
        if (rec.flags & cb::notifyMsgq) {
            if (role == cb::consumer)
                rec.notify = *notify;
            else
                *notify = rec.notify;
        }
        return kOk;
    }
    if (*id != kNew && *id > kNew) return kErrBadArgument;
    if (*size == 0) return kErrBadArgument;
    CbufRecord rec;
    rec.size = *size;
    rec.mirror = *mirror;
    rec.flags = *flags;
    if (!(rec.flags & cb::privateBuffer)) {
        uint64_t total = uint64_t{cb::header} + *size + *mirror + (*flags & cb::align64 ? 64 : 0);
        const ShmBlock* b = s.base && total <= UINT32_MAX
                                ? s.pools[0].alloc(s.base, static_cast<uint32_t>(total), s.nextHandle)
                                : nullptr;
        if (!b) return kErrNoMemory;
        s.nextHandle += 2;
        rec.hasBlock = true;
        rec.offset = b->offset;
        rec.handle = b->handle;
        uint8_t* blk = s.base + b->offset;
        std::memset(blk, 0, b->size);
        uint32_t phys = s.phys[0] + b->offset;
        put32(blk + cb::dataOffset, *flags & cb::align64 ? 88 - (phys + 24) % 64 : cb::header);
        put32(blk + cb::size, *size);
        put32(blk + cb::mirror, *mirror);
        put32(blk + cb::flags, *flags);
    }
    if (*id == kNew) {
        do {
            uint32_t next = s.idCounter + 1;
            s.idCounter = next <= kNew ? kNew + 1 : next;
        } while (s.records.count(s.idCounter));
        *id = s.idCounter;
    }
    *party = ++s.partyCounter;
    (role == cb::consumer ? rec.consumer : rec.producer) = *party;
    if (rec.flags & cb::notifyMsgq) {
        if (role == cb::consumer)
            rec.notify = *notify;
        else
            *notify = 0;
    }
    s.records[*id] = rec;
    journal(fmt("cbuf %#x opened by party %u (role %u)", *id, *party, role));
    return kOk;
}

uint32_t Engine::cbuf_close(uint32_t id, uint32_t role, uint32_t party) {
    Shm& s = *shm_;
    if (id == 0 || id == kNew || party == 0 || (role != cb::consumer && role != cb::producer))
        return kErrBadArgument;
    auto it = s.records.find(id);
    if (it == s.records.end()) return kErrBadArgument;
    CbufRecord& rec = it->second;
    uint32_t& mine = role == cb::consumer ? rec.consumer : rec.producer;
    if (mine != party) return kErrBadMessage;
    mine = 0;
    journal(fmt("cbuf %#x closed by party %u", id, party));
    if (rec.consumer || rec.producer) return kOk;
    CbufRecord gone = rec;
    s.records.erase(it);
    if (!gone.hasBlock) return kErrEmpty;
    if (const ShmBlock* b = s.pools[0].by_handle(gone.handle)) {
        std::string damage;
        s.pools[0].free(s.base, b, &damage);
        if (!damage.empty()) violation(damage);
        return kOk;
    }
    return kErrFailed;  // somebody freed the block behind the registry's back
}

Answer Engine::registry(uint16_t fn, const Bytes& p) {
    Shm& s = *shm_;
    static const size_t kRequestLength[] = {0, 36, 12, 16, 12, 16};
    if (fn < 1 || fn > 5) return Answer{false, 0, {}};
    if (p.size() != kRequestLength[fn]) {
        violation(fmt("registry function %u with %zu parameter bytes", fn, p.size()));
        return Answer{true, 1, {}};
    }
    uint32_t w[6] = {};
    for (size_t i = 0; i < p.size() / 4 && i < 6; ++i) w[i] = get32(&p[4 * i]);
    if (fn == 1) {
        uint32_t id = w[0], size = w[2], mirror = w[3], flags = w[4], notify = w[5], party = 0;
        uint32_t result = cbuf_open(&id, w[1], &size, &mirror, &flags, &notify, &party);
        uint32_t block = 0, handle = 0;
        if (result == kOk) {
            const CbufRecord& rec = s.records[id];
            block = rec.hasBlock ? s.phys[0] + rec.offset : rec.privateToken;
            handle = rec.handle;
        }
        if (s.openFault.take()) {
            journal("fault: open reply with another size, mirror and flags");
            size = s.openFaultSize;
            mirror = s.openFaultMirror;
            flags = s.openFaultFlags;
        }
        return Answer{true, 0, words({result, id, party, block, handle, size, mirror, flags, notify})};
    }
    if (fn == 2) {
        uint32_t result = cbuf_close(w[0], w[1], w[2]);
        int64_t forced = 0;
        if (s.closeFault.take(&forced)) {
            journal("fault: close reply " + std::to_string(forced));
            result = static_cast<uint32_t>(forced);
        }
        return Answer{true, 0, words({result})};
    }
    const uint32_t id = w[0], role = w[1], party = w[2];
    if (id == 0 || id == kNew || party == 0) return Answer{true, 0, fn == 4 ? words({kErrBadArgument, 0}) : words({kErrBadArgument})};
    auto it = s.records.find(id);
    CbufRecord* rec = it == s.records.end() ? nullptr : &it->second;
    switch (fn) {
    case 3:
        if (role != cb::consumer) return Answer{true, 0, words({kErrBadArgument})};
        if (!rec || rec->consumer != party || !(rec->flags & cb::notifyMsgq)) return Answer{true, 0, words({kErrFailed})};
        rec->notify = w[3];
        return Answer{true, 0, words({kOk})};
    case 4:
        if (role != cb::producer) return Answer{true, 0, words({kErrBadArgument, 0})};
        if (!rec || rec->producer != party || !(rec->flags & cb::notifyMsgq))
            return Answer{true, 0, words({kErrFailed, 0})};
        return Answer{true, 0, words({kOk, rec->notify})};
    default:
        if (!rec || !(rec->flags & cb::privateBuffer) || (rec->consumer != party && rec->producer != party))
            return Answer{true, 0, words({kErrFailed})};
        if (rec->privateToken) return Answer{true, 0, words({kErrInUse})};
        rec->privateToken = w[3];
        return Answer{true, 0, words({kOk})};
    }
}

// --- streams ------------------------------------------------------------------------

void Engine::stream_finished(uint32_t id) {
    if (!shm_) return;
    auto it = shm_->streams.find(id);
    if (it == shm_->streams.end()) return;
    CbufStream& st = *it->second;
    if (st.thread.joinable()) st.thread.join();
    uint32_t rc = cbuf_close(st.id, st.role, st.party);
    if (rc != kOk && rc != kErrEmpty) st.result += fmt(" (close %#x)", rc);
    if (st.waiters.empty()) return;  // kept for "cbuf wait"
    std::vector<Done> waiters = std::move(st.waiters);
    std::string result = st.result;
    shm_->streams.erase(it);
    for (auto& d : waiters) d(result);
}

bool Engine::cbuf_command(const std::vector<std::string>& t, const Done& done) {
    Shm& s = *shm_;
    auto number = [&](size_t i, uint64_t* v) { return command_number(t, i, v); };
    const std::string sub = t.size() > 1 ? t[1] : "";
    uint64_t id = 0, seed = 0, total = 0, maxChunk = 4096;
    if (sub == "fault" && t.size() == 6 && t[2] == "open") {
        uint64_t size = 0, mirror = 0, flags = 0;
        if (!number(3, &size) || !number(4, &mirror) || !number(5, &flags)) return done("error usage"), true;
        s.openFault = Fault{0, 1};
        s.openFaultSize = static_cast<uint32_t>(size);
        s.openFaultMirror = static_cast<uint32_t>(mirror);
        s.openFaultFlags = static_cast<uint32_t>(flags);
        return done("ok"), true;
    }
    if (sub == "fault" && t.size() == 4 && t[2] == "close") {
        uint64_t result = 0;
        if (!number(3, &result)) return done("error usage"), true;
        s.closeFault = Fault{static_cast<int64_t>(result), 1};
        return done("ok"), true;
    }
    if (sub == "list") {
        std::string out;
        for (auto& [rid, r] : s.records)
            out += fmt("%#x consumer %u producer %u block %#x size %u mirror %u flags %u notify %#x\n", rid,
                       r.consumer, r.producer, r.offset, r.size, r.mirror, r.flags, r.notify);
        if (!out.empty()) out.pop_back();
        done(out);
        return true;
    }
    if (sub == "wait" && number(2, &id)) {
        auto it = s.streams.find(static_cast<uint32_t>(id));
        if (it == s.streams.end()) return done("error no stream"), true;
        CbufStream& st = *it->second;
        st.waiters.push_back(done);
        if (st.finished.load() && !st.thread.joinable()) {
            // Finished and closed before anybody asked.
            std::vector<Done> waiters = std::move(st.waiters);
            std::string result = st.result;
            s.streams.erase(it);
            for (auto& d : waiters) d(result);
        }
        return true;
    }
    const bool bulk = sub == "source" || sub == "sink";
    bool usage = bulk ? !number(2, &id) || !number(3, &total) || !number(4, &maxChunk) || t.size() != 5
                      : (sub != "produce" && sub != "consume") || !number(2, &id) || !number(3, &seed) ||
                            !number(4, &total) || (t.size() > 5 && !number(5, &maxChunk));
    if (usage || maxChunk == 0 || maxChunk > (1u << 24)) {
        done("error usage: cbuf " + sub);
        return true;
    }
    auto bid = static_cast<uint32_t>(id);
    if (s.streams.count(bid)) return done("error busy"), true;
    auto rec = s.records.find(bid);
    if (rec == s.records.end() || !rec->second.hasBlock) return done("error no such buffer"), true;
    auto st = std::make_unique<CbufStream>();
    st->role = sub == "produce" || sub == "source" ? cb::producer : cb::consumer;
    st->bulk = bulk;
    uint32_t size = 0, mirror = 0, flags = 0, notify = 0;
    st->id = bid;
    uint32_t rc = cbuf_open(&st->id, st->role, &size, &mirror, &flags, &notify, &st->party);
    if (rc != kOk) return done(fmt("error open %#x", rc)), true;
    const CbufRecord& r = s.records[bid];
    st->block = s.base + r.offset;
    st->size = size;
    st->mirror = mirror;
    st->dataOffset = get32(st->block + cb::dataOffset);
    const ShmBlock* b = s.pools[0].by_handle(r.handle);
    if (!b || st->dataOffset < cb::header || st->dataOffset > 88 ||
        uint64_t{st->dataOffset} + size + mirror > b->size) {
        cbuf_close(st->id, st->role, st->party);
        return done("error bad header"), true;
    }
    st->seed = static_cast<uint32_t>(seed);
    st->total = total;
    st->maxChunk = static_cast<uint32_t>(maxChunk);
    std::function<void()> wake;
    if (st->role == cb::producer && (flags & cb::notifyMsgq)) {
        wake = [this, bid] {
            post([this, bid] {
                if (!shm_) return;
                auto it = shm_->records.find(bid);
                uint32_t a = it == shm_->records.end() ? 0 : it->second.notify;
                if (a >> 16) send_queue_msg(a & 0xFF, (a >> 8) & 0xFF, static_cast<uint16_t>(a >> 16), 0, 0, 0);
            });
        };
    }
    CbufStream* raw = st.get();
    const std::atomic<bool>* stopping = &s.stopping;
    st->thread = std::thread([this, raw, stopping, wake] {
        raw->result = run_stream(*raw, *stopping, wake);
        raw->finished = true;
        uint32_t sid = raw->id;
        post([this, sid] { stream_finished(sid); });
    });
    s.streams[bid] = std::move(st);
    done("ok");
    return true;
}

}  // namespace qxsim::cpu1
