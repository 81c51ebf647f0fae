// The simulated engine's picture decoders (call family 0x1, ids 257 to 269).
//
// A decoder belongs to the process that made it; its id never repeats in this
// process. Its words as this engine reads them:
//   257 CREATE          -> id, kind, word 1, word 2, result
//   258 DESTROY         id, result
//   259 SET_SOURCE      id, image kind, source kind (0 data buffer, 1 shared block; bit 16 a flag),
//                       mode, K1, K2, buffer's remote id, block handle, size, result (word 9), V1..V4
//   260 REMOVE_SOURCE   as 259
//   261 DECODE_BLOCK    as 259 with the block; decodes it in one call. The engine copies the block
//                       and lets go of it: the reply has 1 in word 2, the kind found in word 1
//   262 GET_OUTPUT      id, -> format 0x8888 (ARGB8888), -> a new block of the window holding the
//                       pixels (u32 0xAARRGGBB little-endian; the client frees it), -> width |
//                       height << 16, -> pitch in bytes, result
//   263 RELEASE_OUTPUT  id, result: the engine lets go of its output blocks
//   264 GET_PICTURE_INFO id, -> format (1 JPEG, 2 PNG), -> width, -> height, result
//   265 GET_STATUS      id, -> status (0 idle, 1 source set, 2 reading, 3 decoding, 4 picture,
//                       5 no picture), result
//   266 START           id, result: a data-buffer source is read from now on, by a thread of the
//                       decoder, as the buffer's consumer
//   267 END_OF_INPUT    id, result: the rest is read and decoded off the loop; the reply comes when
//                       done: 0, or 0x80004005 for data that are no picture
//   268 LINK            id, other id, value, result;  269: id, result
// Events (source object and instance: the decoder id): 60 header {kind, width,
// height}, 61 picture ready {kind, width, height}, 62 error {result}, 63 input
// drained {bytes}.
//
// The engine holds a shared block from SET_SOURCE to REMOVE_SOURCE or
// DESTROY, and its output blocks from GET_OUTPUT to RELEASE_OUTPUT or
// DESTROY; a held block that was freed meanwhile is a violation. A decoded
// picture is lent to the other services by decoder id and shown on plane 3
// until DESTROY or a later decode of the decoder that fails: then the decoder
// has no picture (264 and 262 answer 0x80007065) and the plane shows nothing.
//
// Commands: `pe decoders` (a line per decoder), `pe picture ID FILE` (writes
// the decoder's picture as PNG).
#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/cpu1/pe_decoder.h"
#include "sim/cpu1/pe_display_state.h"
#include "sim/cpu1/pe_engine.h"
#include "sim/cpu1/picture_store.h"
#include "sim/cpu1/shm_side.h"

namespace qxsim::cpu1 {

namespace {

constexpr uint32_t kOk = 0, kErrFailed = 0x80004005, kErrHandle = 0x80007006, kErrNoMemory = 0x8000700e,
                   kErrBadArgument = 0x80007057, kErrNotReady = 0x80007065;
constexpr uint32_t kFormatArgb8888 = 0x8888;
constexpr size_t kMaxInput = size_t{64} << 20;  // bytes one decoder takes in
constexpr size_t kMaxDecodersPerProcess = 64;
constexpr unsigned kSourceResult = 9;

enum Status : uint32_t { Idle = 0, SourceSet = 1, Reading = 2, Decoding = 3, Ready = 4, NoPicture = 5 };

// What a decoder's thread and the loop share.
struct Feed {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> data;
    bool end = false;     // all input is there (or will be once the ring is drained)
    bool cancel = false;  // the decoder or its source went away
    bool tooLarge = false;
    bool takeDone = false;
    size_t takeGot = 0;
};

struct Decoder {
    uint32_t id = 0;
    uint8_t process = 0;
    uint32_t record[3] = {};
    bool hasSource = false;
    uint32_t imageKind = 0, sourceKind = 0, mode = 0, buffer = 0, block = 0, size = 0;
    uint32_t status = Idle;
    bool busy = false;  // a thread reads or decodes
    std::shared_ptr<Feed> feed;
    std::shared_ptr<const Picture> picture;
    PictureKind kind = PictureKind::None;
    std::vector<uint32_t> outputs;  // output blocks the engine holds
    uint32_t linked = 0, linkValue = 0;
    bool decoded = false;  // the current source has been decoded (status Ready or NoPicture)
    // Answers the call that waits for the decoding (END_OF_INPUT, DECODE_BLOCK).
    std::function<void(bool ok, PictureKind kind)> finish;
};

Bytes le_words(std::initializer_list<uint32_t> ws) {
    Bytes b(ws.size() * 4);
    size_t i = 0;
    for (uint32_t w : ws) put32(&b[4 * i++], w);
    return b;
}

using Finish = std::function<void(bool ok, PictureKind kind)>;

class ImageDecoders : public PeFamily {
  public:
    ~ImageDecoders() override { stop(); }

