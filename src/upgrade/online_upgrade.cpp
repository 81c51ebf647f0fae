/*
 * Runs the online-upgrade engine as one task that serves commands over a pair of message queues,
 * with client calls that send a command and wait for its reply. QX_OU_Start creates the session,
 * its queues and the task, then waits for the ready reply sent after the NAND layout has been
 * read; QX_OU_Stop sends EXIT and joins the task. Short commands are answered when their work is
 * done, while burn and download are acknowledged first and their progress and outcome are then
 * read through QX_OU_GetStatus. Task and client share the session's stop and ended flags and the
 * status block, guarded by its mutex apart from the atomic counters.
 */
#include "upgrade/online_upgrade.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "upgrade/archive.h"
#include "upgrade/getsysinfo.h"
#include "upgrade/online_upgrade_task.h"
#include "upgrade/ou_log.h"
#include "upgrade/ou_server.h"
#include "upgrade/uniImage.h"

namespace {

constexpr int kQueueDepth = 10;
// The client's receive wakes this often to see whether the task still lives.
constexpr uint32_t kReplySliceMs = 100;

// ---------------------------------------------------------------------------
// Status block: process-wide, so that it can be read before any start.

struct StatusBlock {
    std::mutex lock;
    uint8_t allowAnyVersion = 0;
    // Set to a long command's state when it starts, and back to idle only when a task starts.
    uint32_t state = QX_OU_STATE_IDLE;
    // QX_OU_PROGRESS_DONE on success or a failure status; while a long command runs it stays 0 and
    // QX_OU_GetStatus reports a percentage instead.
    uint32_t value = 0;
    // done and total are atomics so that progress sinks can update them without the lock.
    std::atomic<uint32_t> done{0};
    std::atomic<uint32_t> total{0};
    uint8_t firstPending = 0;
    uint8_t secondPending = 0;
};
StatusBlock g_status;

void set_status_value(uint32_t value) {
    std::lock_guard<std::mutex> g(g_status.lock);
    g_status.value = value;
}

// ---------------------------------------------------------------------------
// The one task and its queues, while it exists.

struct Session {
    QX_OSAL_MsgQ commandQueue = nullptr;
    QX_OSAL_MsgQ replyQueue = nullptr;
    QX_OSAL_Task task = nullptr;
    // The context holds pointers to this session's queues, so the session lives on the heap and
    // must stay put while the task runs.
    QX_OU_TaskContext context;
};
std::mutex g_sessionLock;  // guards g_session against a concurrent start
// Non-null from QX_OU_Start until OU_destroy_task; the client calls use it to tell whether a task
// exists.
std::unique_ptr<Session> g_session;

// Each queue is destroyed only if it was created, so this also serves a start that failed
// half-way.
void destroy_queues(Session& s) {
    if (s.commandQueue) QX_OSAL_MsgQ_Destroy(&s.commandQueue);
    if (s.replyQueue) QX_OSAL_MsgQ_Destroy(&s.replyQueue);
}

// ---------------------------------------------------------------------------
// Commands served by other parts of the engine. A null entry is a command
// this build does not carry; it is answered with QX_OU_ERR_COMMAND.

struct LongCommand {
    uint32_t code;
    uint32_t ack;    // acknowledgement sent before the work starts
    uint32_t state;  // status state from the start of the work on
    // Atomic so that OU_set_long_worker may swap the worker while the task reads it.
    std::atomic<QX_OU_LongWorker> worker;
};

// The burn does not look at the stop: QX_OU_Stop waits for its end.
QX_Status serve_burn(QX_OU_SysInfo* info, const char* packageDir, const char*, const std::atomic<bool>*) {
    return OU_burn_package(info, packageDir, nullptr);
}

// The download reports to the status block and ends at the task's stop.
QX_Status serve_download(QX_OU_SysInfo*, const char* url, const char* targetDir,
                         const std::atomic<bool>* stop) {
    // The sink forwards the download's total and done counts straight to the status block.
    static constexpr QX_OU_ProgressSink kStatus{OU_status_set_total, OU_status_set_done};
    OU_Log(QX_OU_LOG_PROGRESS, "Begin to download online upgrade image...\n");
    return download_image(url, targetDir, &kStatus, stop);
}

// The burn's acknowledgement is its own command code, which is why QX_OU_Burn waits for
// QX_OU_CMD_BURN.
LongCommand g_longCommands[] = {
    {QX_OU_CMD_BURN, QX_OU_CMD_BURN, QX_OU_STATE_BURNING, serve_burn},
    {QX_OU_CMD_DOWNLOAD, QX_OU_REPLY_DOWNLOAD, QX_OU_STATE_DOWNLOADING, serve_download},
};

// Keeps the low twelve bits of the command and sets 0xff000 above them: command 0x123 is answered
// with 0xff123.
constexpr uint32_t reply_code(uint32_t command) { return 0xff000u | (command & 0xfffu); }

// ---------------------------------------------------------------------------
// The NAND layout the task holds while it runs; read afresh at every start.

struct Layout {
    QX_OU_SysInfo info;  // chip descriptor -1: nothing read yet
    QX_Status read() { return OU_get_sysinfo(&info); }
    ~Layout() { OU_release_sysinfo(&info); }  // every MTD descriptor and table
};

QX_Status serve_get_version(QX_OU_TaskContext* ctx, Layout& layout, const char* source,
                            QX_OU_Version* version) {
    QX_ASSERT(source != nullptr && version != nullptr);
    if (strlen(source) > 6 && strncmp(source, "http://", 7) == 0) {
        uint8_t hasUpdate = 0;
        QX_Status st = get_update_info(source, &layout.info, version, &hasUpdate, &ctx->stop);
        return st == QX_OK && !hasUpdate ? QX_OU_ERR_NO_UPDATE : st;
    }
    char path[QX_OU_PATH_MAX];
    if (!package_archive_path(source, path)) return QX_OU_ERR_IMAGE_ACCESS;
    return read_version_info(path, version);
}

QX_Status serve_extract(const char* packageDir, const char* targetDir) {
    QX_ASSERT(packageDir != nullptr && targetDir != nullptr);
    char path[QX_OU_PATH_MAX];
    QX_Status st;
    // A path that cannot be built and an archive that cannot be stat'ed both give
    // QX_OU_ERR_IMAGE_ACCESS, and every outcome is logged before return.
    if (!package_archive_path(packageDir, path)) {
        OU_Log(QX_OU_LOG_ERROR, "%s: path too long\n", "OnlineUpgrade_Task");
        st = QX_OU_ERR_IMAGE_ACCESS;
    } else {
        OU_Log(QX_OU_LOG_PROGRESS, "%s: extracting rootfs from %s\n", "OnlineUpgrade_Task", path);
        struct stat sb;
        if (stat(path, &sb) != 0) {
            perror("online upgrade image not accessible");
            st = QX_OU_ERR_IMAGE_ACCESS;
        } else {
            st = extract_indep_rootfs(path, targetDir, 0);
        }
    }
    OU_Log(QX_OU_LOG_PROGRESS, "%s,%d: ret=%x\n", "OnlineUpgrade_Task", 215, static_cast<unsigned>(st));
    return st;
}

// Acknowledges a long command once its strings are copied, then runs it.
void serve_long(QX_OU_TaskContext* ctx, Layout& layout, const LongCommand& cmd, QX_OU_LongWorker worker,
                uintptr_t p1, uintptr_t p2) {
    // The strings are copied before the acknowledgement because the client's request returns on
    // it, after which the caller's buffers may be gone.
    const std::string arg1 = p1 ? reinterpret_cast<const char*>(p1) : "";
    const std::string arg2 = p2 ? reinterpret_cast<const char*>(p2) : "";
    {
        // Progress is reset under the lock, so a reader never sees the new state with the previous
        // command's counts.
        std::lock_guard<std::mutex> g(g_status.lock);
        g_status.state = cmd.state;
        g_status.value = 0;
        g_status.total = 0;
        g_status.done = 0;
    }
    // The acknowledgement carries 0 as its result, so the client's request returns QX_OK at once;
    // the outcome arrives only through the status block.
    OU_task_send_reply(ctx, cmd.ack, 0, 0);
    QX_Status st = worker(&layout.info, arg1.c_str(), arg2.c_str(), &ctx->stop);
    std::lock_guard<std::mutex> g(g_status.lock);
    // On success done is raised to total; value becomes QX_OU_PROGRESS_DONE or the failure status,
    // while the state stays at the command's state.
    if (st == QX_OK) g_status.done = g_status.total.load();
    g_status.value = st == QX_OK ? QX_OU_PROGRESS_DONE : static_cast<uint32_t>(st);
}

// Serves commands until EXIT or a receive error.
void serve(QX_OU_TaskContext* ctx, Layout& layout) {
    for (;;) {
        uint32_t code = 0;
        uintptr_t p1 = 0, p2 = 0;
        if (OU_task_recv_cmd(ctx, &code, &p1, &p2) != QX_OK) {
            OU_Log(QX_OU_LOG_ERROR, "get UI message error\n");
            return;
        }
        const LongCommand* longCmd = nullptr;
        QX_OU_LongWorker worker = nullptr;
        // The worker is loaded once here, so a swap during the command does not touch the running
        // one.
        for (const auto& c : g_longCommands) {
            if (c.code == code) longCmd = &c, worker = c.worker.load();
        }
        // A long command whose worker is null fails this test and reaches the switch, where the
        // default answers it.
        if (worker) {
            serve_long(ctx, layout, *longCmd, worker, p1, p2);
            continue;
        }
        QX_Status st = QX_OU_ERR_COMMAND;
        switch (code) {
        case QX_OU_CMD_EXIT:
            OU_task_send_reply(ctx, QX_OU_REPLY_EXIT, 0, 0);
            return;
        case QX_OU_CMD_GET_VERSION:
            st = serve_get_version(ctx, layout, reinterpret_cast<const char*>(p1),
                                   reinterpret_cast<QX_OU_Version*>(p2));
            break;
        case QX_OU_CMD_EXTRACT_ROOTFS:
            st = serve_extract(reinterpret_cast<const char*>(p1), reinterpret_cast<const char*>(p2));
            break;
        default:
            break;  // not a command this task carries
        }
        // Every short command, known or not, is answered with reply_code of its own code and the
        // status as param1; only EXIT leaves the loop.
        OU_task_send_reply(ctx, reply_code(code), static_cast<uint32_t>(st), 0);
    }
}

// Waits for the next reply; the wait ends when the task has ended without one.
QX_Status receive_reply(Session& s, QX_OSAL_Msg* msg) {
    // Waiting in slices lets the client notice a task that ended without replying, such as one
    // whose command receive failed.
    for (;;) {
        QX_Status st = QX_OSAL_MsgQ_TimedReceive(s.replyQueue, msg, kReplySliceMs);
        if (st != QX_ERR_TIMEOUT) return st;
        if (s.context.ended.load()) {
            // Anything sent before the end is already queued.
            st = QX_OSAL_MsgQ_TryReceive(s.replyQueue, msg);
            // An empty queue after the end gives QX_OU_ERR_COMMAND rather than the timeout.
            return st == QX_OK ? st : QX_OU_ERR_COMMAND;
        }
    }
}

// Sends a command and waits for the reply EXPECTED, whose param1 is the
// result; a failed send is returned, a failed receive or another reply gives
// QX_OU_ERR_COMMAND.
QX_Status request(uint32_t code, const void* p1, const void* p2, uint32_t expected) {
    QX_Status st = OU_send_cmd(code, reinterpret_cast<uintptr_t>(p1), reinterpret_cast<uintptr_t>(p2));
    if (st != QX_OK) return st;
    uint32_t reply = 0, result = 0;
    if (OU_recv_reply(&reply, &result, nullptr) != QX_OK || reply != expected) return QX_OU_ERR_COMMAND;
    // QX_OK is zero, so a reply whose param1 is 0, as every long-command acknowledgement is,
    // returns QX_OK.
    return static_cast<QX_Status>(result);
}

}  // namespace

