// The presentation engine of the simulated second CPU: the calls and their
// checks, the clients with their event channels, the data buffers, the
// families other files add, and the replies that may come later.
#include "sim/cpu1/pe_engine.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "sim/cpu1/engine.h"
#include "sim/cpu1/pe_engine_calls.h"
#include "sim/cpu1/shm_side.h"

namespace qxsim::cpu1 {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the ring offset words are read and written whole, as little-endian u32");

// Result word for a call whose handle word names no open client.
constexpr uint32_t kErrHandle = 0x80007006;
// Ring id that asks cbuf_open for a new ring; object ids are kept below it.
constexpr uint32_t kNewId = 0x80000000;
// param2 of the message sent to a client's queue after its CLOSE.
constexpr uint32_t kStop = 0xe000f001;
// Four bytes that begin every event frame, coming after any test prefix.
constexpr uint8_t kSync[4] = {0x91, 0x87, 0x37, 0x54};
// post_event cuts longer payloads to this size, and burst refuses payloads larger than it.
constexpr uint32_t kMaxEventPayload = 4096;
// OPEN accepts only an event ring with exactly this size, mirror and flags; new data buffers also
// get kRingFlags.
constexpr uint32_t kEventRingSize = 20480, kEventRingMirror = 5120, kRingFlags = 3;
constexpr int64_t kFrameWaitMs = 5000;  // a frame waits this long for room, then it is dropped
// Period of the retry timer while an event frame waits for room.
constexpr int64_t kRetryMs = 2;
// Call entries kept for `pe last`, and the most entries that may wait unwritten before the journal
// is flushed.
constexpr size_t kLastKept = 256;

// Call ids the core serves.
constexpr uint16_t kOpen = 7, kClose = 8, kAck1 = 33, kAck11 = 34, kSubscribe = 1794, kUnsubscribe = 1795;
// Calls 517 and 521 are served by the same case as these buffer calls but have no name.
constexpr uint16_t kBufCreate = 513, kBufAttach = 514, kBufDestroy = 515, kBufReset = 516, kBufSet = 518,
                   kBufGet = 519, kReadCreate = 520, kReadDestroy = 522;

// Function-local statics are built on their first call, whatever order the translation units are
// initialized in.
std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
std::map<uint8_t, PeFamilyFactory>& family_factories() {
    static std::map<uint8_t, PeFamilyFactory> f;
    return f;
}

// One counter for every engine in the process, so client handles and buffer ids do not repeat
// across engines until the counter wraps.
std::atomic<uint32_t> g_nextObject{0x100};

// An atomic view of a u32 in the shared block, whose offsets the other side changes concurrently.
std::atomic_ref<uint32_t> offset_word(uint8_t* block, size_t at) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + at));
}

// One side of a circular buffer in the window, as this engine plays it.
struct Ring {
    // party is what cbuf_open returned for this side and is needed to close it; 0 means no side is
    // open. role is cb::producer or cb::consumer.
    uint32_t id = 0, party = 0, role = 0;
    uint8_t* block = nullptr;
    // size is the ring's bytes, mirror the extra bytes after them, and dataOffset where the ring
    // starts within block.
    uint32_t size = 0, mirror = 0, dataOffset = 0;

    uint8_t* data() const { return block + dataOffset; }
    // The acquire loads pair with the other side's release stores, so data written before an
    // offset was published is visible. An offset at or past size makes the ring count as both
    // empty and full, which keeps every memcpy inside the ring.
    bool offsets(uint32_t* r, uint32_t* w) const {
        *r = offset_word(block, cb::readOffset).load(std::memory_order_acquire);
        *w = offset_word(block, cb::writeOffset).load(std::memory_order_acquire);
        return *r < size && *w < size;
    }
    // Producer: room for n more bytes (one byte always stays free).
    uint32_t free_space() const {
        uint32_t r, w;
        if (!offsets(&r, &w)) return 0;
        // One byte stays unused so that r == w means empty. Example: size 8, r 2, w 5 gives 2 + 8
        // - 5 - 1 = 4 free bytes, and r == w gives 7.
        return (r > w ? r - w : r + size - w) - 1;
    }
    // Producer: n bytes (n <= free_space()) after the write offset. A piece
    // that runs past the end goes through the mirror area when it fits there
    // and is copied to the ring's start, as the consumer expects.
    void write(const uint8_t* p, uint32_t n) {
        uint32_t r, w;
        if (!offsets(&r, &w)) return;
        uint8_t* ring = data();
        uint32_t next = w + n;
        if (next <= size) {
            std::memcpy(ring + w, p, n);
        } else if (next - size <= mirror) {
            std::memcpy(ring + w, p, n);  // the tail lands in the mirror
            std::memcpy(ring, ring + size, next - size);
        } else {
            // The piece is too long for the mirror, so it is split at the end of the ring.
            std::memcpy(ring + w, p, size - w);
            std::memcpy(ring, p + (size - w), next - size);
        }
        // Offsets stay below size, so landing exactly on size wraps to 0.
        if (next >= size) next -= size;
        // Release store: the bytes are in place before the consumer can see the new offset.
        offset_word(block, cb::writeOffset).store(next, std::memory_order_release);
    }
    // Consumer: bytes waiting.
    uint32_t waiting() const {
        uint32_t r, w;
        if (!offsets(&r, &w)) return 0;
        // Example: size 8, r 6, w 2 gives 2 + 8 - 6 = 4 bytes waiting.
        return w >= r ? w - r : w + size - r;
    }
    // Consumer: n bytes (n <= waiting()) from the read offset into out (or dropped).
    void read(uint8_t* out, uint32_t n) {
        uint32_t r, w;
        if (!offsets(&r, &w)) return;
        // first is the part that lies before the end; the rest, if any, comes from the ring's
        // start. With out null the bytes are only skipped, which is how reset and drain use it.
        uint32_t first = std::min(n, size - r);
        if (out) {
            std::memcpy(out, data() + r, first);
            std::memcpy(out + first, data(), n - first);
        }
        uint32_t next = r + n;
        if (next >= size) next -= size;
        offset_word(block, cb::readOffset).store(next, std::memory_order_release);
    }
};

// source 0 matches any source, and filter -1 matches any instance.
struct Subscription {
    uint32_t event = 0, source = 0;
    int32_t filter = -1;
};

// A queued event. The frame, if any, is written to the client's ring, and then, if message is set,
// the queue message code, param1, param2 is sent. deadline is when a frame that still has no room
// is dropped.
struct Outgoing {
    Bytes frame;  // empty: message only
    bool message = true;
    uint32_t code = 0, param1 = 0, param2 = 0;
    Clock::time_point deadline;
};

