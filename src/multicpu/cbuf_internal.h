// Inside of circular buffers and the shared-object registry: what the tests
// look at.
#pragma once

#include <stdint.h>

#include "multicpu/qx_cc_cbuf.h"

namespace qx::cc {

// A party's handle over a buffer block that no registry knows (the ring
// arithmetic on its own); released with cbuf_release, which leaves the block.
QX_CC_CBuf cbuf_on_block(void* block, int role);
void cbuf_release(QX_CC_CBuf* cbuf);

struct CbufState {
    uint32_t party;
    uint32_t mirrorFill;
    uint32_t ok, cut;  // operations done, requests cut short or refused
    uint32_t notify;
    QX_OSAL_MsgQ queue;  // the consumer's notification queue
};
CbufState cbuf_state(QX_CC_CBuf cbuf);

// The data offset of a block at that address.
uint32_t cbuf_data_offset(uintptr_t block, uint32_t flags);

// The registry's party and id counters back to where a process starts them;
// false while the registry holds records.
bool reg_restart_counters();

}  // namespace qx::cc
