// The simulated engine's instances (family 0x3) and elementary streams
// (family 0x4).
//
// An instance (769) belongs to the client that made it; its data buffer is
// the one named in word 4 (0 for none), its command buffer the buffer that
// was attached to that data buffer at the time (514). Every millisecond the
// engine drains and counts each instance's data buffer and reads its command
// buffer as the consumer, 56 bytes at a time (at once again while records
// come): a record whose code is 0 or
// whose bytes 1 to 3 are not 0 is a violation; the others are counted, and
// the first 4096 kept (code, position, the 48 argument bytes) for
// `pe commands`; the journal gets a line per reading. 773 and 777 set the
// drained count back to 0, 795 records the position it was given. 770
// removes the instance; the other calls that name an instance in word 1
// refuse an unknown one with 0x80007057.
//
// A stream (1059) is checked as it comes: the type at descriptor byte 4 is
// at most 16 with bytes 6 and 7 zero, descriptor word 9 is 1, the format
// block's address (descriptor word 7, block word 9) is 0 (this CPU's address
// means nothing here), the sink object (block word 7) is 0 or a data buffer
// of the client, and the owner instance (word 1) is one of the client's.
// Stream ids (word 35) are never given out twice. 1026 removes a stream
// (unknown: 0x80007057), 1065 answers a stream's owner instance in word 1 and
// its usage word in word 3, and 1075 the command word of an instance and a
// stream in word 3:
//     0xC0000000 | (instance & 0x3FFF) << 16 | (stream & 0xFFFF)
// Every other call of the two families is answered with its words as sent and
// result 0 (`pe script` answers otherwise).
//
// Commands:
//   pe instances          -> a line per instance: "ID client C type T mode M data D commands B held 0|1
//                            count N records R rewound W"
//   pe commands INSTANCE  -> a line per command record read, oldest first: "CODE pos P args HEX"
//                            (HEX: record bytes 8 to 55)
//   pe hold INSTANCE      -> the engine stops reading the instance's buffers: "ok"
//   pe release INSTANCE   -> and reads them again: "ok"
//   pe streams            -> a line per stream: "ID client C owner O type T usage U sink S"
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "sim/cpu1/pe_engine.h"
#include "sim/cpu1/shm_side.h"

namespace qxsim::cpu1 {

namespace {

constexpr size_t kRecord = 56;
constexpr size_t kRecordsKept = 4096;
constexpr int64_t kPollMs = 1;
constexpr auto kBusyFor = std::chrono::milliseconds(5);

uint32_t command_word(uint32_t instance, uint32_t stream) {
    return 0xC0000000u | (instance & 0x3FFFu) << 16 | (stream & 0xFFFFu);
}

struct Instance {
    uint32_t id = 0, client = 0, type = 0, mode = 0, data = 0, command = 0;
    bool held = false;
    uint64_t count = 0, records = 0;
    uint32_t rewound = 0;
    std::vector<std::array<uint8_t, kRecord>> kept;  // the first kRecordsKept, for `pe commands`
};

struct Stream {
    uint32_t id = 0, client = 0, owner = 0, type = 0, usage = 0, sink = 0;
};

// What both families of one engine share.
struct State {
    std::map<uint32_t, Instance> instances;
    std::map<uint32_t, Stream> streams;
    bool polling = false;
    std::chrono::steady_clock::time_point lastCame;
};

std::mutex g_statesLock;
std::map<PeEngine*, std::shared_ptr<State>>& states() {
    static std::map<PeEngine*, std::shared_ptr<State>> m;
    return m;
}

std::shared_ptr<State> state_of(PeEngine& pe) {
    std::lock_guard<std::mutex> g(g_statesLock);
    auto& s = states()[&pe];
    if (!s) s = std::make_shared<State>();
    return s;
}

void forget_state(PeEngine& pe) {
    std::lock_guard<std::mutex> g(g_statesLock);
    states().erase(&pe);
}

class Shared : public PeFamily {
  protected:
    State& st(PeEngine& pe) {
        pe_ = &pe;
        if (!state_) state_ = state_of(pe);
        return *state_;
    }
    Instance* instance(PeEngine& pe, uint32_t client, uint32_t id) {
        auto it = st(pe).instances.find(id);
        return it == state_->instances.end() || it->second.client != client ? nullptr : &it->second;
    }
    Stream* stream(PeEngine& pe, uint32_t client, uint32_t id) {
        auto it = st(pe).streams.find(id);
        return it == state_->streams.end() || it->second.client != client ? nullptr : &it->second;
    }

