// The graphics server of the simulated second CPU (service 0x800001): sessions
// with their ring blocks, the command ring read by a render thread, replies in
// the reply ring with a message on the client's queue, layers drawn for real,
// frames in DIR/screen/tv.png with their texts in DIR/screen/tv.txt, and a
// journal of every call and packet in DIR/journal/gfx.log.
//
// Its own reading of the packet formats; nothing is shared with the client.
//
// Commands (`qx-board cpu1 DIR gfx ...`):
//   gfx frame                          -> the number of the last frame (0: none yet)
//   gfx sessions                       -> a line "HANDLE TYPE NAME BLOCK" per open session
//   gfx sysfont                        -> "handle H gsb G size S glyphs N", or "none"
//   gfx sysfont drop                   -> the server forgets its system font (its GSB stays)
//   gfx sysfont hold                   -> system fonts handed over from now on are held,
//                                         their calls unanswered, until
//   gfx sysfont release                -> the held fonts are loaded and answered
//   gfx reply OP HEX [RESULT]          -> the next reply to opcode OP carries HEX as payload
//   gfx property N HEX                 -> the next direct call for property N returns HEX
//   gfx notice SESSION CB A1 A2 A3 A4  -> event 51 to SESSION with that notice
//   gfx fault KIND [VALUE] [N]         -> the next N (default 1, -1 all) events get the fault:
//        stall MS (the render thread stops polling), delay MS (each reply held back),
//        reply-len L, reply-seq, reply-op (the reply header), no-msg, dup-msg (the reply
//        message), status S (a direct call's status), open-status S (the open's result word),
//        open-short (an open reply of 4 bytes), kick-reply (a kick answered with 12 bytes);
//        rows N, pitch P (a read of pixels answers N rows, a pitch of P bytes), retlen L (a
//        direct property's returned length);
//        "gfx fault clear" ends them.
// Bulk packets name blocks of the window (pixels, colour tables, the array
// command, properties, tables): such a block must be live and large enough
// (else a violation) and is freed once the packet is served; a read of pixels
// answers with a new block that the client frees.
// board.conf: gfx_poll_ms (default 5), the render thread's pass period. Commands
// that do not wait are not announced: while a session is busy (a packet taken
// in the last 50 ms) the passes come five times as often, so that a layer
// update sent last is drawn at once and not a whole period later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu1/engine.h"

namespace qxsim::cpu1 {

// What the server needs of the rest of the second CPU.
struct GfxHost {
    std::string dir;
    uint8_t* window = nullptr;
    uint32_t windowSize = 0;
    uint32_t pollMs = 5;
    // On the loop thread only.
    std::function<bool(uint32_t size, uint32_t* handle, uint32_t* offset)> alloc;
    std::function<void(uint32_t handle)> free;
    std::function<bool(uint32_t handle, uint32_t* offset, uint32_t* size)> find;
    std::function<bool(uint32_t queueId)> queue_exists;
    std::function<void(uint32_t queueId, uint32_t code, uint32_t p1, uint32_t p2)> send_msg;
    // From any thread.
    std::function<void(std::function<void()>)> post;
    std::function<void(const std::string&)> violation;
    // An engine event to the instance filter `instance`; false without an engine.
    std::function<bool(uint32_t instance, uint16_t event, const Bytes& payload)> post_event;
};

class GfxServer {
public:
    explicit GfxServer(GfxHost host);
    ~GfxServer();  // stops the render thread
    GfxServer(const GfxServer&) = delete;
    GfxServer& operator=(const GfxServer&) = delete;

    Answer call(uint16_t fn, const Bytes& params);           // loop thread
    // The same, answered now (true, *now) or later through `later`, from another
    // thread: a kick of a waited command once the pass that follows it is done,
    // a system font once FreeType has opened it.
    bool serve(uint16_t fn, const Bytes& params, Answer* now, std::function<void(Answer)> later);
    std::string command(const std::vector<std::string>& t);  // loop thread; t[0] == "gfx"
    // One pass over the command rings on the caller's thread (tests, fuzzing).
    void serve_now();
    // Ends the render thread and forgets the sessions (before the window goes).
    void stop();
    // Frames written so far; a board reset's blank frame (a black TV without
    // texts) takes the number after `after`, so that frame numbers only grow.
    uint64_t frames();
    void blank(uint64_t after);

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

}  // namespace qxsim::cpu1
