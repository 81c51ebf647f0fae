// Inside the upgrade engine: the task body, its message plumbing, and the
// status block that the long commands (burn, download) advance while they run.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/qx_osal.h"
#include "upgrade/online_upgrade.h"

struct QX_OU_SysInfo;

// The task's argument.
struct QX_OU_TaskContext {
    QX_OSAL_MsgQ* commandQueue;
    QX_OSAL_MsgQ* replyQueue;
    uint8_t allowAnyVersion;
    std::atomic<bool> ended{false};  // set by the task as its last act
    std::atomic<bool> stop{false};   // set by QX_OU_Stop: a running server request ends at once
};

// Task body (QX_OSAL_TaskEntry); the argument is a QX_OU_TaskContext.
void* OnlineUpgrade_Task(void* context);

// Client side of the queues. OU_recv_reply waits while the task lives and
// gives QX_OU_ERR_COMMAND once it has ended without replying.
QX_Status OU_send_cmd(uint32_t code, uintptr_t param1, uintptr_t param2);
QX_Status OU_recv_reply(uint32_t* code, uint32_t* param1, uint32_t* param2);
QX_Status OU_destroy_task();

// Task side of the queues.
QX_Status OU_task_recv_cmd(QX_OU_TaskContext* ctx, uint32_t* code, uintptr_t* param1, uintptr_t* param2);
QX_Status OU_task_send_reply(QX_OU_TaskContext* ctx, uint32_t code, uint32_t param1, uint32_t param2);

// The status block, for the long commands: the total and done counters are in
// the command's own unit (erase-block chunks for a burn, bytes for a download).
void OU_status_set_total(uint32_t total);
void OU_status_add_total(uint32_t amount);
void OU_status_advance(uint32_t amount);
void OU_status_set_done(uint32_t done);
uint8_t OU_status_allow_any_version();

// A long command's work, run on the task after the acknowledgement with the
// task's NAND layout, copies of the command's strings (ARG2 may be empty) and
// the task's stop flag. Its result becomes the status value (100 for success).
using QX_OU_LongWorker = QX_Status (*)(QX_OU_SysInfo* sysInfo, const char* arg1, const char* arg2,
                                       const std::atomic<bool>* stop);

// Sets the worker of the long command CODE (QX_OU_CMD_BURN or
// QX_OU_CMD_DOWNLOAD) and returns the one it replaces. Without a worker the
// command is answered like an unknown one, with QX_OU_ERR_COMMAND.
QX_OU_LongWorker OU_set_long_worker(uint32_t code, QX_OU_LongWorker worker);

