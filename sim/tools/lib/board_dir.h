// Making and removing a simulated board directory (qx-board up/down; tests use
// the same calls).
//
// A board is made in a new or empty directory, never in one that holds
// anything else: `up` leaves its mark there (DIR/.qx-board, beside
// DIR/board.conf), and `down` takes down and removes only a directory that
// carries both, with whatever the board and its user have put into it since.
#pragma once

#include <string>
#include <vector>

#include "sim/devices/board_conf.h"

namespace qxsim {

inline constexpr char kBoardMark[] = ".qx-board";

// Creates DIR (or takes it when it is empty) with board.conf (defaults, then
// `overrides`), proc/, dev/, nand/, screen/ and journal/, and everything a
// factory-fresh board holds, and starts its second CPU when board.conf says
// so. Refuses a directory that holds anything, a board that is up among
// them. Returns false with a message in *err; what it made is gone then.
bool board_up(const std::string& dir, const BoardConf& overrides, std::string* err);

// Takes the board down: ends the sandbox a `qx-board run` runs for it (and
// everything in it), stops its second CPU and removes DIR. Touches nothing
// and returns false with a message when DIR is not a board made by board_up.
bool board_down(const std::string& dir, std::string* err);

// The board.conf keys `qx-board up` takes: those of BoardConf::defaults() and
// those that models read without a default, sorted.
std::vector<std::string> board_setting_keys();
// True when `key = value` is a setting `qx-board up` takes; else false with a
// message that lists what it takes.
bool board_setting_check(const std::string& key, const std::string& value, std::string* err);

}  // namespace qxsim
