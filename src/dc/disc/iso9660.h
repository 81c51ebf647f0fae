// ISO 9660 reader: opens files of an ISO 9660 disc straight from the optical
// drive (sectors through ATAPI_Read10/ATAPI_Read12), without mounting it.
// Names come from the Joliet descriptor at sector 17 when there is one, from
// Rock Ridge NM entries when those are longer, and otherwise from the plain
// identifier folded to lower case without its ";1" version.
//
// Reader handles are slot numbers 0..63.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#define ISO_SECTOR_SIZE 2048
#define ISO_READER_SLOTS 64
#define ISO_DEVICE_PATH_MAX 63

struct ISO_FileInfo {
    uint64_t size;
    uint32_t startSector;
    uint64_t position;
};

int ISO_ReaderInit(void);
// The slot number, or -1.
int ISO_OpenFile(const char* device, const char* path, void* unused);
// The bytes read (0 at the end), or -1.
int32_t ISO_ReaderRead(int32_t slot, void* buf, uint32_t length);
// The new position, or -1. Whence 0 from the start, 1 from the position, 2
// counting back from the end.
int64_t ISO_ReaderSeek(int32_t slot, int64_t offset, int whence);
int32_t ISO_ReaderClose(int32_t slot);

// A new file info (free with delete) for the file at PATH below the directory
// whose 34-byte record is ROOT, or nullptr. The disc's primary descriptor
// gives the volume's size.
ISO_FileInfo* ISO_FindPath(const char* device, const uint8_t* root, const char* path, int jolietLevel);
// OUT holds LENGTH + 1 bytes; answers the output length.
int ISO_NormalizeName(const char* name, int length, char* out, int jolietLevel);
// RECORD is a whole directory record (length at byte 0); OUT holds 256 bytes.
// Answers the length of the name taken (0 none).
int ISO_RockRidgeName(const uint8_t* record, char* out);
// 1 with a new NUL-terminated heap string (free()) in *out, or 0.
int ISO_ToUTF8(const char* s, int length, char** out, const char* charset);
int ISO_IconvConvert(iconv_t cd, const char* s, int length, char** out, size_t* outLength);
int ISO_DebugRead(const char* path, void* buf, uint32_t start, uint32_t count);

namespace iso9660 {

// Reads one 2048-byte sector; false when it cannot be read.
using SectorSource = std::function<bool(uint32_t lba, uint8_t* buf)>;

// The path search and the volume check over any sector source (the drive, an
// image in memory). A directory is read up to the end of its records, and not
// past the volume's VOLUME_SECTORS sectors.
ISO_FileInfo* find_path(const SectorSource& read, const uint8_t* root, const char* path, int jolietLevel,
                        uint32_t volumeSectors);
// The Joliet level (0..3), the root record (34 bytes copied to ROOT34) and the
// primary descriptor's volume space size; false when sector 16 or 17 cannot
// be read or sector 16 is no primary descriptor.
bool read_volume(const SectorSource& read, int* jolietLevel, uint8_t* root34, uint32_t* volumeSectors);
// The Rock Ridge name of the System Use area AREA/LEN: length, 0 none; *relocated set on RE.
int rock_ridge_name(const uint8_t* area, size_t len, char* out, bool* relocated);

// Reading and seeking a file that lies in one run of sectors from START on
// DEVICE: LENGTH bytes (clipped at SIZE) from *POS, in runs of 32 sectors
// through ATAPI_Read12, partial sectors through SCRATCH (64 KiB). The bytes
// read or -1 (the position keeps what was consumed).
int32_t read_run(const char* device, uint32_t start, uint64_t size, uint64_t* pos, uint8_t* out, uint32_t length,
                 uint8_t* scratch);
// The new position or -1 (position unchanged).
int64_t seek(uint64_t size, uint64_t* pos, int64_t offset, int whence);

}  // namespace iso9660
