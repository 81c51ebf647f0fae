// Tasks: joinable POSIX threads with a record in the layer's task list, and
// the sleeps.

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <new>

#include "board/board.h"
#include "osal/osal_internal.h"
#include "osal/qx_osal.h"

// A task handle points to one of these records and is honoured only while the record is in
// g_tasks. Each operation checks this under g_listLock before reading the record.
struct QX_OSAL_TaskRecord {
    pthread_t tid{};
    // Whichever of the creator or the thread gets there first sets it, both under g_listLock.
    bool hasTid = false;  // set by the creator and by the thread itself
    QX_OSAL_MsgQ queue = nullptr;
    QX_OSAL_TaskEntry entry = nullptr;
    void* arg = nullptr;
};

namespace qx::osal {

namespace {

std::mutex g_listLock;
// The list owns the records, and release_record is its item destructor.
QX_OSAL_List* g_tasks = nullptr;  // guarded by g_listLock; exists between start and stop

void release_record(void* item) {
    auto* rec = static_cast<QX_OSAL_TaskRecord*>(item);
    if (rec->queue) QX_OSAL_MsgQ_Destroy(&rec->queue);
    delete rec;
}

// Call with g_listLock held.
QX_OSAL_ListNode* find_record(QX_OSAL_TaskRecord* rec) {
    return g_tasks && rec ? QX_OSAL_List_Find(g_tasks, rec) : nullptr;
}

void remove_record(QX_OSAL_TaskRecord* rec) {
    std::lock_guard<std::mutex> g(g_listLock);
    if (QX_OSAL_ListNode* n = find_record(rec)) QX_OSAL_List_Remove(g_tasks, n);
}

// First code of every task thread: records its id, so that QX_OSAL_Task_Self
// works from the body's first instruction.
void* task_start(void* p) {
    auto* rec = static_cast<QX_OSAL_TaskRecord*>(p);
    QX_OSAL_TaskEntry entry = nullptr;
    void* arg = nullptr;
    {
        std::lock_guard<std::mutex> g(g_listLock);
        if (!find_record(rec)) return nullptr;  // the layer stopped before the thread ran
        rec->tid = pthread_self();
        rec->hasTid = true;
        entry = rec->entry;
        arg = rec->arg;
    }
    // The entry runs outside the lock. The mutex is not recursive, so a body calling
    // QX_OSAL_Task_Self under it would deadlock.
    return entry(arg);
}

// Returns 0 or a pthread error code, or -1 when the attributes cannot be initialised.
int start_thread(pthread_t* tid, QX_OSAL_TaskRecord* rec, uint32_t priority) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    sched_param sp{};
    sp.sched_priority = static_cast<int>(priority);
    // Priority 0 asks for the default policy explicitly: inheriting would give
    // a task made by a real-time thread that thread's policy.
    int rc = pthread_attr_setschedpolicy(&attr, priority ? SCHED_RR : SCHED_OTHER);
    if (rc == 0) rc = pthread_attr_setschedparam(&attr, &sp);
    // Without explicit scheduling, the policy and priority set above would be ignored in favour of
    // the creator's.
    if (rc == 0) rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (rc == 0) rc = pthread_create(tid, &attr, task_start, rec);
    // The retry happens only for a refused real-time priority on the simulated board, and falls
    // back to the default policy at priority 0.
    if (rc == EPERM && priority && board::simulated()) {
        // A PC without real-time rights still runs the simulated board.
        sp.sched_priority = 0;
        rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        if (rc == 0) rc = pthread_attr_setschedparam(&attr, &sp);
        if (rc == 0) rc = pthread_create(tid, &attr, task_start, rec);
    }
    pthread_attr_destroy(&attr);
    return rc;
}

// The record behind a handle, checked against the list; fills the fields the
// caller wants under the list lock.
bool lookup(QX_OSAL_TaskRecord* rec, pthread_t* tid, bool* hasTid, QX_OSAL_MsgQ* queue) {
    std::lock_guard<std::mutex> g(g_listLock);
    if (!find_record(rec)) return false;
    if (tid) *tid = rec->tid;
    if (hasTid) *hasTid = rec->hasTid;
    if (queue) *queue = rec->queue;
    return true;
}

QX_Status task_queue(QX_OSAL_Task* task, const void* msg, QX_OSAL_MsgQ* queue) {
    if (!task || !*task || !msg) return QX_ERR_BAD_ARGUMENT;
    if (!lookup(*task, nullptr, nullptr, queue)) return QX_ERR_BAD_ARGUMENT;
    // An unknown handle gives BAD_ARGUMENT. A task created with queue depth 0 gives NOT_FOUND.
    return *queue ? QX_OK : QX_ERR_NOT_FOUND;
}

}  // namespace

