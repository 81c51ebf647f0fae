// Round trip of a remote call with 4 inline parameter bytes through the board
// seam and the simulated second CPU (qx-cpu1, a process of its own), against
// a bare ping-pong over a Unix socket between the same two processes.
//
//   bench_rpc_roundtrip [CALLS]      (a release build gives the real figures)
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_board.h"
#include "multicpu/qx_cc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kService = 0x7001;

struct Figures {
    double medianUs;
    double perSecond;
};

using Once = bool (*)(void*);

// Runs a and b in alternating batches, so that both meet the same load on
// the machine; the medians and rates of each.
void measure(int n, Once a, void* argA, Once b, void* argB, Figures* fa, Figures* fb) {
    constexpr int kBatch = 1000;
    std::vector<double> us[2];
    double seconds[2] = {};
    for (int i = 0; i < kBatch; ++i) a(argA), b(argB);  // warm up
    for (int done = 0; done < n; done += kBatch) {
        for (int which = 0; which < 2; ++which) {
            Once once = which ? b : a;
            void* arg = which ? argB : argA;
            auto batchStart = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                auto t0 = Clock::now();
                if (!once(arg)) {
                    std::fprintf(stderr, "round trip failed\n");
                    std::exit(1);
                }
                us[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            seconds[which] += std::chrono::duration<double>(Clock::now() - batchStart).count();
        }
    }
    Figures* out[2] = {fa, fb};
    for (int which = 0; which < 2; ++which) {
        auto& v = us[which];
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        *out[which] = Figures{v[v.size() / 2], v.size() / seconds[which]};
    }
}

bool one_call(void*) {
    uint8_t params[4] = {1, 2, 3, 4};
    uint8_t length = 4;
    uint16_t status = 0;
    return QX_CC_RPC_Call(kService, 1, params, &length, &status, 5000000000ull) == QX_OK && status == 0 &&
           length == 4;
}

bool one_ping(void* arg) {
    int fd = *static_cast<int*>(arg);
    uint8_t msg[8] = {4, 0, 0, 0, 1, 2, 3, 4};  // a ping of 4 bytes
    uint8_t back[64];
    return send(fd, msg, sizeof msg, 0) == 8 && recv(fd, back, sizeof back, 0) == 8;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (n < 10) n = 10;
    qxbench::Board board;
    if (!board.up()) return 1;
    board.ctl("service 0x7001");
    if (!board.start_osal()) return 1;

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = board.dir() + "/dev/QX_CC_ICC";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    Figures call, ping;
    measure(n, one_call, nullptr, one_ping, &fd, &call, &ping);
    close(fd);

    board.down();

    std::printf("remote call, 4 inline bytes:  median %.1f us, %.0f calls/s\n", call.medianUs, call.perSecond);
    std::printf("bare Unix-socket ping-pong:   median %.1f us, %.0f round trips/s\n", ping.medianUs, ping.perSecond);
    std::printf("median latency ratio: %.2f\n", call.medianUs / ping.medianUs);
    return 0;
}
