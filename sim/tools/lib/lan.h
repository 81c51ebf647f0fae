// The board's wired LAN inside the sandbox: the board's interface (normally
// "eth0") is one end of a veth pair in the sandbox's own network namespace;
// the other end, "lan0", lives in the network namespace "lan" (made with ip
// netns) at 192.168.77.1/24 with no route out, where the LAN's DHCP server
// runs (dnsmasq with --no-ping, or busybox udhcpd). qx-board and the tests
// share it.
#pragma once

#include <string>
#include <vector>

namespace qxsim {

enum class LanDhcp { none, dnsmasq, udhcpd };

struct LanOptions {
    std::string boardIf = "eth0";
    std::string boardMac = "02:00:5e:10:00:01";
    // A fixed address on the board's side ("" leaves it to DHCP).
    std::string boardAddr = "192.168.77.2/24";
    LanDhcp dhcp = LanDhcp::none;
};

inline constexpr char kLanNetns[] = "lan";
inline constexpr char kLanPeerIf[] = "lan0";
inline constexpr char kLanPeerAddr[] = "192.168.77.1/24";
// Leases the DHCP servers hand out.
inline constexpr char kLanPoolFirst[] = "192.168.77.100";
inline constexpr char kLanPoolLast[] = "192.168.77.150";

class LanNet {
  public:
    LanNet() = default;
    ~LanNet();  // stops the server, takes the pair and the namespace away
    LanNet(const LanNet&) = delete;
    LanNet& operator=(const LanNet&) = delete;

    // Lays the LAN (only inside the sandbox); false after a failed step, whose
    // output is in error().
    bool up(const LanOptions& opt);
    const std::string& error() const { return error_; }
    const LanOptions& options() const { return opt_; }

    // Cable out / in: lan0 down or up; waits (bounded) until the board's
    // interface shows the carrier it should.
    bool cable(bool in);
    // Driver reload: the board's interface is deleted and made anew (a new
    // kernel index), its peer back in "lan" and the DHCP server restarted.
    bool reload_driver();
    // Stops or (re)starts the DHCP server.
    void stop_dhcp();
    bool start_dhcp();

    // Runs "ip ARGS" (in the namespace "lan" when inLan); true on success.
    bool ip(const std::vector<std::string>& args, bool inLan = false);

  private:
    bool make_pair();
    LanOptions opt_;
    bool laid_ = false;
    bool serving_ = false;
    std::string error_;
};

// "ip -n lan link set lan0 up|down" for a running sandbox (qx-board net).
bool lan_cable(bool in, std::string* err);

// Carrier of a board interface from /sys/class/net ('1', '0', or -1 when unreadable).
int lan_carrier(const std::string& ifname);

}  // namespace qxsim
