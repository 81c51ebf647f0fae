// The second CPU's own process: its services, the remote calls and queue
// messages it sends to the first CPU, and the faults it can put into replies.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/cpu1/engine.h"
#include "sim/cpu1/gfx_server.h"
#include "sim/cpu1/pe_engine.h"

namespace qxsim::cpu1 {

namespace {

// The services of the second CPU that exist from the start. Their functions
// come with the allocator, the circular-buffer registry, the presentation
// engine and the graphics server; until then every function is unknown.
const uint32_t kStartServices[] = {258, 259, 0x10001, 0x800001};

// Answers every function as unknown (known false). serve turns that into status 2 with a reply
// length of 8.
Answer unknown_function(uint16_t, const Bytes&) { return Answer{false, 0, {}}; }

// Microseconds since the clock's epoch, cut to their low 32 bits. The stamp therefore wraps about
// every 71 minutes (2^32 µs is about 4295 s).
uint32_t stamp_now() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(us);
}

}  // namespace

// A service for tests. Function 1 echoes the parameters. Function 2 answers N bytes 1, 2, ..., N,
// where N is the first parameter byte, so params {3} give 01 02 03. Function 3 answers an empty
// reply whose status is the first parameter byte. Empty parameters count as 0, and any other
// function is unknown.
ServiceFn test_service() {
    return [](uint16_t fn, const Bytes& params) -> Answer {
        switch (fn) {
        case 1:
            return {true, 0, params};
        case 2: {
            unsigned n = params.empty() ? 0 : params[0];
            Bytes r(n);
            for (unsigned i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i + 1);
            return {true, 0, r};
        }
        case 3:
            return {true, static_cast<uint16_t>(params.empty() ? 0 : params[0]), {}};
        default:
            return {false, 0, {}};
        }
    };
}

// Ids in kStartServices get unknown_function until their real back end exists. Any other id is
// served by the test service.
ServiceFn start_service_fn(uint32_t id) {
    for (uint32_t s : kStartServices)
        if (s == id) return unknown_function;
    return test_service();
}

// Dereferences pe_ without a check, so it needs start_second_cpu to have run.
PeEngine& Engine::pe() { return *pe_; }

// The window and services 258 and 259 come first. The PeEngine must exist before
// start_service(0x10001), because only then does that id get the PeEngine instead of
// unknown_function. The last loop makes sure every start id is registered, even one whose back end
// did not come up.
void Engine::start_second_cpu() {
    start_shared_memory();  // serves the allocator and the circular-buffer registry
    pe_ = std::make_unique<PeEngine>(*this);
    start_service(0x10001);
    start_gfx();            // serves the graphics server
    for (uint32_t id : kStartServices)
        if (!services_.count(id)) add_service(id, unknown_function);
}

void Engine::reset_second_cpu() {
    // Frame numbers go on growing, so that a script that waits for a frame
    // after the reset sees the blank one.
    const uint64_t frames = gfx_ ? gfx_->frames() : 0;
    // Removed first so that start_second_cpu can register them afresh, since start_service and its
    // final loop both skip ids already present.
    for (uint32_t id : kStartServices) remove_service(id);
    stop_gfx();  // its render thread reads the window
    if (pe_) pe_->stop();
    pe_.reset();
    stop_shared_memory();
    start_second_cpu();
    ::unlink((dir_ + "/screen/planes.png").c_str());
    // After a restart with a graphics server, the screen is blanked and frame numbers continue
    // from the saved count.
    if (gfx_) gfx_->blank(frames);
    journal("board reset: the second CPU starts afresh");
}

// Ids already served are left alone. 0x10001 and 0x800001 get their real back ends only when pe_
// or gfx_ exists. Otherwise they, like any other id, go through start_service_fn.
void Engine::start_service(uint32_t id) {
    if (services_.count(id)) return;
    if (id == 0x10001 && pe_) {
        add_later_service(id, [this](uint16_t fn, const Bytes& params, uint8_t proc,
                                     std::function<void(Answer)> answer) {
            pe_->serve(fn, params, proc, [answer](uint16_t status, Bytes reply) {
                // A PeEngine status of 2 becomes an unknown function with status 0. Any other
                // status passes through as a known answer, so 5 gives {true, 5, reply} and 2 gives
                // {false, 0, reply}.
                answer(Answer{status != 2, status == 2 ? uint16_t{0} : status, std::move(reply)});
            });
        });
        return;
    }
    if (id == 0x800001 && gfx_) {
        add_later_service(id, gfx_service());
        return;
    }
    add_service(id, start_service_fn(id));
}