  public:
    void client_closed(PeEngine& pe, uint32_t client) override {
        State& s = st(pe);
        std::erase_if(s.instances, [client](const auto& kv) { return kv.second.client == client; });
        std::erase_if(s.streams, [client](const auto& kv) { return kv.second.client == client; });
    }
    void stop() override {
        if (pe_) forget_state(*pe_);
        state_.reset();
        pe_ = nullptr;
    }

  protected:
    PeEngine* pe_ = nullptr;
    std::shared_ptr<State> state_;
};

class Instances : public Shared {
  public:
    void call(PeEngine& pe, const PeCall& c, PeReply reply) override {
        std::vector<uint32_t> w = c.words;
        uint32_t& result = w.back();
        State& s = st(pe);
        result = kOk;
        switch (c.id) {
            case 769: {
                // {handle, → id, type, mode, data buffer or 0, → result}
                if (w[4] && pe.buffer_client(w[4]) != c.client) {
                    pe.violation(fmt("pe: 769 with data buffer %#x that the client does not hold", w[4]));
                    result = kErrBadArgument;
                    break;
                }
                if (!w[4] && w[3] >= 4) {
                    result = kErrBadArgument;
                    break;
                }
                Instance in;
                in.id = PeEngine::new_object_id();
                in.client = c.client;
                in.type = w[2];
                in.mode = w[3];
                in.data = w[4];
                in.command = w[4] ? pe.buffer_attached(w[4]) : 0;
                w[1] = in.id;
                s.instances[in.id] = in;
                arm(pe);
                break;
            }
            case 792:
            case 796:
                break;  // no instance named
            default: {
                Instance* in = instance(pe, c.client, w[1]);
                if (!in) {
                    result = kErrBadArgument;
                    break;
                }
                if (c.id == 770) {
                    read(pe, *in);  // what was written before the end still counts
                    s.instances.erase(w[1]);
                } else if (c.id == 773 || c.id == 777) {
                    in->count = 0;
                } else if (c.id == 795) {
                    in->rewound = w[2];
                }
                break;
            }
        }
        reply(w);
    }

    bool command(PeEngine& pe, const std::vector<std::string>& t,
                 const std::function<void(const std::string&)>& done) override {
        State& s = st(pe);
        if (t.size() == 2 && t[1] == "instances") {
            std::string out;
            for (auto& [id, in] : s.instances)
                out += fmt("%#x client %#x type %u mode %u data %#x commands %#x held %d count %llu records %llu "
                           "rewound %#x\n",
                           id, in.client, in.type, in.mode, in.data, in.command, in.held ? 1 : 0,
                           static_cast<unsigned long long>(in.count), static_cast<unsigned long long>(in.records),
                           in.rewound);
            if (!out.empty()) out.pop_back();
            return done(out), true;
        }
        uint64_t id = 0;
        if (t.size() != 3 || (t[1] != "commands" && t[1] != "hold" && t[1] != "release")) return false;
        if (!command_number(t, 2, &id)) return false;
        auto it = s.instances.find(static_cast<uint32_t>(id));
        if (it == s.instances.end()) return done("error no instance"), true;
        Instance& in = it->second;
        if (t[1] == "commands") {
            read(pe, in);
            std::string out;
            for (auto& r : in.kept)
                out += fmt("%#x pos %#x args %s\n", r[0], get32(&r[4]), to_hex(&r[8], kRecord - 8).c_str());
            if (!out.empty()) out.pop_back();
            return done(out), true;
        }
        in.held = t[1] == "hold";
        return done("ok"), true;
    }

