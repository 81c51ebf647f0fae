// The network manager on the sandbox's LAN: link states and events, DHCP with
// a real udhcpc against dnsmasq, static settings, the public calls, and its
// start and stop.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "dc/DC_Api.h"
#include "dc/dc_exec.h"
#include "netmgr/autoip.h"
#include "netmgr/netmgr_internal.h"
#include "netmgr/netmgr_wifi.h"
#include "osal/qx_osal.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/lan.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "support/threads.h"

using namespace std::chrono_literals;
using qxtest::DcEvent;
using qxtest::wait_for;

namespace {

std::string addr_of(const char* name) {
    char* a = __QX_NetMgr_getAddr(name);
    std::string s = a ? a : "";
    std::free(a);
    return s;
}

std::string gw_of(const char* name) {
    char* g = __QX_NetMgr_getGW(__QX_NetMgr_getIfIndex(name));
    std::string s = g ? g : "";
    std::free(g);
    return s;
}

struct State {
    int overall, wired, linksUp, status, index;
    std::string name;
};

State state_of(QX_NetMgr_Instance* inst) {
    std::lock_guard<std::mutex> g(inst->mutex);
    return {inst->overall,          inst->wired,           inst->linksUp,
            inst->ifaces[0].status, inst->ifaces[0].index, inst->ifaces[0].name};
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

using Osal = qxtest::OsalBoard;  // the OS layer (on a board) for a sandboxed body

const DcEvent kDown{QX_DC_EVENT_NET_LINK, 1, 0};
const DcEvent kUp{QX_DC_EVENT_NET_LINK, 1, 1};

}  // namespace

TEST(NetMgrLink, CableAtStartOutInAndDriverReload) {
    qxtest::in_sandbox(
        [] {
            Osal osal;
            qxtest::Lan lan;
            ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq))) << lan.error();
            std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
            const size_t before = qxtest::settled_thread_count();
            qxtest::take_dc_events();
            QX_NetMgr_Instance* inst = nullptr;
            ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
            ASSERT_TRUE(inst);
            ASSERT_TRUE(qxtest::is_mount("/home/plovan/root"));

            // Cable in at start: 2 -> 1 without an event; the start-up
            // configuration runs DHCP on the first record.
            ASSERT_TRUE(wait_for([] { return !addr_of("eth0").empty(); }, 15s));
            EXPECT_EQ(addr_of("eth0").rfind("192.168.77.", 0), 0u);
            ASSERT_TRUE(wait_for([&] { return state_of(inst).status == 4; }, 5s));
            State s = state_of(inst);
            EXPECT_EQ(s.name, "eth0");
            EXPECT_EQ(s.wired, 1);
            EXPECT_EQ(s.overall, 1);
            EXPECT_EQ(s.linksUp, 1);
            EXPECT_TRUE(qxtest::take_dc_events().empty());
            EXPECT_EQ(QX_NetMgr_CheckConn(1), 0);
            EXPECT_EQ(QX_NetMgr_CheckDev(1), 0);
            char* list = QX_NetMgr_queryDevlist();
            ASSERT_TRUE(list);
            EXPECT_STREQ(list, "eth0");
            std::free(list);
            // The client writes its pid file again once it is in the
            // background (truncated first): wait for the text.
            EXPECT_TRUE(wait_for([] { return !qxtest::slurp("/home/plovan/root/udhcpc.eth0").empty(); }, 5s));

