// A simulated board whose files live in memory (TMPDIR set first), made on
// first use and kept to the end of the process.
#pragma once

#include "common/scratch_dir.h"
#include "support/board_fixture.h"

namespace qxfuzz {

inline const qxtest::TempBoard& memory_board() {
    static struct : MemoryTmpdir {
        qxtest::TempBoard board;
    } own;
    return own.board;
}

}  // namespace qxfuzz
