/*
 * Builds UDF disc images for tests. Small helpers write little-endian fields, ECMA-167 descriptor
 * tags with their CRC and checksum, entity identifiers, allocation descriptors, names and file
 * identifier descriptors into byte buffers. Writer gathers whole 2048-byte sectors and raw byte
 * runs and writes them into a sparse file. make_bd_volume lays out by hand a volume with a
 * metadata partition whose files use short, long, extended and embedded allocation, an unrecorded
 * extent, continuations, and deleted and duplicate names, recording the byte offsets of key
 * structures. make_udf_extent_volume chains allocation extent descriptors, and the other makers
 * run external tools and then strip foreign recognition descriptors with udf_drop_iso.
 */
#include "support/udf_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/drive_fixture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// kB is both the sector size and the logical block size, so a sector or block number times kB is a
// byte offset.
constexpr uint32_t kB = 2048;
// File characteristics of an identifier descriptor.
constexpr uint8_t kDirBit = 0x02, kDeletedBit = 0x04, kParentBit = 0x08;

using Bytes = std::vector<uint8_t>;

// w16 keeps only the low 16 bits of v.
void w16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void w32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void w64(uint8_t* p, uint64_t v) {
    w32(p, static_cast<uint32_t>(v));
    w32(p + 4, static_cast<uint32_t>(v >> 32));
}

