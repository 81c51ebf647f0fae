// The board's wired LAN inside the sandbox: the board's interface "eth0" is
// one end of a veth pair in the sandbox's own network namespace, with a fixed
// hardware and IPv4 address; the other end, "lan0", lives in the network
// namespace "lan" (made with ip netns), where the LAN's peers run.
//
//   qxtest::in_sandbox([] {
//       qxtest::Lan lan;
//       ASSERT_TRUE(lan.up());
//       ... get_mac_addr() reads qxtest::kLanBoardMac ...
//   });
#pragma once

#include <string>
#include <vector>

namespace qxtest {

inline constexpr char kLanBoardIf[] = "eth0";
inline constexpr char kLanPeerIf[] = "lan0";
inline constexpr char kLanNetns[] = "lan";
inline constexpr char kLanBoardMac[] = "02:00:5e:10:00:01";
inline constexpr char kLanBoardAddr[] = "192.168.77.2/24";
inline constexpr char kLanPeerAddr[] = "192.168.77.1/24";

class Lan {
  public:
    Lan() = default;
    ~Lan();  // takes the pair and the namespace away again
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    // Lays the LAN (only inside the sandbox); false after a failed step,
    // whose output is in error().
    bool up();
    const std::string& error() const { return error_; }

    // Runs "ip ARGS" (in the namespace "lan" when IN_LAN); true on success.
    bool ip(const std::vector<std::string>& args, bool inLan = false);

  private:
    bool laid_ = false;
    std::string error_;
};

}  // namespace qxtest
