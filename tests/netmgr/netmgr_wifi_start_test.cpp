// WiFi start and stop against the real wpa_supplicant on the stand-in card
// (a veth pair made by the modprobe stand-in), the WiFi monitor's bounds and
// the WiFi status report.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "netmgr/netmgr_support.h"
#include "netmgr/netmgr_wifi.h"
#include "sim/tools/lib/wifi_card.h"
#include "sim/tools/lib/wifi_model.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

using V = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

constexpr char kSecret[] = "Sekret-Pass-4711";
using nmtest::kFallback;

const char kTwoNetworks[] =
    "ctrl_interface=/home/plovan/root/wpa_supplicant\n"
    "update_config=1\n"
    "network={\n\tssid=\"Home\"\n\tpsk=\"first-secret-1\"\n\tkey_mgmt=WPA-PSK\n\tproto=WPA2\n}\n"
    "network={\n\tssid=\"Office\"\n\tkey_mgmt=NONE\n}\n";

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::vector<std::string> nul_split(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

int daemon_pid() {
    std::string t = qxtest::slurp(QX_NETMGR_WPA_PIDFILE);
    return t.empty() ? -1 : std::atoi(t.c_str());
}

// The daemon's reply to a request ("(failed)" when there is none).
std::string daemon_reply(wpa_ctrl* c, const std::string& cmd) {
    char reply[2048];
    size_t len = sizeof reply;
    return wpa_ctrl_request(c, cmd.data(), cmd.size(), reply, &len, nullptr) == 0 ? std::string(reply, len)
                                                                                  : std::string("(failed)");
}

// An SSID's bytes from wpa_supplicant's "GET_NETWORK <id> ssid": in quotes,
// or hex.
std::string ssid_bytes(const std::string& value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i + 1 < value.size(); i += 2)
        out += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    return out;
}

bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string p, comm, state;
    return pid > 1 && (stat >> p >> comm >> state) && state != "Z";
}

// Status lines are copied as they come (their buffer goes with the monitor).
std::mutex g_linesLock;
V g_lines;
void on_event(uint32_t code, uintptr_t p1, uintptr_t p2) {
    if (code == QX_DC_EVENT_WIFI_STATUS) {
        std::lock_guard<std::mutex> g(g_linesLock);
        g_lines.emplace_back(reinterpret_cast<const char*>(p1), static_cast<size_t>(p2));
    }
    qxtest::record_dc_event(code, p1, p2);
}
V status_lines() {
    std::lock_guard<std::mutex> g(g_linesLock);
    return g_lines;
}

// The sandbox with the board, the card stand-ins and a running manager.
struct WifiBoard {
    qxtest::OsalBoard osal;
    QX_NetMgr_Instance* inst = nullptr;
    explicit WifiBoard(const char* card) {
        EXPECT_EQ(0, system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant /home/plovan_rwdata/network"));
        std::string err;
        EXPECT_TRUE(qxsim::wifi_install_standins(&err)) << err;
        EXPECT_TRUE(qxsim::wifi_card(card, &err)) << err;
        netmgr_wifi_set_secrets(kFallback, "99999");
        setenv("QX_BOARD", board::dir().c_str(), 1);  // for the stand-ins' module list
        EXPECT_EQ(QX_DC_Network_Create(&inst, on_event, 0), 0);
    }
    ~WifiBoard() {
        if (inst) QX_DC_Network_Destroy(inst);
        netmgr_wifi_set_timing(5000, 500, 10000);
    }
    QX_NetMgr_WifiSide* side() { return netmgr_wifi_side(inst); }
    bool wait_record() {
        return qxtest::wait_for([&] {
            std::lock_guard<std::mutex> g(inst->mutex);
            for (auto& r : inst->ifaces)
                if (r.name == "wlif0") return true;
            return false;
        });
    }
};

}  // namespace