// Returns the previous worker of the command with this code; a code not in the table returns null
// and changes nothing. A null worker disables the command.
QX_OU_LongWorker OU_set_long_worker(uint32_t code, QX_OU_LongWorker worker) {
    for (auto& c : g_longCommands)
        if (c.code == code) return c.worker.exchange(worker);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Status block

void OU_status_set_total(uint32_t total) { g_status.total = total; }
// These counters are updated without the status lock; QX_OU_GetStatus reads them while holding it.
void OU_status_add_total(uint32_t amount) { g_status.total += amount; }
void OU_status_advance(uint32_t amount) { g_status.done += amount; }
void OU_status_set_done(uint32_t done) { g_status.done = done; }

uint8_t OU_status_allow_any_version() {
    std::lock_guard<std::mutex> g(g_status.lock);
    return g_status.allowAnyVersion;
}

// While a burn or download runs with a known total and no result yet, value is replaced by the
// percentage done, capped at 99: done 150 of total 200 gives 75.
QX_Status QX_OU_GetStatus(QX_OU_Status* out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_status.lock);
    out->state = g_status.state;
    out->value = g_status.value;
    const uint32_t total = g_status.total.load();
    const bool running = g_status.state == QX_OU_STATE_DOWNLOADING || g_status.state == QX_OU_STATE_BURNING;
    if (out->value < QX_OU_PROGRESS_DONE && running && total != 0) {
        uint64_t percent = static_cast<uint64_t>(g_status.done.load()) * 100u / total;
        out->value = static_cast<uint32_t>(percent > 99 ? 99 : percent);
    }
    return QX_OK;
}

