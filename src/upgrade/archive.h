// The package archive "ouimg.bin": a gzip-compressed or plain tar (ustar, pax,
// GNU) or zip archive made from the package's root, so that every member path
// begins with "./". The engine reads three things from it: "version_info" (the
// package version), the "indep_rootfs" tree (extracted into a directory) and the
// sub-image container "uniimg/uniimg.bin". Every reader opens the archive, reads
// it once from the start as a stream and closes it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include "upgrade/online_upgrade.h"

struct archive;
struct archive_entry;

// Read block size of the package archive.
#define QX_OU_ARCHIVE_BLOCK_SIZE 524288
// Largest "version_info" member that is read.
#define QX_OU_VERSION_INFO_MAX 4096
// Header reads answered with ARCHIVE_RETRY in a row before the reader gives up.
#define QX_OU_ARCHIVE_RETRY_MAX 16
// The largest package file the engine reads: a container for a chip addressed
// below 4 GiB and the small tree of the burner beside it. A larger file is
// refused before anything of it is read.
#define QX_OU_PACKAGE_MAX      (uint64_t{1} << 32)
#define QX_OU_PACKAGE_MAX_TEXT "4294967296"
// What the check of a compressed package reads at most after the archive's
// end marker: its padding (GNU tar pads to 10240 bytes).
#define QX_OU_ARCHIVE_TAIL_MAX (1u << 20)

// PATH becomes "DIR/ouimg.bin"; false when that does not fit.
bool package_archive_path(const char* dir, char (&path)[QX_OU_PATH_MAX]);

// Opens the archive at PATH with the gzip filter and the tar and zip formats.
// Only a regular file of at most QX_OU_PACKAGE_MAX bytes is read, and its
// opening never blocks (a FIFO with no writer is refused). 0, QX_ERR_NO_MEMORY
// or QX_OU_ERR_IMAGE_ACCESS.
QX_Status open_archive(const char* path, struct archive** out);

// Opens the package file at PATH as open_archive does, for readers that
// share it: its descriptor (close-on-exec), or -1 after printing why. *ST
// (optional) gets the file's status as it was opened.
int open_package(const char* path, struct stat* st);

// A reader of the archive in the package file FD (from open_package), from the
// file's first byte, at a position of its own: the file's offset is not used,
// so readers made one after the other on FD (the check before a burn, then
// the burn) read the same open file, each from its start. FD stays open when
// the reader is closed. *READ_ERROR (optional) then points at the errno of the
// reader's last failing read of the file (0: none), valid until the reader is
// closed: the reader's own error text may name what the failure looked like
// to it ("truncated gzip input") rather than its cause.
QX_Status open_archive_fd(int fd, struct archive** out, const int** readError = nullptr);

// What verify_archive_fd reports as it reads.
struct ArchiveCheck {
    // Each member's name (as archive_member_name gives it, may be null) and
    // its data bytes.
    std::function<void(const char* name, uint64_t bytes)> onMember;
    // The data of the member named FOLLOW, in order, as a reader of it gets
    // them (a hole reads as zeros).
    const char* follow = nullptr;
    std::function<void(const uint8_t* data, size_t n)> onData;
};

// Reads the whole archive in the package file FD (named PATH in messages)
// from its start and checks what a streaming read leaves unchecked: every
// member's data is read to its end (and matches its header's size), and a
// gzip-compressed archive is read to the end of its compressed stream with
// every check value compared (but no further than its padding: more data
// there is refused). A file that is not compressed is not read past the
// archive's end. 0, QX_OU_ERR_IMAGE_ACCESS (damaged, cut short, unreadable:
// printed with the cause) or QX_ERR_NO_MEMORY.
QX_Status verify_archive_fd(int fd, const char* path, const ArchiveCheck& check);

// The same on the package file at PATH, opened for the check alone.
QX_Status verify_archive(const char* path, const std::function<void(const char* name, uint64_t bytes)>& onMember);

// Closes and frees a reader made by open_archive; 0.
QX_Status close_archive(struct archive* a);

// Extracts every member below "indep_rootfs" into TARGET_DIR/indep_rootfs; an
// earlier tree there is removed before the first member lands. Nothing is
// written outside TARGET_DIR. 0, QX_OU_ERR_NO_ROOTFS (no such member; the target
// is left as it was) or QX_OU_ERR_IMAGE_ACCESS (a member failed, the archive is
// damaged or the target is unusable), or open_archive's error.
QX_Status extract_indep_rootfs(const char* archivePath, const char* targetDir, uint8_t quiet);

// Reads the package version from the first "version_info" member: two decimal
// numbers, major then minor, separated by white space. 0, QX_OU_ERR_IMAGE_ACCESS
// or open_archive's error.
QX_Status read_version_info(const char* archivePath, QX_OU_Version* out);

// The name of a member below the package root: its path without the leading
// "./", or null when the path does not begin with "./".
const char* archive_member_name(struct archive_entry* entry);

// Reads the next member header. ARCHIVE_RETRY is retried at most
// QX_OU_ARCHIVE_RETRY_MAX times in a row, ON_RETRY called before each retry;
// then the status becomes ARCHIVE_FATAL. Other statuses as libarchive gives them.
int archive_next_member(struct archive* a, struct archive_entry** entry, const std::function<void()>& onRetry);

// Parses the text of "version_info"; false unless it begins with two decimal
// numbers that fit 32 bits.
bool parse_version_info(const char* text, QX_OU_Version* out);