// CRC-ITU-T (x^16 + x^12 + x^5 + 1), as ECMA-167 7.2.6 asks.
uint16_t crc16(const uint8_t* p, size_t n) {
    // Most significant bit first, starting from zero with no final XOR: each byte enters the high
    // half, then eight shifts apply the polynomial 0x1021.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ p[i] << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Fills the 16-byte descriptor tag of the LENGTH-byte descriptor at D.
void tag(uint8_t* d, uint16_t id, uint32_t location, size_t length) {
    // Layout: id at 0, version 3 at 2, checksum at 4, serial 1 at 6, CRC at 8, CRC length at 10,
    // location at 12. Call it only after the body is filled, since the CRC covers bytes 16 to
    // length-1. The location is the block number within the partition the descriptor lives in.
    w16(d, id);
    w16(d + 2, 3);
    w16(d + 6, 1);
    const size_t crcLen = length - 16;
    w16(d + 8, crc16(d + 16, crcLen));
    w16(d + 10, static_cast<uint32_t>(crcLen));
    w32(d + 12, location);
    // Byte 4 is zeroed so the checksum doesn't count itself; the cast keeps the sum of the 16 tag
    // bytes modulo 256.
    d[4] = 0;
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += d[i];
    d[4] = static_cast<uint8_t>(sum);
}

void entity(uint8_t* p, const char* id, uint16_t suffix) {
    // The flags byte 0 stays zero and only strlen(id) bytes are copied, so the 23-byte identifier
    // field must already be zero-filled.
    std::memcpy(p + 1, id, std::strlen(id));
    w16(p + 24, suffix);
}

std::string short_ad(uint32_t len, uint32_t pos) {
    // Length then block, relative to the partition of the entry holding it. The top two bits of
    // the length give the extent type: callers OR in 0x40000000 for allocated but unrecorded and
    // 0xC0000000 for a continuation.
    std::string s(8, '\0');
    w32(reinterpret_cast<uint8_t*>(s.data()), len);
    w32(reinterpret_cast<uint8_t*>(s.data()) + 4, pos);
    return s;
}
std::string long_ad(uint32_t len, uint32_t block, uint16_t ref) {
    // The partition reference goes at 8: in make_bd_volume, 0 is the physical partition and 1 the
    // metadata partition. Bytes 10-15 stay zero.
    std::string s(16, '\0');
    auto* p = reinterpret_cast<uint8_t*>(s.data());
    w32(p, len);
    w32(p + 4, block);
    w16(p + 8, ref);
    return s;
}
std::string ext_ad(uint32_t len, uint32_t block, uint16_t ref) {
    // The extent, recorded and information lengths are all set to LEN, followed by the block and
    // partition reference.
    std::string s(20, '\0');
    auto* p = reinterpret_cast<uint8_t*>(s.data());
    w32(p, len);
    w32(p + 4, len);
    w32(p + 8, len);
    w32(p + 12, block);
    w16(p + 16, ref);
    return s;
}

// Compression id 8 means one byte per character; 16 means big-endian 16-bit units, so name16("ab")
// is 0x10 0 'a' 0 'b'.
std::string name8(const std::string& latin1) { return "\x08" + latin1; }
std::string name16(const std::vector<uint16_t>& units) {
    std::string s = "\x10";
    for (uint16_t u : units) {
        s.push_back(static_cast<char>(u >> 8));
        s.push_back(static_cast<char>(u));
    }
    return s;
}
std::string name16(const std::string& ascii) {
    std::vector<uint16_t> u(ascii.begin(), ascii.end());
    return name16(u);
}

// An identifier descriptor (padded to 4) at LOCATION, naming an entry of
// partition REF (the BD volume's metadata partition by default).
std::string fid(uint8_t chars, const std::string& name, uint32_t icbBlock, uint32_t location,
                uint16_t ref = 1) {
    // The name starts at 38 because the implementation-use length stays 0. Example: name8("many")
    // is 5 bytes, so the body is 43, padded to 44, and the tag CRC covers 27 bytes, excluding the
    // padding.
    const size_t body = 38 + name.size();
    std::string s((body + 3) & ~size_t{3}, '\0');
    auto* p = reinterpret_cast<uint8_t*>(s.data());
    w16(p + 16, 1);
    p[18] = chars;
    p[19] = static_cast<uint8_t>(name.size());
    const std::string icb = long_ad(kB, icbBlock, ref);
    std::memcpy(p + 20, icb.data(), 16);
    std::memcpy(p + 38, name.data(), name.size());
    tag(p, 257, location, body);
    return s;
}

class Writer {
public:
    // Sectors are keyed by number and zero-filled on first use, so a sector can be filled in
    // several steps; std::map never moves its nodes, so the returned reference stays valid.
    Bytes& sector(uint32_t s) {
        Bytes& b = sectors_[s];
        if (b.empty()) b.assign(kB, 0);
        return b;
    }
    // A raw run is bytes of any length at a byte offset, used for contents spanning many sectors
    // or ending mid-block.
    void raw(uint64_t at, const std::string& bytes) { raw_.emplace_back(at, bytes); }
    bool write(const std::string& path, uint64_t size) const {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        // Truncating to SIZE first leaves unwritten sectors reading as zeros and keeps the volume
        // of about 1 GiB sparse. Raw runs are written after sectors, so an overlapping raw run
        // wins. Any failed step gives false, but close still runs.
        bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        for (const auto& [s, b] : sectors_) {
            ok = ok && ::pwrite(fd, b.data(), kB, static_cast<off_t>(uint64_t{s} * kB)) == static_cast<ssize_t>(kB);
        }
        for (const auto& [at, b] : raw_) {
            ok = ok && ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(b.size());
        }
        return ::close(fd) == 0 && ok;
    }

private:
    std::map<uint32_t, Bytes> sectors_;
    std::vector<std::pair<uint64_t, std::string>> raw_;
};

// Layout of the BD volume.
constexpr uint32_t kPart = 272;  // first sector of the physical partition
// Metadata blocks 0-7 live in physical blocks 8-15 and blocks 8 on in physical blocks 40-63, 32
// blocks in all.
constexpr uint32_t kMetaExt1 = 8, kMetaExt1Blocks = 8, kMetaExt2 = 40, kMetaExt2Blocks = 24;
// 0x3FFFF800 is 2^30 - 2048, the largest multiple of kB that fits the 30 length bits beneath the
// extent type; it is 524287 blocks.
constexpr uint32_t kBigA = 400, kBigB = 300, kBigALen = 0x3FFFF800;
// 400 + 524287 + 16 = 524703 blocks, ending 16 blocks past extent A.
constexpr uint32_t kPartBlocks = kBigA + kBigALen / kB + 16;

uint32_t meta_sector(uint32_t block) {
    // Example: block 3 maps to sector 272 + 8 + 3 = 283, and block 9 to 272 + 40 + 1 = 313.
    return kPart + (block < kMetaExt1Blocks ? kMetaExt1 + block : kMetaExt2 + (block - kMetaExt1Blocks));
}

// The volume recognition sequence (BEA01, NSR, TEA01 at sectors 16-18) and
// the anchor at 256: main sequence at 32, reserve at 48, 16 sectors each.
void recognition_and_anchor(Writer& w, const char* nsr) {
    const char* const vrs[] = {"BEA01", nsr, "TEA01"};
    for (int i = 0; i < 3; ++i) {
        Bytes& s = w.sector(16 + static_cast<uint32_t>(i));
        // Byte 0 stays zero, the identifier fills bytes 1-5 and byte 6 is version 1.
        std::memcpy(&s[1], vrs[i], 5);
        s[6] = 1;
    }
    Bytes& s = w.sector(256);
    // The main sequence's length and location go at 16 and 20, the reserve's at 24 and 28.
    w32(&s[16], 16 * kB);
    w32(&s[20], 32);
    w32(&s[24], 16 * kB);
    w32(&s[28], 48);
    tag(s.data(), 2, 256, 512);
}

// A file entry (extended when EXT) of FILETYPE with descriptors ADS of FORM.
void entry(uint8_t* d, bool ext, uint8_t fileType, uint64_t infoLength, int form, const std::string& ads,
           uint32_t location, uint64_t uniqueId) {
    // Strategy 4 goes at 20, max entries 1 at 24 and the file type at 27. The low bits of the
    // flags at 34 give the allocation form: callers pass 0 for short, 1 for long, 2 for extended
    // and 3 for data embedded in the entry. The information length goes at 56.
    w32(d + 16, 0);
    w16(d + 20, 4);
    w16(d + 24, 1);
    d[27] = fileType;
    w16(d + 34, static_cast<uint32_t>(form));
    w32(d + 36, 0xFFFFFFFF);
    w32(d + 40, 0xFFFFFFFF);
    w32(d + 44, 0x1CE7);
    w16(d + 48, 1);
    w64(d + 56, infoLength);
    // The extended entry's object size at 64 pushes the later fields 40 bytes on, so descriptors
    // start at 216 instead of 176. The extended-attribute length stays 0, and base + ads.size()
    // must stay within kB.
    const size_t base = ext ? 216 : 176;
    if (ext) {
        w64(d + 64, infoLength);
        entity(d + 168, "*qx-test-udf", 0);
        w64(d + 200, uniqueId);
        w32(d + 208, 0);
        w32(d + 212, static_cast<uint32_t>(ads.size()));
    } else {
        entity(d + 128, "*qx-test-udf", 0);
        w64(d + 160, uniqueId);
        w32(d + 168, 0);
        w32(d + 172, static_cast<uint32_t>(ads.size()));
    }
    std::memcpy(d + base, ads.data(), ads.size());
    tag(d, ext ? 266 : 261, location, base + ads.size());
}

}  // namespace