// The real daemon: its start line and environment, the two networks it read,
// a password given to it, its stop; no key in what the manager printed.
TEST(NetMgrWifiStart, RealDaemonStartAndStop) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        qxtest::FdCapture err("/tmp/stderr.txt", 2);
        {
            WifiBoard b("usb");
            write(QX_NETMGR_WPA_CONF, kTwoNetworks);
            ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
            EXPECT_EQ(V{"modprobe usb5129"}, qxsim::wifi_module_calls());
            int pid = daemon_pid();
            ASSERT_TRUE(alive(pid)) << pid;
            std::string proc = "/proc/" + std::to_string(pid);
            EXPECT_EQ((V{"/usr/sbin/wpa_supplicant", "-B", "-iwlif0", "-Dwext",
                         "-c/home/plovan_rwdata/network/wpa_supplicant.conf", "-P/home/plovan/root/wpa_supplicant.pid"}),
                      nul_split(qxtest::slurp(proc + "/cmdline")));
            EXPECT_EQ((V{"LD_LIBRARY_PATH=/home/plovan/Builds/Tarvik_Player_CPU0/lib", "PWD=/home/plovan"}),
                      nul_split(qxtest::slurp(proc + "/environ")));
            {
                std::lock_guard<std::recursive_mutex> g(b.side()->lock);
                V ssids;
                for (auto& r : b.side()->wpaCache) ssids.push_back(r.ssid.value_or("?"));
                EXPECT_EQ((V{"Home", "Office"}), ssids);
            }
            EXPECT_TRUE(netmgr_wifi_monitor_running(b.inst));

            // A scanned "Home" gets the user's key in the real daemon.
            std::string bss =
                "bssid=00:11:22:33:44:01\nfreq=2437\nqual=0\nnoise=-92\nlevel=-60\nflags=[WPA2-PSK-CCMP][ESS]\n"
                "ssid=Home\n";
            ASSERT_EQ(0, netmgr_wifi_parse(b.inst, bss.data(), bss.size()));
            EXPECT_EQ(0, QX_NetMgr_PasswdWifi(1, kSecret));
            wpa_ctrl* c = netmgr_wifi_command(b.side());
            char reply[2048];
            size_t len = sizeof reply;
            ASSERT_EQ(0, wpa_ctrl_request(c, "GET_NETWORK 0 psk", 17, reply, &len, nullptr));
            EXPECT_STREQ("*", reply);  // wpa_supplicant hides it, but has one

            // Stop: while the monitor waits for events (10 s), well within
            // that wait (the daemon's end and the module's removal take their
            // time on a loaded machine).
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
            EXPECT_FALSE(netmgr_wifi_monitor_running(b.inst));
            EXPECT_FALSE(alive(pid));
            EXPECT_EQ((V{"modprobe usb5129", "rmmod usb5129"}), qxsim::wifi_module_calls());
            EXPECT_NE(0, __QX_NetMgr_dev_drvloaded("wlif0"));
        }
        std::string text = err.text();
        EXPECT_NE(std::string::npos, text.find("execute wpa_supplicant at"));
        for (const char* secret : {kSecret, kFallback, "first-secret-1"})
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    });
}

// The cards: USB found first; SD after the USB modules are taken away; none
// gives 1 with both drivers removed. "wlif0" is matched whole.
TEST(NetMgrWifiStart, CardScenarios) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        struct Case {
            const char* card;
            int result;
            V calls;
        } cases[] = {
            {"sd", 0, {"modprobe usb5129", "rmmod usb5129", "rmmod wlif", "modprobe sd5129"}},
            {"none", 1,
             {"modprobe usb5129", "rmmod usb5129", "rmmod wlif", "modprobe sd5129", "rmmod sd5129", "rmmod sdwlif"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.card);
            WifiBoard b(c.card);
            unlink("/run/qx-wifi/calls.log");
            EXPECT_EQ(c.result, __QX_NetMgr_WIFI_init(b.inst));
            EXPECT_EQ(c.calls, qxsim::wifi_module_calls());
            if (c.result == 0) {
                EXPECT_TRUE(b.wait_record());
                EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
                EXPECT_EQ(0, system("ip link del wlif0"));
            }
        }
        // "wlif0x" is not "wlif0".
        EXPECT_EQ(0, system("ip link add wlif0x type veth peer name wlif0y"));
        EXPECT_NE(0, __QX_NetMgr_dev_drvloaded("wlif0"));
        EXPECT_EQ(0, __QX_NetMgr_dev_drvloaded("wlif0x"));
    });
}

// Exit 255: a bad file is kept as ".old" and the default written (the monitor
// then starts the daemon anew on it); with the card gone the file stays.
TEST(NetMgrWifiStart, RefusedConfiguration) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        netmgr_wifi_set_timing(5000, 10, 200);
        const std::string bad = "ctrl_interface=/home/plovan/root/wpa_supplicant\nthis is not a setting\n";
        write(QX_NETMGR_WPA_CONF, bad);
        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        EXPECT_EQ(bad, qxtest::slurp(QX_NETMGR_WPA_CONF ".old"));
        EXPECT_EQ(0u, qxtest::slurp(QX_NETMGR_WPA_CONF).find("#Generated by QXP 0.1 \nctrl_interface="));
        // The monitor's own restart brings the daemon up with the new file.
        EXPECT_TRUE(qxtest::wait_for([] { return alive(daemon_pid()); }));
        int pid = daemon_pid();

        // The card goes while the daemon runs: restarts find no wlif0 (255)
        // and keep the file as it is.
        write(QX_NETMGR_WPA_CONF, std::string(kTwoNetworks));
        unlink(QX_NETMGR_WPA_CONF ".old");
        EXPECT_EQ(0, system("/usr/sbin/rmmod usb5129"));
        kill(pid, SIGTERM);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(kTwoNetworks, qxtest::slurp(QX_NETMGR_WPA_CONF));
        EXPECT_EQ("", qxtest::slurp(QX_NETMGR_WPA_CONF ".old"));
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
    });
}

