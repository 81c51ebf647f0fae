/*
 * Reads files from a UDF disc without mounting it. udf::open_volume checks sector 16, follows the
 * anchor at sector 256 to the volume descriptor sequence, resolves the partition maps (physical,
 * and metadata ones built from the metadata file's runs), and finds the root directory through the
 * file set descriptor. UDF_LookupPath then walks the path name by name through the identifier
 * descriptors to a file entry, whose allocation descriptors become extents and then runs of
 * absolute sectors. Reader handles are slots in a global table under g_slotLock; each keeps the
 * device, the runs or embedded data and a scratch buffer, and reads go through iso9660::read_run
 * and iso9660::seek. UDF_OpenVolume (or UDF_OpenFile) must succeed before lookups, since every
 * sector read of the volume passes through vol.read.
 */
#include "dc/disc/udf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "osal/byte_order.h"
#include "osal/qx_osal.h"

namespace {

constexpr uint32_t kBlock = UDF_BLOCK_SIZE;
// kScratch is 32 blocks, the buffer read_run gets for its runs of 32 sectors.
constexpr uint32_t kRunSectors = 32;
constexpr uint32_t kScratch = kRunSectors * kBlock;

// Tag identifiers, compared with the 16 bits at byte 0 of each descriptor through tag_of.
constexpr uint16_t kTagAnchor = 2;
constexpr uint16_t kTagPartition = 5;
constexpr uint16_t kTagLogicalVolume = 6;
constexpr uint16_t kTagTerminating = 8;
constexpr uint16_t kTagFileSet = 256;
constexpr uint16_t kTagFileId = 257;
constexpr uint16_t kTagAllocExtent = 258;
constexpr uint16_t kTagFileEntry = 261;
constexpr uint16_t kTagExtFileEntry = 266;

// Limits of the walks over disc structures (a hostile disc would otherwise
// keep a lookup going for ever).
constexpr uint32_t kMaxSequenceSectors = 256;
// Most file set blocks searched for a file set descriptor before the open fails.
constexpr uint32_t kMaxFileSetBlocks = 64;
// Most blocks of an ICB extent scanned for a file entry.
constexpr uint32_t kMaxIcbBlocks = 16;
// Most allocation extent descriptors followed in one descriptor chain.
constexpr uint32_t kMaxContinuations = 256;
// Cap on the extents of one file and on the runs built from them.
constexpr size_t kMaxExtents = 65536;
// Directory bytes past 8 MiB are never parsed.
constexpr uint64_t kMaxDirBytes = uint64_t{8} << 20;
// Most distinct partition descriptors kept from one sequence.
constexpr size_t kMaxPartitionDescriptors = 8;
// The low 30 bits of an extent's length field; the top two bits are its type, taken with raw >>
// 30.
constexpr uint64_t kExtentLengthMask = 0x3FFFFFFF;
// Extent type 2: neither recorded nor allocated (a hole of the file).
constexpr uint16_t kExtentUnallocated = 2;
// The sector reads of one open when the drive cannot tell the disc's size:
// the largest disc there is (four-layer BD, 128 GB).
constexpr uint64_t kLargestDiscSectors = uint64_t{128000000000} / kBlock;

// The descriptor tag identifier, little-endian at byte 0.
uint16_t tag_of(const uint8_t* b) { return qx::get_le16(b); }

// Little-endian 64-bit value built from two 32-bit halves, low half first.
uint64_t get_le64(const uint8_t* p) { return uint64_t{qx::get_le32(p)} | uint64_t{qx::get_le32(p + 4)} << 32; }

// The partition descriptor fields used here: flags and number at bytes 20 and 22, start and length
// in blocks at 188 and 192.
struct PartitionDescriptor {
    uint16_t flags;
    uint16_t number;
    uint32_t start;
    uint32_t length;
};

// Maps BYTES from block BLOCK of partition REF onto the disc: EMIT(offset in
// the extent, bytes, first absolute sector) once per range of consecutive
// sectors. False when a block is not mapped or EMIT refuses.
template <typename Emit>
bool map_extent(const UDF_Volume& vol, uint16_t ref, uint32_t block, uint64_t bytes, Emit emit) {
    // REF must be one of the maps resolve_maps accepted, which also keeps it inside
    // vol.partitions.
    if (ref >= vol.partitionMaps || ref >= UDF_MAX_PARTITIONS) return false;
    const UDF_Partition& p = vol.partitions[ref];
    // Bytes are rounded up to whole blocks: 5000 bytes take 3 blocks of 2048.
    const uint64_t blocks = (bytes + kBlock - 1) / kBlock;
    // The whole range must lie in the partition, so a descriptor cannot reach past it.
    if (uint64_t{block} + blocks > p.length) return false;
    // A physical partition is one contiguous range, so EMIT runs once; the check keeps the last
    // sector within 32 bits.
    if (p.kind == 1) {
        if (blocks > 0 && uint64_t{p.start} + block + blocks - 1 > UINT32_MAX) return false;
        return emit(0, bytes, p.start + block);
    }
    // Only kinds 1 (physical) and 2 (metadata) can be mapped.
    if (p.kind != 2) return false;
    // The metadata file's run holding BLOCK, then run after run.
    size_t i = static_cast<size_t>(std::upper_bound(p.mapFirst.begin(), p.mapFirst.end(), block) -
                                   p.mapFirst.begin());
    // mapFirst holds the first block of each metadata run in ascending order; upper_bound minus
    // one gives the run holding BLOCK. With mapFirst {0, 10, 30} and block 12, upper_bound gives
    // index 2, so run 1 with in = 2.
    if (i == 0) return false;
    --i;
    uint64_t b = block;
    for (uint64_t done = 0; done < bytes; ++i) {
        if (i >= p.map.size()) return false;
        const uint64_t in = b - p.mapFirst[i];
        const uint64_t n = std::min((p.map[i].length - in) * kBlock, bytes - done);
        if (!emit(done, n, static_cast<uint32_t>(p.map[i].location + in))) return false;
        done += n;
        // The next run starts at its own first block, so IN becomes 0 from the second pass on.
        b += n / kBlock;
    }
    return true;
}

// Maps one partition block to its sector and reads it through vol.read, so it counts against the
// volume's read budget.
bool UDF_ReadPartBlock(const UDF_Volume& vol, uint16_t ref, uint32_t block, uint8_t* buf) {
    uint32_t sector = 0;
    if (!udf::map_block(vol, ref, block, &sector)) return false;
    return vol.read(sector, buf);
}

// Adds the allocation descriptors of AREA/LEN (FORM 0, 1 or 2) to FILE;
// descriptors of type 3 continue in an allocation extent descriptor. False
// when the list is malformed or cannot be read.
bool read_descriptors(const UDF_Volume& vol, const uint8_t* area, size_t len, int form, uint16_t ownRef,
                      UDF_File* file) {
    // Descriptors are 8 (short), 16 (long) or 20 (extended) bytes; short ones name no partition
    // and use OWNREF, the partition of the file entry.
    const size_t step = form == 0 ? 8 : form == 1 ? 16 : 20;
    std::vector<uint8_t> next;
    uint32_t hops = 0;
    for (;;) {
        bool continued = false;
        uint32_t nextBlock = 0;
        uint16_t nextRef = 0;
        // Scans this area until a zero length ends the list or a type-3 descriptor moves on to
        // another block.
        for (size_t at = 0; at + step <= len; at += step) {
            const uint8_t* d = area + at;
            const uint32_t raw = qx::get_le32(d);
            const uint64_t length = raw & kExtentLengthMask;
            const uint16_t type = static_cast<uint16_t>(raw >> 30);
            if (length == 0) break;  // the list ends here
            UDF_Extent e{};
            e.length = length;
            e.type = type;
            if (form == 0) {
                e.location = qx::get_le32(d + 4);
                e.partitionRef = ownRef;
            } else if (form == 1) {
                e.location = qx::get_le32(d + 4);
                e.partitionRef = qx::get_le16(d + 8);
            } else {
                e.location = qx::get_le32(d + 12);
                e.partitionRef = qx::get_le16(d + 16);
            }
            // Type 3 points to an allocation extent descriptor; the rest of this area is not read.
            if (type == 3) {
                continued = true;
                nextBlock = e.location;
                nextRef = e.partitionRef;
                break;
            }
            // Extents are appended to what FILE already holds, so the chain of areas forms one
            // list.
            if (file->extents.size() >= kMaxExtents) return false;
            file->extents.push_back(e);
        }
        if (!continued) return true;
        // The hop count bounds the chain of allocation extent descriptors that can be followed.
        if (++hops > kMaxContinuations) return false;
        next.assign(kBlock, 0);
        if (!UDF_ReadPartBlock(vol, nextRef, nextBlock, next.data())) return false;
        // The continuation block must carry tag 258; its descriptor area length is at byte 20 and
        // the area starts at byte 24, which must fit the block.
        if (tag_of(next.data()) != kTagAllocExtent) return false;
        const uint64_t adLen = qx::get_le32(next.data() + 20);
        if (adLen > kBlock - 24) return false;
        area = next.data() + 24;
        len = static_cast<size_t>(adLen);
    }
}

// Fills FILE from the (extended) file entry in BLOCK, which lies in partition
// REF; false when it is no entry or malformed.
bool parse_entry(const UDF_Volume& vol, const uint8_t* block, uint16_t ref, UDF_File* file) {
    const uint16_t tag = tag_of(block);
    size_t eaAt;
    size_t base;
    // A file entry keeps its extended attribute length at 168 and its area at 176; an extended
    // file entry at 208 and 216. The allocation descriptor length follows at +4.
    if (tag == kTagFileEntry) {
        eaAt = 168;
        base = 176;
    } else if (tag == kTagExtFileEntry) {
        eaAt = 208;
        base = 216;
    } else {
        return false;
    }
    const uint64_t eaLen = qx::get_le32(block + eaAt);
    const uint64_t adLen = qx::get_le32(block + eaAt + 4);
    // Extended attributes and allocation descriptors together must fit the one block read.
    if (base + eaLen + adLen > kBlock) return false;
    const uint8_t* area = block + base + eaLen;
    // The low three bits of the ICB tag flags: 0, 1, 2 name the descriptor form, 3 means the data
    // lies inside the entry.
    const int form = qx::get_le16(block + 34) & 7;
    const uint64_t infoLength = get_le64(block + 56);
    file->fileType = block[27];
    // FILE is reset first, so nothing of an earlier entry survives into a new lookup.
    file->extents.clear();
    file->offsets.clear();
    file->data.clear();
    file->embedded = false;
    file->extent = UDF_Extent{};
    file->length = 0;
    // Embedded data is cut to the smaller of the information length and the area: infoLength 100
    // with a 60-byte area gives 60 bytes.
    if (form == 3) {
        file->embedded = true;
        file->data.assign(area, area + static_cast<size_t>(adLen));
        file->length = std::min<uint64_t>(infoLength, adLen);
        file->data.resize(static_cast<size_t>(file->length));
        return true;
    }
    // Forms 4 to 7 leave the file with length 0 and no extents.
    if (form > 3) return true;  // nothing this reader knows: no data
    if (!read_descriptors(vol, area, static_cast<size_t>(adLen), form, ref, file)) return false;
    // What the extents allocate must fit their partitions: a file that claims
    // more blocks than its partition has is not served (its runs would be
    // mapped for ever).
    uint64_t claimed[UDF_MAX_PARTITIONS] = {};
    uint64_t sum = 0;
    file->offsets.reserve(file->extents.size());
    for (const auto& e : file->extents) {
        // offsets[i] is the file offset where extent i starts, the key read_file searches by.
        file->offsets.push_back(sum);
        sum += e.length;
        // Holes take no blocks, so they are left out of the per-partition sums.
        if (e.type == kExtentUnallocated) continue;
        if (e.partitionRef >= vol.partitionMaps) return false;
        claimed[e.partitionRef] += (e.length + kBlock - 1) / kBlock;
        if (claimed[e.partitionRef] > vol.partitions[e.partitionRef].length) return false;
    }
    // The file ends at the smaller of the entry's length and the extents' sum: 6144 bytes of
    // extents with infoLength 5000 give 5000.
    file->length = std::min(infoLength, sum);
    // The first extent is kept in FILE as its own field as well.
    if (!file->extents.empty()) file->extent = file->extents.front();
    return true;
}

// Reads the entry named by the ICB extent into FILE.
bool UDF_ReadIcb(const UDF_Volume& vol, const UDF_Extent& icb, UDF_File* file) {
    // Scans up to kMaxIcbBlocks blocks of the ICB extent; the first block tagged as a file entry
    // is parsed and others are skipped. An extent shorter than one block reads nothing and fails.
    uint64_t blocks = icb.length / kBlock;
    if (blocks > kMaxIcbBlocks) blocks = kMaxIcbBlocks;
    std::vector<uint8_t> b(kBlock);
    for (uint64_t i = 0; i < blocks; ++i) {
        if (icb.location + i > UINT32_MAX) return false;
        if (!UDF_ReadPartBlock(vol, icb.partitionRef, static_cast<uint32_t>(icb.location + i), b.data())) return false;
        const uint16_t tag = tag_of(b.data());
        if (tag != kTagFileEntry && tag != kTagExtFileEntry) continue;
        return parse_entry(vol, b.data(), icb.partitionRef, file);
    }
    return false;
}

// A 16-byte long allocation descriptor: length at 0 (type bits dropped), block at 4, partition
// reference at 8.
UDF_Extent long_ad(const uint8_t* p) {
    UDF_Extent e{};
    e.length = qx::get_le32(p) & kExtentLengthMask;
    e.location = qx::get_le32(p + 4);
    e.partitionRef = qx::get_le16(p + 8);
    return e;
}

// Reads the descriptors of one sequence: partition descriptors into PDS, the
// last logical volume descriptor into LVD. False when no sector of it could be read.
void read_sequence(const UDF_Volume& vol, const UDF_Extent& seq, std::vector<PartitionDescriptor>* pds,
                   std::vector<uint8_t>* lvd) {
    // Stops at a terminating descriptor, an unreadable sector or kMaxSequenceSectors; what was
    // read before stays in PDS and LVD.
    uint64_t sectors = seq.length / kBlock;
    if (sectors > kMaxSequenceSectors) sectors = kMaxSequenceSectors;
    std::vector<uint8_t> s(kBlock);
    for (uint64_t i = 0; i < sectors; ++i) {
        if (seq.location + i > UINT32_MAX || !vol.read(static_cast<uint32_t>(seq.location + i), s.data())) return;
        const uint16_t tag = tag_of(s.data());
        if (tag == kTagTerminating) return;
        if (tag == kTagPartition) {
            // A descriptor with a number already seen replaces the earlier one, so the last one in
            // the sequence wins; new numbers past eight are dropped.
            PartitionDescriptor pd{qx::get_le16(&s[20]), qx::get_le16(&s[22]), qx::get_le32(&s[188]),
                                   qx::get_le32(&s[192])};
            auto same = std::find_if(pds->begin(), pds->end(),
                                     [&](const PartitionDescriptor& o) { return o.number == pd.number; });
            if (same != pds->end()) {
                *same = pd;
            } else if (pds->size() < kMaxPartitionDescriptors) {
                pds->push_back(pd);
            }
        } else if (tag == kTagLogicalVolume) {
            *lvd = s;
        }
    }
}

// The partition maps of LVD resolved against the partition descriptors.
bool resolve_maps(UDF_Volume* vol, const uint8_t* lvd, const std::vector<PartitionDescriptor>& pds) {
    // The map table length is at byte 264, the map count at 268 and the maps from 440; the table
    // is clipped to the block.
    vol->mapTableLength = qx::get_le32(lvd + 264);
    const uint32_t count = qx::get_le32(lvd + 268);
    const size_t end = 440 + static_cast<size_t>(std::min<uint64_t>(vol->mapTableLength, kBlock - 440));
    struct Map {
        uint8_t type;
        size_t at;
    };
    std::vector<Map> maps;
    // Each map gives its type at byte 0 and its length at byte 1; the walk stops at a malformed
    // map, at the count, or at UDF_MAX_PARTITIONS.
    for (size_t at = 440; maps.size() < count && maps.size() < UDF_MAX_PARTITIONS && at + 2 <= end;) {
        const uint8_t type = lvd[at];
        const uint8_t len = lvd[at + 1];
        if (len < 2 || at + len > end) break;
        // A type-1 map needs its partition number at offset 4; a type-2 map is read up to offset
        // 44.
        if ((type == 1 && len < 6) || (type == 2 && len < 64)) break;
        maps.push_back({type, at});
        at += len;
    }
    // Partition slot i is map i, the partition reference that allocation descriptors use.
    vol->partitionMaps = static_cast<uint32_t>(maps.size());
    // Physical partitions first: a metadata map names one of them.
    for (size_t i = 0; i < maps.size(); ++i) {
        if (maps[i].type != 1) continue;
        const uint16_t number = qx::get_le16(lvd + maps[i].at + 4);
        // Only a map whose number matches a partition descriptor takes kind 1 with that
        // descriptor's start and length.
        UDF_Partition& p = vol->partitions[i];
        p.number = number;
        for (const auto& pd : pds) {
            if (pd.number != number) continue;
            p.kind = 1;
            p.start = pd.start;
            p.length = pd.length;
        }
    }
    // Metadata maps carry this identifier at offset 5; the partition number is at 38 and the
    // metadata file's block at 40.
    static const char kMetadataId[] = "*UDF Metadata Partition";
    for (size_t i = 0; i < maps.size(); ++i) {
        const uint8_t* m = lvd + maps[i].at;
        if (maps[i].type != 2 || std::memcmp(m + 5, kMetadataId, 23) != 0) continue;
        const uint16_t number = qx::get_le16(m + 38);
        const uint32_t fileBlock = qx::get_le32(m + 40);
        // The physical map with the same partition number holds the metadata file; without one the
        // map is left as it is.
        size_t phys = maps.size();
        for (size_t j = 0; j < maps.size(); ++j) {
            if (vol->partitions[j].kind == 1 && vol->partitions[j].number == number) phys = j;
        }
        if (phys == maps.size()) continue;
        UDF_File meta{};
        UDF_Extent icb{};
        icb.location = fileBlock;
        icb.length = kBlock;
        icb.partitionRef = static_cast<uint16_t>(phys);
        // The metadata file is read through the physical map just resolved; an embedded metadata
        // file cannot be mapped and is passed over.
        if (!UDF_ReadIcb(*vol, icb, &meta) || meta.embedded) continue;
        std::vector<UDF_Run> runs;
        if (!udf::file_runs(*vol, meta, &runs)) continue;
        UDF_Partition& p = vol->partitions[i];
        p.number = number;
        // Each data run of the metadata file adds one map entry, whose mapFirst is the partition
        // length before it. From length 0, runs of 10 and 20 blocks give mapFirst {0, 10} and
        // length 30.
        for (const auto& r : runs) {
            if (r.zero) break;  // the metadata file's blocks end with its first hole
            UDF_Extent e{};
            e.location = r.sector;
            // Partial blocks at a run's end are dropped; a run shorter than a block stops the map.
            e.length = r.length / kBlock;  // in blocks
            if (e.length == 0 || e.length > UINT32_MAX - p.length) break;
            p.mapFirst.push_back(p.length);
            p.map.push_back(e);
            p.length += static_cast<uint32_t>(e.length);
        }
        p.kind = 2;
    }
    return true;
}

// Descriptor size padded to a multiple of four: a 51-byte body takes 52 bytes.
size_t fid_size(uint64_t body) { return static_cast<size_t>((body + 3) & ~uint64_t{3}); }

// The identifier descriptor at the iterator's offset: its characteristics,
// raw name and ICB, and the offset after it. False at the end of the
// directory, on anything else than an identifier descriptor, or when it does
// not lie inside the directory and the block pair.
struct Fid {
    // name points into the iterator's block buffer and stays valid only until the next parse loads
    // other blocks.
    uint8_t characteristics;
    const uint8_t* name;
    size_t nameLength;
    UDF_Extent icb;
};

// The iterator's buffer holds the block at pairStart and the one after it, so a descriptor that
// crosses a block boundary still lies whole in memory.
bool UDF_ParseFid(const UDF_Volume& vol, UDF_DirIter* it, Fid* out, bool* failed) {
    *failed = false;
    uint64_t dirLength = it->dir.length;
    // Offsets past kMaxDirBytes count as the directory's end.
    if (dirLength > kMaxDirBytes) dirLength = kMaxDirBytes;
    if (it->offset >= dirLength) return false;
    const uint64_t pair = it->offset / kBlock * kBlock;
    if (!it->pairLoaded || it->pairStart != pair) {
        // Moving on by one block keeps the second block and reads one more.
        const bool slide = it->pairLoaded && pair == it->pairStart + kBlock;
        const uint64_t from = slide ? pair + kBlock : pair;
        uint8_t* into = slide ? it->blocks + kBlock : it->blocks;
        if (slide) std::memmove(it->blocks, it->blocks + kBlock, kBlock);
        // The part about to be filled is zeroed first, so bytes past the directory's end read as
        // zero.
        std::memset(into, 0, static_cast<size_t>(it->blocks + sizeof it->blocks - into));
        // Reads up to the buffer's end, cut at the directory's real length; nothing when FROM lies
        // past it.
        const uint64_t want = from < it->dir.length ? std::min<uint64_t>(static_cast<uint64_t>(it->blocks + sizeof it->blocks - into),
                                                                          it->dir.length - from)
                                                    : 0;
        // A short read is a failure, kept in it->readFailed as well as *failed, so callers can
        // tell it from the directory's end.
        if (want > 0 && udf::read_file(vol, it->dir, from, into, want) != static_cast<int64_t>(want)) {
            it->pairLoaded = false;
            it->readFailed = true;
            *failed = true;
            return false;
        }
        it->pairStart = pair;
        it->pairLoaded = true;
    }
    const size_t o = static_cast<size_t>(it->offset - pair);
    const uint8_t* f = it->blocks + o;
    // The 38-byte header must lie in the directory and carry tag 257; the name length is at byte
    // 19 and the implementation use length at 36.
    if (dirLength - it->offset < 38 || tag_of(f) != kTagFileId) return false;
    const size_t nameLen = f[19];
    const size_t iuLen = qx::get_le16(f + 36);
    const uint64_t body = 38 + uint64_t{iuLen} + nameLen;
    // The whole body must fit both buffer and directory: at offset 2040 of a pair, a 52-byte body
    // ends at 2092, inside the 4096 bytes.
    if (o + body > sizeof it->blocks || it->offset + body > dirLength) return false;
    out->characteristics = f[18];
    out->icb = long_ad(f + 20);
    out->name = f + 38 + iuLen;
    out->nameLength = nameLen;
    it->offset += fid_size(body);
    return true;
}

// Only directory entries can be iterated; the reset makes the next parse load the blocks at offset
// 0.
bool start_dir(const UDF_File& dir, UDF_DirIter* it) {
    if (dir.fileType != UDF_FILETYPE_DIRECTORY) return false;
    it->dir = dir;
    it->offset = 0;
    it->pairStart = 0;
    it->pairLoaded = false;
    it->readFailed = false;
    return true;
}

// Searches the directory DIR for NAME; deleted and parent entries never match.
bool UDF_FindInDir(const UDF_Volume& vol, const UDF_File& dir, const std::string& name, UDF_File* out) {
    // The iterator lives on the heap since it carries its block buffer.
    auto it = std::make_unique<UDF_DirIter>();
    if (!start_dir(dir, it.get())) return false;
    Fid fid{};
    bool failed = false;
    std::string decoded;
    while (UDF_ParseFid(vol, it.get(), &fid, &failed)) {
        if (fid.characteristics & (UDF_FID_DELETED | UDF_FID_PARENT)) continue;
        // Names are compared as decoded UTF-8, byte for byte, so case matters; undecodable names
        // are skipped.
        if (fid.nameLength == 0 || !UDF_DecodeName(fid.name, fid.nameLength, &decoded) || decoded != name) continue;
        UDF_File found{};
        // A matching name whose entry cannot be read ends the search, as do the directory's end
        // and a failed read.
        if (!UDF_ReadIcb(vol, fid.icb, &found)) return false;
        found.characteristics = fid.characteristics;
        *out = std::move(found);
        return true;
    }
    return false;
}

// Encodes one code point in one to four UTF-8 bytes: 0xE9 gives C3 A9.
void put_utf8(std::string* s, uint32_t c) {
    if (c < 0x80) {
        s->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s->push_back(static_cast<char>(0xC0 | c >> 6));
        s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s->push_back(static_cast<char>(0xE0 | c >> 12));
        s->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s->push_back(static_cast<char>(0xF0 | c >> 18));
        s->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// An open reader: the device it reads from, the file's size, position and runs (or embedded data)
// in info, and the kScratch buffer for partial sectors.
struct Slot {
    bool used = false;
    char device[UDF_DEVICE_PATH_MAX + 1] = {0};
    std::unique_ptr<UDF_FileInfo> info;
    std::unique_ptr<uint8_t[]> scratch;
};

// Guards the used flags and the contents of every slot while they are set or cleared.
std::mutex g_slotLock;
Slot g_slots[UDF_READER_SLOTS];

// The slot when it is in range and in use, else nullptr; the lock is held only for the check.
Slot* slot_in_use(int32_t slot) {
    if (slot < 0 || slot >= UDF_READER_SLOTS) return nullptr;
    std::lock_guard<std::mutex> hold(g_slotLock);
    return g_slots[slot].used ? &g_slots[slot] : nullptr;
}

}  // namespace

// The first byte picks the encoding: 8 for one byte per character, taken as Latin-1 code points,
// 16 for big-endian UTF-16; any other byte fails. An empty name decodes to an empty string, and a
// NUL character fails.
bool UDF_DecodeName(const uint8_t* in, size_t len, std::string* out) {
    out->clear();
    if (len == 0) return true;
    if (in[0] == 8) {
        for (size_t i = 1; i < len; ++i) {
            if (in[i] == 0) return false;
            put_utf8(out, in[i]);  // Latin-1
        }
        return true;
    }
    if (in[0] == 16) {
        // UTF-16 names need a whole number of two-byte units after the first byte.
        if ((len - 1) % 2 != 0) return false;
        for (size_t i = 1; i + 1 < len; i += 2) {
            uint32_t c = uint32_t{in[i]} << 8 | in[i + 1];
            if (c == 0) return false;
            // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600.
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < len) {
                const uint32_t low = uint32_t{in[i + 2]} << 8 | in[i + 3];
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            // A lone surrogate keeps its own three bytes: no two names meet.
            put_utf8(out, c);
        }
        return true;
    }
    return false;
}

namespace udf {

// One block lies in one run of either kind, so EMIT runs once and its sector is the answer.
bool map_block(const UDF_Volume& vol, uint16_t ref, uint32_t block, uint32_t* sector) {
    return map_extent(vol, ref, block, kBlock, [sector](uint64_t, uint64_t, uint32_t s) {
        *sector = s;
        return true;
    });
}

// Turns the extents into runs with file offsets, clipped at the file's length; extents of type 1
// or 2 become zero runs with no sector.
bool file_runs(const UDF_Volume& vol, const UDF_File& file, std::vector<UDF_Run>* runs) {
    runs->clear();
    uint64_t at = 0;
    for (const auto& e : file.extents) {
        if (at >= file.length) break;
        const uint64_t len = std::min(e.length, file.length - at);
        if (e.type != 0) {
            runs->push_back({at, len, 0, true});
            at += len;
            continue;
        }
        // A recorded extent: range by range through its partition, joined
        // where the sectors follow one another.
        const bool mapped =
            map_extent(vol, e.partitionRef, e.location, len, [&](uint64_t off, uint64_t n, uint32_t sector) {
                UDF_Run* last = runs->empty() ? nullptr : &runs->back();
                // A piece joins the last run when that run holds data, ends where the piece begins
                // in the file, ends on a whole block, and its next sector is the piece's first. A
                // 4096-byte run at sector 100 joins a piece at sector 102.
                if (last && !last->zero && last->fileOffset + last->length == at + off &&
                    last->length % kBlock == 0 && uint64_t{last->sector} + last->length / kBlock == sector) {
                    last->length += n;
                    return true;
                }
                if (runs->size() >= kMaxExtents) return false;
                runs->push_back({at + off, n, sector, false});
                return true;
            });
        if (!mapped) return false;
        at += len;
    }
    return true;
}

// Offsets at or past the end read 0 bytes; longer requests are cut at the file's length.
int64_t read_file(const UDF_Volume& vol, const UDF_File& file, uint64_t offset, uint8_t* out, uint64_t len) {
    if (offset >= file.length) return 0;
    if (len > file.length - offset) len = file.length - offset;
    if (file.embedded) {
        std::memcpy(out, file.data.data() + offset, static_cast<size_t>(len));
        return static_cast<int64_t>(len);
    }
    // offsets and extents come in pairs from parse_entry; a file without them is not read.
    if (file.offsets.size() != file.extents.size()) return -1;
    std::vector<uint8_t> b(kBlock);
    uint64_t done = 0;
    // The extent holding OFFSET, then extent after extent.
    size_t i = static_cast<size_t>(std::upper_bound(file.offsets.begin(), file.offsets.end(), offset) -
                                   file.offsets.begin());
    if (i == 0) return -1;
    for (--i; i < file.extents.size() && done < len; ++i) {
        const UDF_Extent& e = file.extents[i];
        const uint64_t in = offset + done - file.offsets[i];
        const uint64_t n = std::min(len - done, e.length - in);
        // Extents that are not recorded read as zeros.
        if (e.type != 0) {
            std::memset(out + done, 0, static_cast<size_t>(n));
        } else {
            // Block by block through UDF_ReadPartBlock, so every block is mapped and counts
            // against the volume's read budget.
            for (uint64_t k = 0; k < n;) {
                const uint64_t blk = (in + k) / kBlock;
                const uint64_t off = (in + k) % kBlock;
                const uint64_t take = std::min<uint64_t>(kBlock - off, n - k);
                if (e.location + blk > UINT32_MAX ||
                    !UDF_ReadPartBlock(vol, e.partitionRef, static_cast<uint32_t>(e.location + blk), b.data()))
                    return -1;
                std::memcpy(out + done + k, b.data() + off, static_cast<size_t>(take));
                k += take;
            }
        }
        done += n;
    }
    // The extents are as long as the file (its length is their sum at most).
    return static_cast<int64_t>(done);
}

int open_volume(UDF_Volume* vol, SectorSource read, uint64_t volumeSectors) {
    // The budget is shared by every copy of vol->read and lasts as long as the volume, lookups
    // included; once it reaches zero, every read fails.
    auto left = std::make_shared<uint64_t>(volumeSectors);
    vol->read = [read = std::move(read), left](uint32_t sector, uint8_t* buf) {
        if (*left == 0) return false;
        --*left;
        return read(sector, buf);
    };
    std::vector<uint8_t> s(kBlock);
    // Sector 16 must carry "BEA01" at byte 1; only that sector of the recognition area is checked.
    if (!vol->read(16, s.data()) || std::memcmp(&s[1], "BEA01", 5) != 0) return -1;
    if (!vol->read(256, s.data()) || tag_of(s.data()) != kTagAnchor) return -1;
    // The anchor gives the main sequence at bytes 16 and 20 and the reserve sequence at 24 and 28.
    vol->mainSequence = UDF_Extent{qx::get_le32(&s[20]), qx::get_le32(&s[16]), 0, 0};
    vol->reserveSequence = UDF_Extent{qx::get_le32(&s[28]), qx::get_le32(&s[24]), 0, 0};
    // The whole sequence is read before the maps are resolved: a logical
    // volume descriptor may come before its partition descriptor.
    std::vector<PartitionDescriptor> pds;
    std::vector<uint8_t> lvd;
    read_sequence(*vol, vol->mainSequence, &pds, &lvd);
    // The reserve sequence is read only when the main one lacks partition or logical volume
    // descriptors.
    if (pds.empty() || lvd.empty()) {
        pds.clear();
        lvd.clear();
        read_sequence(*vol, vol->reserveSequence, &pds, &lvd);
    }
    if (pds.empty() || lvd.empty()) return -1;
    if (!resolve_maps(vol, lvd.data(), pds)) return -1;
    // The file set extent is the long descriptor at byte 248 of the logical volume descriptor.
    vol->fileSet = long_ad(&lvd[248]);

    // The first file set descriptor before a terminating one gives the root ICB at byte 400.
    uint64_t blocks = vol->fileSet.length / kBlock;
    if (blocks > kMaxFileSetBlocks) blocks = kMaxFileSetBlocks;
    bool found = false;
    for (uint64_t i = 0; i < blocks && !found; ++i) {
        if (vol->fileSet.location + i > UINT32_MAX) break;
        if (!UDF_ReadPartBlock(*vol, vol->fileSet.partitionRef, static_cast<uint32_t>(vol->fileSet.location + i),
                             s.data()))
            return -1;
        const uint16_t tag = tag_of(s.data());
        if (tag == kTagTerminating) break;
        if (tag == kTagFileSet) {
            vol->rootIcb = long_ad(&s[400]);
            found = true;
        }
    }
    if (!found) return -1;
    if (!UDF_ReadIcb(*vol, vol->rootIcb, &vol->root)) return -1;
    // No identifier descriptor names the root, so it is marked a directory here.
    vol->root.characteristics = UDF_FID_DIRECTORY;
    vol->root.position = 0;
    return 0;
}

}  // namespace udf

int UDF_Nop(void) { return 0; }

// Frees every slot; any handle from before refers to nothing afterwards.
int UDF_ReaderInit(void) {
    std::lock_guard<std::mutex> hold(g_slotLock);
    for (auto& s : g_slots) {
        s.info.reset();
        s.scratch.reset();
        s.used = false;
        s.device[0] = 0;
    }
    return 0;
}

int UDF_OpenVolume(UDF_Volume* vol, const char* device) {
    // The device name must fit vol->device; each sector is read alone through ATAPI_Read10.
    if (!vol || !device || std::strlen(device) > UDF_DEVICE_PATH_MAX) return -1;
    std::snprintf(vol->device, sizeof vol->device, "%s", device);
    const std::string dev(device);
    uint64_t sectors = 0;
    // When the drive cannot give its capacity, the budget is the largest disc's sector count.
    if (ATAPI_ReadCapacityBlocks(device, &sectors) != 0) sectors = kLargestDiscSectors;
    return udf::open_volume(
        vol, [dev](uint32_t sector, uint8_t* buf) { return ATAPI_Read10(dev.c_str(), buf, sector, 1) == 0; },
        sectors);
}

int UDF_LookupPath(UDF_Volume* vol, UDF_File* out, const char* path) {
    // vol->read is set by udf::open_volume, so a volume never opened is refused.
    if (!vol || !out || !path || !vol->read) return -1;
    UDF_File cur = vol->root;
    // The first character (the '/') is skipped whatever it is; empty
    // components ("a//b", a final '/') are passed over.
    const char* p = *path ? path + 1 : path;
    while (*p) {
        const char* end = std::strchr(p, '/');
        if (!end) end = p + std::strlen(p);
        if (end != p) {
            UDF_File next{};
            // Each component is looked up in the current directory; a file followed by more
            // components fails, since start_dir refuses it. "/a//b/" looks up "a", then "b".
            if (!UDF_FindInDir(*vol, cur, std::string(p, static_cast<size_t>(end - p)), &next)) return -1;
            cur = std::move(next);
        }
        p = *end ? end + 1 : end;
    }
    // A looked-up file always starts at position 0.
    cur.position = 0;
    *out = std::move(cur);
    return 0;
}

int UDF_OpenDir(UDF_Volume* vol, UDF_DirIter* it, const char* path) {
    if (!it) return -1;
    UDF_File dir{};
    if (UDF_LookupPath(vol, &dir, path) != 0) return -1;
    // The path must name a directory for the iterator to start.
    if (!start_dir(dir, it)) return -1;
    return 0;
}

int UDF_ReadDirEntry(UDF_Volume* vol, UDF_DirIter* it, UDF_DirEntry* out) {
    if (!vol || !it || !out) return -1;
    Fid fid{};
    bool failed = false;
    std::string name;
    for (;;) {
        // The directory's end and a failed read both answer -1; it->readFailed tells them apart.
        // Parent entries are returned, deleted ones skipped.
        if (!UDF_ParseFid(*vol, it, &fid, &failed)) return -1;
        if (fid.characteristics & UDF_FID_DELETED) continue;
        break;
    }
    // An undecodable name gives an empty name, not a failure.
    if (!UDF_DecodeName(fid.name, fid.nameLength, &name)) name.clear();
    // Cut to the field at a character boundary.
    size_t n = std::min<size_t>(name.size(), UDF_NAME_FIELD - 1);
    while (n > 0 && n < name.size() && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
    out->characteristics = fid.characteristics;
    std::memcpy(out->name, name.data(), n);
    out->name[n] = 0;
    return 0;
}

int32_t UDF_ReadData(UDF_Volume* vol, UDF_File* file, void* buf, uint32_t length) {
    if (!vol || !file || !buf) return -1;
    // Reads from file->position; end of file and a failed read both answer 0 and leave the
    // position.
    const int64_t n = udf::read_file(*vol, *file, file->position, static_cast<uint8_t*>(buf), length);
    if (n <= 0) return 0;
    file->position += static_cast<uint64_t>(n);
    return static_cast<int32_t>(n);
}

int UDF_OpenFile(const char* device, const char* path, void* /*unused*/) {
    if (!device || !path || std::strlen(device) > UDF_DEVICE_PATH_MAX) return -1;
    auto vol = std::make_unique<UDF_Volume>();
    // Every open reads the volume descriptors again; the volume is freed on return, and the slot
    // keeps only the device, size and runs or data.
    if (UDF_OpenVolume(vol.get(), device) != 0) return -1;
    UDF_File file{};
    if (UDF_LookupPath(vol.get(), &file, path) != 0) return -1;
    std::unique_ptr<UDF_FileInfo> info(new (std::nothrow) UDF_FileInfo{});
    QX_ASSERT(info != nullptr);
    info->size = file.length;
    info->position = 0;
    if (file.embedded) {
        info->embedded = true;
        info->data = file.data;
    } else if (!udf::file_runs(*vol, file, &info->runs)) {
        return -1;
    }
    // startSector is the first sector of the first data run.
    for (const auto& r : info->runs) {
        if (r.zero) continue;
        info->startSector = r.sector;
        break;
    }
    // The buffers are allocated before the lock is taken; when no slot is free, both are freed on
    // return.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratch]);
    QX_ASSERT(scratch != nullptr);
    std::lock_guard<std::mutex> hold(g_slotLock);
    for (int i = 0; i < UDF_READER_SLOTS; ++i) {
        Slot& s = g_slots[i];
        if (s.used) continue;
        s.used = true;
        std::snprintf(s.device, sizeof s.device, "%s", device);
        s.info = std::move(info);
        s.scratch = std::move(scratch);
        return i;
    }
    return -1;
}

int32_t UDF_ReaderRead(int32_t slot, void* buf, uint32_t length) {
    Slot* s = slot_in_use(slot);
    if (!s || !buf) return -1;
    UDF_FileInfo* f = s->info.get();
    // A zero length or a position at the end reads 0 bytes.
    if (length == 0 || f->position >= f->size) return 0;
    // Capped at 0x7FFFFFFF so the count fits the int32_t answer.
    uint64_t want = std::min<uint64_t>(length, 0x7FFFFFFF);
    if (want > f->size - f->position) want = f->size - f->position;
    uint8_t* out = static_cast<uint8_t*>(buf);
    if (f->embedded) {
        std::memcpy(out, f->data.data() + f->position, static_cast<size_t>(want));
        f->position += want;
        return static_cast<int32_t>(want);
    }
    uint64_t done = 0;
    // The run holding the position, then run after run.
    auto run = std::upper_bound(f->runs.begin(), f->runs.end(), f->position,
                                [](uint64_t pos, const UDF_Run& r) { return pos < r.fileOffset; });
    if (run != f->runs.begin()) --run;
    while (done < want) {
        if (run == f->runs.end() || f->position < run->fileOffset ||
            f->position >= run->fileOffset + run->length) {
            return -1;  // the runs cover the whole file; anything else is a fault
        }
        uint64_t local = f->position - run->fileOffset;
        // LOCAL is the position inside the run; read_run reads from it and stops at the run's
        // length.
        const uint64_t n = std::min(want - done, run->length - local);
        if (run->zero) {
            std::memset(out + done, 0, static_cast<size_t>(n));
        } else {
            const int32_t got = iso9660::read_run(s->device, run->sector, run->length, &local, out + done,
                                                  static_cast<uint32_t>(n), s->scratch.get());
            if (got < 0 || static_cast<uint64_t>(got) != n) {
                // On a short read the position keeps only what read_run consumed.
                f->position = run->fileOffset + local;
                return -1;
            }
        }
        done += n;
        f->position += n;
        // Reaching a run's end moves on to the next run, whose offset starts right there.
        if (f->position == run->fileOffset + run->length) ++run;
    }
    return static_cast<int32_t>(done);
}

int64_t UDF_ReaderSeek(int32_t slot, int64_t offset, int whence) {
    Slot* s = slot_in_use(slot);
    if (!s) return -1;
    // Positions are checked against the file's size by iso9660::seek; on failure the position is
    // unchanged.
    return iso9660::seek(s->info->size, &s->info->position, offset, whence);
}

int32_t UDF_ReaderClose(int32_t slot) {
    if (slot < 0 || slot >= UDF_READER_SLOTS) return -1;
    std::lock_guard<std::mutex> hold(g_slotLock);
    Slot& s = g_slots[slot];
    if (!s.used) return -1;
    // Frees the slot's buffers; its number can be handed out by the next UDF_OpenFile.
    s.info.reset();
    s.scratch.reset();
    s.device[0] = 0;
    s.used = false;
    return 0;
}