            // Cable out: (1, 0) once, count 0.
            ASSERT_TRUE(lan.cable(false)) << lan.error();
            ASSERT_TRUE(qxtest::wait_dc_events(1, 5s));
            ASSERT_TRUE(wait_for([&] { return state_of(inst).linksUp == 0; }, 5s));
            s = state_of(inst);
            EXPECT_EQ(s.wired, 0);
            EXPECT_EQ(s.overall, 0);
            // The link is down: the address calls answer without reading the
            // interface.
            char a[16], k[16], g[16];
            {
                qxtest::FdCapture said("/tmp/getipv4", 2);
                EXPECT_EQ(QX_NetMgr_GetIPv4("eth0", a, k, g), 1);
                EXPECT_EQ(said.text(), "QX_NetMgr_GetIPv4: device down, clear such information.\n");
            }
            EXPECT_EQ(QX_NetMgr_CheckConn(1), 1);
            EXPECT_EQ(QX_NetMgr_SetIPMode("eth0", 3), 1);  // no physical connection
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>{kDown});

            // Cable in: (1, 1) and a configuration task that gets an address.
            // The record's state and the address are still those of the
            // start-up configuration: the task's own line tells its end.
            {
                qxtest::FdCapture said("/tmp/cable-in", 2);
                ASSERT_TRUE(lan.cable(true)) << lan.error();
                ASSERT_TRUE(qxtest::wait_dc_events(1, 5s));
                ASSERT_TRUE(wait_for(
                    [] {
                        const std::string t = qxtest::slurp("/tmp/cable-in");
                        const size_t at = t.find("__QX_NetMgr_configTask: interface ");
                        return at != std::string::npos && t.find(" configured\n", at) != std::string::npos;
                    },
                    15s));
            }
            EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>{kUp});
            ASSERT_TRUE(
                wait_for([&] { return state_of(inst).status == 4 && !addr_of("eth0").empty(); }, 15s));
            EXPECT_EQ(state_of(inst).linksUp, 1);
            // The script sets the address first, then the route.
            EXPECT_TRUE(wait_for([&] { return QX_NetMgr_GetIPv4("eth0", a, k, g) == 0; }, 5s));
            EXPECT_STREQ(k, "255.255.255.0");
            EXPECT_STREQ(g, "192.168.77.1");
            char mac[18];
            EXPECT_EQ(QX_NetMgr_GetMacAddress("eth0", mac), 0);
            EXPECT_STREQ(mac, "02.00.5e.10.00.01");

            // SetIPMode: the event (0x20010, 3, 0) and DHCP again.
            EXPECT_EQ(QX_NetMgr_SetIPMode("eth0", 3), 0);
            EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>({{QX_DC_EVENT_NET_IPMODE_SET, 3, 0}}));
            EXPECT_NE(qxtest::slurp(QX_NETMGR_INTERFACES).find("iface eth0 inet dhcp\n"), std::string::npos);
            EXPECT_EQ(qxtest::slurp(QX_NETMGR_ACTIVE_FILE), "Active Network: eth0\n");

            // Driver reload: a new kernel index; the record is kept.
            const int oldIndex = state_of(inst).index;
            ASSERT_TRUE(lan.reload_driver()) << lan.error();
            ASSERT_TRUE(wait_for([&] { return state_of(inst).index != oldIndex; }, 5s));
            s = state_of(inst);
            EXPECT_EQ(s.name, "eth0");
            EXPECT_EQ(s.index, __QX_NetMgr_getIfIndex("eth0"));
            ASSERT_TRUE(wait_for([] { return !addr_of("eth0").empty(); }, 15s));
            list = QX_NetMgr_queryDevlist();
            EXPECT_STREQ(list, "eth0");
            std::free(list);

            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
            EXPECT_EQ(netmgr_current(), nullptr);
            EXPECT_TRUE(qxtest::thread_count_becomes(before)) << qxtest::thread_count() << " threads, " << before;
            // Again: a second Create neither stacks a tmpfs nor keeps old state.
            ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
            ASSERT_TRUE(wait_for([&] { return state_of(inst).linksUp == 1; }, 10s));
            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
            EXPECT_TRUE(qxtest::thread_count_becomes(before)) << qxtest::thread_count() << " threads, " << before;
            int mounts = 0;
            std::ifstream m("/proc/mounts");
            std::string src, mp, rest;
            while (m >> src >> mp && std::getline(m, rest))
                if (mp == "/home/plovan/root") ++mounts;
            EXPECT_EQ(mounts, 1);
        },
        90s);
}

TEST(NetMgrLink, NoCableAtStartAndOtherLinks) {
    qxtest::in_sandbox([] {
        Osal osal;
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq))) << lan.error();
        ASSERT_TRUE(lan.cable(false)) << lan.error();
        // Four more interfaces: "dummy" is ignored (never a record), "wlan9"
        // is of kind 3, and the fifth wired one finds no free record.
        int peer = 0;
        for (const char* n : {"eth1", "eth2", "eth3", "eth4", "dummy0", "mon3"})
            ASSERT_TRUE(
                lan.ip({"link", "add", n, "type", "veth", "peer", "name", "x" + std::to_string(++peer)}))
                << lan.error();
        qxtest::take_dc_events();
        QX_NetMgr_Instance* inst = nullptr;
        qxtest::FdCapture err("/tmp/err", 2);
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        ASSERT_TRUE(wait_for([] {
            char* l = QX_NetMgr_queryDevlist();
            bool full = l && std::string(l).size() > 10;
            std::free(l);
            return full;
        }));
        std::this_thread::sleep_for(300ms);
        State s = state_of(inst);
        EXPECT_EQ(s.wired, 2);
        EXPECT_EQ(s.linksUp, 0);
        // Plugged in later: 2 -> 1 without an event.
        ASSERT_TRUE(lan.cable(true)) << lan.error();
        ASSERT_TRUE(wait_for([&] { return state_of(inst).wired == 1; }, 5s));
        EXPECT_EQ(state_of(inst).linksUp, 1);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(qxtest::take_dc_events().empty());
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        std::string log = err.text();
        EXPECT_NE(log.find("No more configure items\n"), std::string::npos);
        EXPECT_NE(log.find("dev_changed 3\n"), std::string::npos);
        EXPECT_EQ(log.find("for lo["), std::string::npos);
        EXPECT_EQ(log.find("for x1["), std::string::npos);
    });
}

