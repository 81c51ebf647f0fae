// The presentation engine of the simulated second CPU (service 0x10001).
//
// It reads each call's block itself (32-bit little-endian words), checks the
// word count against its own table of every call and, where word 0 is a
// handle, that the engine gave that handle out; a wrong count or handle is a
// violation and a non-zero result. Every call gets a line in
// DIR/journal/pe.log. The core serves the global calls, the event
// subscription and the data buffers; the other families come from other files
// of sim/cpu1 through PeFamily (below).
//
// Adding a family (e.g. the image decoder, family 0x1) from a file of its own:
//
//   class Decoder : public PeFamily {
//       void call(PeEngine& pe, const PeCall& c, PeReply reply) override {
//           std::vector<uint32_t> w = c.words;   // as sent; fill outputs
//           ...
//           w.back() = 0;                        // the result word
//           reply(w);                            // now, or later from any thread
//       }
//   };
//   static const bool registered = pe_register_family(0x1, [] {
//       return std::unique_ptr<PeFamily>(new Decoder);
//   });
//
// A family gets only calls that passed the count and handle checks and that
// no `pe script` answers. A reply may be sent later, from any thread (the
// decoder answers END_OF_INPUT once it has decoded, off the loop); a call that
// is never answered times out at the caller. Events go out with
// PeEngine::post_event, from any thread (the graphics server's 51, the
// decoder's 60 to 63).
//
// Text commands (`qx-board cpu1 DIR pe ...`, or Cpu1::control("pe ...")):
//   pe clients                 -> a line per open client: "HANDLE proc P queue Q events E audio A token T
//                                 subs N" (N subscriptions), or nothing
//   pe subs HANDLE             -> a line per subscription "EVENT source S filter F"
//   pe last [N]                -> the last N calls (default 1), oldest first: "ID HANDLE w0 w1 ... -> RESULT"
//   pe script ID RESULT [WORD=VALUE...] [times=N]
//                              -> calls ID answer RESULT in the last word and VALUE in the given output
//                                 words (N times, default for ever); "pe script clear" ends them all
//   pe event HANDLE INSTANCE EVENT HEX [VARIANT...]
//                              -> a frame {INSTANCE, EVENT, HEX} for client HANDLE and its message
//                                 {EVENT, token, 0}, whether subscribed or not. HEX "-" is no payload,
//                                 "*N" N bytes 0, 1, 2, ... Variants: noframe (message only), nomsg
//                                 (frame only), garbage=N (N bytes that are no sync first), lone91 (a
//                                 single 0x91 first), code=C (message code C), len=N (length field N),
//                                 token=T (message param1 T)
//   pe post SOURCE INSTANCE EVENT HEX
//                              -> post_event as the other services do (subscribers only)
//   pe nostop                  -> the next CLOSE gets no stop message
//   pe acks                    -> the acknowledgements received, a line each: "ID INSTANCE"
//   pe buffers                 -> a line per data buffer: "REMOTE ring RING size S client H written W
//                                 attached A kind data|read"
//   pe drain BUF [TOTAL]       -> consumes what waits in data buffer BUF (remote id): "count N crc32 X";
//                                 with TOTAL, keeps draining on a thread until TOTAL bytes came (or 10 s
//                                 without progress) and then answers
//   pe drain BUF TOTAL copy    -> the same, copying without a checksum (for measuring): "count N"
//   pe burst HANDLE N EVENT LEN
//                              -> N events of LEN payload bytes for client HANDLE as fast as it takes
//                                 them (at most 200 waiting in its ring); "ok" once all went
//   pe flood QUEUE N           -> N plain messages {1, i, 0} to the cross-CPU queue QUEUE (for measuring)
//   pe fill BUF HEX            -> writes HEX into read buffer BUF: "ok N" or "error full"
//   pe stats                   -> "calls N violations N events N pending N dropped N"
//   pe adac CMD WORD... [xN]   -> N calls at once of command CMD with those words to the first client's
//                                 audio-device service (OPEN word 4): a line each "status S length L words
//                                 W...", or the call's error
//
// `late 0x10001 MS` brings this engine back after `unservice 0x10001`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu1/wire.h"

namespace qxsim::cpu1 {

class Engine;
class PeEngine;

// One call as the engine reads it.
struct PeCall {
    uint16_t id = 0;              // family << 8 | index
    uint8_t process = 0;          // the calling process of the first CPU
    uint32_t client = 0;          // the handle in word 0 when the call carries one, else 0
    std::vector<uint32_t> words;  // the block as sent
};

// Answers one call. Copyable; the first answer counts, later ones are ignored.
// Callable from any thread.
class PeReply {
  public:
    PeReply() = default;
    // The reply block: as many words as the call had, result in the last word
    // (a shorter vector is padded with 0, a longer one cut).
    void operator()(std::vector<uint32_t> words) const;
    // Refuses the call at the remote-call layer with status S (the words stay).
    void refuse(uint16_t status) const;
    bool answered() const;

