/*
 * Gives device control its file services: making, removing and listing directories, file
 * information, raw sector reads through ATAPI_Read10, lookups in a UDF volume, and readers for a
 * mapped file URI or for a file on an ISO 9660 or UDF disc. A reader is a calloc'd
 * QX_DC_FileReader holding a handle, function slots and a strdup'd path. QX_DC_GetURIReader or
 * QX_DC_GetRead12Reader fills it, and QX_DC_CloseReader frees it. URI paths are resolved beneath
 * the alias's directory with openat2, or with a component-by-component walk where the kernel lacks
 * that call.
 */
#include "dc/DC_Api_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "dc/DC_uri.h"
#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "dc/disc/udf.h"
#include "osal/qx_osal.h"

#define DCAPI_DBG(...)                                                        \
    do {                                                                      \
        std::printf("DCAPI_DBG>>> func:%s line:%d:\n\t", __func__, __LINE__); \
        std::printf(__VA_ARGS__);                                             \
    } while (0)

namespace {

// Bytes per disc sector; kRun of them (32 × 2048 = 65536 bytes) make one ATAPI_Read10 call.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kRun = 32;

// Adapters that give read, lseek and close the signatures of the reader slots; sys_read narrows
// the count to int32_t, and -1 still means failure.
int32_t sys_read(int32_t fd, void* buf, uint32_t length) {
    const ssize_t n = read(fd, buf, length);
    return static_cast<int32_t>(n);
}

int64_t sys_seek(int32_t fd, int64_t offset, int whence) {
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}

int32_t sys_close(int32_t fd) { return close(fd); }

void quoted(const char* what, const char* path) { std::printf("%s `%s'\n", what, path); }

}  // namespace

// Opens PATH anew on each call and answers the bytes read from OFFSET, which may be fewer than
// COUNT, or -1. A seek that lands anywhere but OFFSET counts as failure.
int DC_ReadAt(const char* path, int64_t offset, uint32_t count, void* buf) {
    const int fd = board::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        return -1;
    }
    if (board::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
        board::close(fd);
        return -1;
    }
    const ssize_t n = board::read(fd, buf, count);
    board::close(fd);
    return static_cast<int>(n);
}

// Creates PATH and each missing parent. Every '/' ends a prefix that is made in turn, with runs of
// slashes skipped: "/a//b/c" makes "/a//", then "/a//b/", then "/a//b/c". EEXIST is accepted at
// each step.
int32_t QX_DC_CreateDir(const char* path) {
    if (!path) return QX_ERR_POINTER;
    // A cut path would make another directory than the one asked for.
    if (std::strlen(path) >= DC_PATH_MAX) {
        std::printf("QX_DC_CreateDir mkdir %s failed %d\n", path, ENAMETOOLONG);
        return QX_ERR_FAILED;
    }
    std::string p(path);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        while (i + 1 < p.size() && p[i + 1] == '/') ++i;
        const std::string prefix = p.substr(0, i + 1);
        if (i == 0) continue;  // the root
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            std::printf("QX_DC_CreateDir mkdir %s failed %d\n", path, errno);
            return QX_ERR_FAILED;
        }
    }
    if (mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
        std::printf("QX_DC_CreateDir mkdir %s failed %d\n", path, errno);
        return QX_ERR_FAILED;
    }
    return 0;
}