// A daemon that dies at once: the monitor restarts it at most three times,
// pausing between attempts, and stops at once when asked.
TEST(NetMgrWifiStart, DeadDaemonBounded) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        netmgr_wifi_set_timing(5000, 10, 10000);
        write("/usr/sbin/wpa_supplicant", "#!/bin/sh\necho start >> /run/qx-wifi/daemon.log\nexit 0\n");
        chmod("/usr/sbin/wpa_supplicant", 0755);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        std::this_thread::sleep_for(1500ms);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        auto us = [](const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; };
        long long cpu = us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
        EXPECT_LT(cpu, 500000) << "CPU us";
        std::string starts = qxtest::slurp("/run/qx-wifi/daemon.log");
        EXPECT_EQ(1 + QX_NETMGR_WPA_RESTARTS, static_cast<int>(std::count(starts.begin(), starts.end(), '\n')));
        EXPECT_TRUE(netmgr_wifi_monitor_running(b.inst));
        // The stop ends a daemon start that waits (up to 15 s) as well as a
        // pause; the module's removal takes its time on a loaded machine.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    });
}

// A daemon killed outright leaves its socket: the monitor's PING fails, the
// daemon's pid no longer runs, so the stale socket is removed and a new
// daemon started; the command connection finds the new one and a scan works.
TEST(NetMgrWifiStart, KilledDaemonIsStartedAgain) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        netmgr_wifi_set_timing(5000, 50, 200);  // a PING after 200 ms without events
        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        ASSERT_EQ(0, QX_NetMgr_ScanWifi());
        const int first = daemon_pid();
        ASSERT_TRUE(alive(first));
        ASSERT_EQ(0, kill(first, SIGKILL));
        EXPECT_TRUE(qxtest::wait_for([&] { return daemon_pid() != first && alive(daemon_pid()); }, 20s));
        EXPECT_EQ(0, QX_NetMgr_ScanWifi());
        EXPECT_TRUE(netmgr_wifi_monitor_running(b.inst));
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
        EXPECT_FALSE(alive(daemon_pid()));
    });
}

namespace {

// The daemon of a WiFi monitor whose PING got no PONG: the model on the
// control socket, and a stand-in process recorded in the pid file that is
// wpa_supplicant for wlif0 by its command line (a shell under that name,
// waiting on a FIFO that nobody writes).
struct PingRig {
    std::unique_ptr<qxsim::WifiModel> model;
    std::unique_ptr<qxtest::Child> daemon;
    long requests(const std::string& cmd) const {
        V j = model->journal();
        return static_cast<long>(std::count(j.begin(), j.end(), cmd));
    }
    // Until the model journalled n more PINGs than now.
    bool more_pings(long n) const {
        const long now = requests("PING");
        return qxtest::wait_for([&] { return requests("PING") >= now + n; }, 20s);
    }
};

struct PingCase {
    const char* name;
    void (*miss)(PingRig&);  // what befalls the daemon once the monitor attached
    bool dies;
};
void PrintTo(const PingCase& c, std::ostream* os) {
    *os << c.name;
}

const PingCase kPingCases[] = {
    // The PING after the missed one shows that the miss was dealt with.
    {"NoReplyWithinTheRequestsWait",
     [](PingRig& r) {
         r.model->delay_next("PING", 4500);
         EXPECT_TRUE(r.more_pings(2));
     },
     false},
    {"AReplyThatIsNoPong",
     [](PingRig& r) {
         r.model->reply("PING", "FAIL\n");
         EXPECT_TRUE(r.more_pings(2));
         r.model->reply("PING", "PONG\n");
         EXPECT_TRUE(r.more_pings(2));
     },
     false},
    // Without a pid of its own, a daemon that answers a new connection lives.
    {"NoPidButItAnswersANewConnection",
     [](PingRig& r) {
         ASSERT_EQ(0, unlink(QX_NETMGR_WPA_PIDFILE));
         r.model->delay_next("PING", 4500);
         EXPECT_TRUE(r.more_pings(3));  // the missed one, the new connection's, the next one
     },
     false},
    // Reached by a new connection only.
    {"ItsSocketMadeAnewWhileItsPidRuns",
     [](PingRig& r) {
         r.model = std::make_unique<qxsim::WifiModel>(QX_WPA_CTRL_PATH);
         ASSERT_TRUE(r.model->start());
         EXPECT_TRUE(r.more_pings(1));
     },
     false},
    {"DeadItsPidEndedItsSocketGone",
     [](PingRig& r) {
         r.daemon.reset();
         r.model.reset();
         EXPECT_TRUE(qxtest::wait_for(
             [] { return qxtest::slurp("/run/qx-wifi/daemon.log").find("start") != std::string::npos; },
             20s));
     },
     true},
};

class NetMgrWifiMonitorPing : public ::testing::TestWithParam<PingCase> {};

}  // namespace

