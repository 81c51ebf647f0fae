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

}  // namespace pe
