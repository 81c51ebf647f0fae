// The internet check on the sandbox's LAN (the four names in /etc/hosts, the
// gateway answering) against a bare loop of four getaddrinfo calls and one raw
// ICMP echo to the gateway; then the check with a resolver that never answers
// (a UDP listener on port 53 that reads nothing).
//
//   build/release/bench/bench_inet_check [ROUNDS]
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_lan.h"
#include "netmgr/netmgr_inet.h"
#include "netmgr/netmgr_internal.h"
#include "support/lan.h"
#include "support/osal_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same four names go to the manager through netmgr_set_inet_hosts and to bare_check's loop, so
// both paths look up identical hosts.
const char* const kNames[QX_NETMGR_INET_HOSTS] = {"inet-a.example", "inet-b.example", "inet-c.example",
                                                  "inet-d.example"};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts a copy and takes the upper middle: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and index 2 gives 3.
// An empty vector gives -1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Four lookups one after the other and one echo request with its reply.
bool bare_check(const char* gateway) {
    // Counts the names that resolve. The check passes if any name resolves or the gateway replies.
    int resolved = 0;
    for (const char* n : kNames) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(n, nullptr, &hints, &res) == 0) {
            ++resolved;
            freeaddrinfo(res);
        }
    }
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, gateway, &to.sin_addr);
    // A 64-byte ICMP echo request: type 8 and code 0, then two checksum bytes left zero while the
    // sum is computed, then identifier and sequence bytes. The rest is zero.
    uint8_t req[64] = {8, 0, 0, 0, 0x34, 0x12, 0, 1};
    const uint16_t sum = __QX_NetMgr_icmpChecksum(req, sizeof req);
    // The checksum is stored low byte first in bytes 2 and 3.
    req[2] = static_cast<uint8_t>(sum);
    req[3] = static_cast<uint8_t>(sum >> 8);
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool reply = false;
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[192];
    // Each poll waits up to 2 s, and the loop ends on the first echo reply or when a poll returns
    // nothing. A raw IPv4 socket also delivers the IP header, so 28 is a 20-byte header plus 8
    // ICMP bytes, and buf[20] is the ICMP type, where 0 means echo reply.
    while (!reply && poll(&p, 1, 2000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        reply = n >= 28 && buf[20] == 0;
    }
    close(fd);
    return resolved > 0 || reply;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    qxbench::on_lan(
        [rounds](qxtest::Lan&) {
            // Rewrites /etc/hosts so that each of the four names resolves from the file, with no
            // DNS query.
            std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n192.0.2.10 inet-a.example\n"
                                           "192.0.2.11 inet-b.example\n192.0.2.12 inet-c.example\n"
                                           "192.0.2.13 inet-d.example\n";
            netmgr_set_inet_hosts(kNames);
            QX_NetMgr_Instance* inst = nullptr;
            // The event callback ignores every event.
            QX_DC_Network_Create(
                &inst, [](uint32_t, uintptr_t, uintptr_t) {}, 0);
            char* gw = nullptr;
            // Polls every 10 ms, for up to 15 s, until eth0 has a gateway.
            for (auto t0 = Clock::now(); !gw && ms_since(t0) < 15000;) {
                gw = __QX_NetMgr_getGW(__QX_NetMgr_getIfIndex("eth0"));
                if (!gw) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gw) {
                std::fprintf(stderr, "no gateway\n");
                return;
            }
            // The instance's timer is stopped so that it does not fire during the timed rounds.
            QX_OSAL_Timer_Stop(&inst->timer);
            std::vector<double> check, bare;
            // The manager's check and the bare check alternate within each round, so both see the
            // same LAN conditions.
            for (int i = 0; i < rounds; ++i) {
                auto t0 = Clock::now();
                QX_NetMgr_checkInternet(nullptr);
                check.push_back(ms_since(t0));
                t0 = Clock::now();
                bare_check(gw);
                bare.push_back(ms_since(t0));
            }
            // Example: bare 10 ms and check 11.5 ms give a ratio of 1.15, so the goal is met.
            const double c = median(check), b = median(bare);
            std::printf("median check %.2f ms, bare %.2f ms, ratio %.2f (goal <= 1.2: %s)\n", c, b, c / b,
                        c <= 1.2 * b ? "met" : "missed");

            // A resolver that never answers.
            std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n";
            // With only localhost left in /etc/hosts, the names go to DNS. This socket is bound to
            // loopback port 53 and never read, so queries get no answer and resolution waits out
            // the resolver's time-outs.
            int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
            std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
            auto t0 = Clock::now();
            QX_NetMgr_checkInternet(nullptr);
            const double s = ms_since(t0);
            std::printf("silent resolver: check %.0f ms (goal <= 6000: %s)\n", s,
                        s <= 6000 ? "met" : "missed");
            std::fflush(stdout);
            close(silent);
            std::free(gw);
            QX_DC_Network_Destroy(inst);
        },
        std::chrono::minutes(3));
    return 0;
}
