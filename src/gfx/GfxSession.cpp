// Graphics sessions: the client's once-per-process set-up, the list of open
// sessions and the holds on them, open and close.
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>

#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"

using namespace gfx;

namespace {

std::mutex g_sessionLock;
std::condition_variable g_sessionIdle;
GfxSession* g_sessions = nullptr;
std::atomic<bool> g_agentInit{false};
std::mutex g_agentLock;
int g_openCount = 0;
std::atomic<uint32_t> g_directFb{0};

}  // namespace

GfxSessionRef::GfxSessionRef(uint32_t handle) {
    std::lock_guard<std::mutex> g(g_sessionLock);
    for (GfxSession* s = g_sessions; s; s = s->next)
        if (s->handle == handle) {
            ++s->users;
            s_ = s;
            return;
        }
}

namespace {
// Frees a session record that is out of the list and has no user left: its
// queues and its reference of the command-buffer pool.
void session_free(GfxSession* s) {
    if (s->queue->replyQueue) QX_OSAL_MsgQ_Destroy(&s->queue->replyQueue);
    GfxCmdQueueDestroy(&s->queue);
    delete s;
    GfxCmdBufPoolRelease();
}
}  // namespace

GfxSessionRef::~GfxSessionRef() {
    if (!s_) return;
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        if (--s_->users != 0) return;
        g_sessionIdle.notify_all();
        if (!s_->closed) return;
    }
    session_free(s_);  // the close left it to its last user
}

QX_Status GfxAgentInit(void) {
    {
        std::lock_guard<std::mutex> g(g_agentLock);
        if (!g_agentInit.load()) {
            GfxTrace(2, "Agent Init\n");
            ++g_openCount;
            g_agentInit.store(true);
            if (const char* lv = getenv("QXGFX_DEBUG_LEVEL")) GfxSetDebugLevel(static_cast<uint32_t>(strtoul(lv, nullptr, 0)));
        }
    }
    gfx::check_sys_font();
    if (!gfx::sys_font()) {
        GfxQuerySysFont();
        if (!gfx::sys_font()) {
            const char* p = getenv("QXGFX_SYS_FONT");
            if (!p || strcmp(p, "NULL") != 0) SysFontSetup(p);
        }
    }
    return QX_OK;
}

namespace {
struct OpenState {
    bool poolRef = false;
    GfxCmdBuf* buf = nullptr;
    QX_OSAL_MsgQ replyQueue = nullptr;
    GfxSession* session = nullptr;
    ~OpenState() {
        if (replyQueue) QX_OSAL_MsgQ_Destroy(&replyQueue);
        delete session;
        if (buf) GfxCmdBufPut(buf);
        if (poolRef) GfxCmdBufPoolRelease();
    }
};
long elapsed_us(const struct timeval& a, const struct timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_usec - a.tv_usec);
}
}  // namespace

QX_Status GfxOpen(QX_PE_Context context, uint32_t type, const char* name, uint32_t* handle) {
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    GfxTrace(2, "[GfxOpen] enter @%ld.%6ld\n", static_cast<long>(t0.tv_sec), static_cast<long>(t0.tv_usec));
    if (handle) *handle = 0;
    OpenState st;
    QX_Status rc = GfxCmdBufPoolInit(kBufCount);
    if (rc != QX_OK) return rc;
    st.poolRef = true;
    st.session = new (std::nothrow) GfxSession;
    if (!st.session) return QX_ERR_NO_MEMORY;
    GfxAgentInit();
    gettimeofday(&t1, nullptr);
    GfxTrace(2, "[GfxOpen] after init @%ld.%6ld\n", static_cast<long>(t1.tv_sec), static_cast<long>(t1.tv_usec));

    if (GfxCmdBufGet(&st.buf) != QX_OK) return QX_ERR_FAILED;
    uint8_t* b = st.buf->bytes;
    rc = QX_OSAL_MsgQ_Create(&st.replyQueue, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 10);
    if (rc != QX_OK) {
        st.replyQueue = nullptr;
        return client_status(rc);
    }
    qx::put_le32(b + 4, QX_OSAL_MsgQ_GetId(st.replyQueue));
    qx::put_le32(b + 8, type);
    size_t n = 0;
    if (name)
        while (n < 8 && name[n]) ++n;
    memcpy(b + 12, name ? name : "", n);
    b[12 + n] = 0;
    memcpy(st.session->name, name ? name : "", n);
    uint8_t len = static_cast<uint8_t>((16 + n + 3) & ~size_t{3});
    rc = GfxRpcCall(GFX_RPC_OPEN, b, &len);
    gettimeofday(&t1, nullptr);
    GfxTrace(2, "[GfxOpen] after rpc @%ld.%6ld\n", static_cast<long>(t1.tv_sec), static_cast<long>(t1.tv_usec));
    if (rc != QX_OK) return rc;
    if (len < 12) return QX_ERR_BAD_MESSAGE;  // no ring block or handle in it
    if (qx::get_le32(b) != 0) return static_cast<QX_Status>(qx::get_le32(b));
    QX_CC_ShmHandle block = qx::get_le32(b + 4);
    uint32_t h = qx::get_le32(b + 8);

    GfxSession* s = st.session;
    s->handle = h;
    s->context = context;
    rc = GfxCmdQueueCreate(&s->queue, block, nullptr);
    if (rc != QX_OK) return rc;
    s->queue->replyQueue = st.replyQueue;
    st.replyQueue = nullptr;
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        s->next = g_sessions;
        g_sessions = s;
    }
    st.session = nullptr;
    st.poolRef = false;  // the session holds it now
    if (handle) *handle = h;
    s->eventRegistered = GfxEventRegister(context, h) == QX_OK;
    if (n == 8 ? memcmp(s->name, "DirectFB", 8) == 0 : false) g_directFb.store(h);
    gettimeofday(&t1, nullptr);
    GfxTrace(2, "[GfxOpen] leave from @%ld.%6ld to @%ld.%6ld d=%ld\n", static_cast<long>(t0.tv_sec),
             static_cast<long>(t0.tv_usec), static_cast<long>(t1.tv_sec), static_cast<long>(t1.tv_usec),
             elapsed_us(t0, t1));
    return QX_OK;
}

