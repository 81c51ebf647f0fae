// The ISO 9660 reader's volume check and path search over a disc image in
// memory. The input is the image from sector 16 on (sectors 0-15 read as
// zeros); a sector beyond the input cannot be read.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "dc/disc/iso9660.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const iso9660::SectorSource source = [data, size](uint32_t lba, uint8_t* buf) {
        if (lba < 16) {
            memset(buf, 0, ISO_SECTOR_SIZE);
            return true;
        }
        const uint64_t at = (static_cast<uint64_t>(lba) - 16) * ISO_SECTOR_SIZE;
        if (at >= size) return false;
        const size_t n = size - at < ISO_SECTOR_SIZE ? size - at : ISO_SECTOR_SIZE;
        memcpy(buf, data + at, n);
        memset(buf + n, 0, ISO_SECTOR_SIZE - n);
        return true;
    };
    int level = 0;
    uint8_t root[34];
    uint32_t volumeSectors = 0;
    if (!iso9660::read_volume(source, &level, root, &volumeSectors)) return 0;
    static const char* const kPaths[] = {"/readme.txt", "/Movies/Clip.mp4", "/long_file_name.txt",
                                         "//dir/sub/file.bin", "/BDMV/STREAM/00001.m2ts", "/My Movies/a.mp4"};
    for (const char* path : kPaths) {
        std::unique_ptr<ISO_FileInfo> info(iso9660::find_path(source, root, path, level, volumeSectors));
        if (info && info->position != 0) __builtin_trap();
    }
    return 0;
}