Bytes Engine::new_block(uint8_t dstCpu, uint8_t dstProc, uint16_t srcPort, uint16_t dstPort, uint8_t kind,
                        uint16_t payloadLen) {
    // A zeroed block of kBlockSize sent from the second CPU (source cpu 1 and its proc). Only the
    // addresses, ports, kind and payload length come from the caller; the rest of the header is
    // fixed.
    Bytes b(kBlockSize, 0);
    b[at::srcCpu] = 1;
    b[at::srcProc] = cpu1Proc_;
    b[at::dstCpu] = dstCpu;
    b[at::dstProc] = dstProc;
    b[at::type] = 1;
    b[at::fill] = 0xFF;
    put32(&b[at::magic], kPortMagic);
    put16(&b[at::srcPort], srcPort);
    put16(&b[at::dstPort], dstPort);
    put16(&b[at::payloadLen], payloadLen);
    b[at::attr] = 2;
    b[at::kind] = kind;
    return b;
}

// Wraps a synchronous service as a deferred one that answers before returning. The caller's
// processor byte is ignored.
void Engine::add_service(uint32_t id, ServiceFn fn) {
    add_later_service(id, [fn = std::move(fn)](uint16_t f, const Bytes& params, uint8_t,
                                               std::function<void(Answer)> answer) { answer(fn(f, params)); });
}

// Takes the first port from nextServicePort_ upward that no handler holds. The counter only moves
// up, so ports freed by remove_service are not handed out again here.
void Engine::add_later_service(uint32_t id, LaterServiceFn fn) {
    while (cpu1Ports_.count(nextServicePort_)) ++nextServicePort_;
    uint16_t port = nextServicePort_++;
    cpu1Services_[id] = std::move(fn);
    // The handler looks the service up by id each time serve runs, so a later replacement of the
    // function under this id takes effect for this port.
    cpu1Ports_[port] = [this, id](const uint8_t* b) { serve(id, b); };
    Service s;
    s.id = id;
    s.kind = 1;
    s.cpu = 1;
    s.proc = cpu1Proc_;
    s.port = port;
    // remove_service removes only entries whose conn is -1.
    s.conn = -1;
    services_[id] = s;
    // Every added service republishes the registry.
    publish_registry();
    journal(fmt("second CPU serves %#x at port %u", id, port));
}

// Returns false for an unknown id or one with a connection. Otherwise its port, function and entry
// go, and the registry is republished.
bool Engine::remove_service(uint32_t id) {
    auto it = services_.find(id);
    if (it == services_.end() || it->second.conn != -1) return false;
    cpu1Ports_.erase(it->second.port);
    cpu1Services_.erase(id);
    services_.erase(it);
    publish_registry();
    return true;
}

void Engine::to_second_cpu(const uint8_t* b) {
    // Only blocks whose type byte is 1 are delivered. A block for a port with no handler counts in
    // dropped_.
    if (b[at::type] != 1) return;  // the checks have said what was wrong
    auto it = cpu1Ports_.find(get16(b + at::dstPort));
    if (it == cpu1Ports_.end()) {
        ++dropped_;
        journal(fmt("no port %u on the second CPU", get16(b + at::dstPort)));
        return;
    }
    PortFn fn = it->second;  // the port may go away while it runs
    fn(b);
}

