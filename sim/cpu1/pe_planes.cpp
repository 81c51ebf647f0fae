// The simulated engine's display planes (family 0x5) and outputs (family
// 0x6). Planes 0 to 7 keep real state (1288 on/off, 1295 rectangles, 1402
// reads them back) and make up the composed display (pe_display_state.h);
// 1542 keeps each output's format, variant and block, 1358 gives them back.
// The sink information of an output is read with 1544 (open) and 1550
// (chunks of 96 bytes at a 16-bit offset, 0xFFFF ends the read), one read
// per calling process. Every other call of the two families is recorded and
// answered with result 0 and zero output words.
//
// Commands:
//   pe planes                          -> a line per plane, then a line per output format
//   pe snapshot [FILE]                 -> composes the display now into FILE (default
//                                         DIR/screen/planes.png): "ok PATH"
//   pe sink N FILE|none|endless|long   -> output N's sink information is the bytes of FILE, or
//                                         none; endless: every chunk brings 96 bytes (byte i of a
//                                         chunk at offset O is O + i); long: every chunk brings 96
//                                         bytes 0x5A and claims 200. By default output 1 has 256
//                                         bytes 1, 2, 3, ... and the others none.
//   pe recorded ID                     -> the words of the last call ID of these families
#include <fstream>
#include <iterator>
#include <map>

#include "sim/cpu1/pe_display_state.h"
#include "sim/cpu1/pe_engine.h"
#include "sim/cpu1/shm_side.h"

namespace qxsim::cpu1 {

namespace {

constexpr uint32_t kOk = 0, kErrBadArgument = 0x80007057, kErrNotReady = 0x80007065;
constexpr size_t kChunk = 96;
constexpr size_t kMaxSink = size_t{1} << 20;

PlaneRect rect_from(uint32_t a, uint32_t b) {
    return PlaneRect{static_cast<uint16_t>(a), static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(b),
                     static_cast<uint16_t>(b >> 16)};
}

// Calls of both families that are only recorded, for `pe recorded`.
std::string describe_words(const std::vector<uint32_t>& w) {
    std::string out;
    for (uint32_t x : w) out += fmt("%#x ", x);
    if (!out.empty()) out.pop_back();
    return out;
}

class Recorded {
  protected:
    void record(const PeCall& c) { last_[c.id] = c.words; }
    bool recorded_command(const std::vector<std::string>& t,
                          const std::function<void(const std::string&)>& done, uint8_t family) {
        uint64_t id = 0;
        if (t.size() != 3 || t[1] != "recorded" || !command_number(t, 2, &id) || (id >> 8) != family)
            return false;
        auto it = last_.find(static_cast<uint16_t>(id));
        done(it == last_.end() ? std::string("none") : describe_words(it->second));
        return true;
    }

  private:
    std::map<uint16_t, std::vector<uint32_t>> last_;
};

class Planes : public PeFamily, Recorded {
  public:
    void call(PeEngine& pe, const PeCall& c, PeReply reply) override {
        std::vector<uint32_t> w = c.words;
        const size_t last = w.size() - 1;
        pe_ = &pe;
        auto display = display_of(pe);
        record(c);
        switch (c.id) {
            case 1288:
                w[last] = display->enable(w[1], (w[2] & 0xFF) != 0) ? kOk : kErrBadArgument;
                return reply(w);
            case 1295:
                w[last] = display->set_rects(w[1], rect_from(w[2], w[3]), rect_from(w[4], w[5]))
                              ? kOk
                              : kErrBadArgument;
                return reply(w);
            case 1402: {
                PlaneRect s, d;
                if (!display->rects(w[1], &s, &d)) {
                    w[last] = kErrBadArgument;
                    return reply(w);
                }
                w[2] = s.x | uint32_t{s.y} << 16;
                w[3] = s.width | uint32_t{s.height} << 16;
                w[4] = d.x | uint32_t{d.y} << 16;
                w[5] = d.width | uint32_t{d.height} << 16;
                w[last] = kOk;
                return reply(w);
            }
            case 1358: {
                const OutputFormat f = display->output_format(w[1]);
                std::vector<uint32_t> r(w.size(), 0);
                r[0] = w[0];
                r[1] = w[1];
                r[2] = f.format | uint32_t{f.variant} << 8 | uint32_t{f.hasBlock} << 16;
                for (size_t i = 0; i < f.block.size(); ++i) r[3 + i] = f.block[i];
                return reply(r);
            }
            default:
                return reply(std::vector<uint32_t>(w.size(), 0));
        }
    }