TEST(NetMgrLink, StaticBlockFromTheInterfacesFile) {
    qxtest::in_sandbox([] {
        Osal osal;
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::none))) << lan.error();
        mkdir(QX_NETMGR_SETTINGS_DIR, 0755);
        std::ofstream(QX_NETMGR_INTERFACES) << "# Generated configure file with QXP 0.1\n\n"
                                               "iface eth0 inet static\n\t address 192.168.77.20\n"
                                               "\t netmask 255.255.255.0\n\t broadcast 192.168.77.255\n"
                                               "\t gateway 192.168.77.1\n";
        QX_NetMgr_Instance* inst = nullptr;
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        ASSERT_TRUE(wait_for([] { return addr_of("eth0") == "192.168.77.20"; }, 10s));
        ASSERT_TRUE(wait_for([] { return gw_of("eth0") == "192.168.77.1"; }, 5s));
        EXPECT_EQ(state_of(inst).status, 3);
        // Written back: the values read keep their line ends.
        EXPECT_EQ(QX_NetMgr_saveConfig(), 0);
        EXPECT_EQ(qxtest::slurp(QX_NETMGR_INTERFACES),
                  "# Generated configure file with QXP 0.1\n\niface eth0 inet static\n"
                  "\t address 192.168.77.20\n\n\t netmask 255.255.255.0\n\n\t broadcast 192.168.77.255\n\n"
                  "\t gateway 192.168.77.1\n\n");
        int leftovers = 0;  // the temporary file was renamed over the old one
        if (DIR* d = opendir(QX_NETMGR_SETTINGS_DIR)) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("interfaces.", 0) == 0) ++leftovers;
            closedir(d);
        }
        EXPECT_EQ(leftovers, 0);
        struct stat st {};
        ASSERT_EQ(stat(QX_NETMGR_SETTINGS_DIR, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);

        // SetIPv4: refusals leave the interface alone but the files record the ask.
        struct Case {
            const char *name, *addr, *mask, *gw;
            int rc;
            const char* log;
        } cases[] = {
            {nullptr, "192.168.77.30", "255.255.255.0", "192.168.77.1", 1, "null device name"},
            {"eth0", nullptr, "255.255.255.0", "192.168.77.1", 1, ""},
            {"eth0", "192.168.77.30", nullptr, "192.168.77.1", 1, ""},
            {"eth0", "192.168.77.30", "255.255.255.0", nullptr, 1, ""},
            {"eth9", "192.168.77.30", "255.255.255.0", "192.168.77.1", 1, "No such device eth9"},
            {"eth0", "192168", "255.255.255.0", "192.168.77.1", 1, "is not a valid IP address"},
            {"eth0", "192.168.77.0", "255.255.255.0", "192.168.77.1", 1, "last byte zero"},
            {"eth0", "0.168.77.30", "255.255.255.0", "192.168.77.1", 1, "first byte zero"},
            {"eth0", "192.168.77.30", "255", "192.168.77.1", 1, "is not a valid IP netmask"},
            {"eth0", "192.168.77.30", "255.x.0.0", "192.168.77.1", 1, "can't convert mask_addr"},
            {"eth0", "192.168.77.30", "0.0.0.0", "192.168.77.1", 1, ""},
            {"eth0", "192.168.77.30", "255.255.255.0", "192.168.78.1", 1, "is not in the same subnet"},
            {"eth0", "192.168.77.30", "255.255.255.0", "192.168.77.0", 1, "gw address, last byte zero"},
            {"eth0", "192.168.77.30", "255.255.255.255", "192.168.77.30", 1, "wrong format"},
            // A mask with a hole: warned, then refused by the kernel, which is a failure.
            {"eth0", "192.168.77.30", "255.0.255.0", "192.168.77.1", 1,
             "is not bit match ffffff00 != ff00ff00"},
            {"eth0", "192.168.77.40", "255.255.255.0", "192.168.77.1", 0, "default gw is 192.168.77.1"},
        };
        for (const auto& c : cases) {
            qxtest::FdCapture err("/tmp/err", 2);
            EXPECT_EQ(QX_NetMgr_SetIPv4(c.name, c.addr, c.mask, c.gw), c.rc) << (c.addr ? c.addr : "-");
            std::string log = err.text();
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            if (c.rc == 0) {
                EXPECT_EQ(log.find("is not bit match"), std::string::npos);
            }
        }
        EXPECT_EQ(addr_of("eth0"), "192.168.77.40");
        EXPECT_EQ(state_of(inst).status, 4);
        EXPECT_NE(qxtest::slurp(QX_NETMGR_INTERFACES)
                      .find("\t address 192.168.77.40\n\t netmask 255.255.255.0\n"
                            "\t broadcast 192.168.77.255\n\t gateway 192.168.77.1\n"),
                  std::string::npos);
        int mode = 0;
        EXPECT_EQ(QX_NetMgr_GetIPMode("eth0", &mode), 0);
        EXPECT_EQ(mode, 2);
        // Static again through the mode call: written, read back, applied.
        qxtest::take_dc_events();
        EXPECT_EQ(QX_NetMgr_SetIPMode("eth0", 2), 0);
        EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>({{QX_DC_EVENT_NET_IPMODE_SET, 3, 0}}));
        EXPECT_EQ(addr_of("eth0"), "192.168.77.40");
        EXPECT_EQ(gw_of("eth0"), "192.168.77.1");
        EXPECT_EQ(QX_NetMgr_SetIPMode("eth9", 2), 1);
        // The gateway already in place: no route changes, 0.
        EXPECT_EQ(__QX_NetMgr_setGW(__QX_NetMgr_getIfIndex("eth0"), "192.168.77.1"), 0);

        // DNS servers land in /etc/tmpfs through the link, IPv4 or IPv6 as
        // the resolver takes them; one that does not fit the 16-byte output
        // is read back as none.
        struct DnsCase {
            const char *dns1, *dns2;
            const char *back1, *back2;
        } servers[] = {
            {"9.9.9.9", "1.1.1.1", "9.9.9.9", "1.1.1.1"},
            {"2001:db8::53", "::ffff:10.0.0.1", "2001:db8::53", "::ffff:10.0.0.1"},
            {"2001:4860:4860::8888", "9.9.9.9", "-", "9.9.9.9"},
        };
        for (const auto& c : servers) {
            SCOPED_TRACE(c.dns1);
            EXPECT_EQ(QX_NetMgr_SetDNSServer(c.dns1, c.dns2), 0);
            EXPECT_EQ(qxtest::slurp("/etc/tmpfs/resolv.conf"),
                      std::string("#Generated by qxp 0.1 \nnameserver ") + c.dns1 + "\nnameserver " + c.dns2 +
                          "\n");
            EXPECT_EQ(qxtest::slurp(QX_NETMGR_DNS_FILE),
                      std::string("static\nnameserver: ") + c.dns1 + "\nnameserver: " + c.dns2 + "\n");
            char d1[16] = "-", d2[16] = "-";
            EXPECT_EQ(QX_NetMgr_GetDNSServer("eth0", d1, d2), 0);
            EXPECT_STREQ(d1, c.back1);
            EXPECT_STREQ(d2, c.back2);
        }
        EXPECT_EQ(QX_NetMgr_SetDNSServer("", "1.1.1.1"), 1);
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
    });
}

