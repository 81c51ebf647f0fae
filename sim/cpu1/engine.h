// Inside the simulated second CPU: one event loop that is the inter-CPU
// driver's broker (process ids, global service registry, routing of blocks) and
// the second CPU's own process (its services, its calls, its queue messages).
// Everything below runs on the loop thread; other threads only post().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu1/cpu1.h"
#include "sim/cpu1/wire.h"

namespace qxsim::cpu1 {

class GfxServer;
class PeEngine;

using Clock = std::chrono::steady_clock;
using Done = std::function<void(const std::string&)>;

// What a service function of the second CPU answers.
struct Answer {
    bool known = true;  // false: "unknown function" (status 2)
    uint16_t status = 0;
    Bytes reply;
};
// fn, parameter bytes -> answer.
using ServiceFn = std::function<Answer(uint16_t fn, const Bytes& params)>;
// A service function that may answer later: fn, parameter bytes, the calling
// process, and `answer`, to be called once on the loop thread.
using LaterServiceFn =
    std::function<void(uint16_t fn, const Bytes& params, uint8_t process, std::function<void(Answer)> answer)>;

// The test service of the `service` command, and the function set a service
// id gets when it appears late.
ServiceFn test_service();
ServiceFn start_service_fn(uint32_t id);

// A fault that applies to the next `count` events (count < 0: until cleared).
struct Fault {
    int64_t value = 0;
    int count = 0;
    bool take(int64_t* v = nullptr);
};

struct Faults {
    Fault delay, drop, dup, reorder, status, length, refuseRegister, registerId, refuseService;
};

using Options = Cpu1Options;

class Engine {
public:
    Engine(std::string dir, const Options& opt);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Makes the sockets; false with a message.
    bool open(std::string* err);
    // Serves until quit() (also when `watchDir` and the board directory goes away).
    void loop(bool watchDir);
    // Thread-safe; quit() is also safe in a signal handler.
    void post(std::function<void()> fn);
    void quit();

    // Runs one text command (see control.cpp); `done` gets the reply, maybe later.
    void command(const std::string& text, Done done);
    // Violations seen so far (thread-safe).
    std::vector<std::string> violations();

    // The presentation engine (service 0x10001): other services post their
    // events through it (pe_engine.h).
    PeEngine& pe();

private:
    friend class PeEngine;
    struct Process {
        uint8_t id = 0;
        uint32_t osPid = 0;
        int conn = -1;
        std::string path;
        std::deque<Bytes> pending;  // datagrams waiting for room at the receiver
        uint32_t seq = 0;
    };
    struct Service {
        uint32_t id = 0;
        uint8_t kind = 0;  // 0 queue, 1 remote-call server
        uint8_t cpu = 0, proc = 0;
        uint16_t port = 0;
        uint32_t size = 0;
        int conn = -1;  // owner on the first CPU; -1 for the second CPU's own
    };
    struct Conn {
        int fd = -1;
        uint64_t serial = 0;
        int proc = -1;  // registered process id, -1 before 0x1E01
    };
    using PortFn = std::function<void(const uint8_t* block)>;

    // engine.cpp: loop, connections, driver requests, routing, checks, journal.
    void accept_conns();
    void read_conn(int fd);
    void drop_conn(int fd);
    void reply_conn(int fd, const uint8_t* data, size_t len);
    void ioctl(Conn& c, uint32_t request, Bytes& arg, int32_t* rc, int32_t* err);
    void forget_process(uint8_t id);
    void from_process(Conn& c, const uint8_t* data, size_t len);
    void check_block(const Process& p, const uint8_t* b);
    void violation(const std::string& what);
    void journal(const std::string& line);
    void route(const uint8_t* block);
    void deliver(uint8_t proc, Bytes datagram, bool block);  // block: fill in the netlink header
    void flush_pending();
    bool send_datagram(Process& p, const Bytes& d);
    void run_timers();
    void at(Clock::time_point when, std::function<void()> fn);
    void after(int64_t ms, std::function<void()> fn);
    void publish_registry();
    void flush_delayed(bool all);