// Answers a malloc'd "DIR/NAME" that the caller frees, or null for a NAME that is null, "." or
// "..", or for a result that would not fit DC_PATH_MAX. Leading slashes of NAME are dropped, and
// no '/' is added after a DIR that ends in one: ("/mnt", "//x") gives "/mnt/x". A null DIR counts
// as empty, giving "/NAME".
char* DC_JoinPath(const char* dir, const char* name) {
    if (!name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return nullptr;
    const char* d = dir ? dir : "";
    while (*name == '/') ++name;
    const size_t dl = std::strlen(d);
    const char* sep = (dl > 0 && d[dl - 1] == '/') ? "" : "/";
    char* out = static_cast<char*>(std::malloc(DC_PATH_MAX));
    if (!out) return nullptr;
    const int n = std::snprintf(out, DC_PATH_MAX, "%s%s%s", d, sep, name);
    if (n < 0 || n >= DC_PATH_MAX) {
        std::free(out);
        return nullptr;
    }
    return out;
}

// Null for a null or empty S.
const char* DC_EndsWithChar(const char* s, char c) {
    if (!s || !*s) return nullptr;
    const char* last = s + std::strlen(s) - 1;
    return *last == c ? last : nullptr;
}

// A path that is already gone counts as done. lstat makes a link be unlinked itself rather than
// followed. The recursive walk goes on past a failing entry and answers failure at the end;
// without RECURSIVE, rmdir removes only an empty directory.
int32_t QX_DC_RemovePath(const char* path, int recursive) {
    if (!path) return QX_ERR_POINTER;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return 0;
        quoted("unable to stat", path);
        return QX_ERR_FAILED;
    }
    int32_t result = 0;
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            DIR* d = opendir(path);
            if (!d) {
                quoted("unable to open", path);
                return QX_ERR_FAILED;
            }
            while (struct dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                char* sub = DC_JoinPath(path, e->d_name);
                if (!sub) {
                    result = QX_ERR_FAILED;
                    continue;
                }
                if (QX_DC_RemovePath(sub, recursive) != 0) result = QX_ERR_FAILED;
                std::free(sub);
            }
            if (closedir(d) != 0) {
                quoted("unable to close", path);
                return QX_ERR_FAILED;
            }
        }
        if (rmdir(path) != 0) {
            quoted("unable to remove", path);
            return QX_ERR_FAILED;
        }
        return result;
    }
    if (unlink(path) != 0) {
        quoted("unable to remove", path);
        return QX_ERR_FAILED;
    }
    return 0;
}

int32_t QX_DC_OpenDir(const char* path, QX_DC_DirHandle* out) {
    if (!path || !out) return QX_ERR_POINTER;
    DIR* d = opendir(path);
    if (!d) return QX_ERR_FAILED;
    *out = d;
    return 0;
}

// errno is cleared first so that, once readdir answers null, a caller can tell the end of the
// directory (errno still 0) from an error. Names are cut to 255 bytes.
int32_t QX_DC_ReadDir(QX_DC_DirHandle handle, char name[256]) {
    if (!handle || !name) return QX_ERR_POINTER;
    errno = 0;
    struct dirent* e = readdir(static_cast<DIR*>(handle));
    if (!e) return QX_ERR_FAILED;
    std::snprintf(name, 256, "%s", e->d_name);
    return 0;
}

int32_t QX_DC_CloseDir(QX_DC_DirHandle handle) {
    if (handle) closedir(static_cast<DIR*>(handle));
    return 0;
}

// Uses lstat, so a link reports on itself. The time is the status-change time in local time, and
// the fields keep struct tm's bases: the year counts from 1900 and the month from 0. The size is
// cut to 32 bits.
int32_t QX_DC_GetFileInfo(const char* path, QX_DC_FileInfo* out) {
    if (!path || !out) return QX_ERR_POINTER;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            std::printf("path %s not exist\n", path);
        } else {
            quoted("unable to stat", path);
        }
        return QX_ERR_FAILED;
    }
    struct tm t;
    const time_t c = st.st_ctime;
    localtime_r(&c, &t);
    out->year = static_cast<uint32_t>(t.tm_year);
    out->month = static_cast<uint8_t>(t.tm_mon);
    out->day = static_cast<uint8_t>(t.tm_mday);
    out->hour = static_cast<uint8_t>(t.tm_hour);
    out->minute = static_cast<uint8_t>(t.tm_min);
    out->second = static_cast<uint8_t>(t.tm_sec);
    out->size = static_cast<uint32_t>(st.st_size);
    return 0;
}

