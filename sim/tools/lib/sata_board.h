// The simulated SATA controller and media servers as the board tools see them
// (qx-board sata, qx-board dms; tests use the same calls).
#pragma once

#include <cstdint>
#include <string>

namespace qxsim {

// Queues a status word for the program that has DIR's "/dev/satq44" open
// (bits 0-7 port 0, bits 8-15 port 1). Fails when no program has it open:
// a word written then would be lost.
bool sata_status(const std::string& dir, uint32_t word, std::string* err);
// A status word from text ("0x0402", "1026"); false when it is not one.
bool sata_parse_word(const std::string& text, uint32_t* word);
// Plans a fault: "eio" (the next status request fails with EIO) or "clear".
bool sata_fault(const std::string& dir, const std::string& item, std::string* err);
// The journal of the controller ("" when none).
std::string sata_journal(const std::string& dir);

// Inside the sandbox: makes or removes "/dev/dlna_NAME", as the DLNA client
// does for a media server it finds or loses.
bool dms_add(const std::string& name, std::string* err);
bool dms_remove(const std::string& name, std::string* err);

}  // namespace qxsim