QX_Status GfxClose(uint32_t handle) {
    GfxSession* s = nullptr;
    bool outlasted = false;
    {
        std::unique_lock<std::mutex> g(g_sessionLock);
        GfxSession** link = &g_sessions;
        while (*link && (*link)->handle != handle) link = &(*link)->next;
        if (!*link || !(*link)->queue) return QX_ERR_BAD_ARGUMENT;
        s = *link;
        *link = s->next;  // no new user finds it
        // Users of the record finish first. Those still at work after the wait
        // are told to give up (the queue breaks); each then ends at once or by
        // its own deadline. The close waits for them once more the limit of a
        // call, and returns then all the same.
        auto idle = [s] { return s->users == 0; };
        if (!g_sessionIdle.wait_for(g, std::chrono::milliseconds(3 * wait_limit_ms() + 1000), idle)) {
            GfxTrace(0, "session %#x still in use: its commands are given up\n", handle);
            s->queue->broken.store(true);
            outlasted = !g_sessionIdle.wait_for(g, std::chrono::milliseconds(wait_limit_ms()), idle);
        }
    }
    // Until it is marked closed below, no user frees the record.
    QX_Status result;
    GfxCmdBuf* buf = nullptr;
    if (outlasted) {
        GfxTrace(0, "session %#x: a command outlasts the close and frees the session at its end\n", handle);
        result = QX_ERR_ABORTED;  // the broken queue takes no close
    } else if (GfxCmdBufGet(&buf) != QX_OK) {
        result = QX_ERR_FAILED;
    } else {
        qx::put_le32(buf->bytes + 12, handle);
        result = GfxSendAndWait(s->queue, buf, GFX_OP_CLOSE, 4, nullptr);
        GfxCmdBufPut(buf);
    }
    if (s->eventRegistered) GfxEventUnregister(s->context, handle);
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        if (s->users != 0) {
            s->closed = true;  // its last user frees it
            return result;
        }
    }
    session_free(s);
    return result;
}

uint32_t gfx_direct_fb_session() { return g_directFb.load(); }

namespace gfx {
void reset_agent_for_test() {
    std::lock_guard<std::mutex> g(g_agentLock);
    g_agentInit.store(false);
    reset_trace_for_test();
}

QX_Status attach_session_for_test(uint32_t handle, GfxCmdQueue* queue) {
    auto* s = new (std::nothrow) GfxSession;
    if (!s) return QX_ERR_NO_MEMORY;
    s->handle = handle;
    s->queue = queue;
    std::lock_guard<std::mutex> g(g_sessionLock);
    s->next = g_sessions;
    g_sessions = s;
    return QX_OK;
}

void detach_session_for_test(uint32_t handle) {
    std::unique_lock<std::mutex> g(g_sessionLock);
    GfxSession** link = &g_sessions;
    while (*link && (*link)->handle != handle) link = &(*link)->next;
    if (!*link) return;
    GfxSession* s = *link;
    *link = s->next;
    g_sessionIdle.wait(g, [s] { return s->users == 0; });
    delete s;
}
}  // namespace gfx
