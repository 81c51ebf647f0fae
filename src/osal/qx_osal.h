// The OS layer: start and stop of the runtime, tasks, mutexes, condition
// variables, semaphores, message queues and their rings, the list, the board
// timer, the assertion routine and the diagnostic print functions.
//
// Every create function fills an out-pointer; every destroy function takes a
// pointer to the handle and clears the handle after freeing it. Results are
// the QX_ERR_ codes of qx_types.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "osal/qx_types.h"

// ---------------------------------------------------------------------------
// Start and stop (reference counted; the first Init starts, the last Exit stops)

QX_Status QX_OSAL_Init(void);
QX_Status QX_OSAL_Exit(void);

// ---------------------------------------------------------------------------
// Messages

// A message of a queue. Inside this process the parameters may carry addresses,
// so they are uintptr_t (32 bits on the target). Its layout therefore differs
// on purpose between the board (12 bytes) and a 64-bit PC (24 bytes); only the
// 12-byte form below leaves the process.
typedef struct QX_OSAL_Msg {
    uint32_t code;
    uintptr_t param1;
    uintptr_t param2;
} QX_OSAL_Msg;
static_assert(sizeof(QX_OSAL_Msg) == 3 * sizeof(uintptr_t) && offsetof(QX_OSAL_Msg, param1) == sizeof(uintptr_t),
              "code, then two address-wide words");

// The 12-byte form that crosses to the second CPU: u32 code, u32 param1,
// u32 param2, little-endian.
#define QX_OSAL_MSG_WIRE_SIZE 12u

// QX_ERR_BAD_ARGUMENT for null pointers; QX_ERR_OUT_OF_RANGE when a parameter
// does not fit in 32 bits (nothing is written then).
QX_Status QX_OSAL_Msg_Encode(const QX_OSAL_Msg* msg, uint8_t out[QX_OSAL_MSG_WIRE_SIZE]);
QX_Status QX_OSAL_Msg_Decode(const uint8_t in[QX_OSAL_MSG_WIRE_SIZE], QX_OSAL_Msg* msg);

// ---------------------------------------------------------------------------
// Message queues

#define QX_OSAL_MSGQ_BASE      0
#define QX_OSAL_MSGQ_CROSS_CPU 1
#define QX_OSAL_MSGQ_LOCAL     2

typedef struct QX_OSAL_MsgQObject* QX_OSAL_MsgQ;

// type QX_OSAL_MSGQ_LOCAL: holds up to depth messages (serviceId ignored).
// type QX_OSAL_MSGQ_CROSS_CPU: registered under serviceId with the inter-CPU
// driver (QX_ERR_NOT_IMPLEMENTED in a build without the inter-CPU layer).
// Other types, a null out or a depth below 1: QX_ERR_BAD_ARGUMENT.
QX_Status QX_OSAL_MsgQ_Create(QX_OSAL_MsgQ* out, int type, uint32_t serviceId, int depth);
QX_Status QX_OSAL_MsgQ_Destroy(QX_OSAL_MsgQ* queue);
int QX_OSAL_MsgQ_GetType(QX_OSAL_MsgQ queue);       // 1 or 2; 0 for null
uint32_t QX_OSAL_MsgQ_GetId(QX_OSAL_MsgQ queue);    // cross-CPU queues; 0 otherwise
uint32_t QX_OSAL_MsgQ_GetAddr(QX_OSAL_MsgQ queue);  // QX_CC_IccAddr of a cross-CPU queue; 0 otherwise
QX_Status QX_OSAL_MsgQ_Send(QX_OSAL_MsgQ queue, const QX_OSAL_Msg* msg);  // QX_ERR_FULL when full
QX_Status QX_OSAL_MsgQ_Receive(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out);     // waits without limit
// Waits at most timeoutMs (0 = no limit); QX_ERR_TIMEOUT.
QX_Status QX_OSAL_MsgQ_TimedReceive(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out, uint32_t timeoutMs);
QX_Status QX_OSAL_MsgQ_TryReceive(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out);  // QX_ERR_NOT_READY when empty

// ---------------------------------------------------------------------------
// Rings of fixed-size elements: a 64-byte header, then the slots. A ring of n
// slots holds n - 1 elements. One thread puts and one thread gets at a time;
// the offsets are published with release/acquire ordering.

typedef struct QX_OSAL_Ring {
    uint32_t dataOffset;   // offset of the first slot from the ring's start: 64
    uint32_t readOffset;   // bytes from the first slot
    uint32_t writeOffset;  // bytes from the first slot
    uint32_t capacity;     // slots times element size
    uint32_t elementSize;
    uint32_t reserved[11];
    // the slots follow
} QX_OSAL_Ring;
// The header lies in memory both CPUs read: the same layout on every target.
static_assert(sizeof(QX_OSAL_Ring) == 64 && offsetof(QX_OSAL_Ring, dataOffset) == 0 &&
              offsetof(QX_OSAL_Ring, readOffset) == 4 && offsetof(QX_OSAL_Ring, writeOffset) == 8 &&
              offsetof(QX_OSAL_Ring, capacity) == 12 && offsetof(QX_OSAL_Ring, elementSize) == 16 &&
              offsetof(QX_OSAL_Ring, reserved) == 20);

