// Inside of the OS layer's start and stop.
#pragma once

#include <stddef.h>

#include "osal/qx_types.h"

namespace qx::osal {

// The task list: made by the start sequence, released by the stop sequence
// (remaining records are freed and their threads detached).
QX_Status task_list_open();
QX_Status task_list_close();

// A layer above this one adds its start and stop steps here, while the
// program starts (static initialisation): QX_OSAL_Init runs the start steps in
// the order they were added, after the board timer and the task list, and the
// last QX_OSAL_Exit the stop steps in reverse. The name finds the step for
// set_step_fault. False when the layer is started or the table is full.
bool add_start_step(const char* name, QX_Status (*start)(), QX_Status (*stop)());

// Test hooks on the start and stop steps, found by name ("board timer",
// "task list", ...). A step with a start fault fails with that code instead
// of starting; one with a stop fault runs its stop and reports that code.
// Code 0 clears the fault. Returns false for an unknown step.
bool set_step_fault(const char* step, QX_Status startFault, QX_Status stopFault);
void clear_step_faults();

// The kernel revision from the board's revision file "/proc/qx52kt4404", in
// lines of at most 80 bytes; -1 when the file cannot be opened, 0 when no line
// names it.
int read_kernel_revision();

// The start count.
int start_count();

// Runs at the start of the last QX_OSAL_Exit, before anything stops (a module
// joins its own threads that still use the inter-CPU layer). One hook.
void set_before_stop_hook(void (*hook)());

}  // namespace qx::osal
