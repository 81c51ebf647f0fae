// The internet check: its checksum, how it reads received ICMP datagrams, and
// the check itself on the sandbox's LAN (names from /etc/hosts, the LAN's
// gateway answering or silent, a resolver that never answers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "netmgr/netmgr_inet.h"
#include "netmgr/netmgr_internal.h"
#include "osal/qx_exec.h"
#include "support/dc_sandbox.h"
#include "support/icmp_peer.h"
#include "support/lan.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;
using qxtest::DcEvent;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t addr(const char* quad) {
    in_addr a{};
    inet_pton(AF_INET, quad, &a);
    return a.s_addr;
}

// An IPv4 header (20 bytes, protocol ICMP) from src to dst, then the payload.
Bytes ip4(const char* src, const char* dst, const Bytes& payload) {
    Bytes b(20, 0);
    b[0] = 0x45;
    b[9] = IPPROTO_ICMP;
    uint32_t s = addr(src), d = addr(dst);
    std::memcpy(&b[12], &s, 4);
    std::memcpy(&b[16], &d, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An echo message of `type` with the identifier written little-endian.
Bytes echo(uint8_t type, uint16_t ident, uint16_t seq = 1) {
    Bytes b(64, 0);
    b[0] = type;
    b[4] = static_cast<uint8_t>(ident);
    b[5] = static_cast<uint8_t>(ident >> 8);
    b[6] = static_cast<uint8_t>(seq >> 8);
    b[7] = static_cast<uint8_t>(seq);
    return b;
}

// An ICMP error of type/code quoting an IPv4 datagram's first 28 bytes.
Bytes error_quoting(uint8_t type, const Bytes& quoted) {
    Bytes b(8, 0);
    b[0] = type;
    b.insert(b.end(), quoted.begin(), quoted.begin() + std::min<size_t>(28, quoted.size()));
    return b;
}

}  // namespace

TEST(NetMgrInet, ChecksumVectors) {
    struct Case {
        Bytes data;
        uint16_t sum;  // as the 16-bit word the board stores in memory order
    } cases[] = {
        {{}, 0xffff},
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x0d22},  // the RFC's example: bytes 22 0d
        {{0x01}, 0xfffe},                                            // odd: the last byte is a low byte
        {{0x00, 0x01, 0xf2}, 0xfe0d},
        {{0xff, 0xff, 0xff, 0xff}, 0x0000},                          // carries folded
        {Bytes(64, 0xff), 0x0000},
    };
    for (const auto& c : cases) EXPECT_EQ(__QX_NetMgr_icmpChecksum(c.data.data(), c.data.size()), c.sum);
    // A message with its checksum in place sums to 0.
    Bytes m = echo(8, 0x1234);
    uint16_t s = __QX_NetMgr_icmpChecksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(s);
    m[3] = static_cast<uint8_t>(s >> 8);
    EXPECT_EQ(__QX_NetMgr_icmpChecksum(m.data(), m.size()), 0);
}