    void call(PeEngine& pe, const PeCall& c, PeReply reply) override {
        pe_ = &pe;
        reap();
        std::vector<uint32_t> w = c.words;
        const unsigned last = static_cast<unsigned>(w.size()) - 1;
        auto answer = [&](uint32_t result, unsigned at) {
            w[at] = result;
            reply(w);
        };
        if (c.id == 257) {
            size_t mine = 0;
            for (auto& [id, d] : decoders_) mine += d->process == c.process;
            if (mine >= kMaxDecodersPerProcess) return answer(kErrNoMemory, last);
            auto d = std::make_unique<Decoder>();
            d->id = PeEngine::new_object_id();
            d->process = c.process;
            std::copy(w.begin() + 1, w.begin() + 4, d->record);
            w[0] = d->id;
            pe.journal(fmt("imgdec: decoder %#x made for process %u", d->id, c.process));
            decoders_[d->id] = std::move(d);
            return answer(kOk, last);
        }
        const unsigned resultAt = c.id >= 259 && c.id <= 261 ? kSourceResult : last;
        auto it = decoders_.find(w[0]);
        if (it == decoders_.end() || it->second->process != c.process) {
            pe.violation(fmt("imgdec: call %u for decoder %#x, which process %u does not have", c.id, w[0],
                             c.process));
            return answer(kErrHandle, resultAt);
        }
        Decoder& d = *it->second;
        switch (c.id) {
            case 258:
                destroy(pe, d, true);
                decoders_.erase(it);
                return answer(kOk, last);
            case 259:
                return answer(set_source(pe, d, w), resultAt);
            case 260:
                cancel_feed(d);
                if (d.hasSource && (d.sourceKind & 0xFFFF) == 1) let_go(pe, d.id, d.block, "input");
                d.hasSource = false;
                d.decoded = false;
                d.block = d.buffer = 0;
                if (d.status < Ready) d.status = Idle;
                return answer(kOk, resultAt);
            case 261:
                return decode_block(pe, d, std::move(w), reply);
            case 262:
                return answer(get_output(pe, d, w), last);
            case 263:
                for (uint32_t b : d.outputs) let_go(pe, d.id, b, "output");
                d.outputs.clear();
                return answer(kOk, last);
            case 264:
                if (!d.picture) return answer(kErrNotReady, last);
                w[1] = static_cast<uint32_t>(d.kind);
                w[2] = d.picture->width;
                w[3] = d.picture->height;
                return answer(kOk, last);
            case 265:
                w[1] = d.status;
                return answer(kOk, last);
            case 266:
                if (!d.hasSource) return answer(kErrNotReady, last);
                if (!d.busy && !d.decoded && (d.sourceKind & 0xFFFF) == 0)
                    start_thread(pe, d, false, nullptr);
                if (d.status < Reading) d.status = Reading;
                return answer(kOk, last);
            case 267:
                return end_of_input(pe, d, std::move(w), reply);
            case 268: {
                auto o = decoders_.find(w[1]);
                if (o == decoders_.end() || o->second->process != c.process)
                    return answer(kErrBadArgument, last);
                d.linked = w[1];
                d.linkValue = w[2];
                return answer(kOk, last);
            }
            default:
                return answer(kOk, last);
        }
    }

    bool command(PeEngine&, const std::vector<std::string>& t,
                 const std::function<void(const std::string&)>& done) override {
        if (t.size() == 2 && t[1] == "decoders") {
            std::string out;
            for (auto& [id, d] : decoders_)
                out +=
                    fmt("%#x proc %u status %u kind %u %ux%u source %u buffer %#x block %#x outputs %zu\n",
                        id, d->process, d->status, static_cast<unsigned>(d->kind),
                        d->picture ? d->picture->width : 0, d->picture ? d->picture->height : 0,
                        d->hasSource ? d->sourceKind : 0xFFFFFFFFu, d->buffer, d->block, d->outputs.size());
            if (!out.empty()) out.pop_back();
            done(out);
            return true;
        }
        if (t.size() == 4 && t[1] == "picture") {
            uint64_t id = 0;
            if (!command_number(t, 2, &id)) return done("error usage: pe picture ID FILE"), true;
            auto it = decoders_.find(static_cast<uint32_t>(id));
            if (it == decoders_.end() || !it->second->picture) return done("error no picture"), true;
            std::string err;
            if (!write_png_file(t[3], *it->second->picture, &err)) return done("error " + err), true;
            done("ok");
            return true;
        }
        return false;
    }

