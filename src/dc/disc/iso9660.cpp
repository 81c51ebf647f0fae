/*
 * Finds and reads files on an ISO 9660 disc through the drive's ATAPI sector reads. read_volume
 * checks the primary descriptor at sector 16 and takes the Joliet root record from sector 17 when
 * it is there. find_path walks the directories from that root one path component at a time. It
 * matches records by names built with ISO_NormalizeName, from Rock Ridge NM entries or, on Joliet,
 * from UCS-2BE converted by iconv. ISO_OpenFile keeps the result in a free entry of g_slots,
 * guarded by g_slotLock, and returns its index, which ISO_ReaderRead, ISO_ReaderSeek and
 * ISO_ReaderClose take; each slot keeps its own read position.
 */
#include "dc/disc/iso9660.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dc/disc/atapi.h"
#include "osal/byte_order.h"
#include "osal/qx_osal.h"

namespace {

constexpr uint32_t kSector = ISO_SECTOR_SIZE;
constexpr uint32_t kRunSectors = 32;
// 32 sectors is the largest single read. The slot's scratch buffer has this size, so a tail read
// of up to 32 sectors fits in it.
constexpr uint32_t kScratch = kRunSectors * kSector;
// Length of a directory record's fixed part plus a 1-byte identifier; shorter records are
// rejected.
constexpr size_t kRecordMin = 34;
// A directory larger than this is not walked (a hostile length would
// otherwise read the whole disc for one lookup).
constexpr uint32_t kMaxDirSectors = 65536;
// Longest Rock Ridge name kept. Output buffers need one byte more for the NUL.
constexpr int kNameMax = 253;

// One open file: the device path it is read from, its location, size and position (owned, freed on
// close or ISO_ReaderInit) and a kScratch-byte buffer for partial sectors.
struct Slot {
    bool used = false;
    char device[ISO_DEVICE_PATH_MAX + 1] = {0};
    ISO_FileInfo* info = nullptr;
    std::unique_ptr<uint8_t[]> scratch;
};

std::mutex g_slotLock;
Slot g_slots[ISO_READER_SLOTS];

bool is_joliet_escape(const uint8_t* d, int* level) {
    // Bytes 88..90 of a supplementary descriptor hold the escape sequence; "%/@", "%/C" and "%/E"
    // mark Joliet levels 1, 2 and 3.
    if (d[88] != 0x25 || d[89] != 0x2F) return false;
    switch (d[90]) {
        case 0x40: *level = 1; return true;
        case 0x43: *level = 2; return true;
        case 0x45: *level = 3; return true;
        default: return false;
    }
}

// Drops a ";1" version and then a final '.' (when more than one byte is left).
size_t trim_version(const char* s, size_t n) {
    // Example: "README.TXT;1" becomes "README.TXT" and "DIR.;1" becomes "DIR"; a name of two bytes
    // or fewer is left as is.
    if (n > 2 && s[n - 2] == ';' && s[n - 1] == '1') {
        n -= 2;
        if (n > 1 && s[n - 1] == '.') n -= 1;
    }
    return n;
}

// The name of a directory record as the path search compares it; false when
// the record is to be skipped (no name, relocated directory).
bool record_name(const uint8_t* rec, size_t recLen, int joliet, std::string* name) {
    // Identifier bytes 0 and 1 are the directory's own entry and its parent's, and they map to "."
    // and "..".
    const size_t idLen = rec[32];
    const char* id = reinterpret_cast<const char*>(rec + 33);
    if (idLen == 1 && (id[0] == 0 || id[0] == 1)) {
        *name = id[0] == 0 ? "." : "..";
        return true;
    }
    // The system use area follows the identifier, plus one padding byte when the identifier length
    // is even. Its start is clamped to the record end.
    size_t suStart = 33 + idLen + ((idLen & 1) == 0 ? 1 : 0);
    if (suStart > recLen) suStart = recLen;
    char rr[256];
    bool relocated = false;
    const int rrLen = iso9660::rock_ridge_name(rec + suStart, recLen - suStart, rr, &relocated);
    // A Rock Ridge RE entry marks a relocated directory, and such a record is skipped here.
    if (relocated) return false;

    std::string own;
    // Joliet identifiers are UCS-2BE converted to UTF-8 and not lowercased, and a failed
    // conversion skips the record. Plain identifiers are lowercased and lose their ";1".
    if (joliet) {
        char* utf8 = nullptr;
        if (!ISO_ToUTF8(id, static_cast<int>(idLen), &utf8, "UCS-2BE")) return false;
        std::string conv(utf8);
        free(utf8);
        const size_t n = trim_version(conv.data(), conv.size());
        std::vector<char> out(n + 1);
        const int len = ISO_NormalizeName(conv.data(), static_cast<int>(n), out.data(), joliet);
        own.assign(out.data(), static_cast<size_t>(len));
    } else {
        const size_t n = trim_version(id, idLen);
        char out[256];
        const int len = ISO_NormalizeName(id, static_cast<int>(n), out, 0);
        own.assign(out, static_cast<size_t>(len));
    }
    // The Rock Ridge name wins only when it is strictly longer, e.g. "long file name.txt" over
    // "longfile.txt"; at equal length the ISO name stays.
    if (rrLen > 0 && static_cast<size_t>(rrLen) > own.size()) {
        *name = rr;
    } else {
        *name = std::move(own);
    }
    // An empty result makes the caller skip the record.
    return !name->empty();
}

}  // namespace

