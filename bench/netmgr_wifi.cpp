// WiFi paths of the network manager in the sandbox, each against a bare
// client doing the same work:
//  - scan report: 11 networks from the WiFi model, scan request -> scan done
//    through the manager (scan command, monitor, 11 "BSS n" reads, report
//    lines, events) against a bare client that sends SCAN, waits for the
//    results event and reads the same 11 BSS replies. The model announces
//    results 50 ms after the request; the ratio is taken without them.
//  - WiFi start with the real wpa_supplicant on the stand-in card: start ->
//    monitor attached, against `wpa_supplicant -B` (same arguments) and the
//    first PONG.
//
//   build/release/bench/bench_netmgr_wifi [CYCLES]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netmgr/netmgr_wifi.h"
#include "board/board.h"
#include "osal/qx_exec.h"
#include "sim/tools/lib/wifi_card.h"
#include "sim/tools/lib/wifi_model.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kScanDelayMs = 50;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::atomic<int> g_done{0};
void on_event(uint32_t code, uintptr_t, uintptr_t) {
    if (code == QX_DC_EVENT_WIFI_SCAN_DONE) ++g_done;
}

void report(const char* what, const std::vector<double>& mgr, const std::vector<double>& bare, double less,
            double goal) {
    double m = median(mgr) - less, b = median(bare) - less;
    if (less > 0) std::printf("%s: whole path, median manager %.2f ms, bare %.2f ms\n", what, m + less, b + less);
    std::printf("%s: median manager %.2f ms, bare %.2f ms, ratio %.2f (goal <= %.1f: %s)\n", what, m, b,
                b > 0 ? m / b : -1.0, goal, b > 0 && m <= goal * b ? "met" : "missed");
}

void scan_bench(int cycles) {
    qxtest::OsalBoard osal;
    QX_NetMgr_Instance* inst = nullptr;
    if (QX_DC_Network_Create(&inst, on_event, 0) != 0) return;
    system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant /home/plovan_rwdata/network");
    // The card's interface, for the monitor (no daemon runs on it here).
    system("ip link add wlif0 type veth peer name ap0 && ip link set wlif0 up");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    qxsim::WifiModel model(QX_WPA_CTRL_PATH);
    if (!model.start()) return;
    for (int i = 0; i < 11; ++i) {
        char bss[256];
        std::snprintf(bss, sizeof bss,
                      "bssid=00:11:22:33:44:%02d\nfreq=2437\nqual=0\nnoise=-92\nlevel=-%d\nflags=[WPA2-PSK-CCMP][ESS]\n"
                      "ssid=Net%d\n",
                      i, 40 + i, i);
        model.add_bss(bss);
    }
    std::vector<double> mgr, bare;
    // The manager: WiFi side up on the model's socket (no daemon started).
    netmgr_wifi_init(inst);
    for (int i = 0; i < cycles; ++i) {
        int before = g_done.load();
        auto t0 = Clock::now();
        if (QX_NetMgr_ScanWifi() != 0) break;
        while (g_done.load() == before && ms_since(t0) < 5000) std::this_thread::sleep_for(std::chrono::microseconds(50));
        mgr.push_back(ms_since(t0));
    }
    netmgr_wifi_stop(inst);
    // The bare client.
    wpa_ctrl* events = wpa_ctrl_open(QX_WPA_CTRL_PATH);
    wpa_ctrl* cmd = wpa_ctrl_open(QX_WPA_CTRL_PATH);
    if (events && cmd && wpa_ctrl_attach(events) == 0) {
        char buf[2048];
        for (int i = 0; i < cycles; ++i) {
            auto t0 = Clock::now();
            size_t len = sizeof buf;
            wpa_ctrl_request(cmd, "SCAN", 4, buf, &len, nullptr);
            for (;;) {
                len = sizeof buf - 1;
                if (wpa_ctrl_pending(events) && wpa_ctrl_recv(events, buf, &len) == 0) {
                    buf[len] = '\0';
                    if (std::strstr(buf, "CTRL-EVENT-SCAN-RESULTS")) break;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
            for (int n = 0; n <= 10; ++n) {
                std::string c = "BSS " + std::to_string(n);
                len = sizeof buf;
                wpa_ctrl_request(cmd, c.data(), c.size(), buf, &len, nullptr);
            }
            bare.push_back(ms_since(t0));
        }
    }
    wpa_ctrl_close(events);
    wpa_ctrl_close(cmd);
    model.stop();
    QX_DC_Network_Destroy(inst);
    report("scan report, 11 networks", mgr, bare, kScanDelayMs, 1.3);
}

void start_bench(int cycles) {
    qxtest::OsalBoard osal;
    std::string err;
    system("mkdir -p /etc/tmpfs /home/plovan_rwdata/network");
    if (!qxsim::wifi_install_standins(&err) || !qxsim::wifi_card("usb", &err)) {
        std::fprintf(stderr, "no card: %s\n", err.c_str());
        return;
    }
    setenv("QX_BOARD", board::dir().c_str(), 1);
    QX_NetMgr_Instance* inst = nullptr;
    if (QX_DC_Network_Create(&inst, [](uint32_t, uintptr_t, uintptr_t) {}, 0) != 0) return;
    std::vector<double> mgr, bare;
    for (int i = 0; i < cycles; ++i) {
        system("/usr/sbin/modprobe usb5129");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the link monitor's record
        auto t0 = Clock::now();
        if (netmgr_wifi_init(inst) != 0) break;
        mgr.push_back(ms_since(t0));
        netmgr_wifi_destroy(inst);
    }
    system("/usr/sbin/modprobe usb5129");
    for (int i = 0; i < cycles; ++i) {
        auto t0 = Clock::now();
        const char* argv[] = {"/usr/sbin/wpa_supplicant", "-B", "-iwlif0", "-Dwext",
                              "-c" QX_NETMGR_WPA_CONF, "-P" QX_NETMGR_WPA_PIDFILE, nullptr};
        QX_Exec_Run(argv, QX_ExecOptions{});
        bool pong = false;
        while (!pong && ms_since(t0) < 5000) {
            wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
            char buf[64];
            size_t len = sizeof buf;
            pong = c && wpa_ctrl_request(c, "PING", 4, buf, &len, nullptr) == 0 && std::strncmp(buf, "PONG", 4) == 0;
            wpa_ctrl_close(c);
            if (!pong) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        bare.push_back(ms_since(t0));
        netmgr_stop_by_pid_file(QX_NETMGR_WPA_PIDFILE, [](const std::vector<std::string>&) { return true; });
    }
    QX_DC_Network_Destroy(inst);
    report("WiFi start, real wpa_supplicant", mgr, bare, 0, 1.2);
}

void ignore(int) {}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
    signal(SIGPIPE, ignore);
    qxtest::in_sandbox([cycles] { scan_bench(cycles); }, std::chrono::minutes(5));
    qxtest::in_sandbox([cycles] { start_bench(cycles); }, std::chrono::minutes(5));
    std::fflush(stdout);
    return 0;
}