// While the daemon's pid runs a missed PING is only a slow daemon: the WiFi
// monitor keeps its connection, attached once, and starts no daemon. A
// daemon whose pid ended and whose socket went is started again.
TEST_P(NetMgrWifiMonitorPing, OnlyADeadDaemonLosesTheConnection) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    const PingCase& c = GetParam();
    qxtest::in_sandbox([&] {
        WifiBoard b("usb");
        ASSERT_EQ(0, system("/usr/sbin/modprobe usb5129"));
        ASSERT_TRUE(b.wait_record());
        write("/usr/sbin/wpa_supplicant", "#!/bin/sh\necho start >> /run/qx-wifi/daemon.log\nexit 0\n");
        chmod("/usr/sbin/wpa_supplicant", 0755);
        ASSERT_EQ(0, system("mkdir -p " QX_WPA_CTRL_DIR " /run/standin"));
        ASSERT_EQ(0, symlink("/bin/sh", "/run/standin/wpa_supplicant"));
        ASSERT_EQ(0, mkfifo("/run/standin/hold", 0600));
        PingRig r;
        r.model = std::make_unique<qxsim::WifiModel>(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(r.model->start());
        r.daemon = std::make_unique<qxtest::Child>(
            V{"/run/standin/wpa_supplicant", "-c", "read x < /run/standin/hold", "wpa_supplicant", "-iwlif0"},
            V{}, "", "");
        write(QX_NETMGR_WPA_PIDFILE, std::to_string(r.daemon->pid()) + "\n");
        netmgr_wifi_set_timing(5000, 50, 100);  // a PING after 100 ms without events
        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        ASSERT_TRUE(qxtest::wait_for([&] { return r.model->attached() == 1; }));

        c.miss(r);
        const std::string starts = qxtest::slurp("/run/qx-wifi/daemon.log");
        if (c.dies) {
            EXPECT_NE(std::string::npos, starts.find("start"));
        } else {
            EXPECT_EQ("", starts);
            EXPECT_EQ(1, r.requests("ATTACH"));
            EXPECT_EQ(1, r.model->attached());
        }
        EXPECT_TRUE(netmgr_wifi_monitor_running(b.inst));
        QX_DC_Network_Destroy(b.inst);
        b.inst = nullptr;
    });
}

INSTANTIATE_TEST_SUITE_P(Daemons, NetMgrWifiMonitorPing, ::testing::ValuesIn(kPingCases),
                         [](const ::testing::TestParamInfo<PingCase>& i) {
                             return std::string(i.param.name);
                         });

// Another user's directory at the place of the control directory, with a
// socket of theirs at the daemon's path: the WiFi start neither takes it for
// a running daemon nor sends it anything. The directory is put aside, made
// anew as this user's own (0700), and the daemon started in it.
TEST(NetMgrWifiStart, ForeignControlDirectoryIsNotTrusted) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        ASSERT_EQ(0, mkdir(QX_WPA_CTRL_DIR, 0777));
        ASSERT_EQ(0, chmod(QX_WPA_CTRL_DIR, 0777));
        ASSERT_EQ(0, chown(QX_WPA_CTRL_DIR, 1000, 1000));
        qxsim::WifiModel planted(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(planted.start());
        ASSERT_EQ(0, chown(QX_WPA_CTRL_PATH, 1000, 1000));
        EXPECT_EQ(nullptr, wpa_ctrl_open(QX_WPA_CTRL_PATH));

        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        EXPECT_EQ(V{}, planted.journal());
        struct stat st {};
        ASSERT_EQ(0, lstat(QX_WPA_CTRL_DIR, &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 0777);
        EXPECT_TRUE(alive(daemon_pid()));
        wpa_ctrl* c = netmgr_wifi_command(b.side());
        ASSERT_NE(nullptr, c);
        EXPECT_EQ("PONG\n", daemon_reply(c, "PING"));
        EXPECT_EQ(V{}, planted.journal());
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
    });
}