std::string bd_scattered_content() {
    // The unrecorded 2048-byte extent reads as zeros rather than the 'X' bytes on the disc, so the
    // expected bytes are 4096 pattern bytes, 2048 zeros and the remaining 3548: 9692, the entry's
    // information length. The disc_pattern arguments must match those make_bd_volume uses for
    // /scattered.bin.
    const std::string p = disc_pattern(4096 + 2048 + 1500, 21);
    return p.substr(0, 4096) + std::string(2048, '\0') + p.substr(4096);
}

bool udf_drop_iso(const std::string& image) {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) return false;
    std::vector<std::string> vrs;
    uint32_t last = 0;
    // Sectors other than BEA01, NSR0x or TEA01 are skipped, and the first TEA01 ends the scan. An
    // image too short to reach a scanned sector fails.
    for (uint32_t s = 16; s < 64; ++s) {
        std::string b(kB, '\0');
        f.seekg(static_cast<std::streamoff>(s) * kB);
        f.read(b.data(), kB);
        if (!f) return false;
        const std::string id = b.substr(1, 5);
        if (id == "BEA01" || id.rfind("NSR0", 0) == 0 || id == "TEA01") {
            vrs.push_back(b);
            last = s;
            if (id == "TEA01") break;
        }
    }
    if (vrs.size() != 3 || vrs[0].substr(1, 5) != "BEA01") return false;
    // The three descriptors are repacked at 16-18 and the rest up to the TEA01 is zeroed. Example:
    // other descriptors at 16-17 and the sequence at 18-20 mean sectors 16-18 get the sequence and
    // 19-20 are zeroed.
    for (uint32_t s = 16; s <= last; ++s) {
        const std::string b = s - 16 < vrs.size() ? vrs[s - 16] : std::string(kB, '\0');
        f.seekp(static_cast<std::streamoff>(s) * kB);
        f.write(b.data(), kB);
    }
    return static_cast<bool>(f);
}