// COUNT is in bytes, START in sectors. Each full 65536-byte run is one 32-sector read, and the
// remainder is read into a scratch buffer and copied. Example: count 70000 reads one run, leaving
// 4464 bytes; if the 32-sector read fails, the retry asks for (4464 + 2047) / 2048 = 3 sectors.
int32_t QX_DC_ReadSectors(const char* drive, void* buf, uint32_t count, uint32_t start) {
    if (!drive || !buf) return QX_DC_ERR_NULL_ARGUMENT;
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (count > 65535) {
        if (ATAPI_Read10(drive, out, start, kRun) != 0) return QX_DC_ERR_FAILED;
        out += kRun * kSector;
        start += kRun;
        count -= kRun * kSector;
    }
    if (count != 0) {
        std::vector<uint8_t> scratch(kRun * kSector);
        if (ATAPI_Read10(drive, scratch.data(), start, kRun) != 0) {
            // Near the disc's end there are not 32 sectors: read only the
            // sectors the tail needs.
            const uint32_t need = (count + kSector - 1) / kSector;
            if (ATAPI_Read10(drive, scratch.data(), start, need) != 0) return QX_DC_ERR_FAILED;
        }
        std::memcpy(out, scratch.data(), count);
    }
    return 0;
}

namespace {

// The UDF volume on DRIVE and the entry at PATH; false when either fails.
bool udf_lookup(const char* drive, const char* path, UDF_Volume* vol, UDF_File* file) {
    return UDF_OpenVolume(vol, drive) == 0 && UDF_LookupPath(vol, file, path) == 0;
}

}  // namespace

int32_t QX_DC_UDF_FileExists(const char* drive, const char* path) {
    if (!drive || !path) return QX_DC_ERR_FAILED;
    auto vol = std::make_unique<UDF_Volume>();
    UDF_File file{};
    return udf_lookup(drive, path, vol.get(), &file) ? 0 : QX_DC_ERR_FAILED;
}

// Only the first extent is mapped. A file whose data is embedded in its entry, that has no
// extents, or whose first extent has a type other than 0 has no sector to answer.
int32_t QX_DC_UDF_GetFileSector(const char* drive, const char* path, uint32_t* sector) {
    if (!sector) return QX_DC_ERR_NULL_ARGUMENT;
    if (!drive || !path) return QX_DC_ERR_FAILED;
    auto vol = std::make_unique<UDF_Volume>();
    UDF_File file{};
    if (!udf_lookup(drive, path, vol.get(), &file) || file.embedded || file.extents.empty()) return QX_DC_ERR_FAILED;
    const UDF_Extent& e = file.extents.front();
    if (e.type != 0 || !udf::map_block(*vol, e.partitionRef, e.location, sector)) return QX_DC_ERR_FAILED;
    return 0;
}

int32_t QX_DC_UDF_GetFileSize(const char* drive, const char* path, uint64_t* size) {
    if (!size) return QX_DC_ERR_NULL_ARGUMENT;
    if (!drive || !path) return QX_DC_ERR_FAILED;
    auto vol = std::make_unique<UDF_Volume>();
    UDF_File file{};
    if (!udf_lookup(drive, path, vol.get(), &file)) return QX_DC_ERR_FAILED;
    *size = file.length;
    return 0;
}

// Nodes are appended through TAIL, so the list keeps the directory's order. *LIST is null after
// any failure and also after an empty directory; free it with QX_DC_FreeDirList.
int32_t QX_DC_UDF_ListDir(const char* drive, const char* dir, QX_DC_DirEntry** list) {
    if (!list) return QX_DC_ERR_NULL_ARGUMENT;
    *list = nullptr;
    if (!drive || !dir) return QX_DC_ERR_FAILED;
    auto vol = std::make_unique<UDF_Volume>();
    auto it = std::make_unique<UDF_DirIter>();
    if (UDF_OpenVolume(vol.get(), drive) != 0 || UDF_OpenDir(vol.get(), it.get(), dir) != 0) return QX_DC_ERR_FAILED;
    QX_DC_DirEntry** tail = list;
    UDF_DirEntry e{};
    while (UDF_ReadDirEntry(vol.get(), it.get(), &e) == 0) {
        auto* node = static_cast<QX_DC_DirEntry*>(std::calloc(1, sizeof(QX_DC_DirEntry)));
        QX_ASSERT(node != nullptr);
        node->characteristics = e.characteristics;
        std::memcpy(node->name, e.name, sizeof node->name);
        *tail = node;
        tail = &node->next;
    }
    // A directory block that cannot be read fails the listing.
    if (it->readFailed) {
        QX_DC_FreeDirList(*list);
        *list = nullptr;
        return QX_DC_ERR_FAILED;
    }
    return 0;
}

