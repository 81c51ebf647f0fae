/*
 * Exercises the OSAL task layer: how a requested priority becomes a pthread scheduling policy, the
 * checks on creation arguments, lookup of the calling task's own record, cancellation, per-task
 * message queues and sleeps. Most tests run in the Task fixture, which keeps a qxtest::OsalBoard
 * alive for the whole test; the TaskLayer test has none and expects tasks to be refused. Task
 * bodies report through structures owned by the test. The tests expect Join or Cancel to end the
 * thread and null the caller's handle, which also orders each body's writes before the checks.
 */
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"
#include "support/osal_fixture.h"

namespace {

class Task : public testing::Test {
protected:
    qxtest::OsalBoard osal_;
};

// The -1 defaults match no expected policy or priority, so a body that never ran fails the checks.
struct Policy {
    int policy = -1;
    int priority = -1;
};

// Runs as a task body and records the policy and priority its own thread was given into the Policy
// passed as its argument.
void* record_policy(void* arg) {
    auto* p = static_cast<Policy*>(arg);
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &p->policy, &sp);
    p->priority = sp.sched_priority;
    return nullptr;
}

// Whether this process may use real-time scheduling at all.
bool realtime_allowed() {
    pthread_attr_t a;
    pthread_attr_init(&a);
    sched_param sp{};
    sp.sched_priority = 1;
    pthread_attr_setschedpolicy(&a, SCHED_RR);
    pthread_attr_setschedparam(&a, &sp);
    pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
    pthread_t t;
    int rc = pthread_create(&t, &a, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_attr_destroy(&a);
    if (rc == 0) pthread_join(t, nullptr);
    return rc == 0;
}

// Carries the priority requested for the grandchild task and receives the policy and priority it
// ends up with.
struct Nested {
    uint32_t childPriority;
    Policy child;
};

// A real-time task that makes a child task.
void* make_child(void* arg) {
    auto* n = static_cast<Nested*>(arg);
    QX_OSAL_Task t = nullptr;
    // If creation fails, the child record keeps its -1 defaults and the test's checks fail.
    if (QX_OSAL_Task_CreateEx(&t, record_policy, &n->child, n->childPriority, 0) == QX_OK) QX_OSAL_Task_Join(&t);
    return nullptr;
}

// Priority 0 is expected to give SCHED_OTHER, and each of 1 through 30 SCHED_RR at that same
// priority. The nested check creates its parent at priority 20 and expects the child not to
// inherit it, so a priority 0 child must still get SCHED_OTHER.
TEST_F(Task, PriorityGivesThePolicy) {
    if (!realtime_allowed()) GTEST_SKIP() << "no real-time scheduling for this process";
    struct Case {
        uint32_t priority;
        int policy;
        int schedPriority;
    } cases[] = {{0, SCHED_OTHER, 0}, {1, SCHED_RR, 1}, {16, SCHED_RR, 16}, {30, SCHED_RR, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << c.priority);
        Policy p;
        QX_OSAL_Task t = nullptr;
        ASSERT_EQ(QX_OSAL_Task_CreateEx(&t, record_policy, &p, c.priority, 0), QX_OK);
        ASSERT_EQ(QX_OSAL_Task_Join(&t), QX_OK);
        // Join nulls the handle, which is then reused for the parent task.
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(p.policy, c.policy);
        EXPECT_EQ(p.priority, c.schedPriority);

        // Made by a real-time task, the child still gets exactly what it asked for.
        Nested n{c.priority, {}};
        ASSERT_EQ(QX_OSAL_Task_CreateEx(&t, make_child, &n, 20, 0), QX_OK);
        ASSERT_EQ(QX_OSAL_Task_Join(&t), QX_OK);
        EXPECT_EQ(n.child.policy, c.policy);
        EXPECT_EQ(n.child.priority, c.schedPriority);
    }
}

void* idle(void*) { return nullptr; }

// Priority 31 is the first value past the accepted range, and negative or INT32_MAX queue depths
// are refused. The handle starts as a non-null sentinel so that each case with an out-pointer
// shows null left behind, whether the call refused or the task was created and then joined.
TEST_F(Task, CreateArguments) {
    struct Case {
        const char* what;
        bool nullOut;
        QX_OSAL_TaskEntry entry;
        uint32_t priority;
        int depth;
        QX_Status want;
    } cases[] = {
        {"null out", true, idle, 0, 0, QX_ERR_BAD_ARGUMENT},
        {"null entry", false, nullptr, 0, 0, QX_ERR_BAD_ARGUMENT},
        {"priority 31", false, idle, 31, 0, QX_ERR_BAD_ARGUMENT},
        {"negative depth", false, idle, 0, -1, QX_ERR_BAD_ARGUMENT},
        {"queue too large", false, idle, 0, INT32_MAX, QX_ERR_BAD_ARGUMENT},
        {"plain", false, idle, 0, 0, QX_OK},
        {"with queue", false, idle, 0, 3, QX_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QX_OSAL_Task t = reinterpret_cast<QX_OSAL_Task>(uintptr_t{1});
        EXPECT_EQ(QX_OSAL_Task_CreateEx(c.nullOut ? nullptr : &t, c.entry, nullptr, c.priority, c.depth), c.want);
        if (c.want == QX_OK) {
            EXPECT_EQ(QX_OSAL_Task_Join(&t), QX_OK);
        }
        if (!c.nullOut) {
            EXPECT_EQ(t, nullptr);
        }
    }
}

// With no OsalBoard alive, creation is refused and Self finds no task record.
TEST(TaskLayer, NoTasksWhileTheLayerIsStopped) {
    QX_OSAL_Task t = nullptr;
    EXPECT_EQ(QX_OSAL_Task_Create(&t, idle, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(QX_OSAL_Task_Self(&t), QX_ERR_NOT_FOUND);
}

// status starts at QX_ERR_UNEXPECTED so a body that never ran can be told apart from one whose
// Self call failed.
struct SelfSeen {
    QX_OSAL_Task* handle;
    QX_OSAL_Task self = nullptr;
    QX_Status status = QX_ERR_UNEXPECTED;
};

void* look_at_self(void* arg) {
    auto* s = static_cast<SelfSeen*>(arg);
    s->status = QX_OSAL_Task_Self(&s->self);
    return nullptr;
}

// The body's very first call already finds its own record.
TEST_F(Task, SelfFromTheFirstInstruction) {
    // Sixteen tasks created back to back give each body the chance to call Self before Create has
    // returned its handle to the test.
    constexpr int kTasks = 16;
    std::vector<QX_OSAL_Task> handles(kTasks);
    std::vector<SelfSeen> seen(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        seen[i].handle = &handles[i];
        ASSERT_EQ(QX_OSAL_Task_Create(&handles[i], look_at_self, &seen[i]), QX_OK);
    }
    for (int i = 0; i < kTasks; ++i) {
        // Copied first because Join nulls handles[i].
        QX_OSAL_Task h = handles[i];
        ASSERT_EQ(QX_OSAL_Task_Join(&handles[i]), QX_OK);
        EXPECT_EQ(seen[i].status, QX_OK) << i;
        EXPECT_EQ(seen[i].self, h) << i;
    }
    // The test thread is not a task, so Self fails and is expected to overwrite the sentinel with
    // null.
    QX_OSAL_Task self = reinterpret_cast<QX_OSAL_Task>(uintptr_t{1});
    EXPECT_EQ(QX_OSAL_Task_Self(&self), QX_ERR_NOT_FOUND);
    EXPECT_EQ(self, nullptr);
}

void* wait_forever(void* arg) {
    static_cast<std::atomic<bool>*>(arg)->store(true);
    for (;;) QX_OSAL_Task_Sleep(1000);  // a cancellation point
    return nullptr;
}

TEST_F(Task, CancelEndsAndJoinsTheThread) {
    std::atomic<bool> running{false};
    QX_OSAL_Task t = nullptr;
    ASSERT_EQ(QX_OSAL_Task_CreateWithQueue(&t, wait_forever, &running, 2), QX_OK);
    while (!running) QX_OSAL_Task_Yield();
    EXPECT_EQ(QX_OSAL_Task_Cancel(&t), QX_OK);
    EXPECT_EQ(t, nullptr);
    // The first Cancel nulled the handle, so the second is refused.
    EXPECT_EQ(QX_OSAL_Task_Cancel(&t), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Task_Join(nullptr), QX_ERR_BAD_ARGUMENT);
}

// Serves its own task queue until a receive fails or a message with code 0 arrives. param1 carries
// a reply queue handle, and each reply's code is the request's code plus 100.
void* echo(void*) {
    QX_OSAL_Task self = nullptr;
    if (QX_OSAL_Task_Self(&self) != QX_OK) return nullptr;
    for (;;) {
        QX_OSAL_Msg m{};
        if (QX_OSAL_Task_ReceiveMsg(&self, &m, 2000) != QX_OK || m.code == 0) return nullptr;
        auto* reply = reinterpret_cast<QX_OSAL_MsgQ>(m.param1);
        QX_OSAL_Msg r{m.code + 100, 0, 0};
        QX_OSAL_MsgQ_Send(reply, &r);
    }
}

TEST_F(Task, OwnQueue) {
    QX_OSAL_MsgQ replies = nullptr;
    ASSERT_EQ(QX_OSAL_MsgQ_Create(&replies, QX_OSAL_MSGQ_LOCAL, 0, 4), QX_OK);
    QX_OSAL_Task t = nullptr;
    ASSERT_EQ(QX_OSAL_Task_CreateNamed(&t, echo, nullptr, 0, "echo", 0, 0, 2), QX_OK);
    // Each request waits for its reply before the next is sent, so codes 1 to 3 must come back as
    // 101 to 103 in order.
    for (uint32_t code = 1; code <= 3; ++code) {
        QX_OSAL_Msg m{code, reinterpret_cast<uintptr_t>(replies), 0};
        ASSERT_EQ(QX_OSAL_Task_SendMsg(&t, &m), QX_OK);
        QX_OSAL_Msg r{};
        ASSERT_EQ(QX_OSAL_MsgQ_TimedReceive(replies, &r, 2000), QX_OK);
        EXPECT_EQ(r.code, code + 100);
    }
    // Code 0 ends the echo body, which lets Join return.
    QX_OSAL_Msg stop{0, 0, 0};
    ASSERT_EQ(QX_OSAL_Task_SendMsg(&t, &stop), QX_OK);
    ASSERT_EQ(QX_OSAL_Task_Join(&t), QX_OK);
    QX_OSAL_MsgQ_Destroy(&replies);

    // Errors of the task-queue calls.
    QX_OSAL_Task plain = nullptr;
    // A task made by plain Create has no queue, so queue calls on it report QX_ERR_NOT_FOUND,
    // while null arguments are refused outright.
    ASSERT_EQ(QX_OSAL_Task_Create(&plain, idle, nullptr), QX_OK);
    QX_OSAL_Msg m{};
    EXPECT_EQ(QX_OSAL_Task_SendMsg(&plain, &m), QX_ERR_NOT_FOUND);
    EXPECT_EQ(QX_OSAL_Task_TryReceiveMsg(&plain, &m), QX_ERR_NOT_FOUND);
    EXPECT_EQ(QX_OSAL_Task_ReceiveMsg(&plain, &m, 1), QX_ERR_NOT_FOUND);
    EXPECT_EQ(QX_OSAL_Task_SendMsg(&plain, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Task_SendMsg(nullptr, &m), QX_ERR_BAD_ARGUMENT);
    ASSERT_EQ(QX_OSAL_Task_Join(&plain), QX_OK);

    // A full task queue refuses at once.
    QX_OSAL_Task quiet = nullptr;
    std::atomic<bool> running{false};
    // wait_forever never reads its queue, so two messages fill the depth of 2. TryReceiveMsg then
    // takes one out from the test thread before Cancel ends the task.
    ASSERT_EQ(QX_OSAL_Task_CreateWithQueue(&quiet, wait_forever, &running, 2), QX_OK);
    EXPECT_EQ(QX_OSAL_Task_SendMsg(&quiet, &m), QX_OK);
    EXPECT_EQ(QX_OSAL_Task_SendMsg(&quiet, &m), QX_OK);
    EXPECT_EQ(QX_OSAL_Task_SendMsg(&quiet, &m), QX_ERR_FULL);
    EXPECT_EQ(QX_OSAL_Task_TryReceiveMsg(&quiet, &m), QX_OK);
    EXPECT_EQ(QX_OSAL_Task_Cancel(&quiet), QX_OK);
}

// Sleep(0) and Yield succeed. A null NanoSleep argument gives QX_ERR_BAD_ARGUMENT, while a
// nanosecond field of two seconds gives QX_ERR_FAILED.
TEST_F(Task, Sleeps) {
    EXPECT_EQ(QX_OSAL_Task_Sleep(0), QX_OK);
    EXPECT_EQ(QX_OSAL_Task_Sleep(5), QX_OK);
    timespec ts{0, 1000};
    EXPECT_EQ(QX_OSAL_NanoSleep(&ts), QX_OK);
    EXPECT_EQ(QX_OSAL_NanoSleep(nullptr), QX_ERR_BAD_ARGUMENT);
    timespec bad{0, 2000000000L};
    EXPECT_EQ(QX_OSAL_NanoSleep(&bad), QX_ERR_FAILED);
    EXPECT_EQ(QX_OSAL_Task_Yield(), QX_OK);
}

}  // namespace
