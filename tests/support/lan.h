// The board's wired LAN inside the sandbox (sim/tools/lib/lan.h): the board's
// interface "eth0" is one end of a veth pair in the sandbox's own network
// namespace, the other end, "lan0", lives in the network namespace "lan"
// (made with ip netns), where the LAN's peers run.
//
//   qxtest::in_sandbox([] {
//       qxtest::Lan lan;
//       ASSERT_TRUE(lan.up());           // eth0 at 192.168.77.2/24, no server
//       ... get_mac_addr() reads qxtest::kLanBoardMac ...
//   });
//
//   qxtest::Lan lan;                     // eth0 left to DHCP, dnsmasq serves
//   ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq)));
//   lan.cable(false); lan.cable(true); lan.reload_driver();
#pragma once

#include <string>
#include <vector>

#include "sim/tools/lib/lan.h"

namespace qxtest {

inline constexpr char kLanBoardIf[] = "eth0";
inline constexpr char kLanPeerIf[] = "lan0";
inline constexpr char kLanNetns[] = "lan";
inline constexpr char kLanBoardMac[] = "02:00:5e:10:00:01";
inline constexpr char kLanBoardAddr[] = "192.168.77.2/24";
inline constexpr char kLanPeerAddr[] = "192.168.77.1/24";

// A LAN whose board side gets its address from the given server.
qxsim::LanOptions dhcp_lan(qxsim::LanDhcp server, const std::string& boardIf = kLanBoardIf);

class Lan : public qxsim::LanNet {
  public:
    using qxsim::LanNet::up;
    // eth0 with the fixed address kLanBoardAddr, no DHCP server.
    bool up() { return qxsim::LanNet::up(qxsim::LanOptions{}); }
};

}  // namespace qxtest