// Sets secondPending only when firstPending is already set; it returns QX_OK either way.
QX_Status QX_OU_MarkPending() {
    std::lock_guard<std::mutex> g(g_status.lock);
    if (g_status.firstPending) g_status.secondPending = 1;
    return QX_OK;
}

// ---------------------------------------------------------------------------
// Task

QX_Status OU_task_recv_cmd(QX_OU_TaskContext* ctx, uint32_t* code, uintptr_t* param1, uintptr_t* param2) {
    // Blocks until a command arrives; the code pointer is required, while either parameter pointer
    // may be null.
    QX_OSAL_Msg msg{};
    QX_Status st = QX_OSAL_MsgQ_Receive(*ctx->commandQueue, &msg);
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "can not get the UI message\n");
        return st;
    }
    *code = msg.code;
    if (param1) *param1 = msg.param1;
    if (param2) *param2 = msg.param2;
    return QX_OK;
}

QX_Status OU_task_send_reply(QX_OU_TaskContext* ctx, uint32_t code, uint32_t param1, uint32_t param2) {
    QX_OSAL_Msg msg{code, param1, param2};
    QX_Status st = QX_OSAL_MsgQ_Send(*ctx->replyQueue, &msg);
    // Only QX_ERR_FAILED and QX_ERR_BAD_ARGUMENT are passed on; any other send status is reported
    // as QX_OK.
    return st == QX_ERR_FAILED || st == QX_ERR_BAD_ARGUMENT ? st : QX_OK;
}

