// Making and removing a simulated board directory (qx-board up/down; tests use
// the same calls).
#pragma once

#include <string>

#include "sim/devices/board_conf.h"

namespace qxsim {

// Creates DIR with board.conf (defaults, then `overrides`), proc/, dev/, nand/,
// screen/ and journal/, and everything a factory-fresh board holds. Returns
// false with a message in *err.
bool board_up(const std::string& dir, const BoardConf& overrides, std::string* err);

// Stops what board_up started and removes DIR.
bool board_down(const std::string& dir, std::string* err);

}  // namespace qxsim
