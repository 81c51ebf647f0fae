// Inside of the graphics client: the command-buffer pool, the command queue
// over the ring block, the packet protocol, sessions, the event-51 link and
// the system-font state. Tests reach the protocol pieces through here.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <set>

#include "gfx/GfxAgent.h"
#include "osal/qx_osal.h"

namespace gfx {

// Ring block: two rings of 16,384 data bytes, commands (written here) and replies.
constexpr uint32_t kRingData = 16384;
constexpr uint32_t kRingMax = kRingData - 1;  // a ring never holds more
constexpr uint32_t kRingBlockSize = 32800;
constexpr uint32_t kRing0Read = 8, kRing0Write = 12, kRing0Data = 16;
constexpr uint32_t kRing1Read = 16408, kRing1Write = 16412, kRing1Data = 16416;
static_assert(kRing1Data + kRingData == kRingBlockSize, "ring block layout");

constexpr uint32_t kBufSize = 384, kBufCount = 32, kHeader = 12, kMaxPayload = kBufSize - kHeader;
constexpr uint16_t kWaitFlag = 0x8000;

// Bytes between two free-running indices (taken modulo the ring size).
inline uint32_t ring_used(uint32_t read, uint32_t write) {
    int32_t d = static_cast<int32_t>(write % kRingData) - static_cast<int32_t>(read % kRingData);
    return static_cast<uint32_t>(d < 0 ? d + static_cast<int32_t>(kRingData) : d);
}
inline bool ring_fits(uint32_t used, uint32_t n) { return uint64_t{used} + n <= kRingMax; }

static_assert(std::endian::native == std::endian::little,
              "ring indices are read as native words: the target and the host are little-endian");

// A ring index word of the block, shared with the server (read with acquire, written with release).
inline uint32_t load_index(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
inline void store_index(uint8_t* p, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}

// Copies into and out of a ring's data from a free-running position, wrapping at its end.
inline void copy_in(uint8_t* data, uint32_t pos, const uint8_t* src, uint32_t n) {
    pos %= kRingData;
    uint32_t first = std::min(n, kRingData - pos);
    memcpy(data + pos, src, first);
    if (n > first) memcpy(data, src + first, n - first);
}
inline void copy_out(const uint8_t* data, uint32_t pos, uint8_t* dst, uint32_t n) {
    pos %= kRingData;
    uint32_t first = std::min(n, kRingData - pos);
    memcpy(dst, data + pos, first);
    if (n > first) memcpy(dst + first, data, n - first);
}

// Limit of every call on the server (ring room, kick and reply together); 20 s
// unless a test sets it.
void set_wait_limit_ms(uint32_t ms);
uint32_t wait_limit_ms();
using Clock = std::chrono::steady_clock;
// When a call that starts now has to end.
Clock::time_point call_deadline();
// The status of a call the runtime refused (its bare -1 made QX_ERR_FAILED).
QX_Status client_status(QX_Status rc);

}  // namespace gfx

struct GfxCmdBuf {
    uint8_t bytes[gfx::kBufSize];
};

QX_Status GfxCmdBufPoolInit(int count);
QX_Status GfxCmdBufPoolRelease(void);
QX_Status GfxCmdBufGet(GfxCmdBuf** out);
QX_Status GfxCmdBufPut(GfxCmdBuf* buf);

// The session's command queue over a ring block.
struct GfxCmdQueue {
    QX_OSAL_MsgQ replyQueue = nullptr;  // the server's hints that a reply waits
    QX_CC_ShmHandle block = 0;
    uint8_t* base = nullptr;  // the block in the uncached view (or a plain block in tests)
    std::mutex lock;          // both rings, on this side
    std::atomic<bool> broken{false};
    // Sequence numbers of waiters, and of waiters that gave up (their replies are dropped).
    static constexpr int kSlots = 64;
    uint32_t waiting[kSlots] = {};
    int waitingCount = 0;
    uint32_t abandoned[kSlots] = {};
    int abandonedCount = 0, abandonedNext = 0;
};

// Made on the ring block of handle (mapped) or on a plain block.
QX_Status GfxCmdQueueCreate(GfxCmdQueue** out, QX_CC_ShmHandle block, uint8_t* plain);
void GfxCmdQueueDestroy(GfxCmdQueue** queue);
// Pushes the packet in buf (its own length word) into ring 0; QX_ERR_FULL when it does not fit.
QX_Status GfxCmdQueueWrite(GfxCmdQueue* q, const uint8_t* packet);
// Reads from ring 1: *length in, the amount wanted (0 or more than is there: all);
// out, what was taken. Without length: peeks the 12-byte head. QX_ERR_NOT_READY below 12 bytes.
QX_Status GfxCmdQueueRead(GfxCmdQueue* q, uint8_t* dst, uint32_t* length);
int GfxCmdQueueStatus(GfxCmdQueue* q);  // 1 when ring 0 is empty
namespace gfx {
// GfxCmdQueueWrite with the queue's lock held.
QX_Status ring0_write(GfxCmdQueue* q, const uint8_t* packet);
}  // namespace gfx

uint32_t QX_Gfx_NewHandleId(uint32_t n);
QX_Status GfxRpcCall(uint16_t function, void* block, uint8_t* length);
// Direct call 5 with the packet's header, ending by the deadline.
QX_Status GfxKickServer(const uint8_t* packet, gfx::Clock::time_point deadline);
// Queues a packet (header filled here: length, opcode, the next sequence number).
QX_Status GfxSend(GfxCmdQueue* q, GfxCmdBuf* buf, uint16_t opcode, uint32_t payloadLength);
// The same, then a kick so that the server takes it now.
QX_Status GfxSendAndKick(GfxCmdQueue* q, GfxCmdBuf* buf, uint16_t opcode, uint32_t payloadLength);
// queued (optional): whether the packet entered the command ring (a block it
// names was then seen by the server, whatever the result).
QX_Status GfxSendAndWait(GfxCmdQueue* q, GfxCmdBuf* buf, uint16_t opcode, uint32_t payloadLength, uint8_t** reply,
                         bool* queued = nullptr);

struct GfxSession {
    char name[8] = {};
    GfxCmdQueue* queue = nullptr;
    QX_PE_Context context = nullptr;
    uint32_t handle = 0;
    std::atomic<uint32_t> objects{1};
    GfxSession* next = nullptr;
    int users = 0;  // wrappers working on it (under the list lock)
    bool closed = false;  // under the list lock: closed, left to its last user to free
    bool eventRegistered = false;
    // Fonts made on the system font (font file 0), which text in them waits for.
    std::mutex fontsLock;
    std::set<uint32_t> sysFonts;
};

// A found session, held until the holder is done with it.
class GfxSessionRef {
public:
    explicit GfxSessionRef(uint32_t handle);
    ~GfxSessionRef();
    GfxSessionRef(const GfxSessionRef&) = delete;
    GfxSessionRef& operator=(const GfxSessionRef&) = delete;
    GfxSession* operator->() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    GfxSession* get() const { return s_; }

private:
    GfxSession* s_ = nullptr;
};

// The id of the next object of a session (advances its counter).
inline uint32_t GfxObjectIdNew(GfxSession* s, uint32_t tag) {
    uint32_t n = s->objects.fetch_add(1, std::memory_order_relaxed);
    return n << 12 | tag << 8 | (s->handle & 0xFF);
}

int GfxEventHandler(uint32_t event, void* payload, void* user);
// Event-51 link with the presentation engine: the handler filtered on the session.
QX_Status GfxEventRegister(QX_PE_Context context, uint32_t handle);
QX_Status GfxEventUnregister(QX_PE_Context context, uint32_t handle);

// Trace print: "[%5ld.%6ld] GfxAgent: " and the text, when the client level is above `above`.
uint32_t GfxDebugLevel(void);
void GfxTrace(uint32_t above, const char* format, ...) __attribute__((format(printf, 2, 3)));

// System font.
QX_Status SysFontSetup(const char* path);
void* SysFontLoaderThread(void* path);
QX_Status SysFontJoin(const char* mainPath, QX_CC_ShmHandle* gsb, uint32_t* size);

namespace gfx {
uint32_t sys_font();
QX_CC_ShmHandle sys_font_gsb();
// Forgets a system font the server no longer has (asked at every open).
void check_sys_font();
// Waits for the end of a loader that runs (before the window goes away).
void wait_sys_font_loader();
// Text in the system font waits for a loader that runs, until it ends or the
// one wait that all texts share (30 s) runs out; once it has run out, no text
// waits again.
void wait_sys_font_for_text();
void set_sys_font_text_wait_ms(uint32_t ms);  // tests: that wait
// Tests: the default font paths (NULL: the built-in ones), and a fresh process state.
void set_sys_font_defaults(const char* first, const char* second);
void reset_for_test();
void reset_agent_for_test();  // the next GfxAgentInit reads the variables again
void reset_trace_for_test();  // the trace level back to 0
// Tests: a session on a queue of the caller's (a plain block), without a server.
QX_Status attach_session_for_test(uint32_t handle, GfxCmdQueue* queue);
void detach_session_for_test(uint32_t handle);
}  // namespace gfx

// The session named "DirectFB" (0 when none was opened).
uint32_t gfx_direct_fb_session();
