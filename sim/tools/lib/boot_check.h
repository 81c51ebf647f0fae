// What the boot loader of a simulated board would boot, read from the flash as
// stored (through the board tools, not the product): `qx-board boot` shows it,
// and the burn tests hold every board they burn or cut to it.
//
// The boot loader takes the version table of the first of its eight copies
// that is not marked bad, can be read and holds a table (its magic, a row
// count that fits). Of a sub-image with two copies it boots the copy with the
// greater version, A on a tie. It reads a copy as the burn wrote it: the data
// one erase block after the other, each in the next block of the copy's range
// that is not marked bad ("sysconf" in the upper half of its copy). A board
// boots when a copy holds a table and complete boot-loader code, and in every
// table a copy holds each sub-image with two copies has its boot choice
// holding the complete data of the version the table gives it: whichever copy
// the loader falls back to, it boots.
//
// The flash is read as the loader would meet it: the read failures and bit
// flips planned on the chip count (a copy whose block cannot be read is passed
// over; a sub-image copy the loader cannot read whole is not complete). A burn
// reads back every block it writes and marks one that reads back wrong bad, so
// a copy it wrote whole meets none of the faults planned before it. The power
// is left aside.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/tools/lib/nand_board.h"

namespace qxsim {

// What the check knows of the data a complete sub-image holds.
struct BootImages {
    // (sub-image, version) -> the data a copy of it holds.
    std::map<std::pair<std::string, uint64_t>, std::string> images;
    // version -> boot-loader code: its erase block without the table area.
    std::map<uint64_t, std::string> code;
    // Data or code of a version that is not known: a fault (the tests know
    // every version a board of theirs may hold), or else left unchecked.
    bool unknownFails = true;

    // Adds the sub-images of a package's container: PATH is a package
    // directory (PATH/ouimg.bin) or the package archive. No sub-image may be
    // larger than `limit` bytes, nor all of them together.
    bool add_package(const std::string& path, uint64_t limit, std::string* err);
};

struct BootChoice {
    std::string name;
    bool twoCopies = false;
    bool useB = false;  // copy B is booted
    uint64_t version = 0;
    uint32_t first = 0, blocks = 0;
    enum class Data { complete, incomplete, unchecked } data = Data::unchecked;
};

struct BootView {
    int copy = -1;  // the boot-loader copy whose table the loader takes (-1: none)
    uint32_t status = 0;
    std::vector<BootChoice> choices;  // one per row of that table
    bool codeChecked = false;         // the taken copy's boot-loader code was compared
    std::string fault;                // "" when the board boots, else why it does not

    // "boots 2.5" (every sub-image boots that version), "boots rootfs 2.5,
    // system 1.0", or "does not boot: " and the fault.
    std::string verdict() const;
};

BootView boot_view(const std::string& dir, const BootImages& known);

// Boot-loader copy C holds a table and code of a known version (its bad mark
// aside).
bool boot_code_whole(const std::string& dir, uint32_t c, const BootImages& known);

}  // namespace qxsim
