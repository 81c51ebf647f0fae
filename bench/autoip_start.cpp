// AutoIP's start on a bare eth0 up to state 1 (a DHCP lease from dnsmasq and
// the gateway answering arping) against the bare commands it runs: the same
// udhcpc command, then "arping -c 2" to the gateway. Each round flushes eth0's
// addresses and routes first.
//
//   build/release/bench/bench_autoip_start [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_lan.h"
#include "netmgr/autoip.h"
#include "osal/qx_exec.h"
#include "support/lan.h"
#include "support/osal_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Sorts a copy and takes the element at size/2, the upper of the two middles for an even
    // count. Failed rounds enter as -1 and sort first; an empty list gives -1.
    return v.empty() ? -1 : v[v.size() / 2];
}

bool run(const std::vector<const char*>& args) {
    std::vector<const char*> argv(args);
    // The argument list is closed with a null pointer, as an argv array must be.
    argv.push_back(nullptr);
    QX_ExecOptions o;
    // Each command runs with no environment and a 30 s limit, and counts as a success only on a
    // zero result.
    o.emptyEnvironment = true;
    o.limitMs = 30000;
    return QX_Exec_Run(argv.data(), o) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 rounds, leaving both medians at -1.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    qxbench::on_lan(
        [rounds](qxtest::Lan& lan) {
            autoip_set_timing(20, 50);
            std::vector<double> autoip, bare;
            for (int i = 0; i < rounds; ++i) {
                // Flushing addresses and routes before each run keeps a lease or route from the
                // previous run from shortening this one.
                lan.ip({"addr", "flush", "dev", "eth0"});
                lan.ip({"route", "flush", "dev", "eth0"});
                autoip_reset();
                AutoIP_Context* ctx = nullptr;
                auto t0 = Clock::now();
                AutoIP_Start(&ctx, nullptr, nullptr);
                // Polls every 0.5 ms for up to 30 s; a round that never reaches state 1 is
                // recorded as -1.
                while (autoip_state() != 1 && ms_since(t0) < 30000)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                autoip.push_back(autoip_state() == 1 ? ms_since(t0) : -1);
                AutoIP_Stop(&ctx);

                lan.ip({"addr", "flush", "dev", "eth0"});
                lan.ip({"route", "flush", "dev", "eth0"});
                t0 = Clock::now();
                // The && means arping runs only after udhcpc succeeds, and either failing records
                // -1.
                const bool ok = run({"/sbin/udhcpc", "-i", "eth0", "-n", "-q", "-A", "5", "-t", "3", "-f"}) &&
                                run({"/usr/bin/arping", "-c", "2", "192.168.77.1"});
                bare.push_back(ok ? ms_since(t0) : -1);
            }
            std::printf("round  autoip_ms  bare_ms\n");
            for (int i = 0; i < rounds; ++i) std::printf("%5d  %9.1f  %7.1f\n", i, autoip[i], bare[i]);
            const double a = median(autoip), b = median(bare);
            // The goal allows AutoIP 10% over the bare commands: with a bare median of 200 ms, up
            // to 220 ms is met.
            std::printf("median autoip %.1f ms, bare %.1f ms, ratio %.2f (goal <= 1.1: %s)\n", a, b, a / b,
                        a <= 1.1 * b ? "met" : "missed");
            std::fflush(stdout);
        },
        std::chrono::minutes(5));
    return 0;
}