    void client_closed(PeEngine& pe, uint32_t client) override {
        const uint8_t proc = pe.client_process(client);
        if (!proc) return;
        for (auto it = decoders_.begin(); it != decoders_.end();) {
            if (it->second->process != proc) {
                ++it;
                continue;
            }
            destroy(pe, *it->second, false);
            it = decoders_.erase(it);
        }
    }

    void stop() override {
        if (pe_) display_forget(*pe_);
        pe_ = nullptr;
        stopping_->store(true);
        for (auto& [id, d] : decoders_) {
            cancel_feed(*d);
            take_back_picture(id);
        }
        decoders_.clear();
        for (auto& t : threads_)
            if (t.thread.joinable()) t.thread.join();
        threads_.clear();
    }

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Joins the threads that have ended.
    void reap() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void cancel_feed(Decoder& d) {
        if (d.feed) {
            std::lock_guard<std::mutex> g(d.feed->m);
            d.feed->cancel = true;
            d.feed->cv.notify_all();
        }
        d.feed.reset();
        d.busy = false;
        if (d.finish) {
            auto f = std::move(d.finish);
            d.finish = nullptr;
            f(false, PictureKind::None);
        }
    }

    // The engine no longer holds `block`; the client must not have freed it before.
    static void let_go(PeEngine& pe, uint32_t id, uint32_t block, const char* what) {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!block) return;
        if (!pe.window_block(block, &data, &size)) {
            pe.journal(fmt("imgdec: %s block %#x of decoder %#x was freed while the engine held it", what,
                           block, id));
            pe.violation(
                fmt("imgdec: %s block %#x of decoder %#x freed while the engine held it", what, block, id));
        } else {
            pe.journal(fmt("imgdec: decoder %#x lets go of %s block %#x", id, what, block));
        }
    }

    void destroy(PeEngine& pe, Decoder& d, bool check) {
        cancel_feed(d);
        if (check) {
            if (d.hasSource && (d.sourceKind & 0xFFFF) == 1) let_go(pe, d.id, d.block, "input");
            for (uint32_t b : d.outputs) let_go(pe, d.id, b, "output");
        }
        drop_picture(pe, d);
        pe.journal(fmt("imgdec: decoder %#x destroyed", d.id));
    }

    // The decoder has no picture any more: the other services cannot borrow
    // it, and a plane showing it shows nothing.
    static void drop_picture(PeEngine& pe, Decoder& d) {
        take_back_picture(d.id);
        if (d.picture) display_of(pe)->forget(d.picture.get());
        d.picture.reset();
        d.kind = PictureKind::None;
    }

    uint32_t set_source(PeEngine& pe, Decoder& d, const std::vector<uint32_t>& w) {
        const uint32_t kind = w[2] & 0xFFFF;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (kind == 0 && !pe.buffer_known(w[6])) return kErrBadArgument;
        if (kind == 1 && (!pe.window_block(w[7], &data, &size) || w[8] == 0 || w[8] > size))
            return kErrBadArgument;
        if (kind > 1) return kErrBadArgument;
        cancel_feed(d);
        if (d.hasSource && (d.sourceKind & 0xFFFF) == 1 && d.block != w[7])
            let_go(pe, d.id, d.block, "input");
        d.hasSource = true;
        d.imageKind = w[1];
        d.sourceKind = w[2];
        d.mode = w[3];
        d.buffer = kind == 0 ? w[6] : 0;
        d.block = kind == 1 ? w[7] : 0;
        d.size = w[8];
        d.status = SourceSet;
        d.decoded = false;
        return kOk;
    }

    uint32_t get_output(PeEngine& pe, Decoder& d, std::vector<uint32_t>& w) {
        if (!d.picture) return kErrNotReady;
        const Picture& p = *d.picture;
        if (p.width > 0xFFFF || p.height > 0xFFFF || uint64_t{p.width} * p.height * 4 > UINT32_MAX)
            return kErrFailed;
        const uint32_t bytes = p.width * p.height * 4;
        const uint32_t block = pe.window_alloc(bytes);
        uint8_t* at = nullptr;
        uint32_t size = 0;
        if (!block || !pe.window_block(block, &at, &size)) return kErrNoMemory;
        // The block holds u32 little-endian pixels: on a little-endian second
        // CPU the picture's words are already in that order.
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(at, p.argb.data(), bytes);
        else
            for (size_t i = 0; i < p.argb.size(); ++i) put32(at + 4 * i, p.argb[i]);
        d.outputs.push_back(block);
        w[1] = kFormatArgb8888;
        w[2] = block;
        w[3] = p.width | p.height << 16;
        w[4] = p.width * 4;
        return kOk;
    }