    bool command(PeEngine& pe, const std::vector<std::string>& t,
                 const std::function<void(const std::string&)>& done) override {
        if (t.size() == 2 && t[1] == "planes") return done(display_of(pe)->describe()), true;
        if ((t.size() == 2 || t.size() == 3) && t[1] == "snapshot") {
            std::string written, error;
            if (!display_of(pe)->snapshot(t.size() == 3 ? t[2] : "", &written, &error))
                return done("error " + error), true;
            return done("ok " + written), true;
        }
        return recorded_command(t, done, 0x5);
    }

    void stop() override {
        if (pe_) display_forget(*pe_);
        pe_ = nullptr;
    }

  private:
    PeEngine* pe_ = nullptr;
};

class Outputs : public PeFamily, Recorded {
  public:
    Outputs() {
        Sink s;
        for (size_t i = 0; i < 256; ++i) s.data.push_back(static_cast<uint8_t>(i + 1));
        sinks_[1] = s;
    }

    void call(PeEngine& pe, const PeCall& c, PeReply reply) override {
        std::vector<uint32_t> w = c.words;
        const size_t last = w.size() - 1;
        pe_ = &pe;
        record(c);
        switch (c.id) {
            case 1542: {
                OutputFormat f;
                f.set = true;
                f.format = static_cast<uint8_t>(w[2]);
                f.variant = static_cast<uint8_t>(w[2] >> 8);
                f.hasBlock = static_cast<uint8_t>(w[2] >> 16);
                if (f.hasBlock)
                    for (size_t i = 0; i < f.block.size(); ++i) f.block[i] = w[3 + i];
                display_of(pe)->set_output_format(w[1], f);
                w[last] = kOk;
                return reply(w);
            }
            case 1544: {
                Read r;
                r.output = w[1];
                auto s = sinks_.find(w[1]);
                if (s != sinks_.end()) r.sink = s->second;
                reads_[c.process] = r;
                w[last] = kOk;
                return reply(w);
            }
            case 1550:
                return reply(chunk(c.process, w));
            default:
                return reply(std::vector<uint32_t>(w.size(), 0));
        }
    }

    bool command(PeEngine&, const std::vector<std::string>& t,
                 const std::function<void(const std::string&)>& done) override {
        uint64_t n = 0;
        if (t.size() == 4 && t[1] == "sink" && command_number(t, 2, &n) && n <= 0xFFFFFFFFu) {
            Sink s;
            if (t[3] == "endless") {
                s.fault = Sink::Endless;
            } else if (t[3] == "long") {
                s.fault = Sink::Long;
            } else if (t[3] != "none") {
                std::ifstream in(t[3], std::ios::binary);
                if (!in) return done("error cannot read " + t[3]), true;
                s.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (s.data.size() > kMaxSink) return done("error above 1 MiB"), true;
            }
            sinks_[static_cast<uint32_t>(n)] = s;
            return done("ok"), true;
        }
        return recorded_command(t, done, 0x6);
    }

  private:
    struct Sink {
        enum Fault { None, Endless, Long } fault = None;
        Bytes data;
    };
    struct Read {
        uint32_t output = 0;
        Sink sink;
    };

    std::vector<uint32_t> chunk(uint8_t process, std::vector<uint32_t> w) {
        auto it = reads_.find(process);
        if (it == reads_.end()) {
            w[25] = kErrNotReady;
            return w;
        }
        const uint32_t offset = w[24] & 0xFFFF;
        std::vector<uint32_t> r(26, 0);
        if (offset == 0xFFFF) {
            reads_.erase(it);
            return r;
        }
        const Sink& s = it->second.sink;
        Bytes area(kChunk, 0);
        size_t n = 0;
        if (s.fault == Sink::Endless) {
            for (size_t i = 0; i < kChunk; ++i) area[i] = static_cast<uint8_t>(offset + i);
            n = kChunk;
        } else if (s.fault == Sink::Long) {
            std::fill(area.begin(), area.end(), 0x5A);
        } else if (offset < s.data.size()) {
            n = std::min(kChunk, s.data.size() - offset);
            std::copy(s.data.begin() + offset, s.data.begin() + offset + static_cast<std::ptrdiff_t>(n),
                      area.begin());
        }
        for (size_t i = 0; i < 24; ++i) r[i] = get32(&area[4 * i]);
        r[24] = s.fault == Sink::Long ? 200 : static_cast<uint32_t>(n);
        return r;
    }

    std::map<uint32_t, Sink> sinks_;
    std::map<uint8_t, Read> reads_;
    PeEngine* pe_ = nullptr;

  public:
    void stop() override {
        if (pe_) display_forget(*pe_);
        pe_ = nullptr;
    }
};

const bool planesRegistered = pe_register_family(0x5, [] { return std::unique_ptr<PeFamily>(new Planes); });
const bool outputsRegistered = pe_register_family(0x6, [] { return std::unique_ptr<PeFamily>(new Outputs); });

}  // namespace

}  // namespace qxsim::cpu1