// The status report: ten lines with the live level, one monitor however often
// CheckDev (2) is called, and CheckFinished ending one mid-run.
TEST(NetMgrWifiStart, StatusReport) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        netmgr_wifi_set_timing(30, 500, 10000);
        ASSERT_EQ(0, system("/usr/sbin/modprobe usb5129"));
        ASSERT_TRUE(b.wait_record());
        std::string bss = "bssid=00:11:22:33:44:01\nfreq=2437\nqual=0\nnoise=-92\nlevel=-60\nflags=[ESS]\nssid=Home\n";
        ASSERT_EQ(0, netmgr_wifi_parse(b.inst, bss.data(), bss.size()));
        {
            std::lock_guard<std::recursive_mutex> g(b.side()->lock);
            b.side()->selected = 1;
        }
        mkdir(board::path("/proc/net").c_str(), 0755);
        write(board::path("/proc/net/wireless"),
              "Inter-| sta-|   Quality        |   Discarded packets\n face | tus | link level noise |  nwid\n"
              " wlif0: 0000   70.  200.  -256        0      0      0      0      0        0\n");
        EXPECT_EQ(0, QX_NetMgr_CheckDev(2));
        EXPECT_EQ(0, QX_NetMgr_CheckDev(2));
        EXPECT_TRUE(qxtest::wait_for([&] { return !b.side()->statusRunning.load(); }));
        V lines = status_lines();
        ASSERT_EQ(10u, lines.size());
        EXPECT_EQ("ssid=\"Home\",status=\"Connected\",signal_strength=56\n", lines[0]);
        EXPECT_EQ(nullptr, b.side()->status);

        // CheckFinished: only in a WPS session, only the WiFi word, the
        // monitor ended and its buffer freed by it.
        netmgr_wifi_set_timing(200, 500, 10000);
        EXPECT_EQ(1, QX_NetMgr_CheckFinished(2));
        EXPECT_EQ(0, QX_NetMgr_CheckDev(2));
        {
            std::lock_guard<std::mutex> g(b.inst->mutex);
            b.inst->wifi = 9;
        }
        int wired = 0;
        {
            std::lock_guard<std::mutex> g(b.inst->mutex);
            wired = b.inst->wired;
        }
        EXPECT_EQ(0, QX_NetMgr_CheckFinished(1));
        EXPECT_FALSE(b.side()->statusRunning.load());
        EXPECT_EQ(0, QX_NetMgr_CheckDev(2));
        EXPECT_EQ(0, QX_NetMgr_CheckFinished(2));
        EXPECT_FALSE(b.side()->statusRunning.load());
        EXPECT_EQ(nullptr, b.side()->status);
        std::lock_guard<std::mutex> g(b.inst->mutex);
        EXPECT_EQ(0, b.inst->wifi);
        EXPECT_EQ(wired, b.inst->wired);
    });
}

// no_emulation: under the emulator the model runs through its launcher, so its process is not one the WiFi stop takes for wpa_supplicant.
TEST(NetMgrWifiStart, ModelScanAndWps) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        std::string err;
        ASSERT_TRUE(qxsim::wifi_install_model(&err)) << err;
        qxtest::take_dc_events();
        // The first scan starts the WiFi side and finds nothing.
        ASSERT_EQ(0, QX_NetMgr_ScanWifi());
        std::string log = qxtest::slurp("/run/qx-wifi/daemon.log");
        EXPECT_TRUE(qxtest::contains_in_order(
            log, {"argv: /usr/sbin/wpa_supplicant -B -iwlif0 -Dwext -c/home/plovan_rwdata/network/wpa_supplicant.conf "
                  "-P/home/plovan/root/wpa_supplicant.pid\n",
                  "env: LD_LIBRARY_PATH=/home/plovan/Builds/Tarvik_Player_CPU0/lib PWD=/home/plovan\n"}));
        auto done = [] {
            for (auto& e : qxtest::dc_events())
                if (e.code == QX_DC_EVENT_WIFI_SCAN_DONE) return true;
            return false;
        };
        ASSERT_TRUE(qxtest::wait_for(done));
        // Two networks heard, a second scan reports them.
        ASSERT_TRUE(qxsim::wifi_ap_add(board::dir(), "Home", "00:11:22:33:44:01", "[WPA2-PSK-CCMP][ESS]", 200, &err))
            << err;
        ASSERT_TRUE(qxsim::wifi_ap_add(board::dir(), "Cafe", "00:11:22:33:44:02", "[ESS]", -60, &err)) << err;
        qxtest::take_dc_events();
        ASSERT_EQ(0, QX_NetMgr_ScanWifi());
        ASSERT_TRUE(qxtest::wait_for(done));
        {
            std::lock_guard<std::recursive_mutex> g(b.side()->lock);
            V ssids;
            for (auto& e : b.side()->cache) ssids.push_back(std::to_string(e.index) + e.ssid);
            EXPECT_EQ((V{"1Home", "2Cafe"}), ssids);
        }
        size_t entries = 0;
        for (auto& e : qxtest::dc_events()) entries += e.code == QX_DC_EVENT_WIFI_SCAN_ENTRY;
        EXPECT_EQ(2u, entries);

        // A WPS session: success reaches the client as a connection.
        EXPECT_EQ(0, QX_NetMgr_WPS_PBC(nullptr));
        qxtest::take_dc_events();
        ASSERT_TRUE(qxsim::wifi_event("wps-success", &err)) << err;
        ASSERT_TRUE(qxtest::wait_dc_events(1));
        EXPECT_EQ((qxtest::DcEvent{QX_DC_EVENT_WIFI_CONNECTED, 2, 1}), qxtest::dc_events()[0]);
        int pid = daemon_pid();
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
        EXPECT_FALSE(alive(pid));
    });
}

