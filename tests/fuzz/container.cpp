// The sub-image container "uniimg.bin", held in memory: its header and entries
// read and checked against the simulated board's system, and a burn into the
// board's chip behind them. A container that is refused (cut short, malformed,
// for another platform or another partition table) must leave the chip as it
// was: not one erase, page program or bad-block mark. One board per process;
// after a burn its changed blocks and the version table read at the start are
// put back.
//
// Input: the allow-any-version flag (bit 0 of the first byte), then the container.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/quiet.h"
#include "common/scratch_dir.h"
#include "support/burn_fixture.h"
#include "upgrade/online_upgrade_task.h"
#include "upgrade/uniImage.h"

namespace {

struct Board : qxfuzz::MemoryTmpdir {
    qxtest::BurnBoard board;
    std::shared_ptr<qxsim::nand::Chip> chip = board.chip();
    const uint32_t block = board.erase_size();
    std::string pristine = std::string(chip->geometry().chip_size(), '\0');
    std::vector<bool> pristineBad;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(block);
    QX_OU_SysInfo info;
    QX_OU_VersionTable table;
    bool ready = false;

    Board() {
        chip->peek(0, pristine.data(), pristine.size());
        for (uint32_t b = 0; b < chip->geometry().blocks; ++b) pristineBad.push_back(chip->bad(b));
        ready = OU_get_sysinfo(&info) == QX_OK;
        if (ready) table = *info.table;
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

bool refused(QX_Status st) {
    return st == QX_OU_ERR_IMAGE_ACCESS || st == QX_OU_ERR_IMAGE_FORMAT || st == QX_OU_ERR_PLATFORM_MISMATCH ||
           st == QX_OU_ERR_SYSTEM || st == QX_OU_ERR_NO_UPDATE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();  // the burn logs every step
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Board b;
    if (!b.ready || size == 0) return 0;
    const uint8_t allow = data[0] & 1;
    const std::vector<uint8_t> container(data + 1, data + size);  // exactly the input: a read past it shows
    OU_status_set_total(0);
    *b.info.table = b.table;
    const uint64_t ops = b.chip->power().ops;
    QX_OU_UniImg* img = nullptr;
    QX_Status st = OU_open_uniImg_memory(&b.info, &img, container.data(), container.size());
    if (st == QX_OK) {
        st = OU_burn_uniImg_allow(&b.info, img, allow);
        OU_close_uniImg(&b.info, img);
    }
    if (b.chip->power().ops == ops) return 0;
    if (refused(st)) __builtin_trap();  // a refused container wrote to the chip
    b.restore();
    return 0;
}