    // The block's bytes are copied now; the engine lets go of it at once.
    void decode_block(PeEngine& pe, Decoder& d, std::vector<uint32_t> w, PeReply reply) {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (d.busy) {
            w[kSourceResult] = kErrNotReady;
            return reply(w);
        }
        if ((w[2] & 0xFFFF) != 1 || !pe.window_block(w[7], &data, &size) || w[8] == 0 || w[8] > size) {
            w[kSourceResult] = kErrBadArgument;
            return reply(w);
        }
        std::vector<uint8_t> bytes(data, data + w[8]);
        d.status = Decoding;
        auto finish = [w, reply](bool ok, PictureKind kind) mutable {
            w[1] = ok ? static_cast<uint32_t>(kind) : w[1];
            w[2] = 1;  // the engine has let go of the block
            w[kSourceResult] = ok ? kOk : kErrFailed;
            reply(w);
        };
        start_thread(pe, d, true, std::move(finish), std::move(bytes));
    }

    void end_of_input(PeEngine& pe, Decoder& d, std::vector<uint32_t> w, PeReply reply) {
        const unsigned last = static_cast<unsigned>(w.size()) - 1;
        auto finish = [w, reply, last](bool ok, PictureKind) mutable {
            w[last] = ok ? kOk : kErrFailed;
            reply(w);
        };
        if (!d.hasSource) {
            w[last] = kErrNotReady;
            return reply(w);
        }
        if (d.decoded && !d.busy) {
            // Decoded already, as soon as the input was all there.
            w[last] = d.status == Ready ? kOk : kErrFailed;
            return reply(w);
        }
        if (d.busy && d.feed) {
            std::lock_guard<std::mutex> g(d.feed->m);
            if (!d.feed->end && !d.finish) {
                // The reading thread drains the ring and decodes.
                d.feed->end = true;
                d.feed->cv.notify_all();
                d.finish = std::move(finish);
                return;
            }
            w[last] = kErrNotReady;
            return reply(w);
        }
        if ((d.sourceKind & 0xFFFF) == 1) {
            uint8_t* data = nullptr;
            uint32_t size = 0;
            if (!pe.window_block(d.block, &data, &size) || d.size > size) {
                pe.violation(fmt("imgdec: input block %#x of decoder %#x freed while the engine held it",
                                 d.block, d.id));
                w[last] = kErrFailed;
                return reply(w);
            }
            return start_thread(pe, d, true, std::move(finish), std::vector<uint8_t>(data, data + d.size));
        }
        start_thread(pe, d, true, std::move(finish));
    }

    // A thread that reads the data buffer (unless `given` holds the input)
    // until the end of the input, decodes, and reports back on the loop.
    void start_thread(PeEngine& pe, Decoder& d, bool end, Finish finish, std::vector<uint8_t> given = {}) {
        const bool fromBuffer = (d.sourceKind & 0xFFFF) == 0 && given.empty();
        auto feed = std::make_shared<Feed>();
        feed->end = end;
        feed->data = std::move(given);
        d.feed = feed;
        d.busy = true;
        d.status = end && !fromBuffer ? Decoding : Reading;
        if (finish) d.finish = std::move(finish);
        Worker wk;
        wk.finished = std::make_shared<std::atomic<bool>>(false);
        const uint32_t id = d.id, buffer = d.buffer, declared = d.size;
        auto stopping = stopping_;
        auto finished = wk.finished;
        PeEngine* pep = &pe;
        wk.thread = std::thread([this, pep, id, buffer, declared, feed, fromBuffer, stopping, finished] {
            run(*pep, id, buffer, declared, feed, fromBuffer, *stopping);
            finished->store(true);
        });
        threads_.push_back(std::move(wk));
    }

