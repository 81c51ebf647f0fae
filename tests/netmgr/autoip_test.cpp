// AutoIP on the sandbox's LAN with busybox's arping, ifconfig, route and
// udhcpc behind wrappers that log their argument lists.
#include "netmgr/autoip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "netmgr/qx_netmgr.h"
#include "netmgr/netmgr_support.h"
#include "support/capture.h"
#include "support/lan.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;

namespace {

const char kArgvLog[] = "/tmp/autoip-argv.log";

void script(const std::string& path, const std::string& body) {
    unlink(path.c_str());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// The board's programs: busybox behind a wrapper that logs "PATH ARGS".
// udhcpc retries each request after 1 s instead of 3 (failures come sooner).
void install_tools() {
    const std::string log = std::string("echo \"$0 $*\" >> ") + kArgvLog + "\n";
    script("/usr/bin/arping", log + "exec /bin/busybox arping \"$@\"\n");
    script("/usr/sbin/ifconfig", log + "exec /bin/busybox ifconfig \"$@\"\n");
    script("/usr/sbin/route", log + "exec /bin/busybox route \"$@\"\n");
    script("/usr/sbin/udhcpc", log + "exec /bin/busybox udhcpc -T 1 \"$@\"\n");
    unlink(kArgvLog);
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The IPv4 addresses of an interface, " "-separated.
std::string addresses(const char* ifname) {
    std::string all;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return all;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::string(a->ifa_name).rfind(ifname, 0) != 0)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        all += std::string(all.empty() ? "" : " ") + text;
    }
    freeifaddrs(list);
    return all;
}

using nmtest::seconds_since;

}  // namespace

TEST(AutoIP, Arguments) {
    EXPECT_EQ(AutoIP_Start(nullptr, nullptr, nullptr), 0x80007057u);
    EXPECT_EQ(AutoIP_Stop(nullptr), 0x80007057u);
    EXPECT_EQ(AutoIP_GetIfIndex(nullptr), -1);
    EXPECT_EQ(AutoIP_GetIfIndex("no-such-if0"), -1);
    EXPECT_EQ(DC_NetMgr_CheckIPReady(nullptr), -1);
    EXPECT_EQ(AutoIP_setIPv4(-1, "169.254.2.1", "255.255.0.0", "169.254.255.255"), -1);
}

TEST(AutoIP, GatewayAtStartHoldsTheState) {
    qxtest::in_sandbox([] {
        qxtest::OsalBoard osal;
        install_tools();
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up()) << lan.error();
        ASSERT_TRUE(lan.ip({"route", "add", "default", "via", "192.168.77.1"})) << lan.error();
        autoip_reset();
        autoip_set_timing(300, 50);
        AutoIP_Context* ctx = nullptr;
        ASSERT_EQ(AutoIP_Start(&ctx, nullptr, nullptr), 0u);
        ASSERT_TRUE(qxtest::wait_for([] { return autoip_state() == 1; }, 10s));
        EXPECT_EQ(AutoIP_GetState(), 0);
        std::this_thread::sleep_for(1s);  // a few more rounds: gateway checks only
        EXPECT_EQ(autoip_state(), 1);
        // A second start shares the state and skips the first check.
        AutoIP_Context* second = nullptr;
        ASSERT_EQ(AutoIP_Start(&second, nullptr, nullptr), 0u);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(autoip_state(), 1);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(AutoIP_Stop(&second), 0u);
        EXPECT_EQ(AutoIP_Stop(&ctx), 0u);
        EXPECT_LT(seconds_since(t0), 4.0);
        EXPECT_EQ(ctx, nullptr);
        std::string argv = qxtest::slurp(kArgvLog);
        EXPECT_TRUE(has_line(argv, "/usr/bin/arping -c 2 192.168.77.1")) << argv;
        EXPECT_EQ(argv.find("udhcpc"), std::string::npos) << argv;

        // A stop that ends a gateway check says nothing about the gateway:
        // the state stays, and no DHCP attempt follows. The check would last
        // until its 10-s limit ends it; the stop must end it long before,
        // with room for a loaded machine.
        script("/usr/bin/arping", std::string("echo \"$0 $*\" >> ") + kArgvLog + "\nexec sleep 30\n");
        unlink(kArgvLog);
        ASSERT_EQ(AutoIP_Start(&ctx, nullptr, nullptr), 0u);
        ASSERT_TRUE(qxtest::wait_for([] { return !qxtest::slurp(kArgvLog).empty(); }, 10s));
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(AutoIP_Stop(&ctx), 0u);
        EXPECT_LT(seconds_since(t0), 6.0);
        EXPECT_EQ(autoip_state(), 1);
        argv = qxtest::slurp(kArgvLog);
        EXPECT_EQ(argv, "/usr/bin/arping -c 2 192.168.77.1\n");

        // The gateway check needs arping: a missing one is no answer.
        unlink("/usr/bin/arping");
        EXPECT_EQ(DC_NetMgr_CheckIPReady("eth0"), -1);
        // No gateway on the interface: no answer either.
        ASSERT_TRUE(lan.ip({"route", "del", "default"}));
        EXPECT_EQ(DC_NetMgr_CheckIPReady("eth0"), -1);
    });
}

