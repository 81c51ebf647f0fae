// Who holds a board directory. `qx-board up` holds it while it makes the
// board, `qx-board run` for as long as its sandbox lives, `qx-board down`
// while it ends what runs and removes the board: one at a time.
//
// The lock is an open-file-description lock on DIR/board.lock: processes
// forked by the holder share it (the sandbox's PID 1 keeps it until everything
// in the sandbox has ended), and it goes with the last of them, however they
// end. DIR/sandbox.pid names the host pid of the PID 1 of the sandbox that a
// run holds the board for; it counts only while the lock is held.
#pragma once

#include <sys/types.h>

#include <string>

namespace qxsim {

inline constexpr char kBoardLockFile[] = "board.lock";
inline constexpr char kSandboxRecord[] = "sandbox.pid";

// Takes the lock of the board directory open as `dirFd` (its lock file is
// made when missing). Returns the descriptor that holds it (close-on-exec),
// or -1: *busy tells whether another process holds it, else *err says why.
int board_lock(int dirFd, bool* busy, std::string* err);

// True while some process holds the lock of the board directory open as
// `dirFd` (the caller does not take it).
bool board_locked(int dirFd);

// The host pid of the PID 1 of the sandbox that `qx-board run` runs for the
// board DIR, or 0 when none runs.
pid_t board_sandbox(const std::string& dir);
// The same for the board directory open as `dirFd`.
pid_t board_sandbox_at(int dirFd);

}  // namespace qxsim