// WPS sessions and joins by name against the model: the command each call
// sends, its result, the WiFi state 9, and no AP PIN in the log.
TEST(NetMgrWifiStart, WpsAndManualJoinCommands) {
    qxtest::in_sandbox([] {
        qxtest::FdCapture err("/tmp/stderr.txt", 2);
        {
            qxtest::OsalBoard osal;
            // The manager's run directory is a tmpfs of its own: the model
            // comes after it.
            QX_NetMgr_Instance* inst = nullptr;
            ASSERT_EQ(QX_DC_Network_Create(&inst, on_event, 0), 0);
            EXPECT_EQ(0, system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant /home/plovan_rwdata/network"));
            qxsim::WifiModel model(QX_WPA_CTRL_PATH);
            ASSERT_TRUE(model.start());
            model.reply("WPS_PIN any", "31415926");
            struct Case {
                int result;
                int (*call)();
                const char* sent;  // nullptr: nothing sent
            } cases[] = {
                {0, [] { return QX_NetMgr_WPS_PBC(nullptr); }, "WPS_PBC"},
                {0, [] { return QX_NetMgr_WPS_PBC("00:11:22"); }, "WPS_PBC"},
                {0, [] { return QX_NetMgr_WPS_PBC("00:11:22:33:44:55"); }, "WPS_PBC 00:11:22:33:44:55"},
                {0, [] { return QX_NetMgr_WPS_PIN(nullptr, nullptr); }, "WPS_PIN any"},
                {1, [] { return QX_NetMgr_WPS_PIN(nullptr, "1234567"); }, "WPS_PIN any"},
                {0, [] { return QX_NetMgr_WPS_PIN("00:11:22:33:44:55", "87654321"); },
                 "WPS_REG 00:11:22:33:44:55 87654321"},
                {0, [] { return QX_NetMgr_WPS_PIN(nullptr, "87654321"); }, "WPS_REG any 87654321"},
                {0, [] { return QX_NetMgr_WPS_PIN("", "87654321"); }, "WPS_REG  87654321"},
                {1, [] { return QX_NetMgr_JoinWifi_Manual(nullptr, 0, nullptr); }, nullptr},
                {1, [] { return QX_NetMgr_JoinWifi_Manual("Home", 6, nullptr); }, nullptr},
                {1, [] { return QX_NetMgr_JoinWifi_Manual("Home", 0, nullptr); }, nullptr},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.sent ? c.sent : "(nothing)");
                size_t before = model.journal().size();
                {
                    std::lock_guard<std::mutex> g(inst->mutex);
                    inst->wifi = 2;
                }
                EXPECT_EQ(c.result, c.call());
                V sent = model.journal();
                sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
                EXPECT_EQ(c.sent ? V{c.sent} : V{}, sent);
                std::lock_guard<std::mutex> g(inst->mutex);
                EXPECT_EQ(c.sent ? 9 : 2, inst->wifi);
            }
            QX_DC_Network_Destroy(inst);
        }
        std::string text = err.text();
        EXPECT_NE(std::string::npos, text.find("[PIN_CODE] = 31415926"));
        EXPECT_EQ(std::string::npos, text.find("87654321"));
    });
}

