// UDF reader: finds and reads files of a UDF disc (ECMA-167, with the
// metadata partition of BD discs) straight from the optical drive, sector by
// sector through ATAPI_Read10/ATAPI_Read12, without mounting it.
//
// Files and directories are read extent by extent (short, long and extended
// allocation descriptors, continuation extents followed, unrecorded extents
// read as zeros, data embedded in the entry); blocks of a metadata partition
// map through the metadata file's extents. Names are decoded to UTF-8.
// Extents are mapped as ranges; a file whose extents claim more blocks than
// their partition has is refused, and one open reads at most as many sectors
// as the disc has.
//
// Reader handles are slot numbers 0..63.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define UDF_BLOCK_SIZE 2048
#define UDF_READER_SLOTS 64
#define UDF_DEVICE_PATH_MAX 63
#define UDF_NAME_FIELD 256
// Partition references a volume may use (one per partition map).
#define UDF_MAX_PARTITIONS 4

// File characteristics of an identifier descriptor.
#define UDF_FID_HIDDEN 0x01
#define UDF_FID_DIRECTORY 0x02
#define UDF_FID_DELETED 0x04
#define UDF_FID_PARENT 0x08

// ICB file types.
#define UDF_FILETYPE_DIRECTORY 4
#define UDF_FILETYPE_FILE 5

struct UDF_Extent {
    uint32_t location;  // logical block in its partition
    uint64_t length;    // bytes (the low 30 bits of the recorded length)
    uint16_t type;      // 0 recorded, 1 allocated only, 2 free (both read as zeros)
    uint16_t partitionRef;
};

struct UDF_File {
    UDF_Extent extent;  // the first data extent (all zero when there is none)
    uint64_t position;
    uint8_t fileType;
    uint8_t characteristics;
    uint64_t length;                 // bytes
    std::vector<UDF_Extent> extents;  // data extents in file order
    std::vector<uint64_t> offsets;    // file offset where each of `extents` begins
    bool embedded;                   // data inside the entry (in `data`)
    std::vector<uint8_t> data;
};

// One partition reference: a physical partition or a metadata partition
// whose blocks lie in the metadata file's extents (absolute sectors).
struct UDF_Partition {
    uint8_t kind;  // 0 unusable, 1 physical, 2 metadata
    uint16_t number;
    uint32_t start;   // physical: first sector
    uint32_t length;  // blocks
    std::vector<UDF_Extent> map;     // metadata: runs of absolute sectors (length in blocks), in order
    std::vector<uint32_t> mapFirst;  // metadata: the partition block where each run of `map` begins
};

// Zero before use (UDF_Volume v{}).
struct UDF_Volume {
    char device[UDF_DEVICE_PATH_MAX + 1];
    // One 2048-byte sector; it fails once the open has read as many sectors
    // as the volume has (no sound walk reads a sector twice as often).
    std::function<bool(uint32_t sector, uint8_t* buf)> read;
    UDF_Extent mainSequence;
    UDF_Extent reserveSequence;
    UDF_Extent fileSet;
    uint32_t mapTableLength;
    uint32_t partitionMaps;  // partition references in use
    UDF_Partition partitions[UDF_MAX_PARTITIONS];
    UDF_Extent rootIcb;
    UDF_File root;
};

struct UDF_DirIter {
    UDF_File dir;
    uint64_t offset;     // of the next identifier descriptor in the directory's data
    uint64_t pairStart;  // directory offset of the two blocks in `blocks`
    bool pairLoaded;
    bool readFailed;  // the walk ended on a block that could not be read
    uint8_t blocks[2 * UDF_BLOCK_SIZE];
};

struct UDF_DirEntry {
    uint8_t characteristics;
    char name[UDF_NAME_FIELD];  // UTF-8, cut at a character boundary
};

// A stretch of a file as the drive serves it.
struct UDF_Run {
    uint64_t fileOffset;
    uint64_t length;
    uint32_t sector;  // absolute
    bool zero;        // unrecorded: reads as zeros
};

struct UDF_FileInfo {
    uint64_t size;
    uint32_t startSector;
    uint64_t position;
    std::vector<UDF_Run> runs;
    bool embedded;
    std::vector<uint8_t> data;
};

int UDF_ReaderInit(void);
int UDF_OpenVolume(UDF_Volume* vol, const char* device);
int UDF_LookupPath(UDF_Volume* vol, UDF_File* out, const char* path);
int UDF_OpenDir(UDF_Volume* vol, UDF_DirIter* it, const char* path);
int UDF_ReadDirEntry(UDF_Volume* vol, UDF_DirIter* it, UDF_DirEntry* out);
// The slot number, or -1.
int UDF_OpenFile(const char* device, const char* path, void* unused);
// The bytes read (0 at the end), or -1.
int32_t UDF_ReaderRead(int32_t slot, void* buf, uint32_t length);
// The new position, or -1. Whence 0 from the start, 1 from the position, 2
// counting back from the end.
int64_t UDF_ReaderSeek(int32_t slot, int64_t offset, int whence);
int32_t UDF_ReaderClose(int32_t slot);
// Reads from the file's position; the bytes copied (a read failure ends it).
int32_t UDF_ReadData(UDF_Volume* vol, UDF_File* file, void* buf, uint32_t length);
int UDF_Nop(void);
// An OSTA compressed-unicode identifier as UTF-8; false when it has no name
// (unknown compression, a NUL character, an odd 16-bit length).
bool UDF_DecodeName(const uint8_t* in, size_t len, std::string* out);

namespace udf {

using SectorSource = std::function<bool(uint32_t sector, uint8_t* buf)>;

// Volume recognition over any sector source (the drive, an image in memory)
// of VOLUME_SECTORS sectors, which bound the sector reads of the open.
int open_volume(UDF_Volume* vol, SectorSource read, uint64_t volumeSectors);
// Reads LEN bytes of FILE's data from OFFSET into OUT (bytes past the end of
// the file are not touched); the bytes read, or -1 on a read or mapping failure.
int64_t read_file(const UDF_Volume& vol, const UDF_File& file, uint64_t offset, uint8_t* out, uint64_t len);
// The absolute sector of a partition block; false when it is not mapped.
bool map_block(const UDF_Volume& vol, uint16_t ref, uint32_t block, uint32_t* sector);
// The file's data as runs of absolute sectors, mapped extent by extent; false
// when a block is not mapped.
bool file_runs(const UDF_Volume& vol, const UDF_File& file, std::vector<UDF_Run>* runs);

}  // namespace udf