QX_Status task_list_open() {
    std::lock_guard<std::mutex> g(g_listLock);
    if (g_tasks) return QX_OK;
    g_tasks = QX_OSAL_List_Create(nullptr, release_record);
    return g_tasks ? QX_OK : QX_ERR_NO_MEMORY;
}

QX_Status task_list_close() {
    std::lock_guard<std::mutex> g(g_listLock);
    if (!g_tasks) return QX_ERR_NOT_READY;
    // Threads nobody joined are let go; their records go with the list.
    for (QX_OSAL_ListNode* n = g_tasks->head; n; n = n->next) {
        auto* rec = static_cast<QX_OSAL_TaskRecord*>(n->item);
        // Detaching lets the system reclaim threads that were never joined once they end.
        if (rec->hasTid) pthread_detach(rec->tid);
    }
    QX_OSAL_List_Destroy(g_tasks);
    g_tasks = nullptr;
    return QX_OK;
}

}  // namespace qx::osal

using namespace qx::osal;

// The record joins the list before its thread starts, because task_start runs the entry only if it
// finds the record there. Without the list, creation fails with BAD_ARGUMENT.
QX_Status QX_OSAL_Task_CreateEx(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg, uint32_t priority,
                                int queueDepth) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    if (!entry || priority > QX_OSAL_TASK_PRIORITY_MAX || queueDepth < 0) return QX_ERR_BAD_ARGUMENT;

    auto* rec = new (std::nothrow) QX_OSAL_TaskRecord;
    if (!rec) return QX_ERR_NO_MEMORY;
    rec->entry = entry;
    rec->arg = arg;
    if (queueDepth) {
        QX_Status st = QX_OSAL_MsgQ_Create(&rec->queue, QX_OSAL_MSGQ_LOCAL, 0, queueDepth);
        if (st != QX_OK) {
            delete rec;
            return st;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_listLock);
        QX_Status st = g_tasks ? QX_OSAL_List_AddTail(g_tasks, rec) : QX_ERR_BAD_ARGUMENT;
        if (st != QX_OK) {
            release_record(rec);
            return st;
        }
    }
    *out = rec;

    pthread_t tid{};
    if (start_thread(&tid, rec, priority) != 0) {
        // *out is cleared and the record leaves the list, so a failed create leaves no handle
        // behind.
        remove_record(rec);
        *out = nullptr;
        return QX_ERR_THREAD_CREATE;
    }
    std::lock_guard<std::mutex> g(g_listLock);
    // The record may already be gone if the layer closed or the task was cancelled before this
    // point, and then the id is not written.
    if (find_record(rec)) {
        rec->tid = tid;
        rec->hasTid = true;
    }
    return QX_OK;
}

QX_Status QX_OSAL_Task_CreateNamed(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg, uint32_t priority,
                                   const char* /*name*/, uint32_t /*word1*/, uint32_t /*word2*/, int queueDepth) {
    return QX_OSAL_Task_CreateEx(out, entry, arg, priority, queueDepth);
}

QX_Status QX_OSAL_Task_CreateWithQueue(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg, int queueDepth) {
    return QX_OSAL_Task_CreateEx(out, entry, arg, 0, queueDepth);
}