// Joins of every kind as the real daemon takes them (read back with
// LIST_NETWORKS and GET_NETWORK), and the key rules it sees.
TEST(NetMgrWifiStart, RealDaemonJoins) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        wpa_ctrl* c = netmgr_wifi_command(b.side());
        auto get = [&](const std::string& cmd) { return daemon_reply(c, cmd); };
        struct {
            const char* flags;
            V values;  // key_mgmt, proto, pairwise, psk, auth_alg as the daemon shows them
        } kinds[] = {
            {"[ESS]", {"NONE", "WPA RSN", "CCMP TKIP", "FAIL\n", "FAIL\n"}},
            {"[WEP][ESS]", {"NONE", "WPA RSN", "CCMP TKIP", "FAIL\n", "SHARED"}},
            {"[WPA-PSK-TKIP][ESS]", {"WPA-PSK", "WPA", "CCMP TKIP", "*", "FAIL\n"}},
            {"[WPA-EAP-TKIP][ESS]", {"WPA-EAP", "WPA", "CCMP TKIP", "*", "FAIL\n"}},
            {"[WPA2-PSK-CCMP][ESS]", {"WPA-PSK", "RSN", "CCMP TKIP", "*", "FAIL\n"}},
            {"[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]", {"WPA-PSK", "RSN", "CCMP TKIP", "*", "FAIL\n"}},
        };
        int n = 0;
        for (const auto& k : kinds) {
            ++n;
            SCOPED_TRACE(k.flags);
            std::string bss = "bssid=00:11:22:33:44:0" + std::to_string(n) + "\nfreq=2437\nqual=0\nnoise=-92\n" +
                              "level=-60\nflags=" + k.flags + "\nssid=Net" + std::to_string(n) + "\n";
            ASSERT_EQ(0, netmgr_wifi_parse(b.inst, bss.data(), bss.size()));
            ASSERT_EQ(0, QX_NetMgr_JoinWifi(n));
            std::string id = std::to_string(n - 1);
            V got;
            for (const char* name : {"key_mgmt", "proto", "pairwise", "psk", "auth_alg"})
                got.push_back(get("GET_NETWORK " + id + " " + name));
            EXPECT_EQ(k.values, got);
        }
        std::string list = get("LIST_NETWORKS");
        EXPECT_TRUE(qxtest::contains_in_order(list, {"0\tNet1\tany", "1\tNet2", "2\tNet3", "3\tNet4", "4\tNet5",
                                                     "5\tNet6\tany\t[CURRENT]"}))
            << list;

        // Keys: a passphrase of 8..63 characters, WEP keys of 5/13 characters
        // or 10/26 hex digits; the daemon has one when it shows "*".
        struct {
            int index;
            std::string key;
            int rc;
            const char* field;
        } keys[] = {
            {5, std::string(63, 'p'), 0, "psk"},
            {5, std::string(64, 'q'), 1, nullptr},
            {2, "abcde", 0, "wep_key0"},
            {2, "0123456789abcdef0123456789", 0, "wep_key0"},
            {2, "abcdefg", 1, nullptr},
        };
        for (const auto& k : keys) {
            SCOPED_TRACE(k.key);
            EXPECT_EQ(0, get("REMOVE_NETWORK all").compare(0, 2, "OK"));
            b.side()->wpaCache.clear();
            EXPECT_EQ(k.rc, QX_NetMgr_PasswdWifi(k.index, k.key.c_str()));
            if (k.field) {
                EXPECT_EQ("*", get("GET_NETWORK 0 " + std::string(k.field)));
            }
        }
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
    });
}

