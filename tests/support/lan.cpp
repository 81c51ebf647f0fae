/*
 * Builds LAN options for the given board interface, whose address is to come from the given DHCP
 * server.
 */
#include "support/lan.h"

namespace qxtest {

qxsim::LanOptions dhcp_lan(qxsim::LanDhcp server, const std::string& boardIf) {
    qxsim::LanOptions opt;
    opt.boardIf = boardIf;
    opt.boardAddr = "";
    opt.dhcp = server;
    return opt;
}

}  // namespace qxtest
