// Carrier up -> IPv4 address on eth0, on the sandbox's LAN with dnsmasq:
// through the network manager (link monitor, state machine, configuration
// task, udhcpc) against a bare watcher that spawns the same udhcpc command on
// the same carrier message. Each cycle pulls the cable, flushes eth0's
// address, plugs the cable in and polls eth0's address every 0.5 ms.
//
//   build/release/bench/bench_netmgr_carrier [CYCLES]
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_lan.h"
#include "netmgr/netmgr_internal.h"
#include "osal/qx_exec.h"
#include "support/lan.h"
#include "support/osal_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

bool has_addr() {
    char* a = __QX_NetMgr_getAddr("eth0");
    bool yes = a != nullptr;
    std::free(a);
    return yes;
}

void ignore(int) {}

// One cycle: out, flush, in; milliseconds from "in" to the address (-1 on time-out).
double cycle(qxtest::Lan& lan) {
    lan.cable(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    lan.ip({"addr", "flush", "dev", "eth0"});
    auto t0 = Clock::now();
    if (!lan.ip({"link", "set", "lan0", "up"}, true)) return -1;
    while (!has_addr()) {
        if (Clock::now() - t0 > std::chrono::seconds(10)) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The bare watcher: rtnetlink link messages; on eth0's carrier coming, the
// old client is ended and the same udhcpc command is spawned.
void bare_watcher(std::atomic<bool>* stop) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bool carrier = true;
    char buf[16384];
    while (!*stop) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            char name[IF_NAMESIZE] = "";
            if (!if_indextoname(ifi->ifi_index, name) || std::string(name) != "eth0") continue;
            bool now = ifi->ifi_flags & 0x10000;  // IFF_LOWER_UP
            if (now && !carrier) {
                netmgr_stop_dhcp_client("eth0");
                const char* argv[] = {"/sbin/udhcpc",
                                      "-i",
                                      "eth0",
                                      "-s",
                                      "/etc/udhcpc.script",
                                      "-A",
                                      "5",
                                      "-t",
                                      "8",
                                      "-p",
                                      "/home/plovan/root/udhcpc.eth0",
                                      "-b",
                                      nullptr};
                QX_ExecOptions opt;
                opt.emptyEnvironment = true;
                opt.limitMs = 40000;
                QX_Exec_Run(argv, opt);
            }
            carrier = now;
        }
    }
    close(s);
}

void killall_udhcpc() {
    const char* argv[] = {"/usr/bin/killall", "-q", "udhcpc", nullptr};
    QX_Exec_Run(argv, QX_ExecOptions{});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
    signal(SIGPIPE, ignore);
    qxbench::on_lan(
        [cycles](qxtest::Lan& lan) {
            // Through the manager.
            QX_NetMgr_Instance* inst = nullptr;
            QX_DC_Network_Create(
                &inst, [](uint32_t, uintptr_t, uintptr_t) {}, 0);
            while (!has_addr()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<double> mgr, bare;
            for (int i = 0; i < cycles; ++i) mgr.push_back(cycle(lan));
            QX_DC_Network_Destroy(inst);
            killall_udhcpc();

            // Bare watcher.
            std::atomic<bool> stop{false};
            std::thread w(bare_watcher, &stop);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = 0; i < cycles; ++i) bare.push_back(cycle(lan));
            stop = true;
            w.join();
            killall_udhcpc();

            std::printf("cycle  manager_ms  bare_ms\n");
            for (int i = 0; i < cycles; ++i) std::printf("%5d  %10.1f  %7.1f\n", i, mgr[i], bare[i]);
            double m = median(mgr), b = median(bare);
            std::printf("median manager %.1f ms, bare %.1f ms, ratio %.2f (goal <= 1.2 or +30 ms: %s)\n", m,
                        b, b > 0 ? m / b : -1.0, (m <= 1.2 * b || m <= b + 30) ? "met" : "missed");
            std::fflush(stdout);
        },
        std::chrono::minutes(5));
    return 0;
}