namespace iso9660 {

// Scans the system use entries (2-byte signature, length at byte 2). Returns the length of the
// name assembled from NM entries, 2 for a "current" NM, 3 for a "parent" NM, or 0 when there is
// none. OUT needs kNameMax + 1 bytes. *relocated is set when an RE entry is seen and is never
// cleared here.
int rock_ridge_name(const uint8_t* area, size_t len, char* out, bool* relocated) {
    out[0] = 0;
    int answer = 0;
    size_t outLen = 0;
    bool takeNm = true;
    bool continued = false;
    size_t at = 0;
    // The walk ends when fewer than 4 bytes are left or at an entry whose length is under 4 or
    // runs past the area.
    while (len - at >= 4) {
        const uint8_t* e = area + at;
        const size_t eLen = e[2];
        if (eLen < 4 || eLen > len - at) break;
        if (e[0] == 'R' && e[1] == 'E') {
            *relocated = true;
        } else if (e[0] == 'N' && e[1] == 'M' && eLen >= 5 && takeNm) {
            const uint8_t flags = e[4];
            // NM flag bits: 2 is the current directory, 4 the parent, 1 CONTINUE; other flag
            // values are ignored.
            if (flags & 2) {
                std::strcpy(out, ".");
                outLen = 1;
                answer = 2;
                continued = false;
            } else if (flags & 4) {
                std::strcpy(out, "..");
                outLen = 2;
                answer = 3;
                continued = false;
            } else if (flags <= 1) {
                // Example: "long" with CONTINUE set, then "name" without it, gives "longname" and
                // 8. A plain NM after a finished name replaces that name.
                const size_t n = eLen - 5;
                // A name split over several entries (CONTINUE) is joined.
                const size_t base = continued ? outLen : 0;
                // Once a joined name would pass 253 bytes, all later NM entries are ignored and
                // the last complete value stays.
                if (base + n > static_cast<size_t>(kNameMax)) {
                    takeNm = false;
                } else {
                    std::memcpy(out + base, e + 5, n);
                    outLen = base + n;
                    out[outLen] = 0;
                    answer = static_cast<int>(outLen);
                    continued = (flags & 1) != 0;
                }
            }
        }
        at += eLen;
    }
    // A name holding a NUL byte ends there.
    if (answer > 0 && outLen > 0 && std::strlen(out) != outLen) answer = static_cast<int>(std::strlen(out));
    return answer;
}

// Fails unless sector 16 is a primary volume descriptor (type 1, "CD001"). The root record comes
// from byte 156 of the Joliet descriptor at sector 17 when there is one, else from the primary
// one. *volumeSectors is the little-endian half of the volume space size at byte 80, and only the
// root record's first 34 bytes are copied.
bool read_volume(const SectorSource& read, int* jolietLevel, uint8_t* root34, uint32_t* volumeSectors) {
    std::vector<uint8_t> s(kSector);
    if (!read(16, s.data())) return false;
    if (s[0] != 1 || std::memcmp(&s[1], "CD001", 5) != 0) return false;
    std::vector<uint8_t> svd(kSector);
    if (!read(17, svd.data())) return false;
    int level = 0;
    if (!(svd[0] == 2 && std::memcmp(&svd[1], "CD001", 5) == 0 && is_joliet_escape(svd.data(), &level))) level = 0;
    const uint8_t* root = level ? &svd[156] : &s[156];
    if (root[0] < kRecordMin) return false;
    std::memcpy(root34, root, kRecordMin);
    *jolietLevel = level;
    *volumeSectors = qx::get_le32(&s[80]);
    return true;
}

// Returns a new ISO_FileInfo that the caller owns. It returns null when a component is missing, a
// non-final component is not a directory, the final one is a directory, a read fails or a
// multi-extent file is broken. Names are compared byte for byte, so on a plain volume without
// longer Rock Ridge names the path must be lowercase and without ";1".
ISO_FileInfo* find_path(const SectorSource& read, const uint8_t* root, const char* path, int jolietLevel,
                        uint32_t volumeSectors) {
    // The extent start is at record byte 2 and the data length at byte 10, both little-endian.
    uint32_t dirLoc = qx::get_le32(root + 2);
    uint32_t dirLen = qx::get_le32(root + 10);
    std::vector<uint8_t> s(kSector);
    const char* p = path;
    // Each turn takes one component; the path is finite, so is the walk.
    for (;;) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        const std::string comp(p, static_cast<size_t>(end - p));
        if (comp.empty()) return nullptr;
        const bool more = *end == '/';

        bool found = false;
        bool isDir = false;
        uint32_t loc = 0;
        uint64_t size = 0;
        bool pending = false;  // inside a multi-extent file
        uint32_t nextLoc = 0;
        // Not past the volume's end, whatever the record claims.
        uint64_t sectors = (uint64_t{dirLen} + kSector - 1) / kSector;
        sectors = std::min<uint64_t>(
            {sectors, kMaxDirSectors, dirLoc < volumeSectors ? volumeSectors - dirLoc : 0});
        // Example: dirLen 6144 gives 3 sectors. A directory that starts at or past the volume end
        // gives 0 sectors, so the component is not found.
        bool done = false;
        for (uint64_t i = 0; i < sectors && !done; ++i) {
            if (!read(static_cast<uint32_t>(dirLoc + i), s.data())) return nullptr;
            // A sector without a record at its start: the records have ended.
            if (s[0] == 0) break;
            size_t off = 0;
            while (off < kSector) {
                const size_t recLen = s[off];
                // A zero length byte is padding at the end of the sector, and the records resume
                // in the next sector.
                if (recLen == 0) break;
                // A record that is too short or runs past the sector ends the scan of this sector.
                if (recLen < kRecordMin || off + recLen > kSector) break;
                const uint8_t* rec = &s[off];
                off += recLen;
                // An identifier that runs past its record skips only that record.
                if (33u + rec[32] > recLen) continue;
                // Flag bit 1 marks a directory; bit 7 marks a file part that another part follows.
                const uint8_t flags = rec[25];
                const uint32_t rLoc = qx::get_le32(rec + 2);
                const uint32_t rLen = qx::get_le32(rec + 10);
                if (pending) {
                    // The next part of a multi-extent file: it must carry the
                    // same name and follow the previous part on the disc.
                    std::string name;
                    if (!record_name(rec, recLen, jolietLevel, &name) || name != comp || rLoc != nextLoc ||
                        (flags & 2) != 0)
                        return nullptr;
                    // Example: a part at sector 100 of 4096 bytes expects the next part at 102; a
                    // final part there of 1000 bytes gives size 5096.
                    size += rLen;
                    if (flags & 0x80) {
                        // Every non-final part must be whole sectors, or the next part's start
                        // could not be computed.
                        if (rLen % kSector != 0) return nullptr;
                        nextLoc = rLoc + rLen / kSector;
                        continue;
                    }
                    pending = false;
                    done = true;
                    break;
                }
                std::string name;
                if (!record_name(rec, recLen, jolietLevel, &name)) continue;
                if (name != comp) continue;
                found = true;
                isDir = (flags & 2) != 0;
                loc = rLoc;
                size = rLen;
                // Only files follow the multi-extent flag; a directory record ends the search at
                // once.
                if (!isDir && (flags & 0x80)) {
                    if (rLen % kSector != 0) return nullptr;
                    pending = true;
                    nextLoc = rLoc + rLen / kSector;
                    // The next parts may lie in later sectors of the directory, since done stays
                    // false.
                    continue;
                }
                done = true;
                break;
            }
        }
        // A file whose last part was never found is not served in part.
        if (!found || pending) return nullptr;
        if (more) {
            if (!isDir) return nullptr;
            // The next component is searched in this directory, whose length is taken from its
            // record.
            dirLoc = loc;
            dirLen = static_cast<uint32_t>(size);
            p = end + 1;
            continue;
        }
        if (isDir) return nullptr;
        // The file's last sector must lie within 32-bit sector numbers, which read_run's sector
        // arithmetic relies on.
        if (loc + (size + kSector - 1) / kSector > (uint64_t{1} << 32)) return nullptr;
        ISO_FileInfo* info = new (std::nothrow) ISO_FileInfo{size, loc, 0};
        QX_ASSERT(info != nullptr);
        return info;
    }
}

}  // namespace iso9660

