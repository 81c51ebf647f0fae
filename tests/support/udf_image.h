// UDF disc images for the reader's tests.
//
// Real tools write UDF only as bridge discs (genisoimage -udf, pycdlib) or
// empty volumes (mkudffs); `make_bd_volume` writes, from ECMA-167 and UDF
// 2.50 on its own, what no tool here writes: a BD-style volume whose entries
// and directories live in a metadata partition.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qxtest {

// A bridge disc made pure UDF: its volume recognition sequence (BEA01, NSR0x,
// TEA01) moved to sectors 16-18 and the ISO 9660 descriptors zeroed; the UDF
// structures stay where the tool wrote them.
bool udf_drop_iso(const std::string& image);

// FILES (name -> content, a name ending in '/' an empty directory) on a
// pure-UDF disc at DIR/NAME written by genisoimage -udf or by pycdlib (UDF
// 2.60). The image's path, "" on failure.
std::string make_udf_genisoimage(const std::string& dir, const std::string& name,
                                 const std::map<std::string, std::string>& files);
std::string make_udf_pycdlib(const std::string& dir, const std::string& name,
                             const std::map<std::string, std::string>& files);
// An empty volume of mkudffs (2048-byte blocks) at DIR/NAME.
std::string make_udf_mkudffs(const std::string& dir, const std::string& name);

// The BD-style volume. Its tree (data in the physical partition through long
// or extended descriptors, entries and directories in the metadata partition):
//   /BDMV/index.bdmv              "INDX0200" + disc_pattern(40, 5) (extended descriptors)
//   /BDMV/STREAM/00001.m2ts       disc_pattern(kBdStreamSize, 1), one extent
//   /BDMV/STREAM/00002.m2ts       `kBdBigSize` bytes (sparse): two extents, the
//                                 second before the first on the disc, marker
//                                 texts "<A-start>", "<A-end>", "<B-start>",
//                                 "<B-end>" at the extents' edges
//   /scattered.bin                4096 + 2048 (unrecorded) + 2048 + 1500 bytes,
//                                 the last two extents behind a continuation
//   /embedded.txt                 "embedded in its entry" (data inside the entry)
//   /dup.txt                      "new"; a deleted entry of the same name before it gives "old"
//   /gone.txt                     deleted entry only
//   /Été.txt                      8-bit name (Latin-1)
//   /Ła.txt, /Aa.txt              "L-stroke a", "A a": 16-bit and 8-bit names
//   /many/f000 .. f099            100 entries of one file ("shared"); the
//                                 directory crosses the metadata file's extents
// `at` gives the byte offsets of its structures in the image, for patching:
// "anchor", "pvd", "lvd", "pd", "fsd", "metadata.entry", "root.entry",
// "root.dir", "many.dir", "scattered.entry", "aed", "embedded.entry",
// "stream.entry", "00001.entry".
struct BdVolume {
    std::string path;
    std::map<std::string, uint64_t> at;
    uint32_t partitionStart = 0;  // sector
};
constexpr uint64_t kBdStreamSize = 200000;
constexpr uint64_t kBdBigSize = 0x3FFFF800ull + 5000;
BdVolume make_bd_volume(const std::string& dir, const std::string& name);

// A small volume of our own writer, one physical partition, for hostile
// extent lists and directory loops:
//   /small.txt   "small"
//   /loop        a directory identifier naming the root's own entry
//   /many.bin    EXTENTS extents of 0x3FFFF800 bytes, every one at block 0,
//                through a chain of allocation extent descriptors
// Its partition descriptor gives PARTITION_BLOCKS blocks (0: the blocks the
// volume uses). The image's path, "" on failure.
std::string make_udf_extent_volume(const std::string& dir, const std::string& name, uint32_t extents,
                                   uint32_t partitionBlocks);

// The bytes of /scattered.bin.
std::string bd_scattered_content();

}  // namespace qxtest