// A value is one line of plain text: a line end (or any control character)
// in an address, a name or a key, or text after a dotted quad, is refused
// with 1, so no line of its own can reach the interfaces file, the resolver
// file or the other settings files.
TEST(NetMgrLink, SettingsTakeOnlyOneLineValues) {
    qxtest::in_sandbox([] {
        Osal osal;
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up()) << lan.error();
        QX_NetMgr_Instance* inst = nullptr;
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        ASSERT_TRUE(wait_for([&] { return state_of(inst).wired == 1; }, 5s));
        ASSERT_EQ(QX_NetMgr_SetIPv4("eth0", "192.168.77.40", "255.255.255.0", "192.168.77.1"), 0);
        ASSERT_EQ(QX_NetMgr_SetDNSServer("9.9.9.9", "1.1.1.1"), 0);
        ASSERT_EQ(QX_DC_WiFi_Save_Key_To_File(QX_NETMGR_PASSWORD_FILE, "old-key"), 0);
        ASSERT_EQ(QX_NetMgr_SetIPv4("wlif0", "10.0.0.5", "255.0.0.0", "10.0.0.1"),
                  1);  // no such device, recorded
        const char* files[] = {QX_NETMGR_INTERFACES, QX_NETMGR_ACTIVE_FILE,   QX_NETMGR_IP_FILE,
                               QX_NETMGR_DNS_FILE,   QX_NETMGR_PASSWORD_FILE, "/etc/tmpfs/resolv.conf"};
        std::vector<std::string> before;
        for (const char* f : files) before.push_back(qxtest::slurp(f));
        ASSERT_NE(before[0].find("iface eth0 inet static\n"), std::string::npos) << before[0];

        // A plain request is still recorded as the active network (the
        // settings files record a request before it is checked); one with a
        // control character is refused before anything is written.
        struct Case {
            const char* what;
            bool control;
            std::function<int()> call;
        } cases[] = {
            {"address with a second line", true,
             [] {
                 return QX_NetMgr_SetIPv4("eth0", "192.168.77.41\niface eth0 inet dhcp", "255.255.255.0",
                                          "192.168.77.1");
             }},
            {"address with text after it", false,
             [] {
                 return QX_NetMgr_SetIPv4("eth0", "192.168.77.41 iface", "255.255.255.0", "192.168.77.1");
             }},
            {"netmask with a line end", true,
             [] { return QX_NetMgr_SetIPv4("eth0", "192.168.77.41", "255.255.255.0\n", "192.168.77.1"); }},
            {"gateway with text after it", false,
             [] { return QX_NetMgr_SetIPv4("eth0", "192.168.77.41", "255.255.255.0", "192.168.77.1 x"); }},
            {"WiFi address with a second line", true,
             [] {
                 return QX_NetMgr_SetIPv4("wlif0", "10.0.0.6\ngateway: 10.9.9.9", "255.0.0.0", "10.0.0.1");
             }},
            {"name with a line end", true,
             [] { return QX_NetMgr_SetIPv4("eth0\n", "192.168.77.41", "255.255.255.0", "192.168.77.1"); }},
            {"DNS server with a second line", true,
             [] { return QX_NetMgr_SetDNSServer("9.9.9.9\noptions ndots:15", "1.1.1.1"); }},
            {"DNS server with text after it", false,
             [] { return QX_NetMgr_SetDNSServer("9.9.9.9", "1.1.1.1 x"); }},
            {"DNS server that is a name", false,
             [] { return QX_NetMgr_SetDNSServer("dns.example", "1.1.1.1"); }},
            {"IPv6 DNS server with a second line", true,
             [] { return QX_NetMgr_SetDNSServer("9.9.9.9", "2001:db8::53\nnameserver 6.6.6.6"); }},
            {"IPv6 DNS server with text after it", false,
             [] { return QX_NetMgr_SetDNSServer("2001:db8::53;x", "1.1.1.1"); }},
            {"IPv6 DNS server with a zone", false,
             [] { return QX_NetMgr_SetDNSServer("fe80::1%eth0", "1.1.1.1"); }},
            {"DNS server that is no IPv6 address", false,
             [] { return QX_NetMgr_SetDNSServer("2001:db8::5g", "1.1.1.1"); }},
            {"IP mode of a name with a line end", true,
             [] { return QX_NetMgr_SetIPMode("eth0\nActive Network: x", 3); }},
            {"DNS mode of a name with a tab", true, [] { return QX_NetMgr_SetDNSMode("wlif0\tx", 3); }},
            {"WiFi key with a line end", true,
             [] { return QX_NetMgr_PasswdWifi(1, "secret-key\nnetwork={"); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(QX_DC_Save_Active_Network_To_File(QX_NETMGR_ACTIVE_FILE, "wlif0"), 0);
            EXPECT_EQ(c.call(), 1);
            for (size_t i = 0; i < std::size(files); ++i) {
                if (c.control || files[i] != std::string(QX_NETMGR_ACTIVE_FILE)) {
                    EXPECT_EQ(qxtest::slurp(files[i]), before[i]) << files[i];
                }
            }
        }
        EXPECT_EQ(addr_of("eth0"), "192.168.77.40");
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
    });
}

// A cable pulled while a DHCP start waits for its client (no server: the
// client would try for about 24 s): the start is stopped, and the link
// monitor reports the link down at once. First the start-up configuration,
// which runs on the link monitor itself, then a configuration task that the
// monitor joins before it reports, then that task again with the driver
// reloaded instead (the interface gone, a new one of the same name): however
// the client ends, no start counts as done.
TEST(NetMgrLink, CablePulledDuringDhcpStart) {
    qxtest::in_sandbox(
        [] {
            Osal osal;
            qxtest::Lan lan;
            ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::none))) << lan.error();
            const char* pidFile = "/home/plovan/root/udhcpc.eth0";
            qxtest::take_dc_events();
            qxtest::FdCapture err("/tmp/err", 2);
            QX_NetMgr_Instance* inst = nullptr;
            ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
            for (const char* when : {"start-up configuration", "configuration task"}) {
                SCOPED_TRACE(when);
                ASSERT_TRUE(wait_for([&] { return !qxtest::slurp(pidFile).empty(); }, 10s));  // udhcpc runs
                ASSERT_TRUE(wait_for([&] { return state_of(inst).wired == 1; }, 5s));
                ASSERT_TRUE(lan.cable(false)) << lan.error();
                EXPECT_TRUE(qxtest::wait_dc_events(1, 2s));
                EXPECT_TRUE(wait_for([&] { return state_of(inst).wired == 0; }, 10s));
                EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>{kDown});
                // In again: a configuration task with its own DHCP start.
                unlink(pidFile);
                ASSERT_TRUE(lan.cable(true)) << lan.error();
                ASSERT_TRUE(qxtest::wait_dc_events(1, 5s));
                EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>{kUp});
            }
            // The driver reloaded during the configuration task's start: the
            // client of the interface that went away is stopped as well, the
            // old link reported down and the new one up.
            ASSERT_TRUE(wait_for([&] { return !qxtest::slurp(pidFile).empty(); }, 10s));
            ASSERT_TRUE(lan.reload_driver()) << lan.error();
            EXPECT_TRUE(qxtest::wait_dc_events(2, 2s));
            EXPECT_EQ(qxtest::take_dc_events(), (std::vector<DcEvent>{kDown, kUp}));
            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
            EXPECT_EQ(count_of(err.text(), "QX_NetMgr_doDHCP: link of eth0 lost, udhcpc stopped\n"), 3u) << err.text();
            // udhcpc may see its interface go first and end with 0: the start
            // still failed.
            EXPECT_EQ(err.text().find("succeed"), std::string::npos) << err.text();
        },
        60s);
}

