// The boot verdict of `qx-board boot` over a version table read from flash:
// the copies and block ranges its rows name steer what the verdict reads of
// the chip. The input is the table area of boot-loader copy 0 of a board that
// burnt the sample 2.5 over a bad block in rootfs B (qx-fuzz-seeds makes the
// same board for the seed); the package's data are known.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/scratch_dir.h"
#include "sim/tools/lib/boot_check.h"
#include "support/burn_fixture.h"

namespace {

struct Board : qxfuzz::MemoryTmpdir {
    qxtest::BurnBoard board;
    std::shared_ptr<qxsim::nand::Chip> chip = board.chip();
    qxsim::BootImages known;
    bool ready = false;

    Board() {
        known.unknownFails = false;
        qxtest::BootCheck(board).fill_factory_images();
        board.fault("bad", "17");
        const std::string pkg = board.pack(board.sample(2, 5));
        ready = board.burn_package(pkg, 0) == QX_OK && known.add_package(pkg, chip->geometry().chip_size(), nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Board b;
    if (!b.ready) return 0;
    std::string area(qxsim::kVtArea, '\xff');
    std::memcpy(area.data(), data, std::min<size_t>(size, area.size()));
    b.chip->poke(qxsim::kVtOffset, area.data(), area.size());
    qxsim::VtTable t;
    const bool decodes = qxsim::vt_decode(reinterpret_cast<const uint8_t*>(area.data()), &t, nullptr);
    const qxsim::BootView v = qxsim::boot_view(b.board.dir(), b.known);
    if (decodes != (v.copy == 0)) __builtin_trap();  // copy 0 is good and readable: its table is taken when it has one
    if (v.copy == 0 && v.choices.size() != t.rows.size()) __builtin_trap();
    return 0;
}
