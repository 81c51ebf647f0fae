// The inter-CPU data paths against qx-cpu1 running as a process of its own:
//
//  - circular-buffer streaming through a 64 KiB ring (16 KiB mirror) in 4 KiB
//    chunks, this CPU producing (QX_CC_CBuf_Write) and the second CPU
//    consuming into a buffer of its own, and the other way round
//    (QX_CC_CBuf_Read), against memcpy of the same chunks on one core (into a
//    64 KiB ring and between two 256 MiB buffers) and between two threads
//    through a bare ring;
//  - a remote call whose 200 parameter bytes (and reply) travel in a shared
//    block against one with 4 inline bytes.
//
//   cmake --preset release && cmake --build --preset release --target bench_shm_paths
//   build/release/bench/bench_shm_paths [MiB streamed, default 1024] [calls, default 20000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "multicpu/qx_cc.h"
#include "multicpu/qx_cc_cbuf.h"
#include "support/cpu1_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

constexpr uint32_t kRing = 64 * 1024, kMirror = 16 * 1024, kChunk = 4096;

// GB/s of copying `total` bytes in chunks into a ring of kRing bytes.
double memcpy_chunks(uint64_t total) {
    std::vector<uint8_t> src(kChunk, 0x5A), ring(kRing);
    auto t = Clock::now();
    for (uint64_t done = 0, at = 0; done < total; done += kChunk, at = (at + kChunk) % kRing) {
        std::memcpy(ring.data() + at, src.data(), kChunk);
        asm volatile("" ::"r"(ring.data()) : "memory");
    }
    return total / seconds_since(t) / 1e9;
}

double memcpy_large(uint64_t total) {
    const size_t n = 256u << 20;
    std::vector<uint8_t> a(n, 1), b(n, 2);
    auto t = Clock::now();
    for (uint64_t done = 0; done < total; done += n) {
        std::memcpy(b.data(), a.data(), n);
        asm volatile("" ::"r"(b.data()) : "memory");
    }
    return total / seconds_since(t) / 1e9;
}

// GB/s of the same chunks handed between two threads of this process through
// a bare ring of kRing bytes (two atomic counters, nothing else): what the
// cores themselves allow for copying in on one and out on another.
double memcpy_two_cores(uint64_t total) {
    std::vector<uint8_t> ring(kRing), src(kChunk, 0x5A), dst(kChunk);
    std::atomic<uint64_t> written{0}, read{0};
    auto t = Clock::now();
    std::thread consumer([&] {
        for (uint64_t r = 0; r < total; r += kChunk) {
            while (written.load(std::memory_order_acquire) == r) std::this_thread::yield();
            std::memcpy(dst.data(), ring.data() + r % kRing, kChunk);
            read.store(r + kChunk, std::memory_order_release);
        }
    });
    for (uint64_t w = 0; w < total; w += kChunk) {
        while (w - read.load(std::memory_order_acquire) >= kRing) std::this_thread::yield();
        std::memcpy(ring.data() + w % kRing, src.data(), kChunk);
        written.store(w + kChunk, std::memory_order_release);
    }
    consumer.join();
    return total / seconds_since(t) / 1e9;
}

// GB/s of one stream between the CPUs; this side produces or consumes.
double stream(qxtest::Cpu1Board& b, int role, uint64_t total) {
    QX_CC_CBuf cb = nullptr;
    uint32_t id = QX_CC_SERVICE_NEW;
    if (QX_CC_CBuf_Create(&cb, &id, role, kRing, kMirror, QX_CC_CBUF_ALIGN64) != QX_OK) return 0;
    std::string other = role == QX_CC_CBUF_PRODUCER ? "sink" : "source";
    if (b.ctl("cbuf " + other + " " + hex(id) + " " + std::to_string(total) + " " + std::to_string(kChunk)) != "ok")
        return 0;
    std::vector<uint8_t> chunk(kChunk, 0x33);
    auto t = Clock::now();
    uint64_t done = 0;
    unsigned idle = 0;
    while (done < total) {
        uint32_t n = kChunk;
        QX_Status st = role == QX_CC_CBUF_PRODUCER ? QX_CC_CBuf_Write(cb, &n, chunk.data())
                                                   : QX_CC_CBuf_Read(cb, &n, chunk.data());
        if (st != QX_OK) return 0;
        done += n;
        if (n) {
            idle = 0;
        } else if (++idle > 1000) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        } else {
            std::this_thread::yield();
        }
    }
    std::string verdict = b.ctl("cbuf wait " + hex(id));
    double s = seconds_since(t);
    QX_CC_CBuf_Destroy(&cb);
    if (verdict != "done " + std::to_string(total)) {
        std::fprintf(stderr, "second CPU: %s\n", verdict.c_str());
        return 0;
    }
    return total / s / 1e9;
}

// Microseconds per call of function 1 (echo) of the second CPU's test service.
double call_us(uint32_t service, size_t bytes, int calls) {
    std::vector<uint8_t> buf(bytes, 0x42);
    auto t = Clock::now();
    for (int i = 0; i < calls; ++i) {
        uint8_t length = static_cast<uint8_t>(bytes);
        uint16_t status = 0;
        if (QX_CC_RPC_Call(service, 1, buf.data(), &length, &status, 5000000000ull) != QX_OK || status != 0 ||
            length != bytes)
            return -1;
    }
    return seconds_since(t) * 1e6 / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1024) << 20;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 20000;

    qxtest::Cpu1Board::Options opt;
    opt.mode = qxtest::Cpu1Board::Process;
    opt.overrides.set("icc_journal", "0");
    qxtest::Cpu1Board b(opt);
    if (b.osalStatus() != QX_OK) return 1;

    std::printf("memcpy, 4 KiB chunks into a 64 KiB ring: %6.2f GB/s\n", memcpy_chunks(total));
    std::printf("memcpy, 256 MiB buffers:                 %6.2f GB/s\n", memcpy_large(total));
    std::printf("memcpy in and out, 2 threads, bare ring: %6.2f GB/s\n", memcpy_two_cores(total));
    for (int role : {QX_CC_CBUF_PRODUCER, QX_CC_CBUF_CONSUMER}) {
        double best = 0;
        for (int round = 0; round < 3; ++round) best = std::max(best, stream(b, role, total));
        std::printf("stream %s the second CPU (best of 3):   %6.2f GB/s\n",
                    role == QX_CC_CBUF_PRODUCER ? "to  " : "from", best);
    }

    const uint32_t service = 0x7001;
    if (b.ctl("service " + hex(service)) != "ok") return 1;
    call_us(service, 4, calls / 10);  // warm up: slots, threads
    double inline4 = call_us(service, 4, calls), shm200 = call_us(service, 200, calls);
    std::printf("remote call, 4 bytes inline:             %6.1f us\n", inline4);
    std::printf("remote call, 200 bytes in a shared block: %6.1f us (%.2fx)\n", shm200, shm200 / inline4);
    return 0;
}
