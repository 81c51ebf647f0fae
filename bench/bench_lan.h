// The network benchmarks' ground: a sandbox with the OS layer on a simulated
// board and the LAN up (dnsmasq hands out addresses), BODY run inside it.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>

#include "support/lan.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

namespace qxbench {

inline void on_lan(const std::function<void(qxtest::Lan&)>& body, std::chrono::milliseconds limit) {
    qxtest::in_sandbox(
        [&] {
            qxtest::OsalBoard osal;
            qxtest::Lan lan;
            if (!lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq))) {
                std::fprintf(stderr, "no LAN: %s\n", lan.error().c_str());
                return;
            }
            body(lan);
        },
        limit);
}

}  // namespace qxbench