TEST(NetMgrLink, DhcpClientChildren) {
    qxtest::in_sandbox(
        [] {
            Osal osal;
            qxtest::Lan lan;
            ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::none))) << lan.error();
            QX_NetMgr_Instance* inst = nullptr;
            // A hostile pid file: "-9 -1" must not become "kill -9 -1".
            pid_t decoy = fork();
            if (decoy == 0) {
                execl("/bin/sleep", "sleep", "30", nullptr);
                _exit(127);
            }
            std::ofstream("/home/plovan/root/udhcpc.eth0") << "-9 -1\n";
            // No server: udhcpc would try 8 times; Destroy stops it in time.
            ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
            // udhcpc runs (it rewrote the pid file) and keeps trying.
            ASSERT_TRUE(wait_for(
                [] {
                    std::string p = qxtest::slurp("/home/plovan/root/udhcpc.eth0");
                    return !p.empty() && p != "-9 -1\n";
                },
                10s));
            std::this_thread::sleep_for(500ms);
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
            EXPECT_EQ(kill(decoy, 0), 0);  // the decoy lives
            kill(decoy, SIGKILL);
            waitpid(decoy, nullptr, 0);

            // udhcpc missing: the start is a failure (status 2).
            unlink("/usr/sbin/udhcpc");
            ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
            ASSERT_TRUE(wait_for([&] { return !state_of(inst).name.empty(); }, 5s));
            EXPECT_EQ(QX_NetMgr_doDHCP(__QX_NetMgr_getIfIndex("eth0")), 1);
            EXPECT_EQ(__QX_NetMgr_setDevStat(__QX_NetMgr_getIfIndex("eth0"), 4), 0);
            EXPECT_EQ(__QX_NetMgr_setIface(__QX_NetMgr_getIfIndex("eth0")), 1);
            EXPECT_EQ(state_of(inst).status, 2);
            // A program of device control run while a DHCP start waits keeps
            // its own status (the start waits for its own child only).
            {
                std::ofstream stand("/usr/sbin/udhcpc");
                stand << "#!/bin/sh\nsleep 1\nexit 0\n";
            }
            chmod("/usr/sbin/udhcpc", 0755);
            std::thread other([] {
                std::this_thread::sleep_for(100ms);
                for (int i = 0; i < 5; ++i) {
                    const char* three[] = {"sh", "-c", "sleep 0.05; exit 3", nullptr};
                    int st = DC_RunProgram(three, nullptr);
                    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
                }
            });
            auto t1 = std::chrono::steady_clock::now();
            EXPECT_EQ(QX_NetMgr_doDHCP(__QX_NetMgr_getIfIndex("eth0")), 0);
            EXPECT_GE(std::chrono::steady_clock::now() - t1, 900ms);
            other.join();
            EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        },
        60s);
}