namespace {

// The device path is copied into the closure, so the source stays valid after the caller's string
// is gone. Each call reads one sector and returns true on success.
iso9660::SectorSource drive_source(const char* device) {
    std::string dev(device);
    return [dev](uint32_t lba, uint8_t* buf) { return ATAPI_Read10(dev.c_str(), buf, lba, 1) == 0; };
}

// Null for an index out of range or a free slot.
Slot* slot_in_use(int32_t slot) {
    if (slot < 0 || slot >= ISO_READER_SLOTS) return nullptr;
    std::lock_guard<std::mutex> hold(g_slotLock);
    return g_slots[slot].used ? &g_slots[slot] : nullptr;
}

}  // namespace

int ISO_ReaderInit(void) {
    // Frees every slot's file data and buffer and marks every slot free, so any slot index still
    // held stops working.
    std::lock_guard<std::mutex> hold(g_slotLock);
    for (auto& s : g_slots) {
        delete s.info;
        s.info = nullptr;
        s.scratch.reset();
        s.used = false;
        s.device[0] = 0;
    }
    return 0;
}

// Uses the caller's ROOT and jolietLevel and reads the volume again only for its sector count. The
// caller owns the result.
ISO_FileInfo* ISO_FindPath(const char* device, const uint8_t* root, const char* path, int jolietLevel) {
    if (!device || !root || !path) return nullptr;
    const auto src = drive_source(device);
    int level = 0;
    uint8_t own[kRecordMin];
    uint32_t volumeSectors = 0;
    if (!iso9660::read_volume(src, &level, own, &volumeSectors)) return nullptr;
    return iso9660::find_path(src, root, path, jolietLevel, volumeSectors);
}

