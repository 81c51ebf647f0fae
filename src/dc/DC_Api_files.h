// Small utilities of device control for a client that browses media: bytes at
// an offset of a file or device, directory trees, a file's size and date, raw
// 2048-byte sectors of the drive; and the file readers a media client reads
// through (a "file:" URI on a mounted file system, or a file of an ISO 9660
// or UDF disc straight from the drive).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "dc/dc_events.h"

#define DC_PATH_MAX 1024

struct QX_DC_FileInfo {
    uint32_t year;  // minus 1900
    uint8_t month;  // 0..11
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t size;
};

typedef void* QX_DC_DirHandle;

// The number of bytes read, or -1.
int DC_ReadAt(const char* path, int64_t offset, uint32_t count, void* buf);
int32_t QX_DC_CreateDir(const char* path);
int32_t QX_DC_RemovePath(const char* path, int recursive);
// New heap string (free()); NULL for "." and "..", and for a result that does
// not fit 1024 bytes.
char* DC_JoinPath(const char* dir, const char* name);
const char* DC_EndsWithChar(const char* s, char c);
int32_t QX_DC_OpenDir(const char* path, QX_DC_DirHandle* out);
int32_t QX_DC_ReadDir(QX_DC_DirHandle handle, char name[256]);
int32_t QX_DC_CloseDir(QX_DC_DirHandle handle);
int32_t QX_DC_GetFileInfo(const char* path, QX_DC_FileInfo* out);
// Reads COUNT bytes from START of 2048-byte sectors of DRIVE.
int32_t QX_DC_ReadSectors(const char* drive, void* buf, uint32_t count, uint32_t start);

// One entry of a UDF directory listing.
struct QX_DC_DirEntry {
    QX_DC_DirEntry* next;
    uint32_t characteristics;  // bit 1 directory, bit 3 parent entry
    char name[256];            // UTF-8
};

// The UDF volume on DRIVE, opened afresh by every call.
int32_t QX_DC_UDF_FileExists(const char* drive, const char* path);
// The disc sector of the file's first extent (a file whose data lies inside
// its entry has none: failure).
int32_t QX_DC_UDF_GetFileSector(const char* drive, const char* path, uint32_t* sector);
int32_t QX_DC_UDF_GetFileSize(const char* drive, const char* path, uint64_t* size);
// A new list of the directory's entries in disc order (NULL when empty).
int32_t QX_DC_UDF_ListDir(const char* drive, const char* dir, QX_DC_DirEntry** list);
int32_t QX_DC_FreeDirList(QX_DC_DirEntry* list);

struct QX_DC_FileReader {
    int32_t handle;
    char* path;
    uint32_t reserved;
    int (*open)(const char* path, int flags, ...);
    int32_t (*read)(int32_t handle, void* buf, uint32_t length);
    int64_t (*seek)(int32_t handle, int64_t offset, int whence);
    int32_t (*close)(int32_t handle);
};

int32_t QX_DC_GetURIReader(const char* uri, QX_DC_FileReader** out);
int32_t QX_DC_GetRead12Reader(const char* drive, const char* path, QX_DC_FileReader** out);
int32_t QX_DC_CloseReader(QX_DC_FileReader* reader);

namespace dc_files {

// Opens REL (leading slashes skipped) below the directory ROOT with FLAGS
// (close-on-exec added) so that nothing outside ROOT is reached, neither
// through ".." nor through a symbolic link: openat2 with RESOLVE_BENEATH, or
// open_beneath_walk where the kernel (or an emulator) has no openat2. The
// descriptor, or -1 with errno (EXDEV: the path leads out of ROOT).
int open_beneath(const char* root, const char* rel, int flags);
// The same from the directory DIRFD, one component at a time: links are read
// and followed by hand, an absolute one or a ".." above DIRFD is refused.
int open_beneath_walk(int dirfd, const char* rel, int flags);

}  // namespace dc_files