std::string make_udf_genisoimage(const std::string& dir, const std::string& name,
                                 const std::map<std::string, std::string>& files) {
    // Returns "" when make_iso or the repacking fails.
    const std::string img = make_iso(dir, name, files, {"-udf"});
    if (img.empty() || !udf_drop_iso(img)) return "";
    return img;
}

std::string make_udf_pycdlib(const std::string& dir, const std::string& name,
                             const std::map<std::string, std::string>& files) {
    const std::string tree = dir + "/tree-" + name;
    write_tree(tree, files);
    const std::string img = dir + "/" + name;
    fs::remove(img);
    // Any older image is removed first. EXPECT_EQ marks the test failed but doesn't stop it, so ""
    // is still returned.
    auto r = run({"/usr/bin/python3", std::string(QX_SOURCE_DIR) + "/tests/support/pycdlib_udf.py", tree, img});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0 || !udf_drop_iso(img)) return "";
    return img;
}

std::string make_udf_mkudffs(const std::string& dir, const std::string& name) {
    const std::string img = dir + "/" + name;
    fs::remove(img);
    // Makes an image of 600 blocks of 2048 bytes with hard-disk media type, holding no files.
    auto r = run({"/usr/sbin/mkudffs", "--new-file", "--media-type=hd", "--blocksize=2048", img, "600"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? img : "";
}

BdVolume make_bd_volume(const std::string& dir, const std::string& name) {
    BdVolume v;
    v.path = dir + "/" + name;
    v.partitionStart = kPart;
    Writer w;
    // v.at maps a name to a byte offset in the image; at_meta turns a metadata block into one via
    // meta_sector.
    auto at_meta = [&](const char* what, uint32_t block) { v.at[what] = uint64_t{meta_sector(block)} * kB; };

    recognition_and_anchor(w, "NSR03");
    v.at["anchor"] = 256u * kB;
    // Both sequences get the same descriptors, but only the main one at 32 is recorded in v.at.
    for (uint32_t base : {32u, 48u}) {
        Bytes& pvd = w.sector(base);
        // The sequence number is 1, and the volume identifier dstring at 24 has compression id 8
        // with its length 11 (id byte plus 10 characters) in its last byte, 55.
        w32(&pvd[16], 1);
        pvd[24] = 8;
        std::memcpy(&pvd[25], "QX_BD_TEST", 10);
        pvd[55] = 11;
        tag(pvd.data(), 1, base, 512);
        // The logical volume comes before its partition.
        Bytes& lvd = w.sector(base + 1);
        w32(&lvd[16], 2);
        lvd[84] = 8;
        std::memcpy(&lvd[85], "QX_BD_TEST", 10);
        lvd[84 + 127] = 11;
        // The contents-use field at 248 is a long_ad to the file set descriptor: 2 blocks at
        // metadata block 0 through reference 1. The map table has a 6-byte type-1 map for physical
        // partition 0 (reference 0) and a 64-byte metadata map (reference 1), so its length is 70
        // and 2 maps.
        w32(&lvd[212], kB);
        entity(&lvd[216], "*OSTA UDF Compliant", 0x0250);
        const std::string fsd = long_ad(2 * kB, 0, 1);
        std::memcpy(&lvd[248], fsd.data(), 16);
        w32(&lvd[264], 6 + 64);
        w32(&lvd[268], 2);
        entity(&lvd[272], "*qx-test-udf", 0);
        uint8_t* m = &lvd[440];
        m[0] = 1;
        m[1] = 6;
        w16(m + 2, 1);
        w16(m + 4, 0);
        m += 6;
        m[0] = 2;
        m[1] = 64;
        entity(m + 4, "*UDF Metadata Partition", 0x0250);
        w16(m + 36, 1);
        w16(m + 38, 0);
        w32(m + 40, 0);           // metadata file
        w32(m + 44, 1);           // its mirror
        w32(m + 48, 0xFFFFFFFF);  // no bitmap file
        // Allocation unit size 32 goes at 52 and alignment 1 at 56.
        w32(m + 52, 32);
        w16(m + 56, 1);
        tag(lvd.data(), 6, base + 1, 440 + 70);
        Bytes& pd = w.sector(base + 2);
        // Sequence number 3, flags 1 and partition number 0; the partition covers kPartBlocks
        // blocks from sector kPart.
        w32(&pd[16], 3);
        w16(&pd[20], 1);
        w16(&pd[22], 0);
        entity(&pd[24], "+NSR03", 0);
        w32(&pd[184], 1);
        w32(&pd[188], kPart);
        w32(&pd[192], kPartBlocks);
        tag(pd.data(), 5, base + 2, 512);
        // A terminating descriptor after the partition ends each sequence.
        tag(w.sector(base + 3).data(), 8, base + 3, 512);
        if (base == 32) {
            v.at["pvd"] = uint64_t{base} * kB;
            v.at["lvd"] = uint64_t{base + 1} * kB;
            v.at["pd"] = uint64_t{base + 2} * kB;
        }
    }
    // The metadata file and its mirror: two extents of the physical partition.
    for (uint32_t b : {0u, 1u}) {
        // The metadata file and its mirror list the same two extents, 32 blocks or 65536 bytes.
        // Their tag locations are physical blocks 0 and 1, which the map names as the file and its
        // mirror.
        const std::string ads = short_ad(kMetaExt1Blocks * kB, kMetaExt1) + short_ad(kMetaExt2Blocks * kB, kMetaExt2);
        entry(w.sector(kPart + b).data(), true, b == 0 ? 250 : 251, (kMetaExt1Blocks + kMetaExt2Blocks) * kB, 0,
              ads, b, 0);
    }
    v.at["metadata.entry"] = uint64_t{kPart} * kB;

    // Metadata blocks.
    enum : uint32_t {
        // These are metadata partition block numbers. kManyDir takes blocks 6-8: 6 and 7 fall in
        // the first extent, while 8 maps to sector 312 in the second.
        kFsd = 0, kFsdEnd = 1, kRoot = 2, kRootDir = 3, kMany = 4, kShared = 5, kManyDir = 6,  // 6..8
        kBdmv = 9, kBdmvDir = 10, kStream = 11, kStreamDir = 12, kIndex = 13, kS1 = 14, kS2 = 15,
        kScattered = 16, kAed = 17, kEmbedded = 18, kDupOld = 19, kDupNew = 20, kGone = 21, kEte = 22,
        kLa = 23, kAa = 24,
    };
    {
        Bytes& f = w.sector(meta_sector(kFsd));
        // Interchange levels 3 and character set lists 1 go at 28-39, a volume identifier at 112,
        // the root ICB at 400 as metadata block kRoot through reference 1, and the domain at 416.
        // Tag locations here are metadata blocks, not sectors.
        w16(&f[28], 3);
        w16(&f[30], 3);
        w32(&f[32], 1);
        w32(&f[36], 1);
        f[112] = 8;
        std::memcpy(&f[113], "QX_BD_TEST", 10);
        f[112 + 127] = 11;
        const std::string root = long_ad(kB, kRoot, 1);
        std::memcpy(&f[400], root.data(), 16);
        entity(&f[416], "*OSTA UDF Compliant", 0x0250);
        tag(f.data(), 256, kFsd, 512);
        tag(w.sector(meta_sector(kFsdEnd)).data(), 8, kFsdEnd, 512);
        at_meta("fsd", kFsd);
    }
    // Unique ids count up from 16, one per entry in the order they are built.
    uint64_t uid = 16;
    // A directory: its entry at ENTRY, its identifiers in the metadata
    // partition from DATA on (short descriptors).
    auto directory = [&](uint32_t entryBlock, uint32_t dataBlock, uint32_t parent, const std::vector<std::string>& fids) {
        // The parent identifier comes first, with an empty name pointing at the parent's entry;
        // the root names itself. A single short_ad covers all the data from dataBlock, so it must
        // fill consecutive metadata blocks. The copy maps each kB chunk separately, which can
        // split it across the two extents.
        std::string data = fid(kParentBit, "", parent, dataBlock);
        for (const auto& f : fids) data += f;
        const std::string ads = short_ad(static_cast<uint32_t>(data.size()), dataBlock);
        entry(w.sector(meta_sector(entryBlock)).data(), true, 4, data.size(), 0, ads, entryBlock, uid++);
        for (size_t off = 0; off < data.size(); off += kB) {
            Bytes& s = w.sector(meta_sector(dataBlock + static_cast<uint32_t>(off / kB)));
            std::memcpy(s.data(), data.data() + off, std::min<size_t>(kB, data.size() - off));
        }
    };
    // A file whose data lies in the physical partition (long descriptors).
    auto file_at = [&](uint32_t entryBlock, uint32_t dataBlock, const std::string& content, bool ext) {
        // Reference 0 puts the data in the physical partition; a raw run lets contents span many
        // blocks.
        const std::string ads = long_ad(static_cast<uint32_t>(content.size()), dataBlock, 0);
        entry(w.sector(meta_sector(entryBlock)).data(), ext, 5, content.size(), 1, ads, entryBlock, uid++);
        w.raw(uint64_t{kPart + dataBlock} * kB, content);
    };

    // Root.
    directory(kRoot, kRootDir, kRoot,
              {fid(kDirBit, name16("BDMV"), kBdmv, kRootDir), fid(kDirBit, name8("many"), kMany, kRootDir),
               fid(0, name8("scattered.bin"), kScattered, kRootDir), fid(0, name8("embedded.txt"), kEmbedded, kRootDir),
               fid(kDeletedBit, name8("dup.txt"), kDupOld, kRootDir), fid(0, name8("dup.txt"), kDupNew, kRootDir),
               fid(kDeletedBit, name8("gone.txt"), kGone, kRootDir),
               fid(0, name8("\xc9t\xe9.txt"), kEte, kRootDir),
               fid(0, name16(std::vector<uint16_t>{0x0141, 'a', '.', 't', 'x', 't'}), kLa, kRootDir),
               fid(0, name8("Aa.txt"), kAa, kRootDir)});
    at_meta("root.entry", kRoot);
    at_meta("root.dir", kRootDir);
    // Physical blocks 100-107 hold the index and the small files' contents.
    file_at(kDupOld, 102, "old", true);
    file_at(kDupNew, 103, "new", true);
    file_at(kGone, 104, "gone", true);
    file_at(kEte, 105, "e-acute", false);
    file_at(kLa, 106, "L-stroke a", true);
    file_at(kAa, 107, "A a", true);

    // /many: 100 names of one file; its identifiers cross from the metadata
    // file's first extent to its second.
    {
        std::vector<std::string> fids;
        // All 100 names point at one entry, kShared. Each identifier is 44 bytes and the parent's
        // 40, so 4440 bytes fill three blocks, 6-8.
        for (int i = 0; i < 100; ++i) {
            char n[8];
            std::snprintf(n, sizeof n, "f%03d", i);
            fids.push_back(fid(0, name8(n), kShared, kManyDir));
        }
        directory(kMany, kManyDir, kRoot, fids);
        file_at(kShared, 101, "shared", true);
        at_meta("many.dir", kManyDir);
    }

    // /BDMV and /BDMV/STREAM.
    directory(kBdmv, kBdmvDir, kRoot,
              {fid(0, name16("index.bdmv"), kIndex, kBdmvDir), fid(kDirBit, name16("STREAM"), kStream, kBdmvDir)});
    directory(kStream, kStreamDir, kBdmv,
              {fid(0, name16("00001.m2ts"), kS1, kStreamDir), fid(0, name16("00002.m2ts"), kS2, kStreamDir)});
    at_meta("stream.entry", kStream);
    {
        // The contents are 8 + 40 = 48 bytes, described with the extended form 2 at physical block
        // 100.
        const std::string index = "INDX0200" + disc_pattern(40, 5);
        entry(w.sector(meta_sector(kIndex)).data(), true, 5, index.size(), 2,
              ext_ad(static_cast<uint32_t>(index.size()), 100, 0), kIndex, uid++);
        w.raw(uint64_t{kPart + 100} * kB, index);
    }
    file_at(kS1, 200, disc_pattern(kBdStreamSize, 1), true);
    at_meta("00001.entry", kS1);
    {
        // Above 1 GiB: two extents, the second lying before the first.
        const uint32_t bLen = static_cast<uint32_t>(kBdBigSize - kBigALen);
        // Extent A at block 400 holds kBigALen bytes and B at block 300 the rest. The 7-character
        // end markers are written at len - 7 so they end on each extent's last byte.
        const std::string ads = long_ad(kBigALen, kBigA, 0) + long_ad(bLen, kBigB, 0);
        entry(w.sector(meta_sector(kS2)).data(), true, 5, kBdBigSize, 1, ads, kS2, uid++);
        const uint64_t a = uint64_t{kPart + kBigA} * kB, b = uint64_t{kPart + kBigB} * kB;
        w.raw(a, "<A-start>");
        w.raw(a + kBigALen - 7, "<A-end>");
        w.raw(b, "<B-start>");
        w.raw(b + bLen - 7, "<B-end>");
    }
    // /scattered.bin: 4096 bytes, 2048 allocated but unrecorded (garbage on
    // the disc), then a continuation with 2048 and 1500 bytes.
    {
        const std::string p = disc_pattern(4096 + 2048 + 1500, 21);
        // The extents are 4096 recorded bytes at 150, then 2048 allocated but unrecorded at 160,
        // then a one-block continuation at metadata block kAed through reference 1. The
        // information length is 7644 + 2048 = 9692.
        const std::string ads = long_ad(4096, 150, 0) + long_ad(2048 | 0x40000000u, 160, 0) +
                                long_ad(kB | 0xC0000000u, kAed, 1);
        entry(w.sector(meta_sector(kScattered)).data(), false, 5, p.size() + 2048, 1, ads, kScattered, uid++);
        w.raw(uint64_t{kPart + 150} * kB, p.substr(0, 4096));
        w.raw(uint64_t{kPart + 160} * kB, std::string(2048, 'X'));
        w.raw(uint64_t{kPart + 120} * kB, p.substr(4096, 2048));
        w.raw(uint64_t{kPart + 170} * kB, p.substr(6144));
        // The descriptor length goes at 20 and the descriptors follow at 24: 2048 bytes at block
        // 120, below the earlier extents, and 1500 at 170.
        Bytes& aed = w.sector(meta_sector(kAed));
        const std::string rest = long_ad(2048, 120, 0) + long_ad(1500, 170, 0);
        w32(&aed[20], static_cast<uint32_t>(rest.size()));
        std::memcpy(&aed[24], rest.data(), rest.size());
        tag(aed.data(), 258, kAed, 24 + rest.size());
        at_meta("scattered.entry", kScattered);
        at_meta("aed", kAed);
    }
    // /embedded.txt: the data inside its (plain) file entry.
    {
        const std::string text = "embedded in its entry";
        // Form 3 stores the 21 text bytes where descriptors would go, at 176 in a plain entry, and
        // the descriptor length is 21.
        entry(w.sector(meta_sector(kEmbedded)).data(), false, 5, text.size(), 3, text, kEmbedded, uid++);
        at_meta("embedded.entry", kEmbedded);
    }
    // The file is (272 + 524703) * 2048 bytes and sparse. v.path is cleared on failure, so callers
    // test it for empty.
    const bool ok = w.write(v.path, uint64_t{kPart + kPartBlocks} * kB);
    EXPECT_TRUE(ok) << v.path;
    if (!ok) v.path.clear();
    return v;
}

// Builds a volume with one physical partition and no metadata partition. Its root holds small.txt,
// many.bin and a loop back to itself. many.bin lists EXTENTS descriptors, all at block 0.
std::string make_udf_extent_volume(const std::string& dir, const std::string& name, uint32_t extents,
                                   uint32_t partitionBlocks) {
    const std::string path = dir + "/" + name;
    constexpr uint32_t kStart = 272;  // first sector of the partition
    // Its blocks, in this order from 0 on.
    enum : uint32_t { kFsd, kFsdEnd, kRoot, kRootDir, kSmall, kSmallData, kMany, kAeds };
    // /many.bin: as many descriptors as its entry holds beside a continuation,
    // then allocation extent descriptors of 252 and a continuation each.
    constexpr uint32_t kInEntry = (kB - 176) / 8 - 1, kPerAed = (kB - 24) / 8 - 1;
    // Each count saves one slot for a continuation: (2048 - 176) / 8 - 1 = 233 in the entry and
    // (2048 - 24) / 8 - 1 = 252 per AED. Example: 500 extents give (500 - 233 + 251) / 252 = 2
    // AEDs, holding 252 and 15, so used = 7 + 2 = 9.
    const uint32_t aeds = extents > kInEntry ? (extents - kInEntry + kPerAed - 1) / kPerAed : 0;
    const uint32_t used = kAeds + aeds;
    Writer w;
    recognition_and_anchor(w, "NSR02");
    for (uint32_t base : {32u, 48u}) {
        // Each sequence holds just a logical volume (sequence number 1) with one type-1 map, so
        // reference 0; a partition at base+1; and a terminator at base+2.
        Bytes& lvd = w.sector(base);
        w32(&lvd[16], 1);
        w32(&lvd[212], kB);
        entity(&lvd[216], "*OSTA UDF Compliant", 0x0201);
        const std::string fsd = long_ad(2 * kB, kFsd, 0);
        std::memcpy(&lvd[248], fsd.data(), 16);
        w32(&lvd[264], 6);
        w32(&lvd[268], 1);
        lvd[440] = 1;
        lvd[441] = 6;
        w16(&lvd[442], 1);
        w16(&lvd[444], 0);
        tag(lvd.data(), 6, base, 440 + 6);
        Bytes& pd = w.sector(base + 1);
        w32(&pd[16], 2);
        w16(&pd[20], 1);
        entity(&pd[24], "+NSR02", 0);
        w32(&pd[184], 1);
        w32(&pd[188], kStart);
        // 0 sizes the partition to exactly the blocks used.
        w32(&pd[192], partitionBlocks ? partitionBlocks : used);
        tag(pd.data(), 5, base + 1, 512);
        tag(w.sector(base + 2).data(), 8, base + 2, 512);
    }
    auto block = [&](uint32_t b) -> Bytes& { return w.sector(kStart + b); };
    {
        Bytes& f = block(kFsd);
        w16(&f[28], 3);
        w16(&f[30], 3);
        w32(&f[32], 1);
        w32(&f[36], 1);
        const std::string root = long_ad(kB, kRoot, 0);
        std::memcpy(&f[400], root.data(), 16);
        entity(&f[416], "*OSTA UDF Compliant", 0x0201);
        tag(f.data(), 256, kFsd, 512);
        tag(block(kFsdEnd).data(), 8, kFsdEnd, 512);
    }
    // The root: its parent, small.txt, many.bin and loop, which names the root's own entry.
    const std::string rootDir =
        fid(kParentBit, "", kRoot, kRootDir, 0) + fid(0, name8("small.txt"), kSmall, kRootDir, 0) +
        fid(0, name8("many.bin"), kMany, kRootDir, 0) + fid(kDirBit, name8("loop"), kRoot, kRootDir, 0);
    // The root is a plain entry with one short_ad over its identifiers at kRootDir.
    entry(block(kRoot).data(), false, 4, rootDir.size(), 0,
          short_ad(static_cast<uint32_t>(rootDir.size()), kRootDir), kRoot, 1);
    std::memcpy(block(kRootDir).data(), rootDir.data(), rootDir.size());
    entry(block(kSmall).data(), false, 5, 5, 0, short_ad(5, kSmallData), kSmall, 16);
    std::memcpy(block(kSmallData).data(), "small", 5);

    // Every extent is 0x3FFFF800 bytes at block 0, so they all overlap, and the information length
    // is extents times that.
    const std::string one = short_ad(0x3FFFF800, 0);
    auto continuation = [](uint32_t at) { return short_ad(kB | 0xC0000000u, at); };
    uint32_t left = extents;
    // take appends min(left, room) descriptors and lowers left by the same amount.
    auto take = [&](uint32_t room) {
        std::string ads;
        for (uint32_t n = std::min(left, room); n > 0; --n) ads += one;
        left -= std::min(left, room);
        return ads;
    };
    std::string ads = take(kInEntry);
    // A continuation is added only while descriptors remain; zero extents leave the entry with
    // none and length 0.
    if (left > 0) ads += continuation(kAeds);
    entry(block(kMany).data(), false, 5, uint64_t{extents} * 0x3FFFF800, 0, ads, kMany, 17);
    for (uint32_t i = 0; i < aeds; ++i) {
        std::string list = take(kPerAed);
        // Each AED links to the next only while descriptors remain, so the last one ends the
        // chain.
        if (left > 0) list += continuation(kAeds + i + 1);
        Bytes& aed = block(kAeds + i);
        w32(&aed[20], static_cast<uint32_t>(list.size()));
        std::memcpy(&aed[24], list.data(), list.size());
        tag(aed.data(), 258, kAeds + i, 24 + list.size());
    }
    // The image covers only kStart + used blocks, even when partitionBlocks is larger.
    const bool ok = w.write(path, uint64_t{kStart + used} * kB);
    EXPECT_TRUE(ok) << path;
    return ok ? path : "";
}

}  // namespace qxtest
