// Sub-image containers ("uniimg.bin") and the packages that carry them, for
// the burn's tests, the bench and the demo (qx-mkpkg).
//
// The container is encoded here on its own, byte by byte, from its
// description: 64-byte header, 64-byte entries, then the entries' data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/package_fixture.h"

namespace qxtest {

struct SubImageSpec {
    std::string name;  // at most 16 bytes
    uint32_t major = 1, minor = 0;
    uint32_t first = 0, blocks = 0, spare = 0;
    std::string dataFile;          // its bytes are the entry's data ("": none)
    std::optional<uint64_t> size;  // the size field, when it must differ from the file's size
};

struct UniImgSpec {
    uint32_t pageSize = 2048, pagesPerBlock = 64, blocksPerChip = 64;
    uint8_t ddrType = 2, ddrChannels = 1, cpuType = 0x44;
    std::optional<uint32_t> entryCount;  // the count field, when it must differ from entries.size()
    std::vector<SubImageSpec> entries;

    uint32_t erase_size() const { return pageSize * pagesPerBlock; }
};

// Writes the container of SPEC at PATH; the data files are copied in order.
void write_uniimg(const std::string& path, const UniImgSpec& desc);

// Writes PKG_DIR/ouimg.bin with GNU tar and gzip: "version_info" (VERSION),
// "uniimg/uniimg.bin" of SPEC and an "indep_rootfs" tree with a burner: the
// program BURNER when given (for example the build's ou_burner), else a script
// that only prints its arguments. Returns the archive's path.
std::string make_burn_package(const std::string& pkgDir, const UniImgSpec& desc, const std::string& version = "1 0",
                              const std::string& burner = "");

// The header of a container for the board in BOARD_DIR: its chip geometry and
// its DDR and CPU bytes; no entries.
UniImgSpec uniimg_for_board(const std::string& boardDir);

// Deterministic data of sub-image NAME at VERSION (major << 32 | minor).
std::string sample_data(const std::string& name, uint64_t version, uint64_t size);
// The same written to PATH in pieces (for large sizes).
void write_sample_file(const std::string& path, const std::string& name, uint64_t version, uint64_t size);

// A sample container for the board in BOARD_DIR: one sub-image per row of the
// version table of its first boot-loader copy, at copy A's range, all of
// version MAJOR.MINOR, data by sample_data (the boot loader's keeps the DDR and
// CPU bytes of the board and leaves its table area erased). "sysconf" fills
// half its range less half a block; a sub-image with two copies fills its
// range less one spare block and a third. The data files go to STAGE.
UniImgSpec sample_uniimg(const std::string& boardDir, uint32_t major, uint32_t minor, const std::string& stage);

// The sample boot loader of a container with SPEC's header: one erase block
// with the DDR and CPU bytes of the header and an erased table area.
std::string sample_bootloader(const UniImgSpec& desc, uint64_t version);

// The bytes a sample sub-image of this kind carries.
uint64_t sample_size(const std::string& name, uint32_t blocks, bool twoCopies, uint32_t eraseSize);

}  // namespace qxtest
