// The simulated second CPU on threads of this process (its driver broker and
// services) and the OS layer started on it, made once per process and kept to
// its end, for the harnesses that play a peer over the real inter-CPU layer.
//
// A PlayedService stands in for a remote-call service of the second CPU: a
// port of this process registered under the service's id. Every request that
// reaches it through the driver (a call made by this process) gets the reply
// its answer function builds from the request, delivered by the driver; a
// reply that does not reach the call or is not one (its addresses, type, kind
// or reply flag as the input made them) is followed by a well-formed empty
// reply that ends the call. Replies that reach the port (of a server of this
// process that was told to answer there) are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "multicpu/qx_cc.h"

namespace qxfuzz {

// Starts the second CPU and the OS layer on first use; false when they did not start.
bool second_cpu_ready();
// A command to the second CPU (see sim/cpu1/cpu1.h).
std::string second_cpu(const std::string& command);

class PlayedService {
public:
    // Fills REPLY, which comes as the request with the addresses turned
    // around, the reply flag set, status 0 and no reply bytes.
    using Answer = std::function<void(const QX_CC_IccMsg& request, QX_CC_IccMsg* reply)>;

    // SERVICE_ID QX_CC_SERVICE_NEW asks the driver for an id (service_id()).
    PlayedService(uint32_t serviceId, Answer answer);
    PlayedService(const PlayedService&) = delete;
    PlayedService& operator=(const PlayedService&) = delete;

    bool ready() const { return ready_; }
    uint32_t service_id() const { return serviceId_; }
    // Where the port is, as a reply addressed to it names it.
    uint16_t port() const { return port_.port; }
    // Requests answered and replies seen so far.
    uint32_t answered() const { return answered_.load(); }
    uint32_t replies_seen() const { return replies_.load(); }
    // Waits (at most 10 s) until COUNT reaches at least N; false when it did not.
    static bool wait_until(const std::atomic<uint32_t>& count, uint32_t n);
    const std::atomic<uint32_t>& answered_count() const { return answered_; }
    const std::atomic<uint32_t>& replies_count() const { return replies_; }

private:
    static int receive(void* context, QX_CC_IccMsg* block);

    Answer answer_;
    QX_CC_Port port_{};
    uint32_t serviceId_ = 0;
    bool ready_ = false;
    std::atomic<uint32_t> answered_{0}, replies_{0};
};

}  // namespace qxfuzz