    // Asks the loop for what waits in the buffer; false when cancelled.
    static bool take(PeEngine& pe, uint32_t buffer, Feed& f, const std::shared_ptr<Feed>& keep,
                     const std::atomic<bool>& stopping) {
        {
            std::lock_guard<std::mutex> g(f.m);
            f.takeDone = false;
            f.takeGot = 0;
        }
        pe.run([&pe, buffer, keep] {
            Feed& f = *keep;
            std::vector<uint8_t> chunk;
            size_t room;
            {
                std::lock_guard<std::mutex> g(f.m);
                room = f.data.size() < kMaxInput ? kMaxInput - f.data.size() : 0;
            }
            pe.buffer_take(buffer, &chunk, room ? room : 1);
            std::lock_guard<std::mutex> g(f.m);
            if (!room && !chunk.empty()) f.tooLarge = true;
            if (room) f.data.insert(f.data.end(), chunk.begin(), chunk.end());
            f.takeGot = chunk.size();
            f.takeDone = true;
            f.cv.notify_all();
        });
        std::unique_lock<std::mutex> g(f.m);
        while (!f.takeDone) {
            if (f.cancel || stopping.load()) return false;
            f.cv.wait_for(g, std::chrono::milliseconds(20));
        }
        return true;
    }

    // A data-buffer source is read until the end of the input, or until the
    // size given with the source is there: then decoding starts at once, and
    // END_OF_INPUT finds it done or under way.
    void run(PeEngine& pe, uint32_t id, uint32_t buffer, uint32_t declared, const std::shared_ptr<Feed>& keep,
             bool fromBuffer, const std::atomic<bool>& stopping) {
        Feed& f = *keep;
        if (fromBuffer) {
            auto pause = std::chrono::microseconds(20);
            for (;;) {
                bool end;
                {
                    std::lock_guard<std::mutex> g(f.m);
                    if (f.cancel || stopping.load()) return;
                    end = f.end;
                }
                if (!take(pe, buffer, f, keep, stopping)) return;
                size_t got, have;
                {
                    std::lock_guard<std::mutex> g(f.m);
                    got = f.takeGot;
                    have = f.data.size();
                }
                if (declared && have >= declared) break;
                if (got) {
                    pause = std::chrono::microseconds(20);
                    continue;
                }
                if (end) break;  // drained after the end of the input
                std::unique_lock<std::mutex> g(f.m);
                f.cv.wait_for(g, pause, [&] { return f.cancel || f.end || stopping.load(); });
                pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds(250));
            }
        }
        std::vector<uint8_t> data;
        bool tooLarge;
        {
            std::lock_guard<std::mutex> g(f.m);
            if (f.cancel || stopping.load()) return;
            data.swap(f.data);
            tooLarge = f.tooLarge;
        }
        pe.post_event(id, id, 63, le_words({static_cast<uint32_t>(data.size())}));
        PictureKind kind = PictureKind::None;
        std::string error = "more than 64 MiB of input";
        std::shared_ptr<const Picture> done =
            tooLarge ? nullptr : decode_picture_kept(data.data(), data.size(), &kind, &error);
        const bool ok = done != nullptr;
        pe.run(
            [this, &pe, id, ok, kind, done, error, keep] { finished(pe, id, ok, kind, done, error, keep); });
    }

    // On the loop: the decoder (if it is still there) gets its picture, and
    // the call that waits for the decoding is answered.
    void finished(PeEngine& pe, uint32_t id, bool ok, PictureKind kind,
                  std::shared_ptr<const Picture> picture, const std::string& error,
                  const std::shared_ptr<Feed>& feed) {
        auto it = decoders_.find(id);
        Finish finish;
        if (it != decoders_.end() && it->second->feed == feed) {
            Decoder& d = *it->second;
            finish = std::move(d.finish);
            d.finish = nullptr;
            d.busy = false;
            d.feed.reset();
            d.decoded = true;
            if (ok) {
                d.picture = picture;
                d.kind = kind;
                d.status = Ready;
                lend_picture(id, picture);
                display_of(pe)->bind(kPicturePlane, picture);
                const Bytes info = le_words({static_cast<uint32_t>(kind), picture->width, picture->height});
                pe.post_event(id, id, 60, info);
                pe.post_event(id, id, 61, info);
                pe.journal(
                    fmt("imgdec: decoder %#x decoded a %ux%u picture", id, picture->width, picture->height));
            } else {
                // A picture of an earlier source is not this one's.
                drop_picture(pe, d);
                d.status = NoPicture;
                pe.post_event(id, id, 62, le_words({kErrFailed}));
                pe.journal(fmt("imgdec: decoder %#x found no picture: %s", id, error.c_str()));
            }
        }
        if (finish) finish(ok, kind);
    }

    std::map<uint32_t, std::unique_ptr<Decoder>> decoders_;
    std::vector<Worker> threads_;
    PeEngine* pe_ = nullptr;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

const bool registered = pe_register_family(0x1, [] { return std::unique_ptr<PeFamily>(new ImageDecoders); });

}  // namespace

}  // namespace qxsim::cpu1