void Engine::serve(uint32_t id, const uint8_t* req) {
    ++requestsSeen_[id];
    // Every request counts in requestsSeen_, even one ignored here. Only kind-1 blocks without the
    // reply flag get an answer.
    if (req[at::kind] != 1 || (req[at::flags] & kFlagReply)) return;
    auto svc = cpu1Services_.find(id);
    if (svc == cpu1Services_.end()) return;
    // The reply starts as a full copy of the request, so fields not rewritten below come back as
    // the caller sent them.
    Bytes r(req, req + kBlockSize);
    r[at::srcCpu] = 1;
    r[at::srcProc] = cpu1Proc_;
    r[at::dstCpu] = req[at::srcCpu];
    r[at::dstProc] = req[at::srcProc];
    put16(&r[at::srcPort], get16(req + at::dstPort));
    put16(&r[at::dstPort], get16(req + at::srcPort));
    unsigned trace = req[at::traceLen];
    // A trace length of 12 or more gets a stamp on arrival; finish_reply adds a second stamp at 16
    // or more.
    if (trace >= 12) put32(&r[123 - 12], stamp_now());

    const bool inShm = req[at::flags] & kFlagShm;
    Bytes params;
    if (inShm) {
        if (!shm_params_in(req, &params)) {
            put32(&r[at::shmLen], 0);
            // A request naming no valid shared block is answered at once with status 1, length 8
            // and shared length 0. The service is never called.
            return finish_reply(std::move(r), 1, 8);
        }
    } else {
        // Inline parameters are cut to kMaxInline bytes, whatever paramLen says.
        params.assign(req + at::params, req + at::params + std::min<unsigned>(req[at::paramLen], kMaxInline));
    }
    Bytes request(req, req + kBlockSize);
    // Shared by every copy of the callback, so a service that answers twice sends one reply; later
    // answers are ignored.
    auto answered = std::make_shared<bool>(false);
    LaterServiceFn fn = svc->second;  // the service may go away while it runs
    fn(get16(req + at::fnOrStatus), params, req[at::srcProc],
        [this, r = std::move(r), request = std::move(request), inShm, answered](Answer a) mutable {
            if (*answered) return;
            *answered = true;
            uint16_t status;
            unsigned len;
            // Shared-memory requests always reply with length 8. The reply bytes go into the
            // caller's block, and shm_answer chooses the status.
            if (inShm) {
                status = shm_answer(request.data(), a, r.data());
                len = 8;
            } else if (!a.known) {
                status = 2;
                len = 8;
            } else if (a.reply.size() > kMaxInline) {
                status = 1;
                len = 0;
            } else {
                status = a.status;
                len = static_cast<unsigned>(a.reply.size());
                std::copy(a.reply.begin(), a.reply.end(), r.begin() + at::params);
            }
            finish_reply(std::move(r), status, len);
        });
}

// Marks the block as a reply. With tracing, the payload length is always kMaxPayload; otherwise it
// is the reply length plus 8, so 3 reply bytes give 11.
void Engine::finish_reply(Bytes r, uint16_t status, unsigned len) {
    unsigned trace = r[at::traceLen];
    r[at::flags] |= kFlagReply;
    r[at::paramLen] = static_cast<uint8_t>(len);
    put16(&r[at::fnOrStatus], status);
    put16(&r[at::payloadLen], static_cast<uint16_t>(trace ? kMaxPayload : len + 8));
    if (trace >= 16) put32(&r[123 - 16], stamp_now());
    send_reply(std::move(r));
}

void Engine::send_reply(Bytes r) {
    int64_t v = 0;
    // Faults are taken in a fixed order, and a drop ends everything before later faults are
    // consumed.
    if (faults_.drop.take()) {
        journal("fault: reply dropped");
        return;
    }
    if (faults_.status.take(&v)) put16(&r[at::fnOrStatus], static_cast<uint16_t>(v));
    if (faults_.length.take(&v)) {
        r[at::paramLen] = static_cast<uint8_t>(v);
        // With tracing, the payload length keeps its value. Otherwise it follows the faulted
        // length plus 8, capped at kMaxPayload.
        if (!r[at::traceLen]) put16(&r[at::payloadLen], static_cast<uint16_t>(std::min<int64_t>(v + 8, kMaxPayload)));
    }
    // The dup fault is taken before reorder, so a reply that gets held uses up a pending dup
    // without sending a second copy.
    bool dup = faults_.dup.take();
    // The reorder fault is consumed even when a reply is already held, and then has no effect. At
    // most one reply is held at a time.
    if (faults_.reorder.take() && !held_) {
        held_ = r;
        after(2000, [this] {
            if (held_) put_on_wire(*held_);
            held_.reset();
        });
        return;
    }
    int64_t delay = 0;
    faults_.delay.take(&delay);
    // Delayed replies, duplicated or not, wait in delayed_ and do not release a held reply.
    if (delay > 0) {
        auto when = Clock::now() + std::chrono::milliseconds(delay);
        delayed_.emplace(when, r);
        if (dup) delayed_.emplace(when, r);
        return;
    }
    put_on_wire(r);
    if (dup) put_on_wire(r);
    // A reply that goes straight out releases the held one after it, so the two arrive swapped.
    if (held_) {
        Bytes h = std::move(*held_);
        held_.reset();
        put_on_wire(h);
    }
}

void Engine::put_on_wire(const Bytes& block) {
    // Journals only the first 40 bytes of the block.
    if (journal_) journal("tx " + to_hex(block.data(), 40));
    route(block.data());
}

