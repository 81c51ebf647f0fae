// The simulated second CPU of a simulated board: the inter-CPU driver's broker
// (process ids, the global service registry, routing of 128-byte blocks) and
// the second CPU's own process with its services. It serves the board directory
// DIR through DIR/dev/QX_CC_ICC and DIR/dev/QX_CC_ICC.nl/, checks every block it
// receives and records violations in DIR/journal/icc-violations.log
// (DIR/journal/icc.log has a line per block).
//
// It runs as the program qx-cpu1 (`qx-board up` starts it) or on a thread of a
// test process (Cpu1::start). Both are driven by the same text commands:
//
//   ping                               -> pong
//   procs                              -> one line "ID OSPID" per registered process
//   lookup ID                          -> "CPU PROCESS PORT KIND SIZE", or "none"
//   service ID                         -> the second CPU serves ID (a test service, below)
//   unservice ID                       -> the second CPU withdraws ID
//   late ID MS                         -> ID appears MS milliseconds from now
//   count ID                           -> requests the second CPU received for ID
//   call ID FN HEX [TIMEOUT_MS [N]]    -> N parallel remote calls from the second CPU;
//                                         a line each: "ok STATUS LENGTH HEX", "timeout" or "error ..."
//   calls                              -> how many of those calls still wait for their reply
//   send ID CODE P1 P2                 -> a queue message from the second CPU to service ID
//   sendaddr ADDR CODE P1 P2           -> the same to a port address (CPU | PROCESS << 8 | PORT << 16)
//   block PROC HEX                     -> HEX (padded to 128 bytes) delivered to process PROC as a block
//   datagram PROC HEX                  -> HEX delivered to process PROC as the whole datagram
//   fault KIND [VALUE] [N]             -> the next N (default 1, -1 = all) events get the fault:
//                                         delay MS, drop, dup, reorder (replies of the second CPU's
//                                         services); status S, length L (scripted in those replies);
//                                         refuse-register, register-id ID (process registrations);
//                                         refuse-service (service registrations);
//                                         "fault clear" ends them all
//   flush                              -> replies kept back by "delay" go out now
//   violations [clear]                 -> the violations so far, a line each (and forgets them)
//   stats                              -> "in N out N undeliverable N"
//   reset                              -> ok, once the second CPU has started afresh as at a
//                                         board reset: a new window and allocator, no circular
//                                         buffers, engine objects, graphics sessions, layers or
//                                         system font; the TV shows a blank frame
//   quit                               -> bye
//
//   shm ..., cbuf ...                  -> the shared-memory window, its allocator (258) and the
//                                         circular-buffer registry (259): see shm_service.cpp and
//                                         cbuf_registry.cpp
//   pe ...                             -> the presentation engine (0x10001): see pe_engine.h
//   gfx ...                            -> the graphics server (0x800001): frames, sessions,
//                                         scripted replies, notices, faults; see gfx_server.h
//
// HEX "-" stands for no bytes. Numbers may be decimal or 0x hex. The second CPU
// serves 258 (the shared-memory allocator), 259 (the circular-buffer registry),
// 0x10001 (the presentation engine) and 0x800001 (the graphics server, which
// draws the TV's frames into DIR/screen/) from the start. It owns the shared-memory window
// (DIR/dev/QX_CC_SHM0, see sim/devices/shm_window.cpp); remote calls in either
// direction may carry their parameters in one of its blocks. A test service
// made with `service` answers function 1 with its parameters, function 2 with N pattern bytes
// (N = the first parameter byte), function 3 with the status given in its first
// parameter byte and no reply bytes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qxsim {

namespace cpu1 {
class Engine;
}

struct Cpu1Options {
    int firstProcess = 3;       // the first process id handed out (never 1)
    int secondCpuProcess = 2;   // the second CPU's own process id
    bool journalBlocks = true;  // DIR/journal/icc.log gets a line per block
};

class Cpu1 {
public:
    // Starts the second CPU of board directory `dir` on a thread of this process.
    static std::unique_ptr<Cpu1> start(const std::string& dir, std::string* err, const Cpu1Options& opt = {});
    ~Cpu1();  // stops it; DIR/dev/QX_CC_ICC is gone afterwards
    Cpu1(const Cpu1&) = delete;
    Cpu1& operator=(const Cpu1&) = delete;

    // Runs one command and returns its reply ("error timeout" after `timeout`).
    std::string control(const std::string& command,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> violations();

private:
    Cpu1();
    std::unique_ptr<cpu1::Engine> engine_;
    std::thread thread_;
};

// Serves `dir` on the calling thread until "quit", SIGTERM or SIGINT, or until
// DIR/board.conf goes away; `ready` runs once the driver socket accepts. Returns
// the exit status of qx-cpu1.
int cpu1_serve(const std::string& dir, const Cpu1Options& opt, const std::function<void()>& ready);

// qx-cpu1 as a process of its own (pid in DIR/cpu1.pid, output in
// DIR/journal/cpu1.log). start returns once it accepts.
bool cpu1_process_start(const std::string& dir, const std::string& program, const Cpu1Options& opt,
                        std::string* err);
bool cpu1_process_stop(const std::string& dir, std::string* err);

// One command to the second CPU serving `dir` (in this process or not).
bool cpu1_control(const std::string& dir, const std::string& command, std::string* reply,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qxsim
