// The burn board of the burn harnesses: a simulated board whose chip a burn
// may write, put back after every input (the blocks that changed, the
// bad-block marks and the version table read at the start); its files live in
// memory. One per process.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "support/burn_fixture.h"
#include "upgrade/getsysinfo.h"
#include "upgrade/online_upgrade_task.h"
#include "upgrade/ou_types.h"

namespace qxfuzz {

struct BurnBoard : MemoryTmpdir {
    qxtest::BurnBoard board;
    std::shared_ptr<qxsim::nand::Chip> chip = board.chip();
    const uint32_t block = board.erase_size();
    std::string pristine = std::string(chip->geometry().chip_size(), '\0');
    std::vector<bool> pristineBad;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(block);
    QX_OU_SysInfo info;
    QX_OU_VersionTable table;
    bool ready = false;

    BurnBoard() {
        chip->peek(0, pristine.data(), pristine.size());
        for (uint32_t b = 0; b < chip->geometry().blocks; ++b) pristineBad.push_back(chip->bad(b));
        ready = OU_get_sysinfo(&info) == QX_OK;
        if (ready) table = *info.table;
    }

    // Before a burn: the engine's status and table as at the start.
    void begin() {
        OU_status_set_total(0);
        *info.table = table;
        info.tableSplit = 0;
    }

    // The chip as it was made: the blocks that differ, and the bad-block marks.
    void restore() {
        for (uint32_t b = 0; b < chip->geometry().blocks; ++b) {
            const uint64_t at = uint64_t{b} * block;
            chip->peek(at, scratch.data(), block);
            if (std::memcmp(scratch.data(), pristine.data() + at, block) != 0) chip->poke(at, pristine.data() + at, block);
            if (chip->bad(b) != pristineBad[b]) chip->set_bad(b, pristineBad[b]);
        }
    }
};

// The results of a burn that must have left the chip untouched.
inline bool burn_refused(QX_Status st) {
    return st == QX_OU_ERR_IMAGE_ACCESS || st == QX_OU_ERR_IMAGE_FORMAT || st == QX_OU_ERR_PLATFORM_MISMATCH ||
           st == QX_OU_ERR_SYSTEM || st == QX_OU_ERR_NO_UPDATE;
}

}  // namespace qxfuzz
