// The kernel's texts that the WiFi side reads: the loaded modules
// (/proc/modules), the interfaces (/proc/net/dev) and the live level of wlif0
// (/proc/net/wireless).
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "netmgr/netmgr_wifi.h"

// Reads a board file (at most 64 KiB); false when it cannot be opened.
bool netmgr_read_board_file(const char* boardPath, std::string& out) {
    // Reads in 4096-byte chunks and stops once at least 65536 bytes are held, so the result can
    // exceed 64 KiB by up to 4095 bytes because the last chunk is appended whole. A read error
    // ends the loop like end of file, and the bytes read so far are still returned with true.
    int fd = board::open(boardPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    out.clear();
    ssize_t n;
    while (out.size() < 65536 && (n = board::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    board::close(fd);
    return true;
}

bool netmgr_module_loaded(const char* module) {
    std::string text;
    // If /proc/modules cannot be read, the module counts as not loaded.
    return netmgr_read_board_file("/proc/modules", text) && netmgr_module_listed(text, module);
}

// Only the first word of each line (up to a space, tab or newline) is compared, and its length
// must equal the module's. For example, module "wl" does not match the line "wlan 1234 0 - Live".
bool netmgr_module_listed(const std::string& text, const char* module) {
    const size_t n = std::strlen(module);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        size_t wordEnd = text.find_first_of(" \t\n", pos);
        if (wordEnd == std::string::npos || wordEnd > end) wordEnd = end;
        if (wordEnd - pos == n && text.compare(pos, n, module) == 0) return true;
        // When the last line has no newline, end is text.size(), so pos passes the end and the
        // loop stops.
        pos = end + 1;
    }
    return false;
}

bool netmgr_dev_listed(const std::string& text, const char* name) {
    size_t pos = 0;
    // The first two lines are skipped as headers. On every later line, the name is the text
    // between the leading blanks and the first colon.
    for (int line = 0; pos < text.size(); ++line) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (line >= 2) {  // after the two header lines
            // The search starts at this line but can find a colon on a later line. The colon < end
            // test keeps only a colon on this line.
            size_t colon = text.find(':', pos);
            if (colon != std::string::npos && colon < end) {
                // Names are padded with blanks on the left. For "  wlif0: 1234 ..." b is the 'w',
                // and colon - b is 5, which must equal strlen(name).
                size_t b = text.find_first_not_of(" \t", pos);
                // The whole name, not a part of it.
                if (b < colon && text.compare(b, colon - b, name) == 0 && colon - b == std::strlen(name)) return true;
            }
        }
        pos = end + 1;
    }
    return false;
}

// Finds the line that starts with "wlif0:", ignoring leading blanks, and returns its third number
// after the colon, the signal level column of /proc/net/wireless. strtol stops at the trailing
// dot, so "-40." gives -40. *found becomes true only when that number is parsed and fits in an
// int.
int netmgr_wireless_level(const std::string& text, bool* found) {
    *found = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t first = line.find_first_not_of(" \t");
        // A line shorter than six characters after its blanks fails this compare and is skipped.
        if (first == std::string::npos || line.compare(first, 6, "wlif0:") != 0) continue;
        // The third field after the colon.
        const char* p = line.c_str() + first + 6;
        long value = 0;
        for (int field = 0; field < 3; ++field) {
            while (*p == ' ' || *p == '\t') ++p;
            // A wlif0 line with fewer than three fields ends the search with 0 and *found false.
            // Later lines are not examined.
            if (!*p) return 0;
            value = std::strtol(p, nullptr, 10);
            while (*p && *p != ' ' && *p != '\t') ++p;
        }
        // long can be wider than int, so an out-of-range value is rejected instead of truncated.
        if (value > INT32_MAX || value < INT32_MIN) return 0;
        *found = true;
        return static_cast<int>(value);
    }
    return 0;
}

// Returns 0 when name is an interface in /proc/net/dev and 1 otherwise. A null name and an
// unreadable file also give 1. The "e" mode flag opens the file close-on-exec, and reading stops
// after about 1 MiB.
int __QX_NetMgr_dev_drvloaded(const char* name) {
    const char* who = "__QX_NetMgr_dev_drvloaded";
    if (!name) return 1;
    FILE* f = std::fopen("/proc/net/dev", "re");
    if (!f) {
        netmgr_log("%s: can't open /proc/net/dev\n", who);
        return 1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while (text.size() < 1024 * 1024 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    bool found = netmgr_dev_listed(text, name);
    netmgr_log(found ? "%s: driver for dev %s is loaded \n" : "%s: driver for dev %s is not loaded \n", who, name);
    return found ? 0 : 1;
}