TEST(NetMgrLink, OddInterfaceNameGetsDhcp) {
    qxtest::in_sandbox([] {
        Osal osal;
        const char* odd = "e$(id>p)";
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq, odd))) << lan.error();
        QX_NetMgr_Instance* inst = nullptr;
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        ASSERT_TRUE(wait_for([&] { return !addr_of(odd).empty(); }, 15s));
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        EXPECT_NE(access("p", F_OK), 0);
        EXPECT_NE(access("/p", F_OK), 0);
        EXPECT_NE(access("/home/plovan/root/p", F_OK), 0);
    });
}

TEST(NetMgrLink, DeviceControlStartsAndStopsTheManager) {
    qxtest::in_sandbox(
        [] {
            qxtest::prepare_device_control();
            Osal osal;
            qxtest::Lan lan;
            ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::dnsmasq))) << lan.error();
            std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
            // AutoIP's gateway check: the sandbox's arping (busybox).
            ASSERT_EQ(access("/usr/bin/arping", X_OK), 0);
            const size_t before = qxtest::settled_thread_count();
            for (int round = 0; round < 2; ++round) {
                qxtest::FdCapture err("/tmp/dc-err", 2);
                autoip_reset();
                // The manager's own DHCP start ends AutoIP's first attempt
                // ("killall udhcpc"): the next one follows soon.
                autoip_set_timing(300, 50);
                ASSERT_EQ(QX_DC_Init(qxtest::record_dc_event), 0);
                // AutoIP runs beside the manager and holds the DHCP address.
                ASSERT_TRUE(wait_for([] { return autoip_state() == 1; }, 15s));
                ASSERT_TRUE(wait_for(
                    [] {
                        QX_NetMgr_Instance* inst = netmgr_current();
                        return inst && state_of(inst).status == 4 && !addr_of("eth0").empty();
                    },
                    15s));
                ASSERT_TRUE(lan.cable(false)) << lan.error();
                ASSERT_TRUE(qxtest::wait_dc_events(1, 5s));
                EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>{kDown});
                EXPECT_EQ(QX_DC_Shutdown(), 0);
                EXPECT_EQ(netmgr_current(), nullptr);
                EXPECT_TRUE(qxtest::thread_count_becomes(before)) << qxtest::thread_count() << " threads, " << before;
                ASSERT_TRUE(lan.cable(true)) << lan.error();
                std::string log = err.text();
                EXPECT_TRUE(
                    qxtest::contains_in_order(log, {"__qx_netmgr_setiface: DHCP for eth0[", "] succeed\n",
                                                    "__QX_NetMgr_checkStatus net device eth0 down\n"}))
                    << log;
            }
        },
        60s);
}

