// The board's remote control: key codes written into the FIFO DIR/dev/tovi,
// 4 bytes each, little-endian, as the IR receiver's driver hands them out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxsim {

inline constexpr uint32_t kKeyUp = 0x4000;
inline constexpr uint32_t kKeyDown = 0x4001;
inline constexpr uint32_t kKeyOk = 0x4004;
inline constexpr uint32_t kKeyExit = 0x4008;

// "up", "down", "ok", "exit" (any case) or a number (decimal, 0x hexadecimal)
// that fits 32 bits. False for anything else.
bool key_code_from_name(const std::string& name, uint32_t* code);

// Writes the codes into DIR/dev/tovi without blocking: fails with "nobody
// reads the remote" when no program has the FIFO open for reading, and when
// the FIFO is full. All codes go in one write (up to the FIFO's atomic size),
// so a reader never sees half a code.
bool send_keys(const std::string& boardDir, const std::vector<uint32_t>& codes, std::string* err);

}  // namespace qxsim