TEST(NetMgrInet, WhatADatagramMeans) {
    const char* gw = "192.168.77.1";
    const char* me = "192.168.77.2";
    const uint16_t id = 0x4321;
    Bytes request = ip4(me, gw, echo(8, id));
    Bytes other = ip4(me, "192.168.77.9", echo(8, id));
    Bytes longHeader = ip4(gw, me, echo(0, id));
    longHeader[0] = 0x46;  // 24-byte header: the ICMP message starts 4 bytes later
    longHeader.insert(longHeader.begin() + 20, {0, 0, 0, 0});
    struct Case {
        const char* what;
        Bytes d;
        int verdict, ident;
    } cases[] = {
        {"reply from the gateway", ip4(gw, me, echo(0, id)), QX_ICMP_REPLY, id},
        {"reply with another identifier still counts", ip4(gw, me, echo(0, 0xfffe)), QX_ICMP_REPLY, -2},
        {"reply behind a header with options", longHeader, QX_ICMP_REPLY, id},
        {"reply from another host", ip4("192.168.77.9", me, echo(0, id)), QX_ICMP_SKIP, 0},
        {"a LAN host pinging the board", ip4("192.168.77.9", me, echo(8, 7)), QX_ICMP_SKIP, 0},
        {"unreachable quoting our request", ip4(gw, me, error_quoting(3, request)), QX_ICMP_ERROR, 0},
        {"time exceeded quoting our request", ip4("10.0.0.1", me, error_quoting(11, request)), QX_ICMP_ERROR, 0},
        {"unreachable about another request", ip4(gw, me, error_quoting(3, other)), QX_ICMP_SKIP, 0},
        {"unreachable about another process",
         ip4(gw, me, error_quoting(3, ip4(me, gw, echo(8, id + 1)))), QX_ICMP_SKIP, 0},
        {"unreachable with a short quote", ip4(gw, me, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0x45, 0}), QX_ICMP_SKIP, 0},
        {"empty", {}, QX_ICMP_SKIP, 0},
        {"header only", ip4(gw, me, {}), QX_ICMP_SKIP, 0},
        {"7 ICMP bytes", ip4(gw, me, Bytes{0, 0, 0, 0, 0x21, 0x43, 0}), QX_ICMP_SKIP, 0},
        {"header length beyond the datagram", Bytes{0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         QX_ICMP_SKIP, 0},
        {"header length below 20", Bytes(28, 0x41), QX_ICMP_SKIP, 0},
    };
    for (const auto& c : cases) {
        int type = -1, ident = 0;
        // A heap copy of the exact length: ASan sees any read past it.
        std::vector<uint8_t> copy(c.d);
        EXPECT_EQ(netmgr_icmp_verdict(copy.data(), copy.size(), addr(gw), id, &type, &ident), c.verdict)
            << c.what;
        if (c.verdict == QX_ICMP_REPLY) {
            EXPECT_EQ(ident, c.ident) << c.what;
        }
    }
}

TEST(NetMgrInet, GatewayArguments) {
    EXPECT_EQ(QX_NetMgr_testGW(nullptr), 1);
    EXPECT_EQ(QX_NetMgr_testGW("1"), 1);
    EXPECT_EQ(QX_NetMgr_testGW("gateway.lan"), 1);
}

namespace {

void write(const char* path, const std::string& text) {
    std::ofstream(path) << text;
}

bool in_lan(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"ip", "netns", "exec", "lan"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    QX_ExecOptions o;
    o.searchPath = true;
    o.limitMs = 10000;
    return QX_Exec_Succeeded(QX_Exec_Run(argv.data(), o));
}

int internet(QX_NetMgr_Instance* inst) {
    std::lock_guard<std::mutex> g(inst->mutex);
    return inst->internet;
}

double timed_check() {
    auto t0 = std::chrono::steady_clock::now();
    QX_NetMgr_checkInternet(nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char* const kNames[QX_NETMGR_INET_HOSTS] = {"inet-a.example", "inet-b.example", "inet-c.example",
                                                  "inet-d.example"};
const std::string kHostsBase = "127.0.0.1 localhost\n";
const std::string kHostsNames = kHostsBase + "192.0.2.10 inet-c.example\n";

// The manager on the LAN with eth0 leased and a default gateway, /etc/hosts
// holding `hosts`, the LAN's address as the resolver (nothing serves DNS
// there) and the timer stopped: the checks are called directly. Null (after a
// failure) when it could not be laid.
QX_NetMgr_Instance* manager_on_lan(qxtest::Lan& lan, const std::string& hosts) {
    if (!lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq))) {
        ADD_FAILURE() << lan.error();
        return nullptr;
    }
    netmgr_set_inet_hosts(kNames);
    write("/etc/hosts", hosts);
    QX_NetMgr_Instance* inst = nullptr;
    if (QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0) != 0) {
        ADD_FAILURE() << "no manager";
        return nullptr;
    }
    const bool gateway = qxtest::wait_for(
        [] {
            char* g = __QX_NetMgr_getGW(__QX_NetMgr_getIfIndex("eth0"));
            bool ok = g != nullptr;
            std::free(g);
            return ok;
        },
        15s);
    QX_OSAL_Timer_Stop(&inst->timer);
    write("/etc/resolv.conf", "nameserver 192.168.77.1\n");
    qxtest::take_dc_events();
    if (!gateway) {
        ADD_FAILURE() << "no default gateway";
        QX_DC_Network_Destroy(inst);
        return nullptr;
    }
    return inst;
}

}  // namespace