// no_emulation: qx-board net joins the sandbox's namespaces (setns), which the kernel refuses to qemu-arm: its own threads share the process's filesystem attributes.
TEST(NetMgrLink, QxBoardLaysTheLanAndPullsTheCable) {
    qxtest::TempDir dir("qxnet");
    std::ofstream(dir.file("board.conf")) << "lan = dhcp\n";
    const std::string tool = qxtest::build_path("sim/qx-board");
    // Inside: the carrier comes, then goes when the cable is pulled from outside.
    const char* script =
        "w() { i=0; while [ $i -lt 100 ]; do [ \"$(cat /sys/class/net/eth0/carrier)\" = $1 ] && return 0; "
        "i=$((i+1)); sleep 0.1; done; return 1; }; w 1 && echo in && w 0 && echo out";
    qxtest::RunResult inside;
    std::thread run([&] { inside = qxtest::run({tool, "run", dir.path(), "--", "/bin/sh", "-c", script}); });
    EXPECT_TRUE(wait_for([&] { return access(dir.file("sandbox.pid").c_str(), F_OK) == 0; }, 10s));
    std::this_thread::sleep_for(1s);
    auto net = qxtest::run({tool, "net", dir.path(), "cable", "down"});
    EXPECT_EQ(net.status, 0) << net.err;
    run.join();
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.out, "in\nout\n");
    auto bad = qxtest::run({tool, "net", dir.path(), "cable", "sideways"});
    EXPECT_EQ(bad.status, 2);
}