  private:
    friend class PeEngine;
    struct State;
    static void deliver(const std::shared_ptr<State>& st, uint16_t status, std::vector<uint32_t> words);
    std::shared_ptr<State> state_;
};

class PeFamily {
  public:
    virtual ~PeFamily() = default;
    // One call of this family, on the engine's loop thread.
    virtual void call(PeEngine& pe, const PeCall& call, PeReply reply) = 0;
    // `pe WORD ...` commands this family adds (t[0] is "pe"); false when not one of them.
    virtual bool command(PeEngine&, const std::vector<std::string>& t,
                         const std::function<void(const std::string&)>& done) {
        (void)t;
        (void)done;
        return false;
    }
    // A client went away (CLOSE or its process ended): drop what it held. Loop thread.
    virtual void client_closed(PeEngine&, uint32_t client) { (void)client; }
    // The engine stops: end and join threads of your own. Loop thread.
    virtual void stop() {}
};

using PeFamilyFactory = std::function<std::unique_ptr<PeFamily>()>;
// Called from a static initialiser of the family's file; each engine made
// afterwards gets a family object of its own. true (for the initialiser).
// `previous` (when given) receives the factory it replaces, or an empty one.
bool pe_register_family(uint8_t family, PeFamilyFactory factory, PeFamilyFactory* previous = nullptr);

class PeEngine {
  public:
    explicit PeEngine(Engine& engine);
    ~PeEngine();
    PeEngine(const PeEngine&) = delete;
    PeEngine& operator=(const PeEngine&) = delete;

    // An event for every client subscribed to `event` with source object
    // `source` (a subscription with source 0 takes every source) whose filter
    // is -1 or `instance`; `client` other than 0 limits it to that client.
    // The frame {instance, event, payload} goes into the client's event ring,
    // then the message {event, the client's token, 0} to its queue, in the
    // order posted. Frames that do not fit wait (up to 5 s, then they are
    // dropped and counted). Thread-safe, never blocks. Payloads above 4,096
    // bytes are cut.
    void post_event(uint32_t source, uint32_t instance, uint16_t event, std::vector<uint8_t> payload,
                    uint32_t client = 0);

    // Runs fn on the loop thread (thread-safe).
    void run(std::function<void()> fn);

    // Loop thread only, below.
    bool client_open(uint32_t handle) const;
    uint8_t client_process(uint32_t handle) const;  // 0 when not open
    uint32_t client_audio_service(uint32_t handle) const;
    // A data buffer's ring bytes that wait to be read, consumed into out (at
    // most max bytes); false for an unknown remote id.
    bool buffer_take(uint32_t remoteId, std::vector<uint8_t>* out, size_t max = SIZE_MAX);
    // The remote id of a data buffer known to the engine (0 when none).
    bool buffer_known(uint32_t remoteId) const;
    // The client holding a data buffer (0 when unknown), the buffer attached
    // to it as its command buffer (0 when none), and the bytes waiting in it
    // (0 for an unknown buffer or one being drained).
    uint32_t buffer_client(uint32_t remoteId) const;
    uint32_t buffer_attached(uint32_t remoteId) const;
    uint32_t buffer_waiting(uint32_t remoteId) const;
    // Runs fn on the loop thread ms from now, unless the engine stopped (loop thread).
    void after(int64_t ms, std::function<void()> fn);
    // An id for a new object, never handed out before in this process (not 0 or 1).
    static uint32_t new_object_id();

    void journal(const std::string& line);    // DIR/journal/pe.log
    void violation(const std::string& what);  // the second CPU's violations

    Engine& engine() { return engine_; }

    // Blocks of the shared-memory window, for families that hand pictures
    // and data in them (loop thread only; defined in pe_window.cpp). A live
    // block's bytes; a new block of the allocator's first pool, which the
    // client frees (0 without room); the board directory DIR.
    bool window_block(uint32_t handle, uint8_t** data, uint32_t* size);
    uint32_t window_alloc(uint32_t size);
    const std::string& board_dir() const;

    // Used by the second CPU's process (second_cpu.cpp, control.cpp).
    struct Impl;
    void serve(uint16_t fn, const Bytes& params, uint8_t process,
               std::function<void(uint16_t, Bytes)> answer);
    bool command(const std::vector<std::string>& t, const std::function<void(const std::string&)>& done);
    void process_gone(uint8_t process);
    void adac_command(const std::vector<std::string>& t, const std::function<void(const std::string&)>& done);
    void stop();

  private:
    Engine& engine_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qxsim::cpu1
