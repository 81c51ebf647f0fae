// Instance commands and stream calls against the simulated engine of qx-cpu1
// (a process of its own), each beside the bare path it stands on:
//
//  - queued instance commands per second (QX_PE_QueueInstanceCommandF8 into a
//    64 KiB command buffer that the engine reads, 56 bytes a record) against
//    bare QX_CC_CBuf_Write of 56-byte records into a 64 KiB ring the second
//    CPU sinks (goal: at least 0.8 times the rate);
//  - a plain stream call (QX_PE_SetStreamParam1028, 4 words) against a bare
//    16-byte QX_CC_RPC_Call to the second CPU's echo service (goal: at most
//    1.1 times the time).
//
//   cmake --preset release && cmake --build --preset release --target bench_pe_streams
//   build/release/bench/bench_pe_streams [records, default 2000000] [calls, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/pe_bench.h"
#include "multicpu/qx_cc.h"
#include "multicpu/qx_cc_cbuf.h"
#include "pe/pe_instance.h"
#include "pe/pe_stream.h"
#include "support/cpu1_fixture.h"

namespace {

using pebench::bare_call;
using pebench::Clock;
using pebench::hex;
using pebench::seconds_since;

constexpr uint32_t kRing = 64 * 1024, kRecord = 56;

void fail(const char* what) {
    std::fprintf(stderr, "bench_pe_streams: %s\n", what);
    std::exit(1);
}

void back_off(unsigned* idle) {
    if (++*idle > 1000)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    else
        std::this_thread::yield();
}

// The records the engine has read of instance id (`pe instances`).
uint64_t records_read(qxtest::Cpu1Board& b, uint32_t id) {
    std::istringstream in(b.ctl("pe instances"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(hex(id) + " ", 0) != 0) continue;
        auto at = line.find(" records ");
        return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 9, nullptr, 10);
    }
    return 0;
}

// Records per second queued until the engine has read them all.
double queued(qxtest::Cpu1Board& b, QX_PE_Context ctx, uint64_t total) {
    QX_PE_DataBuffer data = nullptr, cmd = nullptr;
    uint32_t id = 0;
    if (QX_PE_CreateDataBuffer(ctx, 4096, &data) != QX_OK || QX_PE_CreateDataBuffer(ctx, kRing, &cmd) != QX_OK ||
        QX_PE_AttachBuffer(ctx, data, cmd) != QX_OK || QX_PE_CreateInstance(ctx, 1, data, 0, &id) != QX_OK)
        fail("instance");
    PE_InstanceRecord* rec = PE_FindInstance(ctx, id);
    auto t = Clock::now();
    unsigned idle = 0;
    for (uint64_t done = 0; done < total;) {
        QX_Status st = QX_PE_QueueInstanceCommandF8(ctx, id, static_cast<uint32_t>(done));
        if (st == QX_OK || st == QX_ERR_OUT_OF_RANGE) {  // written, or waiting in the queue
            ++done;
            idle = 0;
        } else if (st == QX_ERR_FAILED) {  // 16 wait: the engine is behind; they go when it made room
            if (PE_FlushCommandQueue(ctx, rec) != QX_OK) back_off(&idle);
        } else {
            fail("queue");
        }
    }
    while (rec->waiting) {
        if (PE_FlushCommandQueue(ctx, rec) != QX_OK) back_off(&idle);
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (records_read(b, id) < total) {
        if (Clock::now() > deadline) fail("engine did not read every record");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double rate = double(total) / seconds_since(t);
    QX_PE_DestroyInstance(ctx, id);
    QX_PE_DestroyDataBuffer(ctx, data);
    QX_PE_DestroyDataBuffer(ctx, cmd);
    return rate;
}

// Records per second of bare 56-byte writes into a ring the second CPU sinks.
double bare_records(qxtest::Cpu1Board& b, uint64_t total) {
    QX_CC_CBuf cb = nullptr;
    uint32_t ringId = QX_CC_SERVICE_NEW;
    if (QX_CC_CBuf_Create(&cb, &ringId, QX_CC_CBUF_PRODUCER, kRing, kRing / 4, QX_CC_CBUF_ALIGN64) != QX_OK)
        fail("ring");
    const uint64_t bytes = total * kRecord;
    if (b.ctl("cbuf sink " + hex(ringId) + " " + std::to_string(bytes) + " " + std::to_string(kRecord)) != "ok")
        fail("sink");
    uint8_t record[kRecord] = {0xF8};
    auto t = Clock::now();
    unsigned idle = 0;
    for (uint64_t done = 0; done < total;) {
        if (QX_CC_CBuf_GetFreeSpace(cb) < static_cast<int32_t>(kRecord)) {
            back_off(&idle);
            continue;
        }
        uint32_t n = kRecord;
        if (QX_CC_CBuf_Write(cb, &n, record) != QX_OK || n != kRecord) fail("write");
        ++done;
        idle = 0;
    }
    std::string verdict = b.ctl("cbuf wait " + hex(ringId));
    double rate = double(total) / seconds_since(t);
    QX_CC_CBuf_Destroy(&cb);
    if (verdict != "done " + std::to_string(bytes)) fail(("sink: " + verdict).c_str());
    return rate;
}

// Median microseconds of each, in alternating batches.
void calls(QX_PE_Context ctx, int n, double* streamUs, double* bareUs) {
    constexpr int kBatch = 500;
    std::vector<double> us[2];
    auto one = [&](int which) { return which ? bare_call() : QX_PE_SetStreamParam1028(ctx, 0x51, 7) == QX_OK; };
    for (int i = 0; i < kBatch; ++i)
        if (!one(0) || !one(1)) fail("call failed");
    for (int done = 0; done < n; done += kBatch)
        for (int which = 0; which < 2; ++which)
            for (int i = 0; i < kBatch; ++i) {
                auto t0 = Clock::now();
                if (!one(which)) fail("call failed");
                us[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
    for (auto& v : us) std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    *streamUs = us[0][us[0].size() / 2];
    *bareUs = us[1][us[1].size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t records = argc > 1 ? std::max(10000ull, std::strtoull(argv[1], nullptr, 10)) : 2000000;
    int n = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 20000;
    qxtest::Cpu1Board::Options opt;
    opt.mode = qxtest::Cpu1Board::Process;
    opt.overrides.set("icc_journal", "0");
    qxtest::Cpu1Board b(opt);
    if (b.ctl("service 0x7001") != "ok") fail("echo service");
    QX_PE_Context ctx = nullptr;
    if (QX_PE_Init(&ctx) != QX_OK) fail("QX_PE_Init");

    double q = 0, bare = 0;
    for (int round = 0; round < 3; ++round) {
        q = std::max(q, queued(b, ctx, records));
        bare = std::max(bare, bare_records(b, records));
    }
    std::printf("queued instance commands:         %10.0f /s (best of 3)\n", q);
    std::printf("bare 56-byte QX_CC_CBuf_Write:    %10.0f /s (best of 3)\n", bare);
    std::printf("command rate ratio:               %6.2f (goal >= 0.80)\n", q / bare);

    double streamUs = 0, bareUs = 0;
    calls(ctx, n, &streamUs, &bareUs);
    std::printf("QX_PE_SetStreamParam1028:         median %6.1f us\n", streamUs);
    std::printf("bare 16-byte QX_CC_RPC_Call:      median %6.1f us\n", bareUs);
    std::printf("call time ratio:                  %6.2f (goal <= 1.10)\n", streamUs / bareUs);

    if (QX_PE_Close(ctx) != QX_OK) fail("QX_PE_Close");
    return 0;
}