TEST(NetMgrLink, InterfaceUtilities) {
    qxtest::in_sandbox([] {
        Osal osal;
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::none))) << lan.error();
        const int eth0 = __QX_NetMgr_getIfIndex("eth0");
        ASSERT_GT(eth0, 0);
        EXPECT_EQ(__QX_NetMgr_getIfIndex(nullptr), -1);
        EXPECT_EQ(__QX_NetMgr_getIfIndex("eth9"), -1);
        EXPECT_EQ(__QX_NetMgr_getIfName(-1), nullptr);
        char* n = __QX_NetMgr_getIfName(eth0);
        EXPECT_STREQ(n, "eth0");
        std::free(n);
        EXPECT_EQ(addr_of("eth0"), "");  // no address yet: 0.0.0.0
        EXPECT_EQ(addr_of("lo"), "");    // names of 3 characters or fewer
        EXPECT_EQ(__QX_NetMgr_getGW(eth0), nullptr);
        EXPECT_EQ(__QX_NetMgr_ifUp(eth0), -EALREADY);
        EXPECT_EQ(__QX_NetMgr_ifDown(eth0), 0);
        EXPECT_EQ(__QX_NetMgr_ifDown(eth0), -EALREADY);
        EXPECT_EQ(__QX_NetMgr_ifUp(eth0), 0);
        EXPECT_EQ(__QX_NetMgr_setIPv4(eth0, "192.168.77.9", "255.255.255.0", "192.168.77.255"), 0);
        EXPECT_EQ(addr_of("eth0"), "192.168.77.9");
        EXPECT_EQ(__QX_NetMgr_setIPv4(eth0, "192.168.77.300", "255.255.255.0", "192.168.77.255"), 1);
        EXPECT_EQ(__QX_NetMgr_setGW(eth0, "192.168.77.1"), 0);
        EXPECT_EQ(gw_of("eth0"), "192.168.77.1");
        EXPECT_EQ(__QX_NetMgr_setGW(eth0, "bad"), 1);
        EXPECT_EQ(__QX_NetMgr_setGW(eth0, nullptr), 1);
        EXPECT_EQ(__QX_NetMgr_delGW(eth0, "192.168.77.1"), 0);
        EXPECT_EQ(gw_of("eth0"), "");
        EXPECT_EQ(__QX_NetMgr_delGW(eth0, "192.168.77.1"), -1);  // the kernel has no such route
        EXPECT_EQ(QX_NetMgr_DelAddr("eth0"), 0);
        EXPECT_EQ(addr_of("eth0"), "");
        EXPECT_EQ(QX_NetMgr_DelAddr("eth0"), 1);  // no address left
        EXPECT_EQ(QX_NetMgr_DelAddr(nullptr), 1);
        // Without an instance the records are not there.
        EXPECT_EQ(__QX_NetMgr_getDevStat(eth0), 1);

        // The public calls record a WiFi request in the files even when refused.
        QX_NetMgr_Instance* inst = nullptr;
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        EXPECT_EQ(QX_NetMgr_SetIPv4("wlif0", "10.0.0.5", "255.0.0.0", nullptr), 1);
        EXPECT_EQ(qxtest::slurp(QX_NETMGR_IP_FILE),
                  "static\naddress: 10.0.0.5\nnetmask: 255.0.0.0\nbroadcast: 10.255.255.255\ngateway: \n");
        EXPECT_EQ(qxtest::slurp(QX_NETMGR_ACTIVE_FILE), "Active Network: wlif0\n");
        EXPECT_EQ(QX_DC_Get_Current_Active_Network(), 2);
        EXPECT_EQ(QX_NetMgr_SetDNSMode("wlif0", 2), 1);  // no such device, but recorded
        EXPECT_EQ(qxtest::slurp(QX_NETMGR_DNS_FILE), "DHCP\n");
        EXPECT_EQ(QX_NetMgr_CheckDev(7), 1);
        EXPECT_EQ(QX_NetMgr_CheckDev(3), 0);
        EXPECT_EQ(QX_NetMgr_IsBusy(), 1);
        EXPECT_EQ(QX_NetMgr_SetIdle(), 0);
        EXPECT_EQ(QX_NetMgr_IsBusy(), 0);
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        EXPECT_EQ(QX_NetMgr_CheckConn(1), 1);  // no instance
    });
}

TEST(NetMgrLink, LostLinkMessagesAreMadeGood) {
    qxtest::in_sandbox([] {
        Osal osal;
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::none))) << lan.error();
        // A DHCP client that takes 2 s holds the monitor in its start-up
        // configuration while link messages pile up in a small buffer.
        {
            std::ofstream stand("/usr/sbin/udhcpc");
            stand << "#!/bin/sh\nsleep 2\nexit 0\n";
        }
        chmod("/usr/sbin/udhcpc", 0755);
        netmgr_set_monitor_buffer(1);  // the kernel's smallest
        qxtest::take_dc_events();
        QX_NetMgr_Instance* inst = nullptr;
        qxtest::FdCapture err("/tmp/err", 2);
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        ASSERT_TRUE(wait_for([&] { return state_of(inst).wired == 1; }, 5s));
        // A burst fills the buffer; the cable's message is lost after it.
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(lan.ip({"link", "add", "x" + std::to_string(i), "type", "veth", "peer", "name",
                                "y" + std::to_string(i)}))
                << lan.error();
        ASSERT_TRUE(lan.cable(false)) << lan.error();
        ASSERT_TRUE(qxtest::wait_dc_events(1, 10s));
        EXPECT_EQ(qxtest::take_dc_events(), std::vector<DcEvent>{kDown});
        EXPECT_EQ(state_of(inst).linksUp, 0);
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
        netmgr_set_monitor_buffer(0);
        EXPECT_NE(err.text().find("link messages lost, reading the link table again"), std::string::npos);
    });
}

TEST(NetMgrLink, UdhcpdServesTheLanToo) {
    qxtest::in_sandbox([] {
        Osal osal;
        qxtest::Lan lan;
        ASSERT_TRUE(lan.up(qxtest::dhcp_lan(qxsim::LanDhcp::udhcpd))) << lan.error();
        QX_NetMgr_Instance* inst = nullptr;
        ASSERT_EQ(QX_DC_Network_Create(&inst, qxtest::record_dc_event, 0), 0);
        // udhcpd answers the first discover after about 2 s.
        ASSERT_TRUE(wait_for([] { return !addr_of("eth0").empty(); }, 15s));
        EXPECT_EQ(addr_of("eth0").rfind("192.168.77.1", 0), 0u) << addr_of("eth0");  // the pool 100..150
        EXPECT_TRUE(wait_for([] { return gw_of("eth0") == "192.168.77.1"; }, 5s));
        EXPECT_EQ(QX_DC_Network_Destroy(inst), 0);
    });
}
