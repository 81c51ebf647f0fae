// The presentation-engine client's paths against the simulated engine of
// qx-cpu1 (a process of its own), each beside the bare inter-CPU path it
// stands on:
//
//  - a 4-word PE_AgentRpcCall against a bare 16-byte QX_CC_RPC_Call to the
//    second CPU's echo service (goal: at most 1.1 times the time);
//  - events per second through the event channel (frame, message, callback)
//    against plain cross-CPU queue messages, both in batches of 250 (goal: at
//    least half the rate);
//  - an in-place feed of a 1 MiB data buffer (write pointer, commit) that the
//    engine drains, against circular-buffer streaming with QX_CC_CBuf_Write
//    into a 64 KiB ring (goal: at least 0.8 times the rate).
//
//   cmake --preset release && cmake --build --preset release --target bench_pe_paths
//   build/release/bench/bench_pe_paths [calls, default 20000] [MiB fed, default 512]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/pe_bench.h"
#include "multicpu/qx_cc.h"
#include "multicpu/qx_cc_cbuf.h"
#include "pe/pe_agent.h"
#include "support/cpu1_fixture.h"

namespace {

using pebench::bare_call;
using pebench::Clock;
using pebench::hex;
using pebench::seconds_since;

void fail(const char* what) {
    std::fprintf(stderr, "bench_pe_paths: %s\n", what);
    std::exit(1);
}

// --- calls ---

bool pe_call(QX_PE_Context ctx) {
    uint32_t block[4] = {ctx->remoteHandle, 0, 7, 0};
    uint32_t transport = 0;
    return PE_AgentRpcCall(QX_PE_RPC_GLOBAL5, QX_PE_SERVICE_ID, &transport, block, 4) == QX_OK &&
           transport == static_cast<uint32_t>(QX_PE_OK_DELIVERED) && block[3] == 0;
}

// Median microseconds of each, measured in alternating batches.
void calls(QX_PE_Context ctx, int n, double* peUs, double* bareUs) {
    constexpr int kBatch = 500;
    std::vector<double> us[2];
    for (int i = 0; i < kBatch; ++i)
        if (!pe_call(ctx) || !bare_call()) fail("call failed");
    for (int done = 0; done < n; done += kBatch) {
        for (int which = 0; which < 2; ++which) {
            for (int i = 0; i < kBatch; ++i) {
                auto t0 = Clock::now();
                if (!(which ? bare_call() : pe_call(ctx))) fail("call failed");
                us[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }
    for (auto& v : us) std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    *peUs = us[0][us[0].size() / 2];
    *bareUs = us[1][us[1].size() / 2];
}

// --- events ---

constexpr int kEventBatch = 250;
std::atomic<uint64_t> g_events{0};

int count_event(uint32_t, void*, void*) {
    g_events.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool wait_count(const std::atomic<uint64_t>& c, uint64_t want) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (c.load() < want) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // leaves the cores to the paths measured
    }
    return true;
}

double events_per_second(qxtest::Cpu1Board& b, QX_PE_Context ctx, int batches) {
    if (QX_PE_RegisterEventCallback(ctx, 20, count_event, nullptr, nullptr) != QX_OK) fail("register");
    g_events = 0;
    const std::string cmd =
        "pe burst " + hex(ctx->remoteHandle) + " " + std::to_string(kEventBatch) + " 20 8";
    auto t = Clock::now();
    for (int i = 0; i < batches; ++i) {
        std::string r = b.ctl(cmd);
        if (r != "ok") fail(("burst: " + r).c_str());
        if (!wait_count(g_events, uint64_t(i + 1) * kEventBatch)) fail("events lost");
    }
    double rate = double(batches) * kEventBatch / seconds_since(t);
    QX_PE_UnregisterEventCallback(ctx, 20, count_event);
    return rate;
}

double messages_per_second(qxtest::Cpu1Board& b, int batches) {
    QX_OSAL_MsgQ q = nullptr;
    if (QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 300) != QX_OK) fail("queue");
    std::atomic<uint64_t> got{0};
    // Read as the event thread reads its queue; a message with code 0 ends it.
    std::thread reader([&] {
        QX_OSAL_Msg m;
        while (QX_OSAL_MsgQ_Receive(q, &m) == QX_OK && m.code != 0) got.fetch_add(1);
    });
    const std::string cmd = "pe flood " + hex(QX_OSAL_MsgQ_GetId(q)) + " " + std::to_string(kEventBatch);
    auto t = Clock::now();
    for (int i = 0; i < batches; ++i) {
        if (b.ctl(cmd) != "ok") fail("flood");
        if (!wait_count(got, uint64_t(i + 1) * kEventBatch)) fail("messages lost");
    }
    double rate = double(batches) * kEventBatch / seconds_since(t);
    QX_OSAL_Msg end{0, 0, 0};
    if (QX_OSAL_MsgQ_Send(q, &end) != QX_OK) fail("queue end");
    reader.join();
    QX_OSAL_MsgQ_Destroy(&q);
    return rate;
}

// --- feeding ---

constexpr uint32_t kChunk = 4096;

// GB/s of an in-place feed of a 1 MiB data buffer that the engine drains.
double feed(qxtest::Cpu1Board& b, QX_PE_Context ctx, uint64_t total) {
    QX_PE_DataBuffer buf = nullptr;
    if (QX_PE_CreateDataBuffer(ctx, 1u << 20, &buf) != QX_OK) fail("data buffer");
    std::string verdict;
    std::thread drain(
        [&] { verdict = b.ctl("pe drain " + hex(buf->remoteId) + " " + std::to_string(total) + " copy"); });
    std::vector<uint8_t> chunk(kChunk, 0x33);
    auto t = Clock::now();
    uint64_t done = 0;
    unsigned idle = 0;
    while (done < total) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - done));
        void* p = nullptr;
        if (QX_PE_GetBufferWritePointer(ctx, buf, &n, &p) != QX_OK) fail("write pointer");
        if (n) {
            std::memcpy(p, chunk.data(), n);
            if (QX_PE_WriteBuffer(ctx, buf, nullptr, n) != QX_OK) fail("commit");
            done += n;
            idle = 0;
        } else if (++idle > 1000) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        } else {
            std::this_thread::yield();
        }
    }
    drain.join();
    double s = seconds_since(t);
    if (verdict != "count " + std::to_string(total)) fail(("drain: " + verdict).c_str());
    QX_PE_DestroyDataBuffer(ctx, buf);
    return total / s / 1e9;
}