int ISO_OpenFile(const char* device, const char* path, void* /*unused*/) {
    // The device path must fit the slot's buffer.
    if (!device || !path || std::strlen(device) > ISO_DEVICE_PATH_MAX) return -1;
    const auto src = drive_source(device);
    int level = 0;
    uint8_t root[kRecordMin];
    uint32_t volumeSectors = 0;
    if (!iso9660::read_volume(src, &level, root, &volumeSectors)) return -1;
    std::unique_ptr<ISO_FileInfo> info(iso9660::find_path(src, root, path, level, volumeSectors));
    if (!info) return -1;
    // The buffer and the file info are prepared before the lock is taken. When every slot is in
    // use, both are freed on return.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratch]);
    QX_ASSERT(scratch != nullptr);
    std::lock_guard<std::mutex> hold(g_slotLock);
    // The first free slot is taken, so indexes are reused after close.
    for (int i = 0; i < ISO_READER_SLOTS; ++i) {
        Slot& s = g_slots[i];
        if (s.used) continue;
        s.used = true;
        std::snprintf(s.device, sizeof s.device, "%s", device);
        s.info = info.release();
        s.scratch = std::move(scratch);
        return i;
    }
    return -1;
}

namespace iso9660 {

// Reads LENGTH bytes of a file lying in one run from START at *POS, in runs of
// 32 sectors, partial sectors through SCRATCH (64 KiB).
int32_t read_run(const char* device, uint32_t start, uint64_t size, uint64_t* pos, uint8_t* out, uint32_t length,
                 uint8_t* scratch) {
    // Length 0, or a position at or past the end, returns 0.
    if (length == 0) return 0;
    if (*pos >= size) return 0;
    uint64_t want = length;
    // The clamp keeps the count within the int32_t result, and the read also stops at the end of
    // the file.
    if (want > 0x7FFFFFFF) want = 0x7FFFFFFF;
    if (*pos + want > size) want = size - *pos;
    uint64_t done = 0;
    const uint32_t offset = static_cast<uint32_t>(*pos % kSector);
    // Example with 2048-byte sectors: pos 1000 and length 70000 copy 1048 bytes from one sector
    // through scratch, then read sectors 1..32 straight into OUT. Then 2 sectors go into scratch
    // and the last 3416 bytes are copied: 70000 in all.
    if (offset != 0) {
        const uint32_t sector = static_cast<uint32_t>(start + *pos / kSector);
        if (ATAPI_Read12(device, scratch, sector, 1) != 0) return -1;
        uint64_t n = kSector - offset;
        if (n > want) n = want;
        std::memcpy(out, scratch + offset, n);
        done += n;
        *pos += n;
    }
    // Whole runs go straight into OUT. They start on a sector boundary because the head step has
    // aligned pos.
    while (want - done >= kScratch) {
        const uint32_t sector = static_cast<uint32_t>(start + *pos / kSector);
        if (ATAPI_Read12(device, out + done, sector, kRunSectors) != 0) return -1;
        done += kScratch;
        *pos += kScratch;
    }
    // The tail is shorter than kScratch, so its rounded-up read of at most 32 sectors fits
    // scratch; only REST bytes are copied.
    const uint64_t rest = want - done;
    if (rest > 0) {
        const uint32_t sector = static_cast<uint32_t>(start + *pos / kSector);
        const uint32_t count = static_cast<uint32_t>((rest + kSector - 1) / kSector);
        if (ATAPI_Read12(device, scratch, sector, count) != 0) return -1;
        std::memcpy(out + done, scratch, rest);
        done += rest;
        *pos += rest;
    }
    // A failed read returns -1 even when earlier steps have already copied data and advanced *pos.
    return static_cast<int32_t>(done);
}

// whence 0 sets the position, 1 adds OFFSET to it, and 2 subtracts OFFSET from the size: size
// 5000, whence 2 and offset 1000 give 4000. An overflow, or a result outside 0..size, returns -1
// and leaves *pos unchanged.
int64_t seek(uint64_t size, uint64_t* pos, int64_t offset, int whence) {
    int64_t next;
    const int64_t sz = static_cast<int64_t>(size);
    switch (whence) {
        case 0: next = offset; break;
        case 1:
            if (__builtin_add_overflow(static_cast<int64_t>(*pos), offset, &next)) return -1;
            break;
        case 2:
            if (__builtin_sub_overflow(sz, offset, &next)) return -1;
            break;
        default: return -1;
    }
    if (next < 0 || next > sz) return -1;
    *pos = static_cast<uint64_t>(next);
    return next;
}

}  // namespace iso9660