// Runs on the task created by QX_OU_Start with that session's context. READY is sent whether or
// not the layout was read, since the start waits for it and then reads the outcome from the status
// value.
void* OnlineUpgrade_Task(void* context) {
    auto* ctx = static_cast<QX_OU_TaskContext*>(context);
    {
        std::lock_guard<std::mutex> g(g_status.lock);
        g_status.state = QX_OU_STATE_IDLE;
        g_status.value = 0;
        g_status.done = 0;
        g_status.total = 0;
        g_status.firstPending = 0;
        g_status.allowAnyVersion = ctx->allowAnyVersion;
    }
    OU_Log(QX_OU_LOG_PROGRESS, "Entering %s\n", "OnlineUpgrade_Task");
    {
        Layout layout;
        QX_Status st = layout.read();
        set_status_value(st == QX_OK ? QX_OU_PROGRESS_DONE : static_cast<uint32_t>(st));
        OU_task_send_reply(ctx, QX_OU_REPLY_READY, 0, 0);
        if (st == QX_OK) serve(ctx, layout);
    }  // the layout's devices and tables are released here
    OU_Log(QX_OU_LOG_PROGRESS, "Exiting %s\n", "OnlineUpgrade_Task");
    // ended is set only after the layout is released, so a client that sees it knows the devices
    // are closed and no reply will follow.
    ctx->ended = true;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Client

QX_Status OU_send_cmd(uint32_t code, uintptr_t param1, uintptr_t param2) {
    QX_Status st = g_session ? QX_OK : QX_OU_ERR_COMMAND;
    if (st == QX_OK) {
        QX_OSAL_Msg msg{code, param1, param2};
        st = QX_OSAL_MsgQ_Send(g_session->commandQueue, &msg);
    }
    if (st != QX_OK) OU_Log(QX_OU_LOG_ERROR, "Send OU command error=0x%08X\n", static_cast<unsigned>(st));
    return st;
}

QX_Status OU_recv_reply(uint32_t* code, uint32_t* param1, uint32_t* param2) {
    QX_OSAL_Msg msg{};
    QX_Status st = g_session ? receive_reply(*g_session, &msg) : QX_OU_ERR_COMMAND;
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Recv OU command response error=0x%08X", static_cast<unsigned>(st));
        return st;
    }
    *code = msg.code;
    if (param1) *param1 = static_cast<uint32_t>(msg.param1);
    if (param2) *param2 = static_cast<uint32_t>(msg.param2);
    return QX_OK;
}

// Joins the task before destroying the queues, so they are never freed while the task may use
// them; a failed join keeps the session.
QX_Status OU_destroy_task() {
    if (!g_session) return QX_OU_ERR_COMMAND;
    QX_Status st = QX_OSAL_Task_Join(&g_session->task);
    if (st != QX_OK) return st;
    destroy_queues(*g_session);
    std::lock_guard<std::mutex> g(g_sessionLock);
    g_session.reset();
    return QX_OK;
}

