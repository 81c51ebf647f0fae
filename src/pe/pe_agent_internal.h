// Inside the presentation-engine client: what its files share.
#pragma once

#include "pe/pe_agent.h"

// An image decoder handle starts with this magic and the decoder's remote id
// (two u32 words); the global call 18 reads both.
#define PE_DECODER_MAGIC 0x29336124u

namespace pe {

// The open context, or NULL (any thread).
QX_PE_Context open_context();

// The part of a context that its event thread and the removals share.
PE_ContextPrivate* new_private();
void delete_private(PE_ContextPrivate* priv);

// Where the event thread reads frames from: n bytes as one piece (nullptr
// when they do not come in time), then consumed.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const uint8_t* await(uint32_t n) = 0;
    virtual bool consume(uint32_t n) = 0;
};

struct Frame {
    uint32_t instance = 0;
    uint32_t event = 0;
    uint32_t length = 0;     // as the frame says
    bool oversized = false;  // above QX_PE_EVENT_MAX_PAYLOAD: skipped, not copied
    uint32_t skipped = 0;    // bytes passed over before the sync
};

// Reads one frame: the sync scan (a byte that breaks a partial match is tried
// again as the first sync byte), the header, then the payload into payload
// (QX_PE_EVENT_MAX_PAYLOAD bytes), or skipped in pieces when it is longer.
// false when bytes did not come; what was read is consumed either way.
bool read_frame(FrameSource& src, Frame* frame, uint8_t* payload);

}  // namespace pe