// The position lives in the slot's file info, so each read continues where the last read or seek
// stopped.
int32_t ISO_ReaderRead(int32_t slot, void* buf, uint32_t length) {
    Slot* s = slot_in_use(slot);
    if (!s || !buf) return -1;
    if (length == 0) return 0;
    ISO_FileInfo* f = s->info;
    return iso9660::read_run(s->device, f->startSector, f->size, &f->position, static_cast<uint8_t*>(buf), length,
                             s->scratch.get());
}

int64_t ISO_ReaderSeek(int32_t slot, int64_t offset, int whence) {
    Slot* s = slot_in_use(slot);
    if (!s) return -1;
    return iso9660::seek(s->info->size, &s->info->position, offset, whence);
}

// Frees the file info and the buffer under the lock; a free or out-of-range slot returns -1.
int32_t ISO_ReaderClose(int32_t slot) {
    if (slot < 0 || slot >= ISO_READER_SLOTS) return -1;
    std::lock_guard<std::mutex> hold(g_slotLock);
    Slot& s = g_slots[slot];
    if (!s.used) return -1;
    delete s.info;
    s.info = nullptr;
    s.scratch.reset();
    s.device[0] = 0;
    s.used = false;
    return 0;
}

// Copies up to LENGTH bytes, or up to the first NUL, into OUT, which needs LENGTH + 1 bytes. It
// stops at a final ".;1" or ";1", turns any other ';' into '.' and lowercases A..Z unless
// jolietLevel is set. Examples: "FILE.TXT;1" gives "file.txt", "DIR.;1" gives "dir", "A;2" gives
// "a.2".
int ISO_NormalizeName(const char* name, int length, char* out, int jolietLevel) {
    int n = 0;
    for (int i = 0; i < length && name[i] != 0; ++i) {
        const char c = name[i];
        // True when the two bytes from here are the last ones, either by LENGTH or because a NUL
        // follows.
        const bool endsHere = i + 2 == length || (i + 2 < length && name[i + 2] == 0);
        if (c == '.' && i + 2 < length && name[i + 1] == ';' && name[i + 2] == '1' &&
            (i + 3 == length || name[i + 3] == 0))
            break;
        if (c == ';' && i + 1 < length && name[i + 1] == '1' && endsHere) break;
        char o = c;
        if (o == ';') {
            o = '.';
        } else if (!jolietLevel && o >= 'A' && o <= 'Z') {
            o = static_cast<char>(o - 'A' + 'a');
        }
        out[n++] = o;
    }
    out[n] = 0;
    return n;
}