// token is the context of the client's last SUBSCRIBE that carried a non-zero one, and it goes out
// as param1 of the client's event messages. retryArmed is true while a retry timer for pump is
// pending.
struct Client {
    uint32_t handle = 0;
    uint8_t process = 0;
    uint32_t queueId = 0, audioService = 0, token = 0;
    Ring events;
    std::vector<Subscription> subs;
    std::deque<Outgoing> outgoing;
    bool retryArmed = false;
};

// The loop sets stop to end the thread early. The thread writes count and crc before it sets
// finished.
struct Drainer {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    uint64_t count = 0;
    uint32_t crc = 0;
};

// A data buffer (read false) is a ring that the client fills and the engine consumes; a read
// buffer works the other way round. attached is the remote id given by the last attach call, and
// it is cleared when that buffer is destroyed.
struct Buffer {
    uint32_t remoteId = 0, client = 0;
    bool read = false;  // a read buffer (the engine writes)
    Ring ring;
    uint32_t attached = 0;
    uint32_t paramA = 0, paramB = 0;
    uint64_t drained = 0;
    uint32_t crc = 0;
    std::unique_ptr<Drainer> drainer;
};

// A canned answer for one call id: the listed words are overwritten, the last word becomes result,
// and times counts the calls left.
struct Script {
    uint32_t result = 0;
    std::map<size_t, uint32_t> words;
    int64_t times = -1;  // -1: for ever
};

// zlib's crc32; crc_of(0, nullptr, 0) gives its start value.
uint32_t crc_of(uint32_t crc, const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
}

// Base 0: 0x.. is hex, a leading 0 is octal, anything else is decimal. The whole string must be a
// number, and errno catches out-of-range values.
bool parse_number(const std::string& s, uint64_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s.c_str(), &end, 0);
    return !errno && end && !*end;
}

bool parse_signed(const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoll(s.c_str(), &end, 0);
    return !errno && end && !*end;
}

// HEX, "-" for none, "*N" for N bytes 0, 1, 2, ...
bool parse_payload(const std::string& s, Bytes* out) {
    out->clear();
    if (s == "-") return true;
    // Example: *4 gives 00 01 02 03. N goes up to 65535, and the bytes count modulo 256.
    if (!s.empty() && s[0] == '*') {
        uint64_t n = 0;
        if (!parse_number(s.substr(1), &n) || n > 65535) return false;
        out->resize(n);
        for (size_t i = 0; i < n; ++i) (*out)[i] = static_cast<uint8_t>(i);
        return true;
    }
    return from_hex(s, out);
}

}  // namespace

// Puts or replaces the factory for a family byte, and an empty factory removes it. The old factory
// goes to *previous. Engines create their families from the factories when they are constructed,
// so a factory registered later is seen only by engines made after it.
bool pe_register_family(uint8_t family, PeFamilyFactory factory, PeFamilyFactory* previous) {
    std::lock_guard<std::mutex> g(registry_lock());
    auto& slot = family_factories()[family];
    if (previous) *previous = std::move(slot);
    slot = std::move(factory);
    if (!slot) family_factories().erase(family);
    return true;
}

// --- replies ------------------------------------------------------------------------

struct PeReply::State {
    std::mutex lock;
    bool answered = false;
    size_t count = 0;
    std::thread::id loop;
    std::shared_ptr<std::atomic<bool>> alive;  // the engine still serves
    Engine* engine = nullptr;
    std::function<void(uint16_t, std::vector<uint32_t>)> answer;
};

// The first answer wins and later ones are ignored, as are answers after the engine stopped. The
// words are padded with zeros or cut to count. The lock is dropped before answer runs. On the loop
// thread answer runs at once; from any other thread it is posted to the loop and checks alive
// again there.
void PeReply::deliver(const std::shared_ptr<State>& st, uint16_t status, std::vector<uint32_t> words) {
    std::unique_lock<std::mutex> g(st->lock);
    if (st->answered || !st->alive->load()) return;
    st->answered = true;
    words.resize(st->count, 0);
    auto answer = std::move(st->answer);
    bool onLoop = std::this_thread::get_id() == st->loop;
    Engine* engine = st->engine;
    g.unlock();
    if (onLoop) return answer(status, std::move(words));
    auto alive = st->alive;
    engine->post([alive, answer, status, words = std::move(words)]() mutable {
        if (alive->load()) answer(status, std::move(words));
    });
}

void PeReply::operator()(std::vector<uint32_t> words) const {
    if (state_) deliver(state_, 0, std::move(words));
}

void PeReply::refuse(uint16_t status) const {
    if (state_) deliver(state_, status, {});
}

// A reply without state counts as answered.
bool PeReply::answered() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->answered;
}

// --- the engine's state -------------------------------------------------------------------

struct PeEngine::Impl {
    PeEngine* pe = nullptr;
    // Families keyed by the high byte of the call id; serve hands a call to its family before the
    // core sees it.
    std::map<uint8_t, std::unique_ptr<PeFamily>> families;
    std::map<uint32_t, Client> clients;
    std::map<uint32_t, Buffer> buffers;
    std::map<uint16_t, Script> scripts;
    // What was called, kept as it came and put into words only when asked
    // for or written to the journal (calls are the engine's hot path).
    struct Entry {
        std::string text;  // a journal line, or empty for a call
        uint16_t id = 0, status = 0;
        uint32_t client = 0;
        std::vector<uint32_t> words;
        uint32_t result = 0;
    };
    // The last kLastKept entries, oldest first.
    std::deque<Entry> last;
    size_t unwritten = 0;  // entries at the end of last not yet in the journal
    bool flushArmed = false;
    // ACK calls as id and first word, listed by `pe acks`.
    std::vector<std::pair<uint16_t, uint32_t>> acks;
    // Set by `pe nostop`. The next CLOSE then sends no stop message and clears the flag.
    bool nostop = false;
    std::FILE* log = nullptr;
    // Shared with every deferred callback; stop() sets it false so that they do nothing
    // afterwards.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    uint64_t calls = 0, violations = 0, events = 0, dropped = 0;

    Engine& eng() { return pe->engine(); }