    // second_cpu.cpp: the second CPU's process.
    void start_second_cpu();
    // A board reset: the services start afresh (the allocator and its window,
    // the circular buffers, the engine's objects, the graphics server's
    // sessions, layers and system font) and the TV shows a blank frame.
    void reset_second_cpu();
    void to_second_cpu(const uint8_t* block);
    void add_service(uint32_t id, ServiceFn fn);
    void add_later_service(uint32_t id, LaterServiceFn fn);
    bool remove_service(uint32_t id);
    void serve(uint32_t id, const uint8_t* request);
    void send_reply(Bytes reply);
    void finish_reply(Bytes reply, uint16_t status, unsigned length);
    // Serves id again with the functions it has from the start (`late`).
    void start_service(uint32_t id);
    void put_on_wire(const Bytes& block);
    void call(uint32_t id, uint16_t fn, const Bytes& params, int64_t timeoutMs, Done done);
    bool send_queue_msg(uint8_t cpu, uint8_t proc, uint16_t port, uint32_t code, uint32_t p1, uint32_t p2);
    Bytes new_block(uint8_t dstCpu, uint8_t dstProc, uint16_t srcPort, uint16_t dstPort, uint8_t kind,
                    uint16_t payloadLen);
    int free_call_port();

    // control.cpp
    std::string describe_process_list();

    // shm_service.cpp, cbuf_registry.cpp: the shared-memory window, its
    // allocator (service 258) and the circular-buffer registry (259).
    struct Shm;
    std::shared_ptr<Shm> shm_;
    void start_shared_memory();
    void stop_shared_memory();
    bool shm_command(const std::vector<std::string>& t, const Done& done);  // false: not one of them
    void check_shm();  // damaged guard zones of live blocks become violations
    Answer allocator(uint16_t fn, const Bytes& params);
    Answer registry(uint16_t fn, const Bytes& params);
    // A request whose parameters lie in a shared block: its parameters, or
    // false (the request is answered with status 1) when the block is not one.
    bool shm_params_in(const uint8_t* req, Bytes* params);
    // Puts the answer of such a request into its block and the reply's length
    // word; returns the status.
    uint16_t shm_answer(const uint8_t* req, const Answer& a, uint8_t* reply);
    // Parameters of a call of the second CPU in a new shared block; 0 without one.
    uint32_t shm_params_out(const Bytes& params);
    // The reply of such a call, read back from the block, which is freed.
    Bytes shm_reply_in(uint32_t handle, uint32_t length);
    bool cbuf_command(const std::vector<std::string>& t, const Done& done);
    uint32_t cbuf_open(uint32_t* id, uint32_t role, uint32_t* size, uint32_t* mirror, uint32_t* flags,
                       uint32_t* notify, uint32_t* party);
    uint32_t cbuf_close(uint32_t id, uint32_t role, uint32_t party);
    void stream_finished(uint32_t id);

    // gfx_glue.cpp: the graphics server (service 0x800001).
    std::shared_ptr<GfxServer> gfx_;
    void start_gfx();
    void stop_gfx();
    std::string gfx_command(const std::vector<std::string>& t);
    LaterServiceFn gfx_service();
    std::function<bool(uint32_t instance, uint16_t event, const Bytes& payload)> gfx_event_post();

    std::string dir_;
    std::string nlDir_;
    int listen_ = -1, send_ = -1, wake_ = -1;
    void* registry_ = nullptr;  // the published service registry (icc_transport.h)
    std::atomic<bool> quit_{false};
    std::mutex postLock_;
    std::vector<std::function<void()>> posted_;

    std::map<int, Conn> conns_;
    uint64_t connSerial_ = 0;
    std::map<uint8_t, Process> procs_;
    std::map<uint32_t, Service> services_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::multimap<Clock::time_point, Bytes> delayed_;  // replies kept back by the delay fault
    uint8_t nextProc_ = 3;
    uint32_t nextService_ = 0x00A00001;

    // The second CPU's process.
    uint8_t cpu1Proc_ = 2;
    std::map<uint16_t, PortFn> cpu1Ports_;
    std::map<uint32_t, LaterServiceFn> cpu1Services_;
    std::unique_ptr<PeEngine> pe_;
    uint16_t nextServicePort_ = 40;
    uint16_t nextCallPort_ = 200;
    Faults faults_;
    std::optional<Bytes> held_;  // a reply kept back to be sent after the next one
    std::map<uint32_t, uint32_t> requestsSeen_;  // by service id
    uint32_t callsInFlight_ = 0;                  // remote calls the second CPU waits for

    // Journal and checks.
    bool journalBlocks_ = true;
    std::FILE* journal_ = nullptr;
    std::FILE* violationsFile_ = nullptr;
    std::mutex violationsLock_;
    std::vector<std::string> violations_;
    uint64_t blocksIn_ = 0, blocksOut_ = 0, dropped_ = 0;
};

}  // namespace qxsim::cpu1