// RECORD is a whole directory record with its length at byte 0, and OUT needs kNameMax + 1 bytes.
// Returns 0 for a record shorter than 34 bytes or one whose identifier runs past it.
int ISO_RockRidgeName(const uint8_t* record, char* out) {
    out[0] = 0;
    const size_t recLen = record[0];
    if (recLen < kRecordMin) return 0;
    const size_t idLen = record[32];
    size_t suStart = 33 + idLen + ((idLen & 1) == 0 ? 1 : 0);
    if (suStart > recLen) return 0;
    bool relocated = false;
    return iso9660::rock_ridge_name(record + suStart, recLen - suStart, out, &relocated);
}

// Converts with CD into a malloc'd, NUL-terminated buffer that the caller frees; a negative LENGTH
// means strlen(S). Returns 1 on success. Any conversion or allocation failure returns 0 with *out
// null.
int ISO_IconvConvert(iconv_t cd, const char* s, int length, char** out, size_t* outLength) {
    *out = nullptr;
    size_t inLeft = length < 0 ? std::strlen(s) : static_cast<size_t>(length);
    // The buffer starts at the input length plus 16, e.g. 26 bytes for 10 input bytes, with one
    // byte kept back for the NUL.
    size_t cap = inLeft + 16;
    char* buf = static_cast<char*>(std::malloc(cap));
    if (!buf) return 0;
    char* in = const_cast<char*>(s);
    char* at = buf;
    size_t outLeft = cap - 1;
    while (inLeft > 0) {
        // A successful iconv call with input left loops again. E2BIG grows the buffer by 16 bytes
        // and resumes where the output stopped.
        if (iconv(cd, &in, &inLeft, &at, &outLeft) != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) {
            const size_t used = static_cast<size_t>(at - buf);
            char* grown = static_cast<char*>(std::realloc(buf, cap + 16));
            if (!grown) {
                std::free(buf);
                return 0;
            }
            buf = grown;
            cap += 16;
            at = buf + used;
            outLeft = cap - 1 - used;
            continue;
        }
        std::fprintf(stderr, "Iconv failed:\u00a0%s\n", std::strerror(errno));
        std::free(buf);
        return 0;
    }
    *at = 0;
    if (outLength) *outLength = static_cast<size_t>(at - buf);
    *out = buf;
    return 1;
}

// Opens a converter from CHARSET to UTF-8 on each call and closes it whatever the outcome; a
// charset iconv cannot open returns 0.
int ISO_ToUTF8(const char* s, int length, char** out, const char* charset) {
    *out = nullptr;
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    const int ok = ISO_IconvConvert(cd, s, length, out, nullptr);
    iconv_close(cd);
    return ok;
}

// Reads COUNT sectors from a file into BUF, starting at sector START. Only a failed open returns
// -1; seek and read failures are printed and still return 0.
int ISO_DebugRead(const char* path, void* buf, uint32_t start, uint32_t count) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Open file :%s error\n", path);
        return -1;
    }
    const off_t at = static_cast<off_t>(start) * kSector;
    std::printf("seek to:%d\n", static_cast<int>(at));
    if (lseek(fd, at, SEEK_SET) != at) {
        std::perror("lseek");
    } else {
        const size_t want = static_cast<size_t>(count) * kSector;
        const ssize_t got = read(fd, buf, want);
        if (got < 0 || static_cast<size_t>(got) != want) std::perror("read");
    }
    close(fd);
    return 0;
}