#define QX_OSAL_RING_HEADER_SIZE 64u

// Bytes a ring of that shape needs; QX_ERR_BAD_ARGUMENT when it cannot be
// represented (the capacity is a u32).
QX_Status QX_OSAL_Ring_Bytes(uint32_t slots, uint32_t elementSize, size_t* bytes);
// Allocates and initialises a ring; QX_ERR_NO_MEMORY, or the errors of Init.
QX_Status QX_OSAL_Ring_Alloc(QX_OSAL_Ring** out, uint32_t slots, uint32_t elementSize);
void QX_OSAL_Ring_Free(QX_OSAL_Ring** ring);

// ring must point to at least QX_OSAL_Ring_Bytes(slots, elementSize) bytes.
QX_Status QX_OSAL_Ring_Init(QX_OSAL_Ring* ring, uint32_t slots, uint32_t elementSize);
QX_Status QX_OSAL_Ring_Put(QX_OSAL_Ring* ring, const void* element);        // QX_ERR_FULL
QX_Status QX_OSAL_Ring_Get(QX_OSAL_Ring* ring, void* element);              // QX_ERR_EMPTY
QX_Status QX_OSAL_Ring_PutMany(QX_OSAL_Ring* ring, const void* elements, uint32_t count);  // number put
QX_Status QX_OSAL_Ring_GetMany(QX_OSAL_Ring* ring, void* elements, uint32_t count);        // number got
QX_Status QX_OSAL_Ring_Count(QX_OSAL_Ring* ring);      // elements held
QX_Status QX_OSAL_Ring_FreeSlots(QX_OSAL_Ring* ring);  // elements that can still be put
QX_Status QX_OSAL_Ring_Flush(QX_OSAL_Ring* ring, int mustBeZero);
QX_Status QX_OSAL_Ring_IsValid(QX_OSAL_Ring* ring);

// ---------------------------------------------------------------------------
// Tasks (joinable threads). Priority 1..30: round-robin real-time scheduling
// at that priority; 0: the default policy (never inherited from the creator).

typedef void* (*QX_OSAL_TaskEntry)(void* argument);
typedef struct QX_OSAL_TaskRecord* QX_OSAL_Task;

#define QX_OSAL_TASK_PRIORITY_MAX 30u

// queueDepth other than 0 gives the task a local queue of that depth.
QX_Status QX_OSAL_Task_CreateEx(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg, uint32_t priority,
                                int queueDepth);
// The name and the two further words are ignored.
QX_Status QX_OSAL_Task_CreateNamed(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg, uint32_t priority,
                                   const char* name, uint32_t word1, uint32_t word2, int queueDepth);
QX_Status QX_OSAL_Task_CreateWithQueue(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg, int queueDepth);
QX_Status QX_OSAL_Task_Create(QX_OSAL_Task* out, QX_OSAL_TaskEntry entry, void* arg);
QX_Status QX_OSAL_Task_Cancel(QX_OSAL_Task* task);  // cancels, joins, frees
QX_Status QX_OSAL_Task_Join(QX_OSAL_Task* task);    // waits for the end, frees
QX_Status QX_OSAL_Task_Self(QX_OSAL_Task* out);     // QX_ERR_NOT_FOUND for other threads
QX_Status QX_OSAL_Task_Yield(void);
QX_Status QX_OSAL_Task_Sleep(uint32_t milliseconds);  // QX_ERR_FAILED when cut short
QX_Status QX_OSAL_NanoSleep(const struct timespec* relative);
// The task's own queue: QX_ERR_NOT_FOUND when it has none.
QX_Status QX_OSAL_Task_SendMsg(QX_OSAL_Task* task, const QX_OSAL_Msg* msg);
QX_Status QX_OSAL_Task_ReceiveMsg(QX_OSAL_Task* task, QX_OSAL_Msg* out, uint32_t timeoutMs);  // 0 = no limit
QX_Status QX_OSAL_Task_TryReceiveMsg(QX_OSAL_Task* task, QX_OSAL_Msg* out);

// ---------------------------------------------------------------------------
// Mutexes (default, not recursive), condition variables, semaphores

typedef struct QX_OSAL_MutexObject* QX_OSAL_Mutex;
typedef struct QX_OSAL_CondObject* QX_OSAL_Cond;
typedef struct QX_OSAL_SemObject* QX_OSAL_Sem;

QX_Status QX_OSAL_Mutex_Create(QX_OSAL_Mutex* out);
QX_Status QX_OSAL_Mutex_Destroy(QX_OSAL_Mutex* mutex);
QX_Status QX_OSAL_Mutex_Lock(QX_OSAL_Mutex mutex);
QX_Status QX_OSAL_Mutex_TryLock(QX_OSAL_Mutex mutex);  // QX_ERR_NOT_READY when held
QX_Status QX_OSAL_Mutex_Unlock(QX_OSAL_Mutex mutex);