QX_Status QX_OSAL_Task_Create(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg) {
    return QX_OSAL_Task_CreateEx(out, entry, arg, 0, 0);
}

QX_Status QX_OSAL_Task_Cancel(QX_OSAL_Task* task) {
    if (!task || !*task) return QX_ERR_BAD_ARGUMENT;
    pthread_t tid{};
    bool hasTid = false;
    if (!lookup(*task, &tid, &hasTid, nullptr)) return QX_ERR_BAD_ARGUMENT;
    QX_Status st = QX_OK;
    // With no thread id, or a refused cancel, the thread is detached rather than joined. The
    // record is removed and the handle cleared in every case where lookup succeeded.
    if (!hasTid || pthread_cancel(tid) != 0) {
        st = QX_ERR_THREAD_CANCEL;
        if (hasTid) pthread_detach(tid);
    } else if (pthread_join(tid, nullptr) != 0) {
        st = QX_ERR_THREAD_CANCEL;
    }
    remove_record(*task);
    *task = nullptr;
    return st;
}

QX_Status QX_OSAL_Task_Join(QX_OSAL_Task* task) {
    if (!task || !*task) return QX_ERR_BAD_ARGUMENT;
    pthread_t tid{};
    bool hasTid = false;
    if (!lookup(*task, &tid, &hasTid, nullptr)) return QX_ERR_BAD_ARGUMENT;
    // Blocks until the thread ends. The handle is cleared even when the join fails.
    QX_Status st = (hasTid && pthread_join(tid, nullptr) == 0) ? QX_OK : QX_ERR_THREAD;
    remove_record(*task);
    *task = nullptr;
    return st;
}

QX_Status QX_OSAL_Task_Self(QX_OSAL_Task* out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    const pthread_t me = pthread_self();
    std::lock_guard<std::mutex> g(g_listLock);
    // Threads not made through this layer, such as the main thread, give NOT_FOUND.
    if (!g_tasks) return QX_ERR_NOT_FOUND;
    for (QX_OSAL_ListNode* n = g_tasks->head; n; n = n->next) {
        auto* rec = static_cast<QX_OSAL_TaskRecord*>(n->item);
        if (rec->hasTid && pthread_equal(rec->tid, me)) {
            *out = rec;
            return QX_OK;
        }
    }
    return QX_ERR_NOT_FOUND;
}

QX_Status QX_OSAL_Task_Yield(void) { return sched_yield() == 0 ? QX_OK : QX_ERR_THREAD; }

QX_Status QX_OSAL_Task_Sleep(uint32_t milliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns.
    const timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    return QX_OSAL_NanoSleep(&t);
}

QX_Status QX_OSAL_NanoSleep(const struct timespec* relative) {
    if (!relative) return QX_ERR_BAD_ARGUMENT;
    // A sleep cut short by a signal gives FAILED, and the remaining time is not slept.
    return nanosleep(relative, nullptr) == 0 ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Task_SendMsg(QX_OSAL_Task* task, const QX_OSAL_Msg* msg) {
    QX_OSAL_MsgQ q = nullptr;
    QX_Status st = task_queue(task, msg, &q);
    return st == QX_OK ? QX_OSAL_MsgQ_Send(q, msg) : st;
}

QX_Status QX_OSAL_Task_ReceiveMsg(QX_OSAL_Task* task, QX_OSAL_Msg* out, uint32_t timeoutMs) {
    QX_OSAL_MsgQ q = nullptr;
    QX_Status st = task_queue(task, out, &q);
    // The timeout in milliseconds passes unchanged to the queue's timed receive.
    return st == QX_OK ? QX_OSAL_MsgQ_TimedReceive(q, out, timeoutMs) : st;
}

QX_Status QX_OSAL_Task_TryReceiveMsg(QX_OSAL_Task* task, QX_OSAL_Msg* out) {
    QX_OSAL_MsgQ q = nullptr;
    QX_Status st = task_queue(task, out, &q);
    return st == QX_OK ? QX_OSAL_MsgQ_TryReceive(q, out) : st;
}