// GB/s of QX_CC_CBuf_Write streaming into a 64 KiB ring the second CPU sinks.
double stream(qxtest::Cpu1Board& b, uint64_t total) {
    QX_CC_CBuf cb = nullptr;
    uint32_t id = QX_CC_SERVICE_NEW;
    if (QX_CC_CBuf_Create(&cb, &id, QX_CC_CBUF_PRODUCER, 64 * 1024, 16 * 1024, QX_CC_CBUF_ALIGN64) != QX_OK)
        fail("ring");
    if (b.ctl("cbuf sink " + hex(id) + " " + std::to_string(total) + " " + std::to_string(kChunk)) != "ok")
        fail("sink");
    std::vector<uint8_t> chunk(kChunk, 0x33);
    auto t = Clock::now();
    uint64_t done = 0;
    unsigned idle = 0;
    while (done < total) {
        uint32_t n = kChunk;
        if (QX_CC_CBuf_Write(cb, &n, chunk.data()) != QX_OK) fail("write");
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
    if (verdict != "done " + std::to_string(total)) fail(("stream: " + verdict).c_str());
    return total / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20000;
    uint64_t total = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 512) * uint64_t{1} << 20;
    qxtest::Cpu1Board::Options opt;
    opt.mode = qxtest::Cpu1Board::Process;
    opt.overrides.set("icc_journal", "0");
    qxtest::Cpu1Board b(opt);
    if (b.ctl("service 0x7001") != "ok") fail("echo service");
    QX_PE_Context ctx = nullptr;
    if (QX_PE_Init(&ctx) != QX_OK) fail("QX_PE_Init");

    double peUs = 0, bareUs = 0;
    calls(ctx, n, &peUs, &bareUs);
    std::printf("4-word PE_AgentRpcCall:           median %6.1f us\n", peUs);
    std::printf("bare 16-byte QX_CC_RPC_Call:      median %6.1f us\n", bareUs);
    std::printf("call time ratio:                  %6.2f (goal <= 1.10)\n", peUs / bareUs);

    const int batches = std::max(4, n / kEventBatch / 4);
    double ev = 0, msg = 0;
    for (int round = 0; round < 5; ++round) {
        ev = std::max(ev, events_per_second(b, ctx, batches));
        msg = std::max(msg, messages_per_second(b, batches));
    }
    std::printf("events through the channel:       %8.0f /s (best of 5)\n", ev);
    std::printf("bare cross-CPU messages:          %8.0f /s (best of 5)\n", msg);
    std::printf("event rate ratio:                 %6.2f (goal >= 0.50)\n", ev / msg);

    double fed = 0, streamed = 0;
    for (int round = 0; round < 3; ++round) {
        fed = std::max(fed, feed(b, ctx, total));
        streamed = std::max(streamed, stream(b, total));
    }
    std::printf("in-place feed, 1 MiB data buffer: %6.2f GB/s (best of 3)\n", fed);
    std::printf("QX_CC_CBuf_Write stream, 64 KiB:  %6.2f GB/s (best of 3)\n", streamed);
    std::printf("feed rate ratio:                  %6.2f (goal >= 0.80)\n", fed / streamed);

    if (QX_PE_Close(ctx) != QX_OK) fail("QX_PE_Close");
    return 0;
}
