#include "support/lan.h"

#include "sim/tools/lib/sandbox.h"
#include "support/sandbox.h"
#include "support/subprocess.h"

namespace qxtest {

bool Lan::ip(const std::vector<std::string>& args, bool inLan) {
    std::vector<std::string> argv = {which("ip")};
    if (inLan) argv.insert(argv.end(), {"-n", kLanNetns});
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.timeout = std::chrono::seconds(10);
    RunResult r = run(argv, opt);
    if (r.status == 0) return true;
    error_ = "ip";
    for (const auto& a : args) error_ += " " + a;
    error_ += ": " + r.err;
    return false;
}

bool Lan::up() {
    if (!qxsim::in_sandbox()) {
        error_ = "the LAN is laid only inside the sandbox";
        return false;
    }
    if (which("ip").empty()) {
        error_ = "no ip program";
        return false;
    }
    if (!ip({"netns", "add", kLanNetns})) return false;
    laid_ = true;
    return ip({"link", "add", kLanBoardIf, "address", kLanBoardMac, "type", "veth", "peer", "name",
               kLanPeerIf, "netns", kLanNetns}) &&
           ip({"addr", "add", kLanBoardAddr, "dev", kLanBoardIf}) && ip({"link", "set", kLanBoardIf, "up"}) &&
           ip({"link", "set", "lo", "up"}, true) &&
           ip({"addr", "add", kLanPeerAddr, "dev", kLanPeerIf}, true) &&
           ip({"link", "set", kLanPeerIf, "up"}, true);
}

Lan::~Lan() {
    if (!laid_) return;
    ip({"link", "del", kLanBoardIf});  // takes its peer along
    ip({"netns", "del", kLanNetns});
}

}  // namespace qxtest
