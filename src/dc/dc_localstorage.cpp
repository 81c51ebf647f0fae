// The local-storage mount of device control (declared in dc_sata.h).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "board/board.h"
#include "dc/dc_sata.h"
#include "osal/qx_osal.h"

namespace {

// Caps on the bytes read from each kernel file, so a large file cannot grow the buffer without
// bound.
constexpr size_t kCmdlineLimit = 64 * 1024;
constexpr size_t kProcMtdLimit = 256 * 1024;
constexpr size_t kMountsLimit = 4 * 1024 * 1024;

// Outcome of DC_LocalStorageMount: PENDING while a mount is under way or after a join, then
// MOUNTED or NOT_MOUNTED.
std::atomic<int> g_status{LOCALSTORAGE_PENDING};
std::atomic<bool> g_running{false};  // the mount task has not ended yet
std::mutex g_taskLock;               // the task handle: start and join
// Handle of the last mount task; it is kept after the task ends until the next Mount or Join joins
// it.
QX_OSAL_Task g_task = nullptr;

int system_mount(const char* source, const char* target, const char* type, unsigned long flags,
                 const void* data) {
    return ::mount(source, target, type, flags, data);
}
// The mount call the task uses; DC_LocalStorageSetMount swaps it, and a null argument restores
// ::mount.
std::atomic<DC_LocalStorageMountFn> g_mount{system_mount};

// A board file read from the start, up to `limit` bytes; stops early at the
// first newline when `firstLine`. False when it cannot be opened.
bool read_board_file(const char* boardPath, size_t limit, bool firstLine, std::string* out) {
    int fd = board::open(boardPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    while (out->size() < limit) {
        ssize_t n = board::read(fd, buf, std::min(sizeof buf, limit - out->size()));
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
        // Only the chunk just read is checked and it is appended whole, so text after the newline
        // can remain; localstorage_cmdline_is_nand cuts at the first newline itself.
        if (firstLine && std::memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    board::close(fd);
    return true;
}

// Like read_board_file, but through the plain file system and with no first-line stop.
bool read_file(const char* path, size_t limit, std::string* out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    while (out->size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out->size()));
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

void set_status(int s) {
    g_status.store(s);
}

// Looks up the partition again, mounts its block device as yaffs2 and records the outcome; a
// partition below 1 skips the mount and counts as a failure. Clearing g_running last lets
// DC_LocalStorageMount start a new task only once the status is final.
void* localstorage_mount_thread(void*) {
    const int n = localstorage_find_mtd();
    char device[32];
    std::snprintf(device, sizeof device, "/dev/mtdblock%d", n);
    const time_t start = std::time(nullptr);
    const int rc = n >= 1 ? g_mount.load()(device, LOCALSTORAGE_DIR, "yaffs2", 0, "acp,no-checkpoint") : -1;
    if (rc == 0) {
        const int seconds = static_cast<int>(std::time(nullptr) - start);
        std::printf("%s is mounted to %s successfully(%ds)\n", device, LOCALSTORAGE_DIR, seconds);
        set_status(LOCALSTORAGE_MOUNTED);
    } else {
        std::printf("%s failed to be mounted to %s\n", device, LOCALSTORAGE_DIR);
        set_status(LOCALSTORAGE_NOT_MOUNTED);
    }
    g_running = false;
    return nullptr;
}

}  // namespace

// Only the first line counts: it matches when it contains "root=/dev/mtd", so a root of
// /dev/mtdblock3 matches too. Null text gives 0.
int localstorage_cmdline_is_nand(const char* text, size_t length) {
    if (!text) return 0;
    std::string_view s(text, length);
    s = s.substr(0, s.find('\n'));
    return s.find("root=/dev/mtd") != std::string_view::npos ? 1 : 0;
}

// Takes the first line naming BDlocalstorage and parses the digits after its first "mtd": a line
// mtd3: 00800000 00020000 "BDlocalstorage" gives 3. No "mtd" gives -1; no digits give 0, which
// callers reject as below 1.
int localstorage_mtd_number(const char* text, size_t length) {
    if (!text) return -1;
    std::string_view s(text, length);
    while (!s.empty()) {
        size_t end = s.find('\n');
        std::string_view line = s.substr(0, end);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
        if (line.find("BDlocalstorage") == std::string_view::npos) continue;
        size_t at = line.find("mtd");
        if (at == std::string_view::npos) return -1;
        long n = 0;
        size_t i = at + 3, digits = 0;
        // At most nine digits keep n below 10^9, so the cast to int cannot overflow.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
            if (digits == 9) return -1;  // no partition number is that large
            n = n * 10 + (line[i] - '0');
        }
        return static_cast<int>(n);
    }
    return -1;
}

// Compares the whole first field, so partition 1 does not match a /dev/mtdblock10 line.
int localstorage_mounts_have(const char* text, size_t length, int partition) {
    if (!text) return 0;
    char device[32];
    std::snprintf(device, sizeof device, "/dev/mtdblock%d", partition);
    std::string_view s(text, length);
    while (!s.empty()) {
        size_t end = s.find('\n');
        std::string_view line = s.substr(0, end);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
        // The first field is the source, as far as the first blank.
        if (line.substr(0, line.find_first_of(" \t")) == device) return 1;
    }
    return 0;
}

int localstorage_is_nand_boot(void) {
    std::string text;
    if (!read_board_file("/proc/cmdline", kCmdlineLimit, true, &text)) return 0;
    return localstorage_cmdline_is_nand(text.data(), text.size());
}

int localstorage_find_mtd(void) {
    std::string text;
    if (!read_board_file("/proc/mtd", kProcMtdLimit, false, &text)) return -1;
    return localstorage_mtd_number(text.data(), text.size());
}

int localstorage_is_mounted(int partition) {
    std::string text;
    if (!read_file("/proc/mounts", kMountsLimit, &text)) return 0;
    return localstorage_mounts_have(text.data(), text.size(), partition);
}

void DC_LocalStorageSetMount(DC_LocalStorageMountFn fn) {
    g_mount = fn ? fn : system_mount;
}

// Returns 0 when a mount is running, already present or started, and 1 on each failure, which also
// sets NOT_MOUNTED. A started mount leaves the status PENDING until its task ends.
int DC_LocalStorageMount(void) {
    std::lock_guard<std::mutex> hold(g_taskLock);
    if (g_running.load()) return 0;          // the task of an earlier call is still mounting
    if (g_task) QX_OSAL_Task_Join(&g_task);  // ended: its handle is released first
    g_task = nullptr;
    set_status(LOCALSTORAGE_PENDING);

    struct stat st {};
    // A missing path, or one that is not a directory, is created; if a non-directory file holds
    // the name, mkdir fails and the call returns 1.
    if (stat(LOCALSTORAGE_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("Failed to open %s or it's not directory.\n", LOCALSTORAGE_DIR);
        if (mkdir(LOCALSTORAGE_DIR, 0777) != 0) {
            std::printf("%s failed to be created.\n", LOCALSTORAGE_DIR);
            set_status(LOCALSTORAGE_NOT_MOUNTED);
            return 1;
        }
        std::printf("%s is created.\n", LOCALSTORAGE_DIR);
    }
    if (!localstorage_is_nand_boot()) {
        std::printf("It's not NAND bootup mode, don't mount BDlocalstorage.\n");
        set_status(LOCALSTORAGE_NOT_MOUNTED);
        return 1;
    }
    const int n = localstorage_find_mtd();
    if (n < 1) {
        std::printf("BDlocalstorage NAND part device doesn't exist.\n");
        set_status(LOCALSTORAGE_NOT_MOUNTED);
        return 1;
    }
    if (localstorage_is_mounted(n)) {
        std::printf("BDlocalstorage already mounted.\n");
        set_status(LOCALSTORAGE_MOUNTED);
        return 0;
    }
    // Set before the task exists, so the task's own clearing of the flag cannot be overwritten by
    // a later store here; cleared again if creation fails.
    g_running = true;
    if (QX_OSAL_Task_Create(&g_task, localstorage_mount_thread, nullptr) != QX_OK) {
        g_task = nullptr;
        g_running = false;
        set_status(LOCALSTORAGE_NOT_MOUNTED);
        return 1;
    }
    return 0;
}

// Waits for a running mount task, then resets the status to PENDING even after a success; returns
// 1 only when the join fails.
int DC_LocalStorageJoin(void) {
    std::lock_guard<std::mutex> hold(g_taskLock);
    int rc = 0;
    if (g_task) rc = QX_OSAL_Task_Join(&g_task) == QX_OK ? 0 : 1;
    g_task = nullptr;
    g_running = false;
    set_status(LOCALSTORAGE_PENDING);
    return rc;
}

int QX_DC_localstorage_mounted(void) {
    const int s = g_status.load();
    std::printf("QX_DC_localstorage_mounted = %d\n", s);
    return s;
}