    // Example: call 33 from client 0 with words 5 and 0 and result 0 reads "33 0 0x5 0 -> 0",
    // because %#x prints zero without the 0x.
    static std::string describe(const Entry& e) {
        if (!e.text.empty()) return e.text;
        std::string line = fmt("%u %#x", e.id, e.client);
        for (uint32_t w : e.words) line += fmt(" %#x", w);
        return line + (e.status ? fmt(" -> status %u", e.status) : fmt(" -> %#x", e.result));
    }
    // With a journal open, each entry is counted as unwritten, and a single 100 ms timer writes
    // the whole batch. When kLastKept entries are already waiting, they are flushed first, since
    // one more entry would push the oldest out of last before it was written.
    void note(Entry e) {
        if (log) {
            if (unwritten == kLastKept) flush();  // about to lose one
            ++unwritten;
            if (!flushArmed) {
                flushArmed = true;
                eng().after(100, [this, alive = this->alive] {
                    if (alive->load()) flush();
                });
            }
        }
        last.push_back(std::move(e));
        if (last.size() > kLastKept) last.pop_front();
    }
    void note(const std::string& line) {
        Entry e;
        e.text = line;
        note(std::move(e));
    }
    void flush() {
        flushArmed = false;
        if (!log) return;
        // The unwritten entries are the newest ones in last; min keeps the start index in range.
        for (size_t i = last.size() - std::min(unwritten, last.size()); i < last.size(); ++i)
            std::fprintf(log, "%s\n", describe(last[i]).c_str());
        unwritten = 0;
        std::fflush(log);
    }
    // Counts a misuse of the engine and reports it to the engine with a pe: prefix.
    void bad(const std::string& what) {
        ++violations;
        pe->violation("pe: " + what);
    }

    // --- rings ---
    // Opens one side of ring id (kNewId with size, mirror and flags for a new one).
    bool open_ring(uint32_t id, uint32_t role, Ring* out, uint32_t* result, uint32_t size = 0,
                   uint32_t mirror = 0, uint32_t flags = 0) {
        Engine& e = eng();
        if (!e.shm_ || !e.shm_->base) return *result = kErrFailed, false;
        uint32_t rid = id, notify = 0, party = 0;
        uint32_t rc = e.cbuf_open(&rid, role, &size, &mirror, &flags, &notify, &party);
        if (rc != kOk) return *result = rc, false;
        const CbufRecord& rec = e.shm_->records[rid];
        const ShmBlock* b = rec.hasBlock ? e.shm_->pools[0].by_handle(rec.handle) : nullptr;
        uint8_t* block = b ? e.shm_->base + rec.offset : nullptr;
        uint32_t dataOffset = block ? get32(block + cb::dataOffset) : 0;
        if (!block || dataOffset < cb::header || dataOffset > 88 ||
            uint64_t{dataOffset} + rec.size + rec.mirror > b->size) {
            e.cbuf_close(rid, role, party);
            return *result = kErrFailed, false;
        }
        *out = Ring{rid, party, role, block, rec.size, rec.mirror, dataOffset};
        return true;
    }
    // Party 0 marks a side that is not open, so closing twice does nothing. kErrEmpty from
    // cbuf_close is not counted as a misuse.
    void close_ring(Ring& r) {
        if (!r.party) return;
        uint32_t rc = eng().cbuf_close(r.id, r.role, r.party);
        if (rc != kOk && rc != kErrEmpty) bad(fmt("closing ring %#x: %#x", r.id, rc));
        r = Ring{};
    }