int32_t QX_DC_FreeDirList(QX_DC_DirEntry* list) {
    while (list) {
        QX_DC_DirEntry* next = list->next;
        std::free(list);
        list = next;
    }
    return 0;
}

namespace dc_files {

// Resolves REL under DIRFD one component at a time, opening each with O_PATH|O_NOFOLLOW so that
// links are seen, not followed. ".." drops the last directory and answers EXDEV at the top. A
// relative link target goes in front of the remaining components, an absolute one answers EXDEV,
// and more than 40 links answer ELOOP. Example: link "a/l" → "../x" turns "a/l/y" into a, .., x,
// y, which ends at "x/y".
int open_beneath_walk(int dirfd, const char* rel, int flags) {
    constexpr int kMaxLinks = 40;  // as many as the kernel follows
    std::deque<std::string> parts;
    // Splits on '/' and drops empty pieces, so "a//b/" gives "a", "b".
    auto prepend = [&parts](const std::string& path) {
        std::vector<std::string> p;
        for (size_t at = 0; at <= path.size();) {
            const size_t end = std::min(path.find('/', at), path.size());
            if (end > at) p.push_back(path.substr(at, end - at));
            at = end + 1;
        }
        parts.insert(parts.begin(), p.begin(), p.end());
    };
    prepend(rel);
    // The directories walked through, DIRFD's own first; closed on the way out.
    struct Dirs {
        std::vector<int> fds;
        ~Dirs() {
            const int err = errno;
            for (int d : fds) close(d);
            errno = err;
        }
    } dirs;
    auto fail = [](int err) {
        errno = err;
        return -1;
    };
    // A duplicate, so the walk's cleanup never closes the caller's DIRFD.
    const int top = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (top < 0) return -1;
    dirs.fds.push_back(top);
    int links = 0;
    while (!parts.empty()) {
        const std::string c = parts.front();
        parts.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            if (dirs.fds.size() == 1) return fail(EXDEV);
            close(dirs.fds.back());
            dirs.fds.pop_back();
            continue;
        }
        const int fd = openat(dirs.fds.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return fail(err);
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // An empty path reads the link the O_PATH descriptor itself names. A target that fills
            // the whole buffer may be cut, so it answers ENAMETOOLONG.
            const ssize_t n = readlinkat(fd, "", target, sizeof target);
            const int err = n < 0 ? errno : ENAMETOOLONG;
            close(fd);
            if (n < 0 || static_cast<size_t>(n) >= sizeof target) return fail(err);
            if (++links > kMaxLinks) return fail(ELOOP);
            if (target[0] == '/') return fail(EXDEV);
            prepend(std::string(target, static_cast<size_t>(n)));
            continue;
        }
        if (parts.empty()) {
            // The last component, opened for real (a link put there since is refused).
            close(fd);
            return openat(dirs.fds.back(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return fail(ENOTDIR);
        }
        dirs.fds.push_back(fd);
    }
    // The path ends in a directory ("", ".", "..", "a/").
    return openat(dirs.fds.back(), ".", flags | O_CLOEXEC);
}

// RESOLVE_BENEATH refuses absolute links and any ".." that climbs above ROOT. A kernel without
// openat2 answers ENOSYS, and the walk runs instead. errno is kept across closing ROOT.
int open_beneath(const char* root, const char* rel, int flags) {
    const int dir = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    while (*rel == '/') ++rel;  // REL counts from ROOT
    int fd = static_cast<int>(syscall(SYS_openat2, dir, *rel ? rel : ".", &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = open_beneath_walk(dir, rel, flags);
    const int err = errno;
    close(dir);
    errno = err;
    return fd;
}

}  // namespace dc_files

// A null URI or a scheme other than file answers 0 with *OUT null, so callers must test *OUT. The
// reader and its copy of URI belong to the caller until QX_DC_CloseReader.
int32_t QX_DC_GetURIReader(const char* uri, QX_DC_FileReader** out) {
    if (!out) return QX_DC_ERR_NULL_ARGUMENT;
    *out = nullptr;
    if (!uri || DC_URI_GetScheme(uri) != DC_URI_SCHEME_FILE) return 0;
    auto* r = static_cast<QX_DC_FileReader*>(std::calloc(1, sizeof(QX_DC_FileReader)));
    QX_ASSERT(r != nullptr);
    std::string root, rest;
    if (!dc_uri::split(uri, &root, &rest)) {
        std::free(r);
        return QX_DC_ERR_URI_NOT_MAPPED;
    }
    DCAPI_DBG("QX_DC_GetURIReader\n");
    std::printf("Open file:%s%s\n", root.c_str(), rest.c_str());
    // The path is resolved beneath the aliased directory: nothing outside it
    // is served, whatever ".." or links on the medium say. A URI that goes on
    // with the name of the alias's last component ("/x" and "b/c") names
    // something beside that directory, not in it.
    int fd = -1;
    // Example: "/mnt/a" with "/b", or "/mnt/a/" with "b", passes; "/mnt/a" with "b/c" is refused.
    if (root.empty() || root.back() == '/' || rest.empty() || rest.front() == '/') {
        // Non-blocking, so that a FIFO cannot hold the open; only regular
        // files are served.
        fd = dc_files::open_beneath(root.c_str(), rest.c_str(), O_RDONLY | O_LARGEFILE | O_NONBLOCK);
        if (fd < 0) std::perror("open");
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
        }
        // Blocking mode comes back once the descriptor is known to be a regular file.
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (fd < 0) {
        std::free(r);
        return QX_DC_ERR_FAILED;
    }
    r->handle = fd;
    r->open = ::open;
    r->read = sys_read;
    r->seek = sys_seek;
    r->close = sys_close;
    r->path = strdup(uri);
    *out = r;
    return 0;
}

// Needs at least 6 of the 8 bytes read at 0x8000, which covers the identifier at bytes 1..5:
// "CD001" picks the ISO 9660 reader, "BEA01" the UDF one, and anything else fails. The chosen
// reader fills the handle and the read, seek and close slots; open stays null.
int32_t QX_DC_GetRead12Reader(const char* drive, const char* path, QX_DC_FileReader** out) {
    if (!out) return QX_DC_ERR_NULL_ARGUMENT;
    *out = nullptr;
    if (!drive || !path) return QX_DC_ERR_FAILED;
    uint8_t head[8] = {0};
    if (DC_ReadAt(drive, 0x8000, sizeof head, head) < 6) return QX_DC_ERR_FAILED;
    // An ISO 9660 descriptor at sector 16 wins over UDF structures behind it.
    const bool iso = std::memcmp(head + 1, "CD001", 5) == 0;
    if (!iso && std::memcmp(head + 1, "BEA01", 5) != 0) return QX_DC_ERR_FAILED;
    DCAPI_DBG("QX_DC_GetRead12Reader\n");
    std::printf(iso ? "Open iso9660 file:%s\n" : "Open udf file:%s\n", path);
    auto* r = static_cast<QX_DC_FileReader*>(std::calloc(1, sizeof(QX_DC_FileReader)));
    QX_ASSERT(r != nullptr);
    r->handle = iso ? ISO_OpenFile(drive, path, nullptr) : UDF_OpenFile(drive, path, nullptr);
    if (r->handle < 0) {
        std::free(r);
        return QX_DC_ERR_FAILED;
    }
    r->read = iso ? ISO_ReaderRead : UDF_ReaderRead;
    r->seek = iso ? ISO_ReaderSeek : UDF_ReaderSeek;
    r->close = iso ? ISO_ReaderClose : UDF_ReaderClose;
    r->path = strdup(path);
    *out = r;
    return 0;
}

// Accepts null. The handle is closed only through a close slot the reader has.
int32_t QX_DC_CloseReader(QX_DC_FileReader* reader) {
    if (!reader) return 0;
    std::free(reader->path);
    if (reader->close) reader->close(reader->handle);
    std::free(reader);
    return 0;
}
