// The upgrade-server client: asks a server over HTTP whether a newer package
// exists for this board, and downloads a package's files from it.
//
// Both exchanges POST a form field "info" holding a JSON object that describes
// the board; the server answers with a JSON object. libcurl carries the
// requests, json-c reads the answers. The client knows nothing of its caller
// (the upgrade task): what it reports a download's progress to and what stops
// its requests are handed in with each call.
//
// Every request is bounded: a connect time-out, a low-speed limit that ends
// a transfer which delivers no byte for a while, and a limit on the whole
// request. The caller's stop token ends a running request within a fraction
// of a second. Only http and https are fetched, redirects are not followed,
// TLS peers are verified, and a reply other than 2xx is a server error. A
// downloaded file is written to a new temporary file beside its final name,
// ".NAME.ou_gui-part.XXXXXXXX" (NAME cut to fit NAME_MAX), locked (flock)
// while the download runs and renamed once it is whole. The temporaries of
// that form that an earlier download left, those whose lock can be taken, are
// removed first; a running download's temporary and the user's own files are
// left alone. URLs and names from the server reach the console and the log
// with their control characters escaped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/ou_types.h"

struct QX_OU_SysInfo;

// Longest reply of a POST that is taken (the terminator comes on top).
#define QX_OU_REPLY_MAX 1000u

// Room for the MAC text "xx:xx:xx:xx:xx:xx" and its terminator.
#define QX_OU_MAC_TEXT_SIZE 18u

// Default limits of every request, in seconds.
#define QX_OU_CONNECT_TIMEOUT_S 30L
#define QX_OU_LOW_SPEED_TIME_S 60L
// The whole of a POST exchange (the version query, the file list), whose
// reply is at most QX_OU_REPLY_MAX bytes.
#define QX_OU_POST_TIMEOUT_S 60L
// The whole of one file's download: room for the largest package the board
// takes (4 GiB) on a slow line (100 kB/s), about 12 hours.
#define QX_OU_PACKAGE_MAX_BYTES (4LL << 30)
#define QX_OU_SLOW_LINE_BYTES_S 100000LL
#define QX_OU_FILE_TIMEOUT_S ((long)(QX_OU_PACKAGE_MAX_BYTES / QX_OU_SLOW_LINE_BYTES_S))

// What stops the requests of one caller: a flag that the caller sets from
// any thread. Once it is set, a running request ends within a fraction of a
// second and every later one at once, with QX_OU_ERR_ABORTED. Null: nothing
// stops them.
using QX_OU_StopToken = const std::atomic<bool>*;

// Where a download reports its progress: the total size the server announced
// (once, before the first file) and the bytes received so far (after every
// piece), both divided by the same power of two so that they fit 32 bits.
// Null members are not called; a null sink hears nothing.
struct QX_OU_ProgressSink {
    void (*setTotal)(uint32_t total);
    void (*setDone)(uint32_t done);
};

// The version request: MAC, NAND geometry, POST to URL; fills VERSION and
// HAS_UPDATE. 0, QX_OU_ERR_NET_CONNECT, QX_OU_ERR_NET_SERVER or
// QX_OU_ERR_ABORTED.
QX_Status get_update_info(const char* url, const QX_OU_SysInfo* info, QX_OU_Version* version,
                          uint8_t* hasUpdate, QX_OU_StopToken stop);

// POSTs BODY to URL and reads the version reply.
QX_Status check_update(const char* url, const char* body, QX_OU_Version* version, uint8_t* hasUpdate,
                       QX_OU_StopToken stop);

// Asks URL for the file list, checks the free space of TARGET_DIR and fetches
// every file into it. 0, QX_OU_ERR_NET_CONNECT, QX_OU_ERR_NET_SERVER,
// QX_OU_ERR_NO_SPACE, QX_OU_ERR_SYSTEM or QX_OU_ERR_ABORTED. Progress goes to
// PROGRESS.
QX_Status download_image(const char* url, const char* targetDir, const QX_OU_ProgressSink* progress,
                         QX_OU_StopToken stop);

// HTTP(S) GET of URL into the file TARGET (made under a temporary name and
// renamed when whole), on its own: no total bounds it and no progress is
// reported.
QX_Status download_file(const char* url, const char* target, QX_OU_StopToken stop);

// The NAND geometry a version request describes.
struct QX_OU_Geometry {
    uint32_t eraseSize = 0;
    uint32_t pageSize = 0;
    uint64_t chipSize = 0;
};

// Copies the geometry of the request from INFO and prints it on standard output.
QX_OU_Geometry get_nand_geometry(const QX_OU_SysInfo* info);

// The hardware address of "eth0" as lower-case "%02x:..." text into OUT (at
// least QX_OU_MAC_TEXT_SIZE bytes); the empty text when it cannot be read.
void get_mac_addr(char* out);

// Index of the last C in S; 0 when there is none.
int last_index_of(const char* s, char c);

// Bytes available to the process on the file system of PATH. 0, or -1.
int get_free_space(const char* path, uint64_t* out);

// ---- Replies ---------------------------------------------------------------

// Reads a version reply (TEXT of LENGTH bytes, then a terminator). Missing
// keys give zeros and no update. QX_OU_ERR_NET_SERVER unless TEXT is exactly
// one JSON value (white space around it allowed).
QX_Status OU_parse_version_reply(const char* text, size_t length, QX_OU_Version* version, uint8_t* hasUpdate);

// A download reply: the files in order and their total size.
struct QX_OU_FileList {
    std::vector<std::string> urls;
    int64_t totalSize = 0;
};

// Reads a download reply (TEXT of LENGTH bytes, then a terminator), one JSON
// value as above: "URLs" must be an array of strings and "total_size" an
// integer of 0 or more; else QX_OU_ERR_NET_SERVER.
QX_Status OU_parse_file_list(const char* text, size_t length, QX_OU_FileList* out);

// The final name of the file at URL in TARGET_DIR: the directory string
// followed by URL from its last slash on (by the whole URL when it has none).
// False when what names the file is empty, "." or "..".
bool OU_download_target(const char* targetDir, const std::string& url, std::string* out);

// The name of the temporary file of TARGET, in TARGET's directory: a dot,
// TARGET's name cut (at a character boundary) so that the whole fits
// NAME_MAX, ".ou_gui-part." and SUFFIX as 8 lower-case hexadecimal digits.
std::string OU_temporary_name(const std::string& target, uint32_t suffix);

// For tests: shortens (or restores) the limits of every later request, in
// seconds: connect time-out, low-speed time, whole POST, whole file.
void OU_set_server_limits(long connectTimeoutS, long lowSpeedTimeS, long postTimeoutS, long fileTimeoutS);
