#include "upgrade/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/ou_log.h"

namespace {

constexpr std::string_view kRootfs = "indep_rootfs";
constexpr std::string_view kVersionInfo = "version_info";

// Times restored; no extraction through a symbolic link, no "..". Absolute
// names never get this far: member_path takes only names that begin with "./"
// and places them below the canonical target, whose path is itself absolute
// (so libarchive's own absolute-path refusal cannot be applied to it).
constexpr int kExtractFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

struct ArchiveCloser {
    void operator()(struct archive* a) const { close_archive(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveCloser>;

const char* error_text(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

bool is_rootfs_name(std::string_view name) {
    return name.starts_with(kRootfs) && (name.size() == kRootfs.size() || name[kRootfs.size()] == '/');
}

// Calls FN for every component of PATH that is not empty and not ".".
template <typename Fn>
bool for_components(std::string_view path, Fn fn) {
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (!fn(part)) return false;
    }
    return true;
}

bool has_dotdot(std::string_view path) {
    return !for_components(path, [](std::string_view c) { return c != ".."; });
}

// A symbolic link NAME (below the target) pointing at LINK stays inside the
// target when LINK is relative, climbs with its leading ".." no higher than the
// target, and has no ".." after a plain component (which could climb back out
// through another link).
bool link_stays_inside(std::string_view name, std::string_view link) {
    if (link.empty() || link.front() == '/') return false;
    long depth = -1;  // components of the link's directory
    for_components(name, [&](std::string_view) { return ++depth, true; });
    bool descended = false;
    return for_components(link, [&](std::string_view c) {
        if (c != "..") return descended = true;
        return !descended && --depth >= 0;
    });
}

// TARGET/NAME for an archive path that begins with "./" and names the rootfs
// tree; empty with a reason otherwise.
std::string member_path(const std::string& target, const char* archivePath, const char** why) {
    if (!archivePath || std::strncmp(archivePath, "./", 2) != 0 || !is_rootfs_name(archivePath + 2)) {
        *why = "Link target outside indep_rootfs";
        return {};
    }
    std::string_view name = archivePath + 2;
    if (has_dotdot(name)) {
        *why = "Path contains '..'";
        return {};
    }
    std::string path = target + "/" + std::string(name);
    if (path.size() >= QX_OU_PATH_MAX) {
        *why = "Path too long";
        return {};
    }
    return path;
}

// Places ENTRY (a rootfs member) below TARGET: its path and hard-link target
// become TARGET/NAME, and a symbolic link must stay inside TARGET.
bool place_entry(struct archive_entry* e, const std::string& target, const char** why) {
    std::string path = member_path(target, archive_entry_pathname(e), why);
    if (path.empty()) return false;
    if (const char* hard = archive_entry_hardlink(e)) {
        std::string linkPath = member_path(target, hard, why);
        if (linkPath.empty()) return false;
        // A hard link to a symbolic link is that link under a new name: where
        // the new name lands decides whether the link stays inside.
        struct stat st;
        if (lstat(linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const std::string content = std::filesystem::read_symlink(linkPath, ec).string();
            if (ec || !link_stays_inside(path.substr(target.size() + 1), content)) {
                *why = "Link target outside the target directory";
                return false;
            }
        }
        archive_entry_copy_hardlink(e, linkPath.c_str());
    }
    if (const char* sym = archive_entry_symlink(e)) {
        if (!link_stays_inside(path.substr(target.size() + 1), sym)) {
            *why = "Link target outside the target directory";
            return false;
        }
    }
    archive_entry_copy_pathname(e, path.c_str());
    return true;
}

// Opens the package file for reading without blocking on it: anything but a
// regular file (a FIFO with no writer, a device) is refused. -1 with a reason;
// *SIZE is the file's size.
int open_package_file(const char* path, const char** why, off_t* size) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// What libarchive reads from: the package file, either as it is or, for the
// check before a burn, through zlib, which also checks every gzip member's
// CRC and length (libarchive's own gzip reader does not) and passes other
// bytes through as they are.
struct Source {
    int fd = -1;
    gzFile gz = nullptr;
    std::unique_ptr<uint8_t[]> buffer;
    size_t block = 0;     // bytes of buffer, and of every read
    bool failed = false;  // the compressed stream is damaged
};

// The pieces a package file is read in: QX_OU_ARCHIVE_BLOCK_SIZE, or less for
// a smaller file (a few hundred bytes of a version-only package need no
// half-megabyte buffer).
size_t read_block(off_t fileSize) {
    const off_t want = std::max<off_t>(fileSize + 1, 4096);
    return want < QX_OU_ARCHIVE_BLOCK_SIZE ? static_cast<size_t>(want) : QX_OU_ARCHIVE_BLOCK_SIZE;
}

la_ssize_t source_read(struct archive* a, void* client, const void** out) {
    auto* src = static_cast<Source*>(client);
    *out = src->buffer.get();
    for (;;) {
        if (src->gz) {
            int n = gzread(src->gz, src->buffer.get(), static_cast<unsigned>(src->block));
            int code = Z_OK;
            const char* why = gzerror(src->gz, &code);
            if (n > 0 || (n == 0 && code == Z_OK)) return n;  // a premature end is Z_BUF_ERROR
            src->failed = true;
            archive_set_error(a, EIO, "%s", why ? why : "damaged compressed data");
            return -1;
        }
        ssize_t n = ::read(src->fd, src->buffer.get(), src->block);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        archive_set_error(a, errno, "%s", strerror(errno));
        return -1;
    }
}

int source_close(struct archive*, void* client) {
    auto* src = static_cast<Source*>(client);
    if (src->gz) gzclose_r(src->gz);
    else if (src->fd >= 0) ::close(src->fd);
    delete src;
    return ARCHIVE_OK;
}

// Opens the archive at PATH with the gzip filter and the tar and zip formats;
// read through zlib (as Source says) when ZLIB_SOURCE is given, which then
// receives the source (it lives until the archive is closed).
QX_Status open_reader(const char* path, struct archive** out, Source** zlibSource) {
    const bool throughZlib = zlibSource != nullptr;
    if (!path || !out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    const char* why = nullptr;
    off_t size = 0;
    int fd = open_package_file(path, &why, &size);
    if (fd < 0) {
        OU_Log(QX_OU_LOG_ERROR, "Error opening archive: %s: %s", path, why);
        return QX_OU_ERR_IMAGE_ACCESS;
    }
    auto* src = new (std::nothrow) Source;
    if (src) {
        src->block = read_block(size);
        src->buffer.reset(new (std::nothrow) uint8_t[src->block]);
    }
    struct archive* a = src && src->buffer ? archive_read_new() : nullptr;
    if (!a) {
        delete src;
        ::close(fd);
        OU_Log(QX_OU_LOG_ERROR, "%s: out of memory\n", "open_archive");
        return QX_ERR_NO_MEMORY;
    }
    src->fd = fd;
    if (throughZlib && !(src->gz = gzdopen(fd, "rb"))) {
        ::close(fd);
        src->fd = -1;
        delete src;
        archive_read_free(a);
        return QX_ERR_NO_MEMORY;
    }
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip(a);
    // The close callback frees SRC, whether the open works or not.
    if (archive_read_open(a, src, nullptr, source_read, source_close) != ARCHIVE_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Error opening archive: %s", error_text(a));
        archive_read_free(a);
        return QX_OU_ERR_IMAGE_ACCESS;
    }
    *out = a;
    if (zlibSource) *zlibSource = src;
    return QX_OK;
}

// Removes every symbolic link below TARGET/indep_rootfs that leads out of
// TARGET, whatever member brought it; true when there was none.
bool drop_escaping_links(const std::string& target) {
    bool clean = true;
    std::error_code ec;
    const std::string root = target + "/" + std::string(kRootfs);
    std::vector<std::string> bad;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const std::string path = it->path().string();
        std::error_code rec;
        const std::string content = std::filesystem::read_symlink(it->path(), rec).string();
        if (rec || !link_stays_inside(path.substr(target.size() + 1), content)) bad.push_back(path);
    }
    for (const auto& path : bad) {
        OU_Log(QX_OU_LOG_ERROR, "%s: Link target outside the target directory\n", path.c_str());
        ::unlink(path.c_str());
        clean = false;
    }
    return clean;
}

// Header read shared by the readers: the error text of a negative status goes
// to standard error.
int next_header(struct archive* a, struct archive_entry** e) {
    int r = archive_next_member(a, e, [] { OU_Log(QX_OU_LOG_ERROR, "Retrying..."); });
    if (r < ARCHIVE_OK) fprintf(stderr, "%s\n", error_text(a));
    return r;
}

// The canonical form of the target directory (no symbolic link, no ".."), or
// empty with errno set.
std::string canonical_dir(const char* dir) {
    std::unique_ptr<char, decltype(&free)> real(realpath(dir, nullptr), &free);
    if (!real) return {};
    struct stat st;
    if (stat(real.get(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return {};
    }
    return real.get();
}

}  // namespace

const char* archive_member_name(struct archive_entry* entry) {
    const char* path = entry ? archive_entry_pathname(entry) : nullptr;
    if (!path || std::strncmp(path, "./", 2) != 0) return nullptr;
    return path + 2;
}

int archive_next_member(struct archive* a, struct archive_entry** entry, const std::function<void()>& onRetry) {
    for (int tries = 0;; ++tries) {
        int r = archive_read_next_header(a, entry);
        if (r != ARCHIVE_RETRY) return r;
        if (tries == QX_OU_ARCHIVE_RETRY_MAX) return ARCHIVE_FATAL;
        if (onRetry) onRetry();
    }
}

bool parse_version_info(const char* text, QX_OU_Version* out) {
    const char* p = text;
    uint32_t numbers[2];
    for (int i = 0; i < 2; ++i) {
        const char* start = p;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        if (i == 1 && p == start) return false;  // the numbers are separated by white space
        if (*p < '0' || *p > '9') return false;
        uint64_t n = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            if (n > UINT32_MAX) return false;
        }
        numbers[i] = static_cast<uint32_t>(n);
    }
    out->major = numbers[0];
    out->minor = numbers[1];
    return true;
}

bool package_archive_path(const char* dir, char (&path)[QX_OU_PATH_MAX]) {
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, QX_OU_PACKAGE_FILE);
    return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

QX_Status open_archive(const char* path, struct archive** out) { return open_reader(path, out, nullptr); }

QX_Status verify_archive(const char* path, const std::function<void(const char*, uint64_t)>& onMember) {
    struct archive* opened = nullptr;
    Source* src = nullptr;
    QX_Status st = open_reader(path, &opened, &src);
    if (st != QX_OK) return st;
    Reader a(opened);
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[src->block]);
    if (!scratch) return QX_ERR_NO_MEMORY;
    auto fail = [&](const char* why) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %s: %s\n", "verify_archive", path, why ? why : error_text(a.get()));
        return QX_OU_ERR_IMAGE_ACCESS;
    };
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_next_member(a.get(), &e, nullptr);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(nullptr);
        uint64_t bytes = 0;
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), scratch.get(), src->block);
            if (n < 0) return fail(nullptr);
            if (n == 0) break;
            bytes += static_cast<uint64_t>(n);
        }
        if (onMember) onMember(archive_member_name(e), bytes);
    }
    // The tar reader stops at its end marker; the compressed stream is read to
    // its end so that its last check values are seen.
    for (;;) {
        int n = gzread(src->gz, scratch.get(), static_cast<unsigned>(src->block));
        int code = Z_OK;
        const char* why = gzerror(src->gz, &code);
        if (n < 0 || code != Z_OK) return fail(why);
        if (n == 0) break;
    }
    if (src->failed) return fail(nullptr);
    return QX_OK;
}

