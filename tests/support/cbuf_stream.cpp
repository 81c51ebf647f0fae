/*
 * Drives one side of a seeded byte stream through a circular buffer. A producer generates the
 * bytes and places them in the ring; a consumer regenerates the same bytes from the seed and
 * compares each one it reads. Chunk sizes come from a second generator, and chunks may alternate
 * between copy calls and direct areas. When the ring is idle, the loop yields, sleeps or waits for
 * notification until a stall deadline passes.
 */
#include "support/cbuf_stream.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace qxtest {

namespace {

std::string what(const char* f, uint64_t pos, QX_Status st) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s at byte %llu: %#x", f, static_cast<unsigned long long>(pos),
                  static_cast<unsigned>(st));
    return buf;
}

}  // namespace

std::string run_cbuf_stream(QX_CC_CBuf cbuf, const StreamRun& run) {
    const bool producer = QX_CC_CBuf_GetRole(cbuf) == QX_CC_CBUF_PRODUCER;
    StreamBytes data(run.seed);
    std::minstd_rand chunks(run.seed + 1);
    std::vector<uint8_t> copy(run.maxChunk);
    std::vector<uint8_t> ahead;  // stream bytes made but not yet in the ring
    auto deadline = std::chrono::steady_clock::now() + run.stall;
    uint64_t pos = 0;
    unsigned idle = 0;
    bool useCopy = false;
    while (pos < run.total) {
        uint32_t want = run.fixedChunks ? run.maxChunk : 1 + static_cast<uint32_t>(chunks() % run.maxChunk);
        // The last chunk is cut to what remains: with total 10 and pos 8, n is 2 whatever want is.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(want, run.total - pos));
        QX_Status st;
        // With copies on, useCopy flips on each pass, so chunks alternate between Write/Read and
        // the area calls; with copies off it stays false.
        useCopy = run.copies && !useCopy;
        if (producer) {
            void* area = nullptr;
            if (!useCopy) {
                st = QX_CC_CBuf_GetWriteArea(cbuf, &n, &area);
                if (st != QX_OK) return what("write area", pos, st);
            }
            while (ahead.size() < n) ahead.push_back(data.next());
            if (useCopy) {
                st = QX_CC_CBuf_Write(cbuf, &n, ahead.data());
                if (st != QX_OK) return what("write", pos, st);
            } else {
                std::memcpy(area, ahead.data(), n);
                uint32_t done = n;
                st = QX_CC_CBuf_CommitWrite(cbuf, &done);
                if (st != QX_OK || done != n) return what("commit", pos, st);
            }
            // What did not fit goes first next time.
            ahead.erase(ahead.begin(), ahead.begin() + n);
        } else {
            const uint8_t* got;
            void* area = nullptr;
            if (useCopy) {
                st = QX_CC_CBuf_Read(cbuf, &n, copy.data());
                got = copy.data();
            } else {
                st = QX_CC_CBuf_GetReadArea(cbuf, &n, &area);
                got = static_cast<const uint8_t*>(area);
            }
            if (st != QX_OK) return what("read", pos, st);
            // Regenerating in step with pos lets the first mismatch report its absolute stream
            // position.
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t expect = data.next();
                if (got[i] != expect) {
                    char buf[120];
                    std::snprintf(buf, sizeof buf, "byte %llu is %#x, not %#x",
                                  static_cast<unsigned long long>(pos + i), got[i], expect);
                    return buf;
                }
            }
            if (!useCopy) {
                uint32_t done = n;
                st = QX_CC_CBuf_ConsumeRead(cbuf, &done);
                if (st != QX_OK || done != n) return what("consume", pos, st);
            }
        }
        pos += n;
        // Any progress resets the stall deadline; only a run of zero-byte passes lasting longer
        // than run.stall fails.
        if (n) {
            idle = 0;
            deadline = std::chrono::steady_clock::now() + run.stall;
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) return what("no progress", pos, QX_ERR_TIMEOUT);
        if (!producer && run.waitNotify) {
            st = QX_CC_CBuf_TimedWaitNotify(cbuf, 100);
            if (st != QX_OK && st != QX_ERR_TIMEOUT) return what("wait", pos, st);
        } else if (++idle < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    return "";
}

}  // namespace qxtest