// A condition is bound to one mutex at creation; waits use it (the caller holds it).
QX_Status QX_OSAL_Cond_Create(QX_OSAL_Cond* out, QX_OSAL_Mutex mutex);
QX_Status QX_OSAL_Cond_Destroy(QX_OSAL_Cond* cond);
QX_Status QX_OSAL_Cond_Wait(QX_OSAL_Cond cond);
// Absolute deadline on the real-time clock; QX_ERR_TIMEOUT at the deadline.
QX_Status QX_OSAL_Cond_TimedWait(QX_OSAL_Cond cond, const struct timespec* deadline);
QX_Status QX_OSAL_Cond_Signal(QX_OSAL_Cond cond);
QX_Status QX_OSAL_Cond_Broadcast(QX_OSAL_Cond cond);

QX_Status QX_OSAL_Sem_Create(QX_OSAL_Sem* out, int initial);  // QX_ERR_OUT_OF_RANGE below 0
QX_Status QX_OSAL_Sem_Destroy(QX_OSAL_Sem* sem);
QX_Status QX_OSAL_Sem_Wait(QX_OSAL_Sem sem);
QX_Status QX_OSAL_Sem_TryWait(QX_OSAL_Sem sem);  // QX_ERR_NOT_READY when 0
// Relative limit in nanoseconds, measured on the monotonic clock; QX_ERR_TIMEOUT.
QX_Status QX_OSAL_Sem_TimedWait(QX_OSAL_Sem sem, uint64_t timeoutNs);
QX_Status QX_OSAL_Sem_Post(QX_OSAL_Sem sem);
QX_Status QX_OSAL_Sem_GetValue(QX_OSAL_Sem sem, int* value);

// ---------------------------------------------------------------------------
// Doubly linked list (takes no lock)

typedef void (*QX_OSAL_ListRelease)(void* item);

typedef struct QX_OSAL_ListNode {
    void* item;
    struct QX_OSAL_ListNode* prev;
    struct QX_OSAL_ListNode* next;
} QX_OSAL_ListNode;

typedef struct QX_OSAL_List {
    QX_OSAL_ListNode* head;
    QX_OSAL_ListNode* tail;
    uint32_t count;
    QX_OSAL_ListRelease release;  // called with the item by Remove and Clear
    uint32_t allocated;           // 1 when Create allocated the list itself
} QX_OSAL_List;

// Initialises the given list, or allocates one when list is null; null on
// allocation failure.
QX_OSAL_List* QX_OSAL_List_Create(QX_OSAL_List* list, QX_OSAL_ListRelease release);
// Clears the list; frees it when Create allocated it.
QX_Status QX_OSAL_List_Destroy(QX_OSAL_List* list);
QX_Status QX_OSAL_List_Clear(QX_OSAL_List* list);
QX_Status QX_OSAL_List_AddTail(QX_OSAL_List* list, void* item);
QX_Status QX_OSAL_List_AddHead(QX_OSAL_List* list, void* item);
QX_Status QX_OSAL_List_InsertAfter(QX_OSAL_List* list, QX_OSAL_ListNode* node, void* item);
QX_Status QX_OSAL_List_Remove(QX_OSAL_List* list, QX_OSAL_ListNode* node);
QX_Status QX_OSAL_List_PopHead(QX_OSAL_List* list, void** item);
QX_Status QX_OSAL_List_PopTail(QX_OSAL_List* list, void** item);
QX_Status QX_OSAL_List_First(QX_OSAL_List* list, QX_OSAL_ListNode** node);
QX_Status QX_OSAL_List_Last(QX_OSAL_List* list, QX_OSAL_ListNode** node);
QX_Status QX_OSAL_List_Next(QX_OSAL_List* list, QX_OSAL_ListNode** node);  // null in: the head
QX_Status QX_OSAL_List_Count(QX_OSAL_List* list, uint32_t* count);
QX_Status QX_OSAL_List_HeadItem(QX_OSAL_List* list, void** item);
QX_Status QX_OSAL_List_TailItem(QX_OSAL_List* list, void** item);
QX_OSAL_ListNode* QX_OSAL_List_Find(QX_OSAL_List* list, const void* item);

// ---------------------------------------------------------------------------
// Board timer (free-running counters of the board)

QX_Status QX_OSAL_SysTimer_Open(void);   // QX_ERR_DEVICE_OPEN
QX_Status QX_OSAL_SysTimer_Close(void);  // QX_ERR_NOT_READY when not open
uint32_t QX_OSAL_SysTimer_GetTicks(void);  // 0 when not open or failing
uint32_t QX_OSAL_SysTimer_GetStamp(void);  // 0 when not open or failing

// ---------------------------------------------------------------------------
// Assertion: returns when condition is non-zero, else prints
// "QX_ASSERT at file %s, line %d\n" and ends the process abnormally.

void t_Assert(const char* file, int line, int condition);
#define QX_ASSERT(cond) t_Assert(__FILE__, __LINE__, (cond) ? 1 : 0)

// ---------------------------------------------------------------------------
// Diagnostic print functions (debug module)

void Util_SetLogLevel(int level);
void Util_Log(const char* tag, const char* function, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Util_LogError(const char* tag, const char* function, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Util_HexDump(const char* tag, const char* function, uint32_t level, const uint8_t* data, uint32_t length);