QX_Status close_archive(struct archive* a) {
    if (!a) return QX_OK;
    archive_read_close(a);
    archive_read_free(a);
    return QX_OK;
}

QX_Status extract_indep_rootfs(const char* archivePath, const char* targetDir, uint8_t quiet) {
    if (!archivePath || !targetDir) return QX_ERR_BAD_ARGUMENT;
    struct archive* opened = nullptr;
    QX_Status st = open_archive(archivePath, &opened);
    if (st != QX_OK) return st;
    Reader a(opened);

    const std::string target = canonical_dir(targetDir);
    if (target.empty()) {
        int err = errno;
        OU_Log(QX_OU_LOG_ERROR, "Fail to change dir to %s", targetDir);
        fprintf(stderr, "%s\n", strerror(err));
        return QX_OU_ERR_IMAGE_ACCESS;
    }

    bool named = false;     // format and compression were printed
    bool extracted = false;  // a rootfs member was met
    bool failed = false;     // something went wrong on the way
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            failed = true;
            if (r == ARCHIVE_FATAL) break;
            continue;
        }
        if (!quiet && !named) {
            const char* format = archive_format_name(a.get());
            const char* filter = archive_filter_name(a.get(), 0);
            OU_Log(QX_OU_LOG_PROGRESS, "Archive Format: %s,  Compression: %s\n", format ? format : "",
                   filter ? filter : "");
            named = true;
        }
        const char* name = archive_member_name(e);
        if (!name || !is_rootfs_name(name)) continue;

        archive_entry_set_uname(e, nullptr);
        archive_entry_set_gname(e, nullptr);
        if (!quiet) OU_Log(QX_OU_LOG_PROGRESS, "x %s", archive_entry_pathname(e));

        const char* why = nullptr;
        if (!extracted) {
            // An earlier package's tree goes before anything of this one lands.
            std::error_code ec;
            std::filesystem::remove_all(target + "/" + std::string(kRootfs), ec);
            if (ec) {
                OU_Log(QX_OU_LOG_ERROR, ": %s", ec.message().c_str());
                OU_Log(QX_OU_LOG_PROGRESS, "\n");
                failed = true;
                break;
            }
        }
        extracted = true;
        int x = place_entry(e, target, &why) ? archive_read_extract(a.get(), e, kExtractFlags) : ARCHIVE_FAILED;
        if (x != ARCHIVE_OK) {
            OU_Log(QX_OU_LOG_ERROR, ": %s", why ? why : error_text(a.get()));
            OU_Log(QX_OU_LOG_PROGRESS, "\n");
            failed = true;
            if (x == ARCHIVE_FATAL) break;
        } else if (!quiet) {
            OU_Log(QX_OU_LOG_PROGRESS, "\n");
        }
    }
    if (!extracted) return failed ? QX_OU_ERR_IMAGE_ACCESS : QX_OU_ERR_NO_ROOTFS;
    if (!drop_escaping_links(target)) failed = true;
    return failed ? QX_OU_ERR_IMAGE_ACCESS : QX_OK;
}

