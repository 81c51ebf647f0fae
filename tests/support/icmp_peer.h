// A scripted ICMP peer on the sandbox's LAN (support/lan.h): raw sockets in the
// namespace "lan" see the board's echo requests to the gateway, and answer them
// as a script says. The gateway's own kernel should stay silent meanwhile
// (net.ipv4.icmp_echo_ignore_all=1 in "lan"; ARP is still answered).
//
//   qxtest::IcmpPeer peer;
//   ASSERT_TRUE(peer.ok()) << peer.error();
//   peer.script({{IcmpPeer::unreachable}});      // the next request gets these
//   ... the board pings 192.168.77.1 ...
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

class IcmpPeer {
  public:
    enum Kind {
        reply,             // echo reply from the gateway
        reply_other_id,    // echo reply from the gateway, another identifier
        reply_from_other,  // echo reply from another LAN address
        ping_board,        // an echo request from another LAN address to the board
        unreachable,       // host unreachable from the gateway, quoting the request
        unreachable_other, // the same about another request (another identifier)
        short_icmp,        // from the gateway: 0 to 7 ICMP bytes
        odd_garbage,       // from the gateway: odd lengths, unknown types, bad quotes
    };
    struct Act {
        Kind kind;
        int delayMs = 0;  // after the request (or the previous act)
    };

    // The sockets are made in "lan" (the LAN must be up); the peer's thread
    // runs until the destructor.
    IcmpPeer();
    ~IcmpPeer();
    IcmpPeer(const IcmpPeer&) = delete;
    IcmpPeer& operator=(const IcmpPeer&) = delete;
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // What the next echo requests to the gateway get (each one gets the whole
    // script; an empty script: no answer).
    void script(std::vector<Act> acts);
    // Echo requests to the gateway seen so far.
    int requests() const { return requests_.load(); }
    // Requests whose script has been played to its end (a late act may still
    // be pending after the board stopped waiting for it).
    int answered() const { return answered_.load(); }

  private:
    void loop();
    void answer(const std::vector<uint8_t>& request);
    bool send_ip(uint32_t src, uint32_t dst, std::vector<uint8_t> icmp, bool checksum = true);

    int rx_ = -1, tx_ = -1, wake_ = -1;
    std::string error_;
    std::mutex lock_;
    std::vector<Act> script_;
    std::atomic<int> requests_{0};
    std::atomic<int> answered_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qxtest
