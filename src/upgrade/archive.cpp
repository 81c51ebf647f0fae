#include "upgrade/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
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
#include <system_error>
#include <thread>
#include <vector>

#include "upgrade/ou_log.h"

namespace {

constexpr std::string_view kRootfs = "indep_rootfs";
constexpr std::string_view kVersionInfo = "version_info";
// The name a file member is written under, in its own directory, until it is
// whole.
constexpr char kPartial[] = ".ou_extracting";

// Times restored; no extraction through a symbolic link, no "..", no absolute
// name (member_path gives none: names are relative to the target directory,
// which is the working directory of the thread that extracts).
constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

struct ArchiveCloser {
    void operator()(struct archive* a) const { close_archive(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveCloser>;

// libarchive's error text, which may name a member: with its control
// characters escaped.
std::string error_text(struct archive* a) {
    const char* s = archive_error_string(a);
    return OU_Printable(s ? s : "unknown error");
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

// The name below the target directory of an archive path that begins with
// "./" and names the rootfs tree; empty with a reason otherwise.
std::string member_path(const char* archivePath, const char** why) {
    if (!archivePath || std::strncmp(archivePath, "./", 2) != 0 || !is_rootfs_name(archivePath + 2)) {
        *why = "Link target outside indep_rootfs";
        return {};
    }
    std::string_view name = archivePath + 2;
    if (has_dotdot(name)) {
        *why = "Path contains '..'";
        return {};
    }
    if (name.size() >= QX_OU_PATH_MAX) {
        *why = "Path too long";
        return {};
    }
    return std::string(name);
}

// Whether AT (a name below DIR) is a symbolic link that, found at NAME, leads
// out of DIR. Something that is no link, or is not there, does not.
bool leads_out(int dir, const std::string& at, const std::string& name) {
    struct stat st;
    if (fstatat(dir, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    char content[QX_OU_PATH_MAX];
    ssize_t n = readlinkat(dir, at.c_str(), content, sizeof content);
    return n < 0 || static_cast<size_t>(n) >= sizeof content ||
           !link_stays_inside(name, std::string_view(content, static_cast<size_t>(n)));
}

// Places ENTRY (a rootfs member) below DIR: its path and hard-link target
// become names relative to DIR, and a symbolic link must stay inside DIR. *NAME
// gets the member's name below DIR.
bool place_entry(struct archive_entry* e, int dir, std::string* name, const char** why) {
    *name = member_path(archive_entry_pathname(e), why);
    if (name->empty()) return false;
    if (const char* hard = archive_entry_hardlink(e)) {
        const std::string link = member_path(hard, why);
        if (link.empty()) return false;
        // A hard link to a symbolic link is that link under a new name: where
        // the new name lands decides whether the link stays inside.
        if (leads_out(dir, link, *name)) {
            *why = "Link target outside the target directory";
            return false;
        }
        archive_entry_copy_hardlink(e, link.c_str());
    }
    if (const char* sym = archive_entry_symlink(e)) {
        if (!link_stays_inside(*name, sym)) {
            *why = "Link target outside the target directory";
            return false;
        }
    }
    archive_entry_copy_pathname(e, name->c_str());
    return true;
}

// Opens the package file for reading without blocking on it: anything but a
// regular file (a FIFO with no writer, a device) is refused, and so is a file
// larger than any package. -1 with a reason; *ST is the file's status.
int open_package_file(const char* path, const char** why, struct stat* st) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        *why = "not a regular file";
        ::close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st->st_size) > QX_OU_PACKAGE_MAX) {
        *why = "larger than the largest package (" QX_OU_PACKAGE_MAX_TEXT " bytes)";
        ::close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// What libarchive reads from: the package file from its first byte, at a
// position of the reader's own (pread), so that the readers of one open file
// (the check, then the burn) never move each other; or, for the check before
// a burn, a descriptor of that open file read through zlib, which also checks
// every gzip member's CRC and length (libarchive's own gzip reader does not)
// and passes other bytes through as they are.
struct Source {
    int fd = -1;
    bool ownsFd = false;  // the file was opened for this reader alone
    off_t pos = 0;
    gzFile gz = nullptr;
    std::unique_ptr<uint8_t[]> buffer;
    size_t block = 0;     // bytes of buffer, and of every read
    bool failed = false;  // the compressed stream is damaged
    int readError = 0;    // errno of the last read of the file that failed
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
            if (code == Z_ERRNO) src->readError = errno;
            archive_set_error(a, EIO, "%s", why ? why : "damaged compressed data");
            return -1;
        }
        ssize_t n = ::pread(src->fd, src->buffer.get(), src->block, src->pos);
        if (n >= 0) {
            src->pos += n;
            return n;
        }
        if (errno == EINTR) continue;
        src->readError = errno;
        archive_set_error(a, errno, "%s", strerror(errno));
        return -1;
    }
}

int source_close(struct archive*, void* client) {
    auto* src = static_cast<Source*>(client);
    if (src->gz) gzclose_r(src->gz);
    if (src->ownsFd) ::close(src->fd);
    delete src;
    return ARCHIVE_OK;
}

// A reader of the archive in the package file FD (SIZE bytes), which it
// closes when OWNS_FD; read through zlib (as Source says) when ZLIB_SOURCE is
// given, which then receives the source (it lives until the archive is
// closed). FD is closed on failure when OWNS_FD.
QX_Status open_reader(int fd, bool ownsFd, off_t size, struct archive** out, Source** source, bool throughZlib) {
    auto* src = new (std::nothrow) Source;
    if (src) {
        src->block = read_block(size);
        src->buffer.reset(new (std::nothrow) uint8_t[src->block]);
    }
    struct archive* a = src && src->buffer ? archive_read_new() : nullptr;
    if (!a) {
        delete src;
        if (ownsFd) ::close(fd);
        OU_Log(QX_OU_LOG_ERROR, "%s: out of memory\n", "open_archive");
        return QX_ERR_NO_MEMORY;
    }
    src->fd = fd;
    src->ownsFd = ownsFd;
    // zlib reads a descriptor of the same open file from its start. Its own
    // input buffer is 8 KiB, a read system call for each; a quarter of a block
    // makes them few, and half of a block read is still inflated straight
    // into the caller's buffer.
    if (throughZlib) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0 || lseek(copy, 0, SEEK_SET) != 0 || !(src->gz = gzdopen(copy, "rb")) ||
            gzbuffer(src->gz, QX_OU_ARCHIVE_BLOCK_SIZE / 4) != 0) {
            if (src->gz) gzclose_r(src->gz);
            else if (copy >= 0) ::close(copy);
            src->gz = nullptr;
            source_close(a, src);
            archive_read_free(a);
            return QX_ERR_NO_MEMORY;
        }
    }
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip(a);
    // The close callback frees SRC, whether the open works or not.
    if (archive_read_open(a, src, nullptr, source_read, source_close) != ARCHIVE_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Error opening archive: %s", error_text(a).c_str());
        archive_read_free(a);
        return QX_OU_ERR_IMAGE_ACCESS;
    }
    *out = a;
    if (source) *source = src;
    return QX_OK;
}

// Opens the package file at PATH for a reader of its own.
QX_Status open_path_reader(const char* path, struct archive** out) {
    if (!path || !out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    const char* why = nullptr;
    struct stat st;
    int fd = open_package_file(path, &why, &st);
    if (fd < 0) {
        OU_Log(QX_OU_LOG_ERROR, "Error opening archive: %s: %s", OU_Printable(path).c_str(), why);
        return QX_OU_ERR_IMAGE_ACCESS;
    }
    return open_reader(fd, true, st.st_size, out, nullptr, false);
}

// Header read shared by the readers: the error text of a negative status goes
// to standard error.
int next_header(struct archive* a, struct archive_entry** e) {
    int r = archive_next_member(a, e, [] { OU_Log(QX_OU_LOG_ERROR, "Retrying..."); });
    if (r < ARCHIVE_OK) fprintf(stderr, "%s\n", error_text(a).c_str());
    return r;
}

// "Fail to change dir to" the target, with the system's reason.
QX_Status target_refused(const char* targetDir, int err) {
    OU_Log(QX_OU_LOG_ERROR, "Fail to change dir to %s", targetDir);
    fprintf(stderr, "%s\n", strerror(err));
    return QX_OU_ERR_IMAGE_ACCESS;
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

QX_Status open_archive(const char* path, struct archive** out) { return open_path_reader(path, out); }

int open_package(const char* path, struct stat* st) {
    const char* why = nullptr;
    struct stat own;
    int fd = path ? open_package_file(path, &why, st ? st : &own) : -1;
    if (fd < 0)
        OU_Log(QX_OU_LOG_ERROR, "Error opening archive: %s: %s", path ? OU_Printable(path).c_str() : "(null)",
               why ? why : "no path");
    return fd;
}

QX_Status open_archive_fd(int fd, struct archive** out, const int** readError) {
    if (fd < 0 || !out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return QX_OU_ERR_IMAGE_ACCESS;
    Source* src = nullptr;
    QX_Status r = open_reader(fd, false, st.st_size, out, &src, false);
    if (r == QX_OK && readError) *readError = &src->readError;
    return r;
}

QX_Status verify_archive_fd(int fd, const char* path, const ArchiveCheck& check) {
    if (fd < 0) return QX_ERR_BAD_ARGUMENT;
    const std::string shown = OU_Printable(path ? path : "");
    auto fail = [&](const char* why) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %s: %s\n", "verify_archive", shown.c_str(), why);
        return QX_OU_ERR_IMAGE_ACCESS;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(strerror(errno));
    struct archive* opened = nullptr;
    Source* src = nullptr;
    QX_Status r = open_reader(fd, false, st.st_size, &opened, &src, true);
    if (r != QX_OK) return r;
    Reader a(opened);
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[src->block]);
    if (!scratch) return QX_ERR_NO_MEMORY;
    auto damaged = [&] { return fail(src->readError ? strerror(src->readError) : error_text(a.get()).c_str()); };
    for (;;) {
        struct archive_entry* e = nullptr;
        int h = archive_next_member(a.get(), &e, nullptr);
        if (h == ARCHIVE_EOF) break;
        if (h < ARCHIVE_WARN) return damaged();
        const char* name = archive_member_name(e);
        uint64_t bytes = 0;
        if (check.follow && check.onData && name && std::strcmp(name, check.follow) == 0) {
            // The followed member's bytes as a reader of it gets them (a
            // hole reads as zeros).
            for (;;) {
                la_ssize_t n = archive_read_data(a.get(), scratch.get(), src->block);
                if (n < 0) return damaged();
                if (n == 0) break;
                check.onData(scratch.get(), static_cast<size_t>(n));
                bytes += static_cast<uint64_t>(n);
            }
        } else {
            // The data is looked at where libarchive holds it, not copied out.
            for (;;) {
                const void* block = nullptr;
                size_t n = 0;
                la_int64_t at = 0;
                int d = archive_read_data_block(a.get(), &block, &n, &at);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK || at < 0) return damaged();
                bytes = std::max(bytes, static_cast<uint64_t>(at) + n);
            }
        }
        if (check.onMember) check.onMember(name, bytes);
    }
    // The tar reader stops at its end marker. A compressed stream is read on
    // to its end, so that its last check values are seen; what it holds
    // there is the archive's padding, and no more than that is read. A file
    // that is not compressed is not read past the archive's end.
    if (!gzdirect(src->gz)) {
        uint64_t tail = 0;
        for (;;) {
            int n = gzread(src->gz, scratch.get(), static_cast<unsigned>(src->block));
            int code = Z_OK;
            const char* why = gzerror(src->gz, &code);
            if (n < 0 || code != Z_OK) return fail(code == Z_ERRNO ? strerror(errno) : why);
            if (n == 0) break;
            if ((tail += static_cast<uint64_t>(n)) > QX_OU_ARCHIVE_TAIL_MAX)
                return fail("more data after the end of the archive than its padding");
        }
    }
    if (src->failed) return damaged();
    return QX_OK;
}

QX_Status verify_archive(const char* path, const std::function<void(const char*, uint64_t)>& onMember) {
    int fd = open_package(path, nullptr);
    if (fd < 0) return QX_OU_ERR_IMAGE_ACCESS;
    ArchiveCheck check;
    check.onMember = onMember;
    QX_Status r = verify_archive_fd(fd, path, check);
    ::close(fd);
    return r;
}

QX_Status close_archive(struct archive* a) {
    if (!a) return QX_OK;
    archive_read_close(a);
    archive_read_free(a);
    return QX_OK;
}

namespace {

// Extracts every rootfs member of A below DIR, the working directory of the
// calling thread.
QX_Status extract_members(struct archive* a, int dir, uint8_t quiet) {
    bool named = false;     // format and compression were printed
    bool extracted = false;  // a rootfs member was met
    bool failed = false;     // something went wrong on the way
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            failed = true;
            if (r == ARCHIVE_FATAL) break;
            continue;
        }
        if (!quiet && !named) {
            const char* format = archive_format_name(a);
            const char* filter = archive_filter_name(a, 0);
            OU_Log(QX_OU_LOG_PROGRESS, "Archive Format: %s,  Compression: %s\n", format ? format : "",
                   filter ? filter : "");
            named = true;
        }
        const char* member = archive_member_name(e);
        if (!member || !is_rootfs_name(member)) continue;

        archive_entry_set_uname(e, nullptr);
        archive_entry_set_gname(e, nullptr);
        if (!quiet) OU_Log(QX_OU_LOG_PROGRESS, "x %s", OU_Printable(archive_entry_pathname(e)).c_str());

        const char* why = nullptr;
        if (!extracted) {
            // An earlier package's tree goes before anything of this one lands.
            std::error_code ec;
            std::filesystem::remove_all(std::string(kRootfs), ec);
            if (ec) {
                OU_Log(QX_OU_LOG_ERROR, ": %s", ec.message().c_str());
                OU_Log(QX_OU_LOG_PROGRESS, "\n");
                failed = true;
                break;
            }
        }
        extracted = true;
        std::string name;
        const bool link = archive_entry_hardlink(e) || archive_entry_symlink(e);
        // A file is written under a name of its own and takes its name only
        // once it is whole: a member that fails (a full file system, a package
        // cut short) leaves no file that looks complete.
        std::string partial;
        int x = place_entry(e, dir, &name, &why) ? ARCHIVE_OK : ARCHIVE_FAILED;
        if (x == ARCHIVE_OK && !link && archive_entry_filetype(e) == AE_IFREG) {
            const size_t slash = name.rfind('/');
            partial = name.substr(0, slash == std::string::npos ? 0 : slash + 1) + kPartial;
            archive_entry_copy_pathname(e, partial.c_str());
        }
        if (x == ARCHIVE_OK) x = archive_read_extract(a, e, kExtractFlags);
        if (x == ARCHIVE_OK && !partial.empty() && renameat(dir, partial.c_str(), dir, name.c_str()) != 0) {
            why = strerror(errno);
            x = ARCHIVE_FAILED;
        }
        if (x != ARCHIVE_OK && !partial.empty()) unlinkat(dir, partial.c_str(), 0);
        // What a link member made is looked at once more where it landed.
        if (x == ARCHIVE_OK && link && leads_out(dir, name, name)) {
            unlinkat(dir, name.c_str(), 0);
            why = "Link target outside the target directory";
            x = ARCHIVE_FAILED;
        }
        if (x != ARCHIVE_OK) {
            OU_Log(QX_OU_LOG_ERROR, ": %s", why ? why : error_text(a).c_str());
            OU_Log(QX_OU_LOG_PROGRESS, "\n");
            failed = true;
            if (x == ARCHIVE_FATAL) break;
        } else if (!quiet) {
            OU_Log(QX_OU_LOG_PROGRESS, "\n");
        }
    }
    if (!extracted) return failed ? QX_OU_ERR_IMAGE_ACCESS : QX_OU_ERR_NO_ROOTFS;
    return failed ? QX_OU_ERR_IMAGE_ACCESS : QX_OK;
}

}  // namespace

QX_Status extract_indep_rootfs(const char* archivePath, const char* targetDir, uint8_t quiet) {
    if (!archivePath || !targetDir) return QX_ERR_BAD_ARGUMENT;
    struct archive* opened = nullptr;
    QX_Status st = open_archive(archivePath, &opened);
    if (st != QX_OK) return st;
    Reader a(opened);

    const int dir = ::open(targetDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return target_refused(targetDir, errno);
    // The members are extracted by names relative to the target, on a thread
    // whose working directory (of its own) is the target: libarchive's path
    // walks and checks start there, and the rest of the process keeps its
    // working directory and file mode mask.
    st = QX_OU_ERR_IMAGE_ACCESS;
    try {
        std::thread worker([&] {
            if (unshare(CLONE_FS) != 0 || fchdir(dir) != 0) {
                st = target_refused(targetDir, errno);
                return;
            }
            st = extract_members(a.get(), dir, quiet);
            // libarchive gives the directories it made their times and modes
            // when it is closed, by their names: that too happens here.
            a.reset();
        });
        worker.join();
    } catch (const std::system_error&) {
        st = QX_ERR_NO_MEMORY;
    }
    ::close(dir);
    return st;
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
            OU_Log(QX_OU_LOG_ERROR, ": %s", error_text(a.get()).c_str());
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