    // --- events ---
    void send_message(Client& c, const Outgoing& o) {
        auto it = eng().services_.find(c.queueId);
        if (it == eng().services_.end() || it->second.kind != 0) {
            ++dropped;
            return;
        }
        const auto& s = it->second;
        eng().send_queue_msg(s.cpu, s.proc, s.port, o.code, o.param1, o.param2);
    }
    // Sends queued events in order. A frame larger than size - 1 can never fit and is dropped at
    // once. A frame that does not fit now waits: pump returns, and a kRetryMs timer calls it again
    // until the frame's deadline passes and the frame is dropped with a journal line. Each frame
    // is in the ring before the message for it goes out.
    void pump(uint32_t handle) {
        auto it = clients.find(handle);
        if (it == clients.end()) return;
        Client& c = it->second;
        while (!c.outgoing.empty()) {
            Outgoing& o = c.outgoing.front();
            if (!o.frame.empty()) {
                if (o.frame.size() > c.events.size - 1) {
                    ++dropped;
                    c.outgoing.pop_front();
                    continue;
                }
                if (c.events.free_space() < o.frame.size()) {
                    if (Clock::now() > o.deadline) {
                        ++dropped;
                        pe->journal(fmt("event %u for client %#x dropped: no room", o.code, handle));
                        c.outgoing.pop_front();
                        continue;
                    }
                    // Only one retry timer runs per client at a time.
                    if (!c.retryArmed) {
                        c.retryArmed = true;
                        eng().after(kRetryMs, [this, handle] {
                            auto again = clients.find(handle);
                            if (again == clients.end()) return;
                            again->second.retryArmed = false;
                            pump(handle);
                        });
                    }
                    return;
                }
                c.events.write(o.frame.data(), static_cast<uint32_t>(o.frame.size()));
            }
            if (o.message) send_message(c, o);
            ++events;
            c.outgoing.pop_front();
        }
    }
    // While a retry is armed, a new event only joins the queue, so it never overtakes a frame that
    // is waiting for room.
    void queue_event(Client& c, Outgoing o) {
        o.deadline = Clock::now() + std::chrono::milliseconds(kFrameWaitMs);
        c.outgoing.push_back(std::move(o));
        if (!c.retryArmed) pump(c.handle);
    }
    // Layout: prefix, the sync bytes, u32 instance, u16 event, u16 length, then the payload, with
    // 12 bytes of header. length may differ from the payload's size (pe event len=). Example: a
    // 3-byte payload with no prefix makes a 15-byte frame.
    static Bytes frame(const Bytes& prefix, uint32_t instance, uint16_t event, const Bytes& payload,
                       uint16_t length) {
        Bytes f(prefix);
        f.insert(f.end(), kSync, kSync + 4);
        size_t at = f.size();
        f.resize(at + 8);
        put32(&f[at], instance);
        put16(&f[at + 4], event);
        put16(&f[at + 6], length);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    // A non-zero only limits delivery to that client. Example: a subscription to event 5 with
    // source 0 and filter -1 takes event 5 from every source and instance.
    void event_to_subscribers(uint32_t source, uint32_t instance, uint16_t event, const Bytes& payload,
                              uint32_t only) {
        for (auto& [h, c] : clients) {
            if (only && h != only) continue;
            bool wanted = std::any_of(c.subs.begin(), c.subs.end(), [&](const Subscription& s) {
                return s.event == event && (s.source == 0 || s.source == source) &&
                       (s.filter == -1 || static_cast<uint32_t>(s.filter) == instance);
            });
            if (!wanted) continue;
            Outgoing o;
            o.frame = frame({}, instance, event, payload, static_cast<uint16_t>(payload.size()));
            o.code = event;
            o.param1 = c.token;
            queue_event(c, std::move(o));
        }
    }

    // N events to one client as fast as it takes them: no more than 200 wait
    // in its ring at a time (its queue holds 300 messages); "ok" once all went.
    void burst(uint32_t handle, uint32_t left, uint16_t event, const Bytes& payload,
               std::function<void(const std::string&)> done) {
        auto it = clients.find(handle);
        if (it == clients.end()) return done("error client gone");
        Client& c = it->second;
        // Example: an 8-byte payload gives 20-byte frames, so writing stops once 4000 bytes are
        // waiting.
        const uint32_t frameSize = static_cast<uint32_t>(12 + payload.size());
        const uint32_t before = left;
        // Frames are written directly, and only while the client's queue is empty, so a burst
        // never overtakes queued events. Every frame also sends its message.
        while (left && c.outgoing.empty() && c.events.waiting() < 200 * frameSize &&
               c.events.free_space() >= frameSize) {
            Outgoing o;
            o.frame = frame({}, 1, event, payload, static_cast<uint16_t>(payload.size()));
            o.code = event;
            o.param1 = c.token;
            c.events.write(o.frame.data(), frameSize);
            send_message(c, o);
            ++events;
            --left;
        }
        if (!left) return done("ok");
        // Through the loop's queue, not a timer, while it moves (the loop serves
        // its sockets in between); a millisecond later when the client is behind.
        auto alive = this->alive;
        auto again = [this, alive, handle, left, event, payload, done] {
            if (alive->load()) burst(handle, left, event, payload, done);
        };
        // No progress means the client is behind, so the burst retries after 1 ms instead of going
        // round the loop's queue again at once.
        if (left != before)
            eng().post(again);
        else
            eng().after(1, again);
    }

    // Plain messages to a queue, paced as bursts are: a step of at most 50 per
    // turn of the loop.
    void flood(uint32_t queue, uint32_t sent, uint32_t total, std::function<void(const std::string&)> done) {
        auto q = eng().services_.find(queue);
        if (q == eng().services_.end() || q->second.kind != 0) return done("error no queue");
        for (uint32_t step = 0; sent < total && step < 50; ++step, ++sent)
            eng().send_queue_msg(q->second.cpu, q->second.proc, q->second.port, 1, sent, 0);
        if (sent == total) return done("ok");
        auto alive = this->alive;
        eng().post([this, alive, queue, sent, total, done] {
            if (alive->load()) flood(queue, sent, total, done);
        });
    }

    // --- clients going away ---
    void drop_buffer(Buffer& b) {
        if (b.drainer) {
            b.drainer->stop = true;
            if (b.drainer->thread.joinable()) b.drainer->thread.join();
            b.drainer.reset();
        }
        close_ring(b.ring);
    }
    // The order matters: the client's buffers go first, then the families are told while the
    // client is still in clients, then its event ring is closed and the client is erased.
    void drop_client(uint32_t handle) {
        for (auto it = buffers.begin(); it != buffers.end();) {
            if (it->second.client != handle) {
                ++it;
                continue;
            }
            drop_buffer(it->second);
            it = buffers.erase(it);
        }
        auto it = clients.find(handle);
        if (it == clients.end()) return;
        // The families still see the client (its process) while they drop what it held.
        for (auto& [id, f] : families) f->client_closed(*pe, handle);
        close_ring(it->second.events);
        clients.erase(it);
    }

    // --- calls of the core ---
    void core_call(const PeCall& c, std::vector<uint32_t>& w, uint16_t* status);
    bool command(const std::vector<std::string>& t, const std::function<void(const std::string&)>& done);
};

// --- the engine ---------------------------------------------------------------------

PeEngine::PeEngine(Engine& engine) : engine_(engine), impl_(std::make_unique<Impl>()) {
    impl_->pe = this;
    impl_->log = std::fopen((engine_.dir_ + "/journal/pe.log").c_str(), "ae");
    std::lock_guard<std::mutex> g(registry_lock());
    for (auto& [family, make] : family_factories())
        if (auto f = make()) impl_->families[family] = std::move(f);
}

// stop() flushes the journal before it is closed.
PeEngine::~PeEngine() {
    stop();
    if (impl_->log) std::fclose(impl_->log);
}

// Skips 0, 1 and every value from kNewId up, including the values the counter passes through after
// it wraps.
uint32_t PeEngine::new_object_id() {
    uint32_t id;
    do {
        id = g_nextObject.fetch_add(1);
    } while (id < 2 || id >= kNewId);
    return id;
}

// Runs fn on the engine's loop, unless the engine stopped before fn gets there.
void PeEngine::run(std::function<void()> fn) {
    auto alive = impl_->alive;
    engine_.post([alive, fn = std::move(fn)] {
        if (alive->load()) fn();
    });
}

// Payloads over kMaxEventPayload are cut to that size, and delivery happens on the loop through
// run.
void PeEngine::post_event(uint32_t source, uint32_t instance, uint16_t event, std::vector<uint8_t> payload,
                          uint32_t client) {
    if (payload.size() > kMaxEventPayload) payload.resize(kMaxEventPayload);
    Impl* impl = impl_.get();
    run([impl, source, instance, event, payload = std::move(payload), client] {
        impl->event_to_subscribers(source, instance, event, payload, client);
    });
}

bool PeEngine::client_open(uint32_t handle) const {
    return impl_->clients.count(handle) != 0;
}

uint8_t PeEngine::client_process(uint32_t handle) const {
    auto it = impl_->clients.find(handle);
    return it == impl_->clients.end() ? 0 : it->second.process;
}

uint32_t PeEngine::client_audio_service(uint32_t handle) const {
    auto it = impl_->clients.find(handle);
    return it == impl_->clients.end() ? 0 : it->second.audioService;
}

// Works only on a data buffer with no drainer. Appends at most max waiting bytes to *out, and
// returns true even when no bytes are waiting.
bool PeEngine::buffer_take(uint32_t remoteId, std::vector<uint8_t>* out, size_t max) {
    auto it = impl_->buffers.find(remoteId);
    if (it == impl_->buffers.end() || it->second.read || it->second.drainer) return false;
    Buffer& b = it->second;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(b.ring.waiting(), max));
    size_t at = out->size();
    out->resize(at + n);
    b.ring.read(out->data() + at, n);
    return true;
}

bool PeEngine::buffer_known(uint32_t remoteId) const {
    return impl_->buffers.count(remoteId) != 0;
}

// Also 0 for a read buffer.
uint32_t PeEngine::buffer_client(uint32_t remoteId) const {
    auto it = impl_->buffers.find(remoteId);
    return it == impl_->buffers.end() || it->second.read ? 0 : it->second.client;
}

uint32_t PeEngine::buffer_attached(uint32_t remoteId) const {
    auto it = impl_->buffers.find(remoteId);
    return it == impl_->buffers.end() ? 0 : it->second.attached;
}

uint32_t PeEngine::buffer_waiting(uint32_t remoteId) const {
    auto it = impl_->buffers.find(remoteId);
    if (it == impl_->buffers.end() || it->second.read || it->second.drainer) return 0;
    return it->second.ring.waiting();
}