// A static setting of the user's stays: while the interfaces file configures
// eth0 static AutoIP makes no DHCP attempt and sets no link-local address,
// even with a DHCP server on the LAN and a gateway that does not answer.
TEST(AutoIP, StaysOffForAStaticInterface) {
    qxtest::in_sandbox(
        [] {
            qxtest::OsalBoard osal;
            install_tools();
            qxtest::Lan lan;
            ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq))) << lan.error();
            mkdir(QX_NETMGR_SETTINGS_DIR, 0755);
            std::ofstream(QX_NETMGR_INTERFACES) << "iface eth0 inet static\n\t address 192.168.77.20\n"
                                                   "\t netmask 255.255.255.0\n\t broadcast 192.168.77.255\n"
                                                   "\t gateway 192.168.77.254\n";
            QX_NetMgr_Instance* inst = nullptr;
            ASSERT_EQ(QX_DC_Network_Create(
                          &inst, [](uint32_t, uintptr_t, uintptr_t) {}, 0),
                      0);
            ASSERT_TRUE(qxtest::wait_for([] { return addresses("eth0") == "192.168.77.20"; }, 10s));
            qxtest::FdCapture out("/tmp/autoip-out", 1);
            autoip_reset();
            autoip_set_timing(100, 50);
            AutoIP_Context* ctx = nullptr;
            ASSERT_EQ(AutoIP_Start(&ctx, nullptr, nullptr), 0u);
            const bool stepped = qxtest::wait_for([] { return autoip_steps() >= 4; }, 20s);
            const std::string said = out.text();  // standard output again (gtest's messages)
            ASSERT_TRUE(stepped);
            EXPECT_EQ(addresses("eth0"), "192.168.77.20");
            std::string argv = qxtest::slurp(kArgvLog);
            EXPECT_EQ(argv.find("udhcpc"), std::string::npos) << argv;
            EXPECT_EQ(argv.find("ifconfig"), std::string::npos) << argv;
            EXPECT_EQ(count(said, "AutoIP_ConfigureIP: eth0 is configured static, AutoIP stays off\n"), 1u)
                << said;

            // Back to DHCP in the file: AutoIP takes over again.
            std::ofstream(QX_NETMGR_INTERFACES, std::ios::trunc) << "iface eth0 inet dhcp\n";
            EXPECT_TRUE(qxtest::wait_for([] { return autoip_state() == 1; }, 20s));
            EXPECT_NE(qxtest::slurp(kArgvLog).find("udhcpc"), std::string::npos);
            EXPECT_EQ(AutoIP_Stop(&ctx), 0u);
            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        },
        60s);
}

