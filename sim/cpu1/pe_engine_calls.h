// The engine's table of calls (pe_engine_calls.cpp).
#pragma once

#include <cstdint>

namespace qxsim::cpu1 {

struct PeCallShape {
    uint16_t id;
    uint8_t words;      // the block's word count
    int8_t handleWord;  // the word holding the client's handle, -1 for none
};

// The shape of call id, or nullptr for a call the engine does not know.
const PeCallShape* pe_call_shape(uint16_t id);

}  // namespace qxsim::cpu1