void PeEngine::after(int64_t ms, std::function<void()> fn) {
    auto alive = impl_->alive;
    engine_.after(ms, [alive, fn = std::move(fn)] {
        if (alive->load()) fn();
    });
}

// The "# " prefix tells journal lines apart from calls in the log.
void PeEngine::journal(const std::string& line) {
    impl_->note("# " + line);
}

void PeEngine::violation(const std::string& what) {
    engine_.violation(what);
}

// The order of checks decides the answer. A call id without a shape is refused with status 2. A
// wrong size gives kErrBadArgument in the last word, or status 1 when there are no words. An
// unknown handle gives kErrHandle. A script answers next; after that comes the family whose byte
// is fn >> 8, and otherwise the core. The last word is the result.
void PeEngine::serve(uint16_t fn, const Bytes& params, uint8_t process,
                     std::function<void(uint16_t, Bytes)> answer) {
    Impl& m = *impl_;
    ++m.calls;
    // Parameters are little-endian u32 words; bytes after the last whole word are caught by the
    // size check.
    std::vector<uint32_t> words(params.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = get32(&params[4 * i]);
    const PeCallShape* shape = pe_call_shape(fn);
    uint32_t client = shape && shape->handleWord >= 0 && words.size() > static_cast<size_t>(shape->handleWord)
                          ? words[static_cast<size_t>(shape->handleWord)]
                          : 0;

    // The reply is built before the checks, so every path answers through the same recorder, which
    // notes the call in last and in the journal.
    auto st = std::make_shared<PeReply::State>();
    st->loop = std::this_thread::get_id();
    st->count = words.size();
    st->alive = m.alive;
    st->engine = &engine_;
    Impl* impl = impl_.get();
    Impl::Entry entry;
    entry.id = fn;
    entry.client = client;
    entry.words = words;
    st->answer = [impl, entry = std::move(entry), answer = std::move(answer)](
                     uint16_t status, std::vector<uint32_t> w) mutable {
        entry.status = status;
        entry.result = w.empty() ? 0u : w.back();
        impl->note(std::move(entry));
        // A refused call is answered with no bytes.
        if (status) return answer(status, {});
        Bytes b(w.size() * 4);
        for (size_t i = 0; i < w.size(); ++i) put32(&b[4 * i], w[i]);
        answer(0, std::move(b));
    };
    PeReply reply;
    reply.state_ = st;

    if (!shape) {
        journal(fmt("call %u is not one of the engine's", fn));
        return reply.refuse(2);
    }
    if (params.size() != shape->words * 4u) {
        m.bad(fmt("call %u with %zu bytes, not %u words", fn, params.size(), shape->words));
        if (words.empty()) return reply.refuse(1);
        words.back() = kErrBadArgument;
        return reply(words);
    }
    if (shape->handleWord >= 0 && !m.clients.count(client)) {
        m.bad(fmt("call %u with handle %#x that the engine did not give out", fn, client));
        words.back() = kErrHandle;
        return reply(words);
    }
    auto sc = m.scripts.find(fn);
    if (sc != m.scripts.end()) {
        Script& s = sc->second;
        // Indices beyond the words are ignored, and the result then overrides the last word. Only
        // a positive times counts down; the script is erased when it reaches 0.
        for (auto& [i, v] : s.words)
            if (i < words.size()) words[i] = v;
        words.back() = s.result;
        if (s.times > 0 && --s.times == 0) m.scripts.erase(sc);
        return reply(words);
    }
    PeCall c;
    c.id = fn;
    c.process = process;
    c.client = client;
    c.words = words;
    // Example: 1794 is 0x702 and goes to family 7, 513 goes to family 2, and 7, 8, 33 and 34 go to
    // family 0, whenever such a family is registered. Only when none is registered does the core
    // serve them.
    auto fam = m.families.find(static_cast<uint8_t>(fn >> 8));
    if (fam != m.families.end()) return fam->second->call(*this, c, reply);
    uint16_t status = 0;
    m.core_call(c, words, &status);
    if (status) return reply.refuse(status);
    reply(words);
}

// The last word is the result and starts as kOk. An id the core does not know is answered with its
// words unchanged. status is never set here.
void PeEngine::Impl::core_call(const PeCall& c, std::vector<uint32_t>& w, uint16_t* status) {
    (void)status;
    Engine& e = eng();
    uint32_t& result = w.back();
    result = kOk;
    switch (c.id) {
        case kOpen: {
            // {→ handle, 0, event queue, event ring, audio service, → result}
            auto q = e.services_.find(w[2]);
            bool queueOk = q != e.services_.end() && q->second.kind == 0 && q->second.cpu == 0 &&
                           q->second.proc == c.process;
            if (!queueOk) {
                bad(fmt("OPEN with %#x, which is not a queue of process %u", w[2], c.process));
                result = kErrBadArgument;
                return;
            }
            // With no shared memory, rec is a default iterator and is never used, because the
            // condition checks shm_ first. The ring must have a consumer and no producer yet, with
            // the event ring's exact size, mirror and flags; the engine then opens the producer
            // side.
            auto rec = e.shm_ ? e.shm_->records.find(w[3]) : decltype(e.shm_->records.end()){};
            if (!e.shm_ || rec == e.shm_->records.end() || rec->second.size != kEventRingSize ||
                rec->second.mirror != kEventRingMirror || rec->second.flags != kRingFlags ||
                !rec->second.consumer || rec->second.producer) {
                bad(fmt("OPEN with event ring %#x that is not a consumer's 20480/5120/3 ring", w[3]));
                result = kErrBadArgument;
                return;
            }
            Client cl;
            cl.handle = new_object_id();
            cl.process = c.process;
            cl.queueId = w[2];
            cl.audioService = w[4];
            if (!open_ring(w[3], cb::producer, &cl.events, &result)) return;
            w[0] = cl.handle;
            clients[cl.handle] = std::move(cl);
            return;
        }
        case kClose: {
            // {handle, context, event queue, event ring, 0, → result}
            Client& cl = clients[c.client];
            if (w[2] != cl.queueId || w[3] != cl.events.id) {
                bad(fmt("CLOSE of %#x with queue %#x ring %#x, not its own", c.client, w[2], w[3]));
                result = kErrBadArgument;
                return;
            }
            uint32_t token = w[1];
            uint32_t handle = c.client;
            if (!token) bad(fmt("CLOSE of %#x without a context", handle));
            // nostop holds for one CLOSE only.
            bool stop = !nostop;
            nostop = false;
            // After the reply: the stop message, then the client is gone.
            auto queue = e.services_.find(cl.queueId);
            std::optional<Engine::Service> q;
            if (queue != e.services_.end()) q = queue->second;
            drop_client(handle);
            if (stop && q) {
                e.after(
                    0, [this, q, token] { eng().send_queue_msg(q->cpu, q->proc, q->port, 0, token, kStop); });
            }
            return;
        }
        case kAck1:
        case kAck11:
            acks.emplace_back(c.id, c.words[0]);
            return;
        case kSubscribe:
        case kUnsubscribe: {
            // {context, handle, source, event, filter or -1, event queue, → result}
            Client& cl = clients[c.client];
            if (c.id == kSubscribe && w[5] != cl.queueId) {
                bad(fmt("SUBSCRIBE of %#x with queue %#x, not its own", c.client, w[5]));
                result = kErrBadArgument;
                return;
            }
            if (w[3] >= 64) {
                result = kErrBadArgument;
                return;
            }
            if (w[0]) cl.token = w[0];
            auto same = [&](const Subscription& s) { return s.event == w[3] && s.source == w[2]; };
            cl.subs.erase(std::remove_if(cl.subs.begin(), cl.subs.end(), same), cl.subs.end());
            if (c.id == kSubscribe) cl.subs.push_back({w[3], w[2], static_cast<int32_t>(w[4])});
            return;
        }
        case kBufCreate: {
            // {handle, ring token, size, ring id, → remote id, written, own token, attached, → result}
            if (w[3] != kNewId) {
                bad(fmt("513 with ring id %#x, not a new one", w[3]));
                result = kErrBadArgument;
                return;
            }
            if (w[2] < 2) {
                result = kErrBadArgument;
                return;
            }
            Buffer b;
            // The engine opens a new ring as consumer, with a mirror a quarter of the size: 4096
            // bytes get 1024. The ring's id goes back in w[3] and the buffer's remote id in w[4].
            if (!open_ring(kNewId, cb::consumer, &b.ring, &result, w[2], w[2] >> 2, kRingFlags)) return;
            b.remoteId = new_object_id();
            b.client = c.client;
            w[3] = b.ring.id;
            w[4] = b.remoteId;
            buffers[b.remoteId] = std::move(b);
            return;
        }
        case kReadCreate: {
            // {handle, ring token, size, ring id, → remote id, own token, → result}
            auto rec = e.shm_ ? e.shm_->records.find(w[3]) : decltype(e.shm_->records.end()){};
            // The client made the ring as consumer, no producer is open yet, and its size must
            // match the call's.
            if (!e.shm_ || rec == e.shm_->records.end() || !rec->second.consumer || rec->second.producer ||
                rec->second.size != w[2]) {
                bad(fmt("520 with ring %#x that is not a consumer's ring of %u bytes", w[3], w[2]));
                result = kErrBadArgument;
                return;
            }
            Buffer b;
            b.read = true;
            if (!open_ring(w[3], cb::producer, &b.ring, &result)) return;
            b.remoteId = new_object_id();
            b.client = c.client;
            w[4] = b.remoteId;
            buffers[b.remoteId] = std::move(b);
            return;
        }
        case kBufDestroy:
        case kReadDestroy: {
            bool read = c.id == kReadDestroy;
            // The remote id is in w[4], and the buffer's kind must match the call. Attachments
            // that named the destroyed buffer are cleared.
            auto it = buffers.find(w[4]);
            if (it == buffers.end() || it->second.client != c.client || it->second.read != read) {
                bad(fmt("%u of buffer %#x that the client does not hold", c.id, w[4]));
                result = kErrBadArgument;
                return;
            }
            drop_buffer(it->second);
            buffers.erase(it);
            for (auto& [id, b] : buffers)
                if (b.attached == w[4]) b.attached = 0;
            return;
        }
        case kBufAttach:
        case kBufReset:
        case 517:
        case kBufSet:
        case kBufGet:
        case 521: {
            // The buffer is named in w[1] and must be a data buffer of the calling client.
            auto it = buffers.find(w[1]);
            if (it == buffers.end() || it->second.client != c.client || it->second.read) {
                bad(fmt("%u of buffer %#x that the client does not hold", c.id, w[1]));
                result = kErrBadArgument;
                return;
            }
            Buffer& b = it->second;
            // Both attach calls check the second buffer, but only attach keeps it.
            if (c.id == kBufAttach || c.id == 521) {
                auto other = buffers.find(w[2]);
                if (other == buffers.end() || other->second.client != c.client) {
                    bad(fmt("%u with buffer %#x that the client does not hold", c.id, w[2]));
                    result = kErrBadArgument;
                    return;
                }
                if (c.id == kBufAttach) b.attached = w[2];
            } else if (c.id == kBufReset) {
                // Reset is refused while a drainer reads the ring.
                if (b.drainer) {
                    result = kErrFailed;  // being drained
                    return;
                }
                b.ring.read(nullptr, b.ring.waiting());  // what waits is thrown away
            } else if (c.id == kBufSet) {
                b.paramA = w[2];
                b.paramB = w[3];
            } else if (c.id == kBufGet) {
                w[2] = b.paramA;
                w[3] = b.paramB;
            }
            return;
        }
        default:
            break;
    }
}

// Handles are gathered first, since drop_client erases from the map being walked.
void PeEngine::process_gone(uint8_t process) {
    std::vector<uint32_t> gone;
    for (auto& [h, c] : impl_->clients)
        if (c.process == process) gone.push_back(h);
    for (uint32_t h : gone) impl_->drop_client(h);
}

// The exchange makes this run only once. alive goes false first, so queued callbacks and timers do
// nothing. Drainers are joined and buffer rings closed, but the buffers stay in the map.
void PeEngine::stop() {
    if (!impl_->alive->exchange(false)) return;
    impl_->flush();
    for (auto& [id, f] : impl_->families) f->stop();
    for (auto& [id, b] : impl_->buffers) impl_->drop_buffer(b);
}

// adac is tried first, then the core commands, then each family in byte order. Returns false when
// none of them takes the words.
bool PeEngine::command(const std::vector<std::string>& t,
                       const std::function<void(const std::string&)>& done) {
    if (t.size() > 1 && t[1] == "adac") return adac_command(t, done), true;
    if (impl_->command(t, done)) return true;
    for (auto& [id, f] : impl_->families)
        if (f->command(*this, t, done)) return true;
    return false;
}

// t[1] names the command. false means the words were not understood here. true means done was
// called, or for burst, flood and drain will be called once they finish.
bool PeEngine::Impl::command(const std::vector<std::string>& t,
                             const std::function<void(const std::string&)>& done) {
    const std::string sub = t.size() > 1 ? t[1] : "";
    auto num = [&](size_t i, uint64_t* v) { return i < t.size() && parse_number(t[i], v); };
    auto lines = [&](const std::vector<std::string>& ls) {
        std::string out;
        for (auto& l : ls) out += l + "\n";
        if (!out.empty()) out.pop_back();
        done(out);
        return true;
    };
    uint64_t a = 0, b = 0, c = 0;
    if (sub == "clients") {
        std::vector<std::string> ls;
        for (auto& [h, cl] : clients)
            ls.push_back(fmt("%#x proc %u queue %#x events %#x audio %#x token %#x subs %zu", h, cl.process,
                             cl.queueId, cl.events.id, cl.audioService, cl.token, cl.subs.size()));
        return lines(ls);
    }
    if (sub == "subs" && num(2, &a)) {
        auto it = clients.find(static_cast<uint32_t>(a));
        if (it == clients.end()) return done("error no client"), true;
        std::vector<std::string> ls;
        for (auto& s : it->second.subs)
            ls.push_back(fmt("%u source %#x filter %d", s.event, s.source, s.filter));
        return lines(ls);
    }
    if (sub == "last") {
        uint64_t n = 1;
        if (t.size() > 2 && !num(2, &n)) return false;
        std::vector<std::string> ls;
        // `last 0` gives an empty answer.
        size_t from = last.size() > n ? last.size() - n : 0;
        for (size_t i = from; i < last.size(); ++i) ls.push_back(describe(last[i]));
        return lines(ls);
    }
    if (sub == "script") {
        if (t.size() == 3 && t[2] == "clear") {
            scripts.clear();
            return done("ok"), true;
        }
        // pe script ID RESULT [K=V]... [times=N]. Word indices go up to 62, and values may be
        // negative; they are kept as u32.
        if (!num(2, &a) || !num(3, &b)) return false;
        Script s;
        s.result = static_cast<uint32_t>(b);
        for (size_t i = 4; i < t.size(); ++i) {
            auto eq = t[i].find('=');
            if (eq == std::string::npos) return false;
            std::string key = t[i].substr(0, eq);
            int64_t v = 0;
            if (!parse_signed(t[i].substr(eq + 1), &v)) return false;
            if (key == "times") {
                s.times = v;
                continue;
            }
            uint64_t k = 0;
            if (!parse_number(key, &k) || k > 62) return false;
            s.words[k] = static_cast<uint32_t>(v);
        }
        scripts[static_cast<uint16_t>(a)] = s;
        return done("ok"), true;
    }
    // pe event CLIENT INSTANCE EVENT PAYLOAD [options]. EVENT is the frame's event code, and also
    // the message's unless code= changes it.
    if (sub == "event" && num(2, &a) && num(3, &b) && num(4, &c) && t.size() >= 6) {
        auto it = clients.find(static_cast<uint32_t>(a));
        if (it == clients.end()) return done("error no client"), true;
        Client& cl = it->second;
        Bytes payload, prefix;
        if (!parse_payload(t[5], &payload)) return false;
        Outgoing o;
        bool frameOn = true;
        uint64_t length = payload.size();
        o.code = static_cast<uint32_t>(c);
        o.param1 = cl.token;
        // Example: garbage=3 puts 0x20, 0x21, 0x22 before the sync bytes, and lone91 adds a single
        // 0x91.
        for (size_t i = 6; i < t.size(); ++i) {
            const std::string& v = t[i];
            auto eq = v.find('=');
            std::string key = v.substr(0, eq);
            uint64_t x = 0;
            bool hasValue = eq != std::string::npos && parse_number(v.substr(eq + 1), &x);
            if (v == "noframe")
                frameOn = false;
            else if (v == "nomsg")
                o.message = false;
            else if (v == "lone91")
                prefix.push_back(0x91);
            else if (key == "garbage" && hasValue && x <= 4096)
                for (uint64_t k = 0; k < x; ++k) prefix.push_back(static_cast<uint8_t>(0x20 + k % 0x50));
            else if (key == "code" && hasValue)
                o.code = static_cast<uint32_t>(x);
            else if (key == "len" && hasValue && x <= 0xFFFF)
                length = x;
            else if (key == "token" && hasValue)
                o.param1 = static_cast<uint32_t>(x);
            else
                return false;
        }
        // Without a context from a subscription or a token= option, the event is refused.
        if (!cl.token && o.param1 == 0) return done("error no token: the client has not subscribed"), true;
        if (frameOn)
            o.frame = frame(prefix, static_cast<uint32_t>(b), static_cast<uint16_t>(c), payload,
                            static_cast<uint16_t>(length));
        queue_event(cl, std::move(o));
        return done("ok"), true;
    }
    if (sub == "post" && num(2, &a) && num(3, &b) && num(4, &c) && t.size() == 6) {
        Bytes payload;
        if (!parse_payload(t[5], &payload)) return false;
        // The event goes to subscribers at once, not through the loop's queue.
        event_to_subscribers(static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint16_t>(c),
                             payload, 0);
        return done("ok"), true;
    }
    if (sub == "burst" && num(2, &a) && num(3, &b) && num(4, &c) && t.size() == 6) {
        uint64_t len = 0;
        // Burst payload bytes are all 0x42. The count goes up to 1000000 and the length up to
        // kMaxEventPayload.
        if (!parse_number(t[5], &len) || len > kMaxEventPayload || b > 1000000) return false;
        auto it = clients.find(static_cast<uint32_t>(a));
        if (it == clients.end()) return done("error no client"), true;
        Bytes payload(len, 0x42);
        burst(static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint16_t>(c), payload, done);
        return true;
    }
    if (sub == "flood" && num(2, &a) && num(3, &b) && t.size() == 4) {
        if (!eng().services_.count(static_cast<uint32_t>(a))) return done("error no queue"), true;
        flood(static_cast<uint32_t>(a), 0, static_cast<uint32_t>(b), done);
        return true;
    }
    if (sub == "nostop") {
        nostop = true;
        return done("ok"), true;
    }
    if (sub == "acks") {
        std::vector<std::string> ls;
        for (auto& [id, inst] : acks) ls.push_back(fmt("%u %#x", id, inst));
        return lines(ls);
    }
    if (sub == "buffers") {
        std::vector<std::string> ls;
        for (auto& [id, buf] : buffers)
            ls.push_back(fmt("%#x ring %#x size %u client %#x attached %#x kind %s", id, buf.ring.id,
                             buf.ring.size, buf.client, buf.attached, buf.read ? "read" : "data"));
        return lines(ls);
    }
    if (sub == "drain" && num(2, &a) && t.size() <= 5) {
        auto it = buffers.find(static_cast<uint32_t>(a));
        if (it == buffers.end() || it->second.read) return done("error no data buffer"), true;
        Buffer& buf = it->second;
        if (buf.drainer) return done("error busy"), true;
        // `pe drain ID` reads what is waiting now and answers at once. With TOTAL, a thread reads
        // until TOTAL bytes came, and copy skips the CRC.
        if (t.size() == 3) {
            Bytes bytes(buf.ring.waiting());
            buf.ring.read(bytes.data(), static_cast<uint32_t>(bytes.size()));
            uint32_t crc = crc_of(crc_of(0, nullptr, 0), bytes.data(), bytes.size());
            return done(fmt("count %zu crc32 %08x", bytes.size(), crc)), true;
        }
        if (!num(3, &b)) return false;
        const bool copyOnly = t.size() == 5 && t[4] == "copy";
        if (t.size() == 5 && !copyOnly) return false;
        // On a thread of its own until TOTAL bytes came or nothing moved for 10 s.
        buf.drainer = std::make_unique<Drainer>();
        Drainer* d = buf.drainer.get();
        // The thread gets a copy of the Ring, which points into the shared block, so it never
        // touches buffers, which the loop changes.
        Ring ring = buf.ring;
        uint32_t id = buf.remoteId;
        uint64_t total = b;
        d->thread = std::thread([this, d, ring, id, total, copyOnly, done]() mutable {
            // Reads in pieces of at most the ring's size; scratch has at least 1 byte.
            std::vector<uint8_t> scratch(std::max<uint32_t>(ring.size, 1));
            uint32_t crc = crc_of(0, nullptr, 0);
            uint64_t count = 0;
            auto deadline = Clock::now() + std::chrono::seconds(10);
            unsigned idle = 0;
            while (count < total && !d->stop.load()) {
                uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ring.waiting(), total - count));
                if (n) {
                    n = std::min<uint32_t>(n, static_cast<uint32_t>(scratch.size()));
                    ring.read(scratch.data(), n);
                    if (!copyOnly) crc = crc_of(crc, scratch.data(), n);
                    count += n;
                    idle = 0;
                    deadline = Clock::now() + std::chrono::seconds(10);
                    continue;
                }
                if (Clock::now() > deadline) break;
                // While idle, the thread yields 200 times, then sleeps 50 µs at a time.
                if (++idle < 200)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            d->count = count;
            d->crc = crc;
            d->finished = true;
            std::string verdict =
                copyOnly ? fmt("count %llu", static_cast<unsigned long long>(count))
                         : fmt("count %llu crc32 %08x", static_cast<unsigned long long>(count), crc);
            auto alive = this->alive;
            // The loop joins the thread and clears the drainer. The verdict is still reported
            // after the engine stopped, but without the join.
            pe->engine().post([this, alive, id, verdict, done] {
                if (alive->load()) {
                    auto again = buffers.find(id);
                    if (again != buffers.end() && again->second.drainer) {
                        if (again->second.drainer->thread.joinable()) again->second.drainer->thread.join();
                        again->second.drainer.reset();
                    }
                }
                done(verdict);
            });
        });
        return true;
    }
    if (sub == "fill" && num(2, &a) && t.size() == 4) {
        auto it = buffers.find(static_cast<uint32_t>(a));
        if (it == buffers.end() || !it->second.read) return done("error no read buffer"), true;
        Bytes bytes;
        if (!parse_payload(t[3], &bytes)) return false;
        // Refused when the bytes would not fit; nothing is written then.
        if (bytes.size() > it->second.ring.free_space()) return done("error full"), true;
        it->second.ring.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return done(fmt("ok %zu", bytes.size())), true;
    }
    if (sub == "stats") {
        size_t pending = 0;
        // pending counts the queued events of every client.
        for (auto& [h, cl] : clients) pending += cl.outgoing.size();
        return done(fmt("calls %llu violations %llu events %llu pending %zu dropped %llu",
                        static_cast<unsigned long long>(calls), static_cast<unsigned long long>(violations),
                        static_cast<unsigned long long>(events), pending,
                        static_cast<unsigned long long>(dropped))),
               true;
    }
    return false;
}

}  // namespace qxsim::cpu1

