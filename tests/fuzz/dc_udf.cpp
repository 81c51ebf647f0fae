// The UDF reader's volume recognition, path walk, directory listing and file
// reads over a disc in memory. The input is a list of sectors, each a 4-byte
// little-endian sector number followed by its 2048 bytes (a short last one is
// padded with zeros); a sector not in the list reads as zeros below 1 << 20
// and cannot be read above: a disc of 1 << 20 sectors.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <vector>

#include "dc/disc/udf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<uint32_t, const uint8_t*> sectors;
    std::map<uint32_t, size_t> lengths;
    for (size_t at = 0; at + 4 <= size;) {
        const uint32_t s = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
        at += 4;
        const size_t n = size - at < UDF_BLOCK_SIZE ? size - at : UDF_BLOCK_SIZE;
        sectors[s] = data + at;
        lengths[s] = n;
        at += n;
    }
    const udf::SectorSource source = [&](uint32_t s, uint8_t* buf) {
        auto it = sectors.find(s);
        if (it == sectors.end()) {
            if (s >= (1u << 20)) return false;
            memset(buf, 0, UDF_BLOCK_SIZE);
            return true;
        }
        memcpy(buf, it->second, lengths[s]);
        memset(buf + lengths[s], 0, UDF_BLOCK_SIZE - lengths[s]);
        return true;
    };
    auto vol = std::make_unique<UDF_Volume>();
    if (udf::open_volume(vol.get(), source, 1u << 20) != 0) return 0;
    static const char* const kPaths[] = {"/BDMV/STREAM/00001.m2ts", "/BDMV/index.bdmv", "/scattered.bin",
                                         "/embedded.txt", "/readme.txt", "/many/f099", "//a/b//c/d.txt"};
    std::vector<uint8_t> buf(65536);
    for (const char* path : kPaths) {
        UDF_File f{};
        if (UDF_LookupPath(vol.get(), &f, path) != 0) continue;
        if (f.position != 0) __builtin_trap();
        const int64_t n = udf::read_file(*vol, f, 0, buf.data(), buf.size());
        if (n > static_cast<int64_t>(buf.size())) __builtin_trap();
        if (f.length > 100) udf::read_file(*vol, f, f.length - 100, buf.data(), buf.size());
        std::vector<UDF_Run> runs;
        if (udf::file_runs(*vol, f, &runs)) {
            uint64_t end = 0;
            for (const auto& r : runs) {
                if (r.fileOffset != end) __builtin_trap();
                end += r.length;
            }
            if (!runs.empty() && end != f.length) __builtin_trap();
        }
    }
    auto it = std::make_unique<UDF_DirIter>();
    if (UDF_OpenDir(vol.get(), it.get(), "/") == 0) {
        UDF_DirEntry e{};
        while (UDF_ReadDirEntry(vol.get(), it.get(), &e) == 0) {
            if (strlen(e.name) >= sizeof e.name) __builtin_trap();
        }
    }
    return 0;
}