QX_Status read_version_info(const char* archivePath, QX_OU_Version* out) {
    if (!archivePath || !out) return QX_ERR_BAD_ARGUMENT;
    struct archive* opened = nullptr;
    QX_Status st = open_archive(archivePath, &opened);
    if (st != QX_OK) return st;
    Reader a(opened);

    for (;;) {
        struct archive_entry* e = nullptr;
        int r = next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r == ARCHIVE_FATAL) {
            OU_Log(QX_OU_LOG_ERROR, ": %s", error_text(a.get()));
            OU_Log(QX_OU_LOG_PROGRESS, "\n");
            break;
        }
        if (r < ARCHIVE_WARN) continue;
        const char* name = archive_member_name(e);
        if (!name || std::strncmp(name, kVersionInfo.data(), kVersionInfo.size()) != 0) continue;

        // The first such member decides; its text is small and read in pieces.
        char text[QX_OU_VERSION_INFO_MAX + 1];
        size_t got = 0;
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), text + got, sizeof text - 1 - got);
            if (n < 0) return QX_OU_ERR_IMAGE_ACCESS;
            if (n == 0) break;
            got += static_cast<size_t>(n);
            if (got == sizeof text - 1) {
                char extra;
                if (archive_read_data(a.get(), &extra, 1) != 0) return QX_OU_ERR_IMAGE_ACCESS;  // too large
                break;
            }
        }
        if (archive_entry_size_is_set(e) && archive_entry_size(e) != static_cast<la_int64_t>(got))
            return QX_OU_ERR_IMAGE_ACCESS;
        text[got] = '\0';
        QX_OU_Version v;
        if (!parse_version_info(text, &v) || r != ARCHIVE_OK) return QX_OU_ERR_IMAGE_ACCESS;
        *out = v;
        return QX_OK;
    }
    return QX_OU_ERR_IMAGE_ACCESS;
}