namespace qxsim::cpu1 {

// `pe adac CMD WORD... [xN]`: the words as the engine would send an
// audio-converter command to the first client's audio-device service, N calls
// at once; a line per call "status S length L words W...", or the call's error.
void PeEngine::adac_command(const std::vector<std::string>& t,
                            const std::function<void(const std::string&)>& done) {
    uint64_t cmd = 0, count = 1;
    if (t.size() < 3 || !parse_number(t[2], &cmd) || cmd > 0xFFFF)
        return done("usage: pe adac CMD WORD... [xN]");
    Bytes params;
    for (size_t i = 3; i < t.size(); ++i) {
        // Only the last token may be xN, with N from 1 to 64.
        if (i + 1 == t.size() && t[i].size() > 1 && t[i][0] == 'x') {
            if (!parse_number(t[i].substr(1), &count) || count < 1 || count > 64) return done("error bad count");
            break;
        }
        uint64_t v = 0;
        if (!parse_number(t[i], &v) || v > 0xFFFFFFFFu) return done("error bad word " + t[i]);
        // Each word goes out little-endian.
        for (int b = 0; b < 4; ++b) params.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    uint32_t service = 0;
    // Uses the first client in handle order that has an audio service.
    for (auto& [h, cl] : impl_->clients)
        if (cl.audioService) {
            service = cl.audioService;
            break;
        }
    if (!service) return done("error no audio service");
    struct Batch {
        std::vector<std::string> lines;
        size_t left;
        std::function<void(const std::string&)> done;
    };
    // Answers are kept in call order, whatever order they come back in, and done runs once the
    // last one arrives.
    auto batch = std::make_shared<Batch>();
    batch->lines.resize(count);
    batch->left = count;
    batch->done = done;
    for (size_t i = 0; i < count; ++i)
        engine_.call(service, static_cast<uint16_t>(cmd), params, 5000, [batch, i](const std::string& r) {
            std::istringstream in(r);
            std::string ok, hex;
            unsigned status = 0, length = 0;
            Bytes reply;
            std::string line = r;
            // A reply "ok STATUS LENGTH [HEX]" is turned into words. Anything else, including bad
            // hex, is shown as it came. Bytes after the last whole word are dropped.
            if ((in >> ok >> status >> length) && ok == "ok") {
                in >> hex;
                if (hex.empty() || from_hex(hex, &reply)) {
                    line = fmt("status %u length %u words", status, length);
                    for (size_t k = 0; k + 4 <= reply.size(); k += 4)
                        line += fmt(" %#x", static_cast<unsigned>(reply[k] | reply[k + 1] << 8 | reply[k + 2] << 16 |
                                                                   static_cast<unsigned>(reply[k + 3]) << 24));
                }
            }
            batch->lines[i] = line;
            if (--batch->left) return;
            std::string out;
            for (auto& l : batch->lines) out += l + "\n";
            out.pop_back();
            batch->done(out);
        });
}

}  // namespace qxsim::cpu1