// Names with a quote, a backslash, a control character or bytes outside
// ASCII, as wpa_supplicant lists them, are joined under their own bytes; the
// listing read back finds each network again. A passphrase may hold a quote,
// a PSK of 64 hex digits is taken as it is.
TEST(NetMgrWifiStart, RealDaemonKeepsTheSsidBytes) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        WifiBoard b("usb");
        ASSERT_EQ(0, __QX_NetMgr_WIFI_init(b.inst));
        wpa_ctrl* c = netmgr_wifi_command(b.side());
        auto get = [&](const std::string& cmd) { return daemon_reply(c, cmd); };
        struct {
            std::string raw, listed;  // the user's bytes; as wpa_supplicant lists them
        } nets[] = {
            {"Caf\xc3\xa9", "Caf\\xc3\\xa9"},
            {"Say \"hi\"", "Say \\\"hi\\\""},
            {"C:\\net", "C:\\\\net"},
            {"a\tb\x1b", "a\\tb\\e"},
            {"Home", "Home"},
        };
        std::vector<std::string> listed;
        int n = 0;
        for (const auto& net : nets) {
            SCOPED_TRACE(net.listed);
            ++n;
            std::string bss = "bssid=00:11:22:33:44:0" + std::to_string(n) +
                              "\nfreq=2437\nqual=0\nnoise=-92\nlevel=-60\nflags=[ESS]\nssid=" + net.listed +
                              "\n";
            ASSERT_EQ(0, netmgr_wifi_parse(b.inst, bss.data(), bss.size()));
            EXPECT_EQ(0, QX_NetMgr_JoinWifi(n));
            EXPECT_EQ(net.raw, ssid_bytes(get("GET_NETWORK " + std::to_string(n - 1) + " ssid")));
            listed.push_back(std::to_string(n - 1) + "\t" + net.listed + "\t");
        }
        const std::string list = get("LIST_NETWORKS");
        EXPECT_TRUE(qxtest::contains_in_order(list, listed)) << list;
        EXPECT_EQ("ESSID: Home\n", qxtest::slurp(QX_NETMGR_ESSID_FILE));

        // Read back from the daemon, the networks are known: joining again
        // adds none, and a join by name takes the bytes.
        {
            std::lock_guard<std::recursive_mutex> g(b.side()->lock);
            b.side()->wpaCache.clear();
        }
        ASSERT_EQ(0, __QX_NetMgr_WIFI_fetchNetwork(0));
        {
            std::lock_guard<std::recursive_mutex> g(b.side()->lock);
            V ssids;
            for (auto& r : b.side()->wpaCache) ssids.push_back(r.ssid.value_or("?"));
            EXPECT_EQ((V{nets[0].raw, nets[1].raw, nets[2].raw, nets[3].raw, nets[4].raw}), ssids);
        }
        auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
        EXPECT_EQ(0, QX_NetMgr_JoinWifi_Manual("Caf\xc3\xa9", 1, ""));
        EXPECT_EQ("ESSID: Caf\xc3\xa9\n", qxtest::slurp(QX_NETMGR_ESSID_FILE));
        EXPECT_EQ(0, QX_NetMgr_JoinWifi(2));
        EXPECT_EQ("ESSID: Say \"hi\"\n", qxtest::slurp(QX_NETMGR_ESSID_FILE));
        EXPECT_EQ(lines(list), lines(get("LIST_NETWORKS"))) << "no network added";

        // Keys of a WPA network, as the daemon saves them.
        std::string bss =
            "bssid=00:11:22:33:44:09\nfreq=2437\nqual=0\nnoise=-92\nlevel=-60\n"
            "flags=[WPA2-PSK-CCMP][ESS]\nssid=Lock\n";
        ASSERT_EQ(0, netmgr_wifi_parse(b.inst, bss.data(), bss.size()));
        const std::string psk(64, 'a');
        struct {
            std::string key;
            int rc;
            const char* saved;
        } keys[] = {
            {"pass\"word 1", 0, "psk=\"pass\"word 1\"\n"},
            {psk, 0, "psk=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
            {std::string(64, 'q'), 1, nullptr},
            {"caf\xc3\xa9-pass", 1, nullptr},
        };
        for (const auto& k : keys) {
            SCOPED_TRACE(k.key);
            EXPECT_EQ(k.rc, QX_NetMgr_PasswdWifi(6, k.key.c_str()));
            if (!k.saved) continue;
            EXPECT_EQ("OK\n", get("SAVE_CONFIG"));
            EXPECT_NE(std::string::npos, qxtest::slurp(QX_NETMGR_WPA_CONF).find(k.saved))
                << qxtest::slurp(QX_NETMGR_WPA_CONF);
        }
        EXPECT_EQ(0, __QX_NetMgr_WIFI_destroy(b.inst));
    });
}

// After an exit with 255 the file is replaced (the old one kept) only when
// the card is there and no other wpa_supplicant answers.
TEST(NetMgrWifiStart, RefusalKeepsTheFileWhenNotAtFault) {
    if (qxtest::which("ip").empty()) GTEST_SKIP() << "no ip";
    qxtest::in_sandbox([] {
        qxtest::OsalBoard osal;
        ASSERT_EQ(0, system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant /home/plovan_rwdata/network"));
        ASSERT_EQ(0, system("ip link add wlif0 type veth peer name ap0"));
        const std::string mine = "ctrl_interface=/home/plovan/root/wpa_supplicant\nnetwork={\n\tssid=\"Mine\"\n}\n";
        write(QX_NETMGR_WPA_CONF, mine);
        {
            qxsim::WifiModel other(QX_WPA_CTRL_PATH);  // another instance on the socket
            ASSERT_TRUE(other.start());
            EXPECT_EQ(0, netmgr_wifi_refused("test"));
            EXPECT_EQ(mine, qxtest::slurp(QX_NETMGR_WPA_CONF));
        }
        ASSERT_EQ(0, system("ip link del wlif0"));
        EXPECT_EQ(0, netmgr_wifi_refused("test"));
        EXPECT_EQ(mine, qxtest::slurp(QX_NETMGR_WPA_CONF));
        EXPECT_EQ("", qxtest::slurp(QX_NETMGR_WPA_CONF ".old"));
        ASSERT_EQ(0, system("ip link add wlif0 type veth peer name ap0"));
        EXPECT_EQ(0, netmgr_wifi_refused("test"));
        EXPECT_EQ(mine, qxtest::slurp(QX_NETMGR_WPA_CONF ".old"));
        EXPECT_EQ(0u, qxtest::slurp(QX_NETMGR_WPA_CONF).find("#Generated by QXP 0.1 \n"));
        struct stat st {};
        ASSERT_EQ(0, stat(QX_NETMGR_WPA_CONF, &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
    });
}
