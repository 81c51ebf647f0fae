// The inter-CPU layer's part in the OS layer's start and in its queues. The OS
// layer lies below and includes nothing of this layer; this file hands it,
// while the program starts, the steps that QX_OSAL_Init runs after its own
// (driver channel, dispatcher, shared-memory window, remote-call slots, in
// that order; QX_OSAL_Exit stops them in reverse) and the maker of the
// cross-CPU queues. Every program links this file: the build names
// QX_CC_StartSteps as undefined to the linker (CMakeLists.txt).

#include "multicpu/cc_internal.h"
#include "multicpu/qx_cc_shm.h"
#include "osal/msgq_internal.h"
#include "osal/osal_internal.h"
#include "osal/qx_osal.h"

namespace {

bool add_layer() {
    using namespace qx::cc;
    return qx::osal::add_start_step("inter-CPU channel", channel_open_step, channel_close_step) &&
           qx::osal::add_start_step("dispatcher", dispatcher_start_step, dispatcher_stop_step) &&
           qx::osal::add_start_step("shared-memory window", QX_CC_SHM_Init, QX_CC_SHM_Exit) &&
           qx::osal::add_start_step("remote-call slots", RpcSlotPool_Init, RpcSlotPool_Exit) &&
           qx::osal::set_queue_kind(QX_OSAL_MSGQ_CROSS_CPU, create_cross_cpu_queue);
}

}  // namespace

extern "C" const bool QX_CC_StartSteps = add_layer();