  private:
    // The reading of every instance: each millisecond while nothing comes,
    // through the loop's queue (no timer) while records come and for a few
    // milliseconds after, so that a writer that waited for room is met.
    void arm(PeEngine& pe, bool busy = false) {
        if (state_->polling) return;
        state_->polling = true;
        if (busy)
            pe.run([this, &pe] { poll(pe); });
        else
            pe.after(kPollMs, [this, &pe] { poll(pe); });
    }
    void poll(PeEngine& pe) {
        if (!state_) return;
        state_->polling = false;
        bool came = false;
        for (auto& [id, in] : state_->instances)
            if (!in.held) came |= read(pe, in);
        const auto now = std::chrono::steady_clock::now();
        if (came) state_->lastCame = now;
        if (!state_->instances.empty()) arm(pe, now - state_->lastCame < kBusyFor);
    }
    // true when something came.
    bool read(PeEngine& pe, Instance& in) {
        bool came = false;
        if (in.data) {
            Bytes drained;
            if (pe.buffer_take(in.data, &drained, pe.buffer_waiting(in.data))) in.count += drained.size();
            came = !drained.empty();
        }
        if (!in.command) return came;
        const uint32_t whole = pe.buffer_waiting(in.command) / kRecord * kRecord;
        Bytes bytes;
        if (!whole || !pe.buffer_take(in.command, &bytes, whole)) return came;
        unsigned good = 0;
        for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
            const uint8_t* r = &bytes[at];
            if (r[0] == 0 || r[1] || r[2] || r[3]) {
                pe.violation(fmt("pe: instance %#x: command record %s", in.id, to_hex(r, 4).c_str()));
                continue;
            }
            ++good;
            if (in.kept.size() < kRecordsKept) {
                in.kept.emplace_back();
                std::copy(r, r + kRecord, in.kept.back().begin());
            }
        }
        in.records += good;
        // A line per reading; the records themselves are words only when asked for.
        pe.journal(fmt("instance %#x read %u commands", in.id, good));
        return true;
    }
};

class Streams : public Shared {
  public:
    void call(PeEngine& pe, const PeCall& c, PeReply reply) override {
        std::vector<uint32_t> w = c.words;
        uint32_t& result = w.back();
        result = kOk;
        switch (c.id) {
            case 1059:
                create(pe, c, w);
                break;
            case 1026:
                if (!stream(pe, c.client, w[1]))
                    result = kErrBadArgument;
                else
                    state_->streams.erase(w[1]);
                break;
            case 1065: {
                // {handle, → instance, stream, → value, → result}
                Stream* s = stream(pe, c.client, w[2]);
                if (!s) {
                    result = kErrBadArgument;
                    break;
                }
                w[1] = s->owner;
                w[3] = s->usage;
                break;
            }
            case 1075:
                // {handle, instance, stream, → word, → result}
                if (!instance(pe, c.client, w[1])) {
                    result = kErrBadArgument;
                    break;
                }
                w[3] = command_word(w[1], w[2]);
                break;
            default:
                break;
        }
        reply(w);
    }

    bool command(PeEngine& pe, const std::vector<std::string>& t,
                 const std::function<void(const std::string&)>& done) override {
        if (t.size() != 2 || t[1] != "streams") return false;
        std::string out;
        for (auto& [id, s] : st(pe).streams)
            out += fmt("%#x client %#x owner %#x type %u usage %u sink %#x\n", id, s.client, s.owner, s.type, s.usage,
                       s.sink);
        if (!out.empty()) out.pop_back();
        return done(out), true;
    }

  private:
    // {handle, owner, descriptor (words 2 to 14), format block (15 to 34), → id, → result}
    void create(PeEngine& pe, const PeCall& c, std::vector<uint32_t>& w) {
        uint32_t& result = w.back();
        const uint32_t* d = &w[2];
        const uint32_t type = d[1] & 0xFFFF;
        std::string fault;
        if (type > 16 || d[1] >> 16)
            fault = fmt("type word %#x", d[1]);
        else if (d[9] != 1)
            fault = fmt("descriptor word 9 %#x, not 1", d[9]);
        else if (d[7] != 0)
            fault = fmt("format block address %#x", d[7]);
        else if (d[5] && pe.buffer_client(d[5]) != c.client)
            fault = fmt("sink %#x that the client does not hold", d[5]);
        if (!fault.empty()) {
            pe.violation("pe: 1059 with " + fault);
            result = kErrBadArgument;
            return;
        }
        if (!instance(pe, c.client, w[1])) {
            result = kErrBadArgument;
            return;
        }
        unsigned blockBytes = 0;
        if (type == 1 || type == 8 || type == 9)
            blockBytes = 18;
        else if (type == 2)
            blockBytes = 80;
        else if (type == 3 || type == 13)
            blockBytes = 72;
        Bytes block(blockBytes);
        for (unsigned i = 0; i < blockBytes; ++i) block[i] = static_cast<uint8_t>(w[15 + i / 4] >> 8 * (i % 4));
        Stream s;
        s.id = PeEngine::new_object_id();
        s.client = c.client;
        s.owner = w[1];
        s.type = type;
        s.usage = d[3];
        s.sink = d[5];
        state_->streams[s.id] = s;
        pe.journal(fmt("stream %#x owner %#x type %u usage %u sink %#x block %s", s.id, s.owner, type, s.usage,
                       s.sink, blockBytes ? to_hex(block.data(), block.size()).c_str() : "-"));
        w[35] = s.id;
    }
};

const bool instancesRegistered =
    pe_register_family(0x3, [] { return std::unique_ptr<PeFamily>(new Instances); });
const bool streamsRegistered = pe_register_family(0x4, [] { return std::unique_ptr<PeFamily>(new Streams); });

}  // namespace

}  // namespace qxsim::cpu1