TEST(NetMgrInet, CheckOnTheLan) {
    qxtest::in_sandbox(
        [] {
            qxtest::OsalBoard osal;
            qxtest::Lan lan;
            QX_NetMgr_Instance* inst = manager_on_lan(lan, kHostsNames);
            ASSERT_TRUE(inst);
            EXPECT_EQ(internet(inst), 2);

            const DcEvent up{QX_DC_EVENT_NET_LINK, 3, 1}, down{QX_DC_EVENT_NET_LINK, 3, 0};
            struct Step {
                const char* what;
                const char* hosts;
                bool gatewayAnswers;
                std::vector<DcEvent> events;
                int state;
            } steps[] = {
                {"first result is reported", kHostsNames.c_str(), true, {up}, 1},
                {"names only", kHostsNames.c_str(), false, {}, 1},
                {"gateway only", kHostsBase.c_str(), true, {}, 1},
                {"neither", kHostsBase.c_str(), false, {down}, 0},
                {"neither again: nothing", kHostsBase.c_str(), false, {}, 0},
                {"names back", kHostsNames.c_str(), false, {up}, 1},
            };
            // A name missing from /etc/hosts waits for the LAN's resolver (no
            // DNS there): 1 s for the names keeps the table short. A check
            // whose gateway answers ends well before the echo's 3 s, one
            // whose gateway is silent within the limits (4 s), each with room
            // for a loaded machine.
            netmgr_set_inet_limits(1000, 3000);
            for (const auto& s : steps) {
                write("/etc/hosts", s.hosts);
                ASSERT_TRUE(in_lan({"sysctl", "-qw", std::string("net.ipv4.icmp_echo_ignore_all=") +
                                                         (s.gatewayAnswers ? "0" : "1")}));
                const double took = timed_check();
                EXPECT_EQ(qxtest::take_dc_events(), s.events) << s.what;
                EXPECT_EQ(internet(inst), s.state) << s.what;
                EXPECT_LT(took, s.gatewayAnswers ? 2.5 : 5.0) << s.what;
            }

            // A resolver that never answers: the check ends within its bound.
            netmgr_set_inet_limits(5000, 2000);
            write("/etc/hosts", kHostsBase);
            int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
            double took = timed_check();
            EXPECT_LT(took, 5.0 + 2.0 + 1.5);  // names, then the silent gateway
            EXPECT_GT(took, 4.5);  // the names' time limit was used
            EXPECT_EQ(qxtest::take_dc_events(), (std::vector<DcEvent>{down}));
            // A second check meanwhile: the earlier requests are still pending.
            netmgr_set_inet_limits(300, 300);
            took = timed_check();
            EXPECT_LT(took, 2.0);
            netmgr_set_inet_limits(5000, 2000);
            close(silent);

            // No default gateway: the state stays as it is.
            write("/etc/resolv.conf", "nameserver 192.168.77.1\n");
            write("/etc/hosts", kHostsNames);
            ASSERT_TRUE(lan.ip({"route", "del", "default"}));
            EXPECT_LT(timed_check(), 1.0);
            EXPECT_TRUE(qxtest::take_dc_events().empty());
            EXPECT_EQ(internet(inst), 0);

            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        },
        90s);
}

namespace {

bool dc_event_seen(const DcEvent& e) {
    const auto all = qxtest::dc_events();
    return std::find(all.begin(), all.end(), e) != all.end();
}

}  // namespace