TEST(AutoIP, DhcpThenLinkLocalThenDhcpAgain) {
    qxtest::in_sandbox(
        [] {
            qxtest::OsalBoard osal;
            install_tools();
            qxtest::Lan lan;
            qxsim::LanOptions opt = qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq);
            ASSERT_TRUE(lan.up(opt)) << lan.error();
            // Another host on the LAN already holds the first link-local address.
            ASSERT_TRUE(lan.ip({"addr", "add", "169.254.2.1/16", "dev", "lan0"}, true)) << lan.error();
            autoip_reset();
            autoip_set_timing(200, 50);
            AutoIP_Context* ctx = nullptr;
            auto out = std::make_unique<qxtest::FdCapture>("/tmp/autoip-out.txt");
            ASSERT_EQ(AutoIP_Start(&ctx, nullptr, nullptr), 0u);
            const auto stop = [&] {
                if (ctx) AutoIP_Stop(&ctx);
                out.reset();
                std::fputs(qxtest::slurp("/tmp/autoip-out.txt").c_str(), stdout);
            };
            if (!qxtest::wait_for([] { return autoip_state() == 1; }, 15s)) {
                stop();
                FAIL() << "no DHCP address";
            }

            // Server and gateway gone: back to 0, three failures, then a
            // link-local address.
            lan.stop_dhcp();
            ASSERT_TRUE(lan.ip({"addr", "del", "192.168.77.1/24", "dev", "lan0"}, true)) << lan.error();
            if (!qxtest::wait_for([] { return autoip_state() == -1; }, 40s)) {
                stop();
                FAIL() << "no link-local address";
            }
            std::string argv = qxtest::slurp(kArgvLog);
            EXPECT_TRUE(has_line(argv, "/sbin/udhcpc -i eth0 -n -q -A 5 -t 3 -f")) << argv;
            EXPECT_TRUE(has_line(argv, "/usr/bin/arping -D -c 2 -I eth0 169.254.2.1")) << argv;
            EXPECT_EQ(argv.find("ifconfig -a eth0 add 169.254.2.1 "), std::string::npos) << argv;
            EXPECT_TRUE(has_line(argv,
                                 "/sbin/ifconfig -a eth0 add 169.254.2.2 broadcast 169.254.255.255 netmask 255.255.0.0"))
                << argv;
            EXPECT_TRUE(has_line(argv, "/sbin/route add default gw 169.254.0.1 dev eth0")) << argv;
            char* gw = AutoIP_GetDefaultGW(AutoIP_GetIfIndex("eth0"));
            ASSERT_TRUE(gw);
            EXPECT_STREQ(gw, "169.254.0.1");
            std::free(gw);

            // DHCP is tried again and again meanwhile: a failed attempt
            // leaves the link-local address and its route as they are.
            const size_t tries = count(argv, "/sbin/udhcpc ");
            EXPECT_TRUE(qxtest::wait_for([&] { return count(qxtest::slurp(kArgvLog), "/sbin/udhcpc ") >= tries + 2; },
                                         20s));
            EXPECT_EQ(autoip_state(), -1);
            EXPECT_EQ(addresses("eth0"), "169.254.2.2");
            gw = AutoIP_GetDefaultGW(AutoIP_GetIfIndex("eth0"));
            EXPECT_STREQ(gw ? gw : "", "169.254.0.1");
            std::free(gw);

            // DHCP back: a DHCP address again.
            ASSERT_TRUE(lan.ip({"addr", "add", "192.168.77.1/24", "dev", "lan0"}, true)) << lan.error();
            ASSERT_TRUE(lan.start_dhcp()) << lan.error();
            ASSERT_TRUE(qxtest::wait_for([] { return autoip_state() == 1; }, 15s));
            // The lease took the interface over.
            const std::string held = addresses("eth0");
            EXPECT_EQ(held.rfind("192.168.77.", 0), 0u) << held;
            EXPECT_EQ(held.find("169.254."), std::string::npos) << held;
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(AutoIP_Stop(&ctx), 0u);
            EXPECT_LT(seconds_since(t0), 5.0);
            out.reset();
            const std::string text = qxtest::slurp("/tmp/autoip-out.txt");
            if (::testing::Test::HasFailure()) std::fputs(text.c_str(), stderr);
            for (const char* line : {"set dhcp ip", "try to set static ip", "*************set static ip success",
                                     "----------------DHCP server is down? need to change ip address--------",
                                     "----------------static ip change to DHCP IP--------"})
                EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        },
        100s);
}

TEST(AutoIP, RouteThatKeepsFailingIsBounded) {
    qxtest::in_sandbox([] {
        qxtest::OsalBoard osal;
        install_tools();
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up()) << lan.error();
        script("/usr/sbin/route", "exit 1\n");
        autoip_reset();
        autoip_set_timing(200, 100);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(AutoIP_setIPv4(AutoIP_GetIfIndex("eth0"), "169.254.2.1", "255.255.0.0", "169.254.255.255"), -1);
        EXPECT_LT(seconds_since(t0), 5.0);
    });
}