// Tries at most 312 ports on the ring 200..511 starting at nextCallPort_, so after 511 comes 200.
// Returns -1 when every port on the ring has a handler.
int Engine::free_call_port() {
    for (int i = 0; i < 312; ++i) {
        uint16_t p = nextCallPort_;
        nextCallPort_ = static_cast<uint16_t>(nextCallPort_ >= 511 ? 200 : nextCallPort_ + 1);
        if (!cpu1Ports_.count(p)) return p;
    }
    return -1;
}

// Calls done once with "ok STATUS LEN HEX" ("-" when there are no bytes), "timeout", or an "error"
// text. The shared finished flag lets only the first of the reply and the timer complete the call.
void Engine::call(uint32_t id, uint16_t fn, const Bytes& params, int64_t timeoutMs, Done done) {
    auto it = services_.find(id);
    if (it == services_.end()) return done("error no service");
    if (params.size() > 0xFF) return done("error parameters above 255 bytes");
    int port = free_call_port();
    if (port < 0) return done("error no free port");
    const Service s = it->second;
    // Parameters above 100 bytes travel in a shared block (kept when the call times out).
    uint32_t shmHandle = params.size() > kMaxInline ? shm_params_out(params) : 0;
    if (params.size() > kMaxInline && !shmHandle) return done("error no shared block");
    Bytes b = new_block(s.cpu, s.proc, static_cast<uint16_t>(port), s.port, 1,
                        static_cast<uint16_t>(shmHandle ? 16 : params.size() + 8));
    put16(&b[at::fnOrStatus], fn);
    if (shmHandle) {
        b[at::flags] = kFlagShm;
        b[at::paramLen] = 8;
        put32(&b[at::shmLen], static_cast<uint32_t>(params.size()));
        put32(&b[at::shmHandle], shmHandle);
    } else {
        b[at::paramLen] = static_cast<uint8_t>(params.size());
        std::copy(params.begin(), params.end(), b.begin() + at::params);
    }

    auto finished = std::make_shared<bool>(false);
    auto p16 = static_cast<uint16_t>(port);
    cpu1Ports_[p16] = [this, s, p16, finished, done, shmHandle](const uint8_t* r) {
        if (*finished) return;
        // A reply must come from the called service's cpu, proc and port, with the reply flag and
        // kind 1. Anything else is reported as a violation, and the call keeps waiting.
        if (r[at::srcCpu] != s.cpu || r[at::srcProc] != s.proc || get16(r + at::srcPort) != s.port ||
            !(r[at::flags] & kFlagReply) || r[at::kind] != 1) {
            violation(fmt("reply to port %u from elsewhere: %s", p16, to_hex(r, 40).c_str()));
            return;
        }
        *finished = true;
        --callsInFlight_;
        cpu1Ports_.erase(p16);
        unsigned len = r[at::paramLen];
        Bytes reply(r + at::params, r + at::params + std::min<unsigned>(len, kMaxInline));
        if (shmHandle) {
            // Only the low byte of the shared length counts, so 0x120 reads as 0x20. A reply
            // without the shared flag gives 0. The bytes are read back from the call's own block,
            // which shm_reply_in then frees.
            len = (r[at::flags] & kFlagShm) ? get32(r + at::shmLen) & 0xFF : 0;
            reply = shm_reply_in(shmHandle, len);
        }
        done(fmt("ok %u %u ", get16(r + at::fnOrStatus), len) +
             (len ? to_hex(reply.data(), reply.size()) : std::string("-")));
    };
    // On timeout the port handler is erased, so a late reply finds no port and counts as dropped.
    after(timeoutMs, [this, p16, finished, done] {
        if (*finished) return;
        *finished = true;
        --callsInFlight_;
        cpu1Ports_.erase(p16);
        done("timeout");
    });
    // Counted before the block goes out; both ways a call can finish take it off again.
    ++callsInFlight_;
    put_on_wire(b);
}

bool Engine::send_queue_msg(uint8_t cpu, uint8_t proc, uint16_t port, uint32_t code, uint32_t p1, uint32_t p2) {
    // Refuses cpus above 1 and ports at or beyond kPortCount. Sends a kind-0 block from port 0
    // carrying a 12-byte message of code and two parameters, payload length 14.
    if (cpu > 1 || port >= kPortCount) return false;
    Bytes b = new_block(cpu, proc, 0, port, 0, 14);
    b[at::qZero] = 0;
    b[at::qLen] = 12;
    put32(&b[at::qCode], code);
    put32(&b[at::qParam1], p1);
    put32(&b[at::qParam2], p2);
    put_on_wire(b);
    return true;
}

}  // namespace qxsim::cpu1
