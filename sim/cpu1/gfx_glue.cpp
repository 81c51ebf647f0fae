// The graphics server as a service of the second CPU: what it needs of the
// allocator, the registry of queues and the loop, handed over as a GfxHost.
#include "sim/cpu1/gfx_server.h"
#include "sim/cpu1/pe_engine.h"
#include "sim/cpu1/shm_side.h"

#include <fstream>

namespace qxsim::cpu1 {

namespace {
// Reads the render poll period in milliseconds from "key = value" lines of board.conf in dir.
// Whitespace inside the key is ignored, and the value is parsed with base 0, so a 0x prefix means
// hex. A value counts only when digits were read and it lies in 1..9999. The last accepted line
// wins, and a missing file or key leaves 5.
uint32_t poll_ms(const std::string& dir) {
    std::ifstream in(dir + "/board.conf");
    std::string line;
    uint32_t v = 5;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        k.erase(std::remove_if(k.begin(), k.end(), ::isspace), k.end());
        if (k != "gfx_poll_ms") continue;
        char* end = nullptr;
        unsigned long x = std::strtoul(line.c_str() + eq + 1, &end, 0);
        if (end != line.c_str() + eq + 1 && x > 0 && x < 10000) v = static_cast<uint32_t>(x);
    }
    return v;
}
}  // namespace

void Engine::start_gfx() {
    GfxHost h;
    h.dir = dir_;
    // With no shared memory the server gets a null window, and its open call then answers with the
    // no-memory result.
    h.window = shm_ ? shm_->base : nullptr;
    h.windowSize = shm_ ? shm_->size : 0;
    h.pollMs = poll_ms(dir_);
    // Allocations come only from pool 0 and take the next handle, which then moves on by two; a
    // null base or a failed allocation reports false.
    h.alloc = [this](uint32_t size, uint32_t* handle, uint32_t* offset) {
        Shm& s = *shm_;
        const ShmBlock* b = s.base ? s.pools[0].alloc(s.base, size, s.nextHandle) : nullptr;
        if (!b) return false;
        s.nextHandle += 2;
        *handle = b->handle;
        *offset = b->offset;
        journal(fmt("gfx: block %#x of %u bytes at %#x", b->handle, size, b->offset));
        return true;
    };
    h.free = [this](uint32_t handle) {
        Shm& s = *shm_;
        // The block is freed in whichever pool knows the handle, and damage the pool reports
        // becomes a violation; a handle no pool knows is ignored.
        for (ShmPool& p : s.pools)
            if (const ShmBlock* b = p.by_handle(handle)) {
                std::string damage;
                journal(fmt("gfx: block %#x freed", handle));
                p.free(s.base, b, &damage);
                if (!damage.empty()) violation(damage);
                return;
            }
    };
    h.find = [this](uint32_t handle, uint32_t* offset, uint32_t* size) {
        const ShmBlock* b = shm_ ? shm_->find(handle) : nullptr;
        if (!b) return false;
        *offset = b->offset;
        *size = b->size;
        return true;
    };
    h.queue_exists = [this](uint32_t id) {
        auto it = services_.find(id);
        // Only services of kind 0 on CPU 0 count as queues an open may name.
        return it != services_.end() && it->second.kind == 0 && it->second.cpu == 0;
    };
    // Replies go to the queue's CPU, process and port; a queue that has since gone is journaled
    // and the message dropped.
    h.send_msg = [this](uint32_t id, uint32_t code, uint32_t p1, uint32_t p2) {
        auto it = services_.find(id);
        if (it == services_.end()) {
            journal(fmt("gfx: reply queue %#x is gone", id));
            return;
        }
        send_queue_msg(it->second.cpu, it->second.proc, it->second.port, code, p1, p2);
    };
    h.post = [this](std::function<void()> fn) { post(std::move(fn)); };
    h.violation = [this](const std::string& v) { violation(v); };
    h.post_event = gfx_event_post();
    gfx_ = std::make_shared<GfxServer>(std::move(h));
    start_service(0x800001);
}

LaterServiceFn Engine::gfx_service() {
    auto server = gfx_;
    return [this, server](uint16_t fn, const Bytes& p, uint8_t, std::function<void(Answer)> answer) {
        // A waited kick can be answered both by the server after its pass and by the 20 ms timer
        // below; the flag lets only the first answer through.
        auto once = std::make_shared<bool>(false);
        auto reply = [once, answer](Answer a) {
            if (*once) return;
            *once = true;
            answer(std::move(a));
        };
        Answer now;
        // Deferred answers come from the render thread or the font worker, so they are posted to
        // run on the loop thread.
        if (server->serve(fn, p, &now, [this, reply](Answer a) { post([reply, a] { reply(a); }); })) {
            reply(std::move(now));
            return;
        }
        // A kick is answered after the pass that takes its packet, or after 20 ms.
        if (fn == 5) after(20, [reply] { reply(Answer{true, 0, {}}); });
    };
}

// Halting first ends the threads that read the window, even though the object itself lives on.
void Engine::stop_gfx() {
    if (gfx_) gfx_->stop();  // the service function holds it too
    gfx_.reset();
}

std::string Engine::gfx_command(const std::vector<std::string>& t) {
    return gfx_ ? gfx_->command(t) : "error no graphics server";
}

// Event 51 goes out through the presentation engine's event channel, to the
// subscribers whose filter is the session.
std::function<bool(uint32_t, uint16_t, const Bytes&)> Engine::gfx_event_post() {
    // Without a presentation engine the event is refused with false, which the notice command
    // reports as an error.
    return [this](uint32_t instance, uint16_t event, const Bytes& payload) {
        if (!pe_) return false;
        pe_->post_event(0, instance, event, payload);
        return true;
    };
}

}  // namespace qxsim::cpu1
