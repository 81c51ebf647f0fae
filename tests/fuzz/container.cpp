// The sub-image container "uniimg.bin" as a package carries it: its header and
// entries read, and a burn into the simulated board's chip behind them. A
// container that is refused (cut short, malformed, for another platform or
// another partition table) must leave the chip byte for byte as it was.
#include <string>

#include "common/fuzz_input.h"
#include "common/scratch_dir.h"
#include "common/tar_writer.h"
#include "support/burn_fixture.h"
#include "upgrade/uniImage.h"

namespace {

struct Board : qxfuzz::MemoryTmpdir {
    qxtest::BurnBoard board;
    qxtest::ChipState pristine = board.state();
    std::string pkg = board.fresh_dir("pkg");
};

// The chip as it was made, whatever the last input did to it.
void restore(const Board& b) {
    auto chip = b.board.chip();
    chip->poke(0, b.pristine.bytes.data(), b.pristine.bytes.size());
    for (uint32_t i = 0; i < b.pristine.bbt.size(); ++i) chip->set_bad(i, b.pristine.bbt[i] == 'B');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Board b;
    qxfuzz::Input in(data, size);
    const uint8_t allow = in.u8() & 1;
    const std::string container = in.rest();
    const std::string archive =
        qxfuzz::ustar({{"./version_info", "1 0\n"}, {"./" QX_OU_UNIIMG_MEMBER, container}});
    {
        std::FILE* f = std::fopen((b.pkg + "/ouimg.bin").c_str(), "wb");
        if (!f) return 0;
        std::fwrite(archive.data(), 1, archive.size(), f);
        std::fclose(f);
    }
    restore(b);
    const qxtest::ChipState before = b.board.state();
    std::string log;
    const QX_Status st = b.board.burn_package(b.pkg, allow, &log);
    const bool refused = st == QX_OU_ERR_IMAGE_ACCESS || st == QX_OU_ERR_IMAGE_FORMAT ||
                         st == QX_OU_ERR_PLATFORM_MISMATCH || st == QX_OU_ERR_SYSTEM || st == QX_OU_ERR_NO_UPDATE;
    if (refused) {
        qxtest::ChipState after = b.board.state();
        if (!(after == before)) __builtin_trap();  // a refused container changed the chip
    }
    return 0;
}