// The gateway's kernel is silent and a scripted peer answers the board's echo
// request instead: only ICMP about the request decides, within one deadline.
// Then the cable is pulled while the timer's check waits for the gateway.
TEST(NetMgrInet, ScriptedGateway) {
    qxtest::in_sandbox(
        [] {
            qxtest::OsalBoard osal;
            qxtest::Lan lan;
            QX_NetMgr_Instance* inst = manager_on_lan(lan, kHostsBase);  // no name resolves
            ASSERT_TRUE(inst);
            ASSERT_TRUE(in_lan({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
            qxtest::IcmpPeer peer;
            ASSERT_TRUE(peer.ok()) << peer.error();
            // No name resolves (the LAN has no resolver): 100 ms for them.
            netmgr_set_inet_limits(100, 2000);

            using P = qxtest::IcmpPeer;
            struct Row {
                const char* what;
                std::vector<P::Act> script;
                int state;
                double atLeast, below;  // seconds the check takes
            } rows[] = {
                {"reply", {{P::reply}}, 1, 0, 0.8},
                {"reply after the deadline", {{P::reply, 2600}}, 0, 2.0, 3.0},
                {"reply within the deadline", {{P::reply, 1200}}, 1, 1.2, 2.0},
                {"another identifier counts", {{P::reply_other_id}}, 1, 0, 0.8},
                {"a reply from another host does not", {{P::reply_from_other}}, 0, 2.0, 3.0},
                {"a LAN host pings the board, then the reply", {{P::ping_board}, {P::reply, 300}}, 1, 0.3, 1.2},
                {"unreachable quoting our request fails at once", {{P::unreachable, 100}}, 0, 0, 0.5},
                {"unreachable about another request is skipped", {{P::unreachable_other}, {P::reply, 300}}, 1, 0.3, 1.2},
                {"short datagrams, then the reply", {{P::short_icmp}, {P::reply, 300}}, 1, 0.3, 1.2},
                {"garbage, then the reply", {{P::odd_garbage}, {P::reply, 300}}, 1, 0.3, 1.2},
                {"short datagrams and garbage only", {{P::short_icmp}, {P::odd_garbage}}, 0, 2.0, 3.0},
            };
            int state = 2;
            for (const auto& r : rows) {
                peer.script(r.script);
                const int seen = peer.requests();
                const double took = timed_check();
                EXPECT_EQ(peer.requests(), seen + 1) << r.what;
                EXPECT_EQ(internet(inst), r.state) << r.what;
                const auto events = qxtest::take_dc_events();
                if (r.state != state)
                    EXPECT_EQ(events, (std::vector<DcEvent>{{QX_DC_EVENT_NET_LINK, 3, r.state}})) << r.what;
                else
                    EXPECT_TRUE(events.empty()) << r.what;
                state = r.state;
                EXPECT_GE(took, r.atLeast) << r.what;
                EXPECT_LT(took, r.below) << r.what;
                // A late act must not reach the next row's check.
                ASSERT_TRUE(qxtest::wait_for([&] { return peer.answered() == peer.requests(); }, 5s));
            }
            ASSERT_EQ(internet(inst), 0);

            // Cable out while the timer's check waits for a reply that will
            // come: the link's event comes at once, and the check's late
            // answer is not reported.
            peer.script({{P::reply, 1000}});
            netmgr_set_inet_period(100);
            QX_OSAL_Timer_Start(&inst->timer);
            const int seen = peer.requests();
            ASSERT_TRUE(qxtest::wait_for([&] { return peer.requests() > seen; }, 5s));
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(lan.cable(false));
            const DcEvent wiredDown{QX_DC_EVENT_NET_LINK, 1, 0};
            EXPECT_TRUE(qxtest::wait_for([&] { return dc_event_seen(wiredDown); }, 1s));
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
            std::this_thread::sleep_for(1500ms);  // the check has ended
            EXPECT_EQ(qxtest::take_dc_events(), (std::vector<DcEvent>{wiredDown}));
            EXPECT_EQ(internet(inst), 0);
            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        },
        90s);
}
