// The sub-image container "uniimg.bin", held in memory: its header and entries
// read and checked against the simulated board's system, and a burn into the
// board's chip behind them. A container that is refused (cut short, malformed,
// for another platform or another partition table) must leave the chip as it
// was: not one erase, page program or bad-block mark. One board per process;
// after a burn its changed blocks and the version table read at the start are
// put back.
//
// Input: the allow-any-version flag (bit 0 of the first byte), then the container.
#include <vector>

#include "common/burn_board.h"
#include "common/quiet.h"
#include "upgrade/uniImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();  // the burn logs every step
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::BurnBoard b;
    if (!b.ready || size == 0) return 0;
    const uint8_t allow = data[0] & 1;
    const std::vector<uint8_t> container(data + 1, data + size);  // exactly the input: a read past it shows
    b.begin();
    const uint64_t ops = b.chip->power().ops;
    QX_OU_UniImg* img = nullptr;
    QX_Status st = OU_open_uniImg_memory(&b.info, &img, container.data(), container.size());
    if (st == QX_OK) {
        st = OU_burn_uniImg_allow(&b.info, img, allow);
        OU_close_uniImg(&b.info, img);
    }
    if (b.chip->power().ops == ops) return 0;
    if (qxfuzz::burn_refused(st)) __builtin_trap();  // a refused container wrote to the chip
    b.restore();
    return 0;
}