QX_Status QX_OU_Start(uint8_t allowAnyVersion) {
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        // The check and the creation happen under one lock, so two concurrent starts cannot both
        // create a session.
        if (g_session) return QX_OU_ERR_BUSY;
        g_session = std::make_unique<Session>();
    }
    Session& s = *g_session;
    QX_Status st = QX_OSAL_MsgQ_Create(&s.commandQueue, QX_OSAL_MSGQ_LOCAL, 0, kQueueDepth);
    if (st == QX_OK) st = QX_OSAL_MsgQ_Create(&s.replyQueue, QX_OSAL_MSGQ_LOCAL, 0, kQueueDepth);
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Fail to create OU msg queue, error=0x%08X\n", static_cast<unsigned>(st));
    } else {
        s.context.commandQueue = &s.commandQueue;
        s.context.replyQueue = &s.replyQueue;
        s.context.allowAnyVersion = allowAnyVersion;
        st = QX_OSAL_Task_Create(&s.task, OnlineUpgrade_Task, &s.context);
        if (st != QX_OK) OU_Log(QX_OU_LOG_ERROR, "Fail to create OU task, error=0x%08X\n", static_cast<unsigned>(st));
    }
    if (st != QX_OK) {
        destroy_queues(s);
        std::lock_guard<std::mutex> g(g_sessionLock);
        g_session.reset();
        return st;
    }

    uint32_t code = 0;
    if (OU_recv_reply(&code, nullptr, nullptr) != QX_OK || code != QX_OU_REPLY_READY) {
        OU_destroy_task();
        return QX_OU_ERR_COMMAND;
    }
    QX_OU_Status status{};
    QX_OU_GetStatus(&status);
    // Success needs an idle state with value QX_OU_PROGRESS_DONE, which the task sets only when
    // the layout was read.
    if (status.state == QX_OU_STATE_IDLE && status.value == QX_OU_PROGRESS_DONE) return QX_OK;
    OU_destroy_task();
    // A value with its top bit set is taken as the task's failure status and returned; anything
    // else becomes QX_OU_ERR_COMMAND.
    return status.value >= 0x80000000u ? static_cast<QX_Status>(status.value) : QX_OU_ERR_COMMAND;
}

QX_Status QX_OU_StartAnyVersion() { return QX_OU_Start(1); }

QX_Status QX_OU_Stop() {
    if (!g_session) return QX_OU_ERR_COMMAND;
    // A running server request ends at once, so that the task can take the exit.
    g_session->context.stop = true;
    // A task that has already ended is not sent EXIT, as nothing would receive it.
    if (!g_session->context.ended.load()) {
        QX_Status st = OU_send_cmd(QX_OU_CMD_EXIT, 0, 0);
        if (st != QX_OK) return st;
        uint32_t code = 0;
        st = OU_recv_reply(&code, nullptr, nullptr);
        if (st == QX_OK && code != QX_OU_REPLY_EXIT) return QX_OU_ERR_COMMAND;
        // A task that ended by itself cannot reply; it is joined all the same.
        if (st != QX_OK && !g_session->context.ended.load()) return QX_OU_ERR_COMMAND;
    }
    return OU_destroy_task();
}

QX_Status QX_OU_GetVersion(const char* source, QX_OU_Version* out) {
    if (!source || !out) return QX_ERR_BAD_ARGUMENT;
    *out = {};
    return request(QX_OU_CMD_GET_VERSION, source, out, QX_OU_REPLY_GET_VERSION);
}

QX_Status QX_OU_ExtractRootfs(const char* packageDir, const char* targetDir) {
    if (!packageDir || !targetDir) return QX_ERR_BAD_ARGUMENT;
    return request(QX_OU_CMD_EXTRACT_ROOTFS, packageDir, targetDir, QX_OU_REPLY_EXTRACT_ROOTFS);
}

QX_Status QX_OU_Burn(const char* packageDir) {
    if (!packageDir) return QX_ERR_BAD_ARGUMENT;
    return request(QX_OU_CMD_BURN, packageDir, nullptr, QX_OU_CMD_BURN);
}

QX_Status QX_OU_Download(const char* serverUrl, const char* targetDir) {
    if (!serverUrl || !targetDir) return QX_ERR_BAD_ARGUMENT;
    return request(QX_OU_CMD_DOWNLOAD, serverUrl, targetDir, QX_OU_REPLY_DOWNLOAD);
}

QX_Status QX_OU_CommandE() { return request(QX_OU_CMD_0E, nullptr, nullptr, QX_OU_REPLY_0E); }
