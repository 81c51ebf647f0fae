// The network settings files of the settings directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "netmgr/netmgr_internal.h"

namespace {

const size_t kMaxFile = 64 * 1024;  // settings files are a few lines

// Writers follow no link: a link at a settings path is refused (the resolver
// file's own link is resolved by its writer).
int write_file(const char* path, const std::string& text, mode_t mode) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        netmgr_log("open file for write failed: %s\n", path);
        return 1;
    }
    return netmgr_write_settings(path, text, mode);
}

bool read_file(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "re");
    if (!f) {
        netmgr_log("open file for read failed: %s\n", path);
        return false;
    }
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxFile) out.append(buf, n);
    std::fclose(f);
    return true;
}

bool space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A reader with the rules of the files' scanf formats: a blank in the format
// takes any white space, other characters must match, a word skips white
// space and ends at the next. Words are bounded by the caller's buffer.
struct Scan {
    const char* p;
    const char* end;
    enum Result { ok, mismatch, eof };

    void skip() {
        while (p < end && space(*p)) ++p;
    }
    // White space left by the previous line's end is taken first.
    Result lit(const char* fmt) {
        skip();
        for (; *fmt; ++fmt) {
            if (space(*fmt)) {
                skip();
                continue;
            }
            if (p >= end) return eof;
            if (*p != *fmt) return mismatch;
            ++p;
        }
        return ok;
    }
    // A word into out (size bytes, always terminated; the rest is skipped).
    Result word(char* out, size_t size) {
        skip();
        if (p >= end) return eof;
        size_t n = 0;
        while (p < end && !space(*p)) {
            if (n + 1 < size) out[n++] = *p;
            ++p;
        }
        if (size) out[n] = '\0';
        return ok;
    }
    // "KEY: %s\n": mismatch/eof leave out untouched.
    Result field(const char* key, char* out, size_t size) {
        Result r = lit(key);
        if (r != ok) return r;
        std::string tmp(size ? size : 1, '\0');
        r = word(tmp.data(), tmp.size());
        if (r != ok) return r;
        std::memcpy(out, tmp.c_str(), std::strlen(tmp.c_str()) + 1);
        skip();
        return ok;
    }
};

const char* nz(const char* s) {
    return s ? s : "";
}

}  // namespace

bool netmgr_plain_text(const char* text) {
    for (const char* p = text; p && *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    return true;
}

int netmgr_write_settings(const char* path, const std::string& text, mode_t mode, NetMgr_Write* how) {
    NetMgr_Write local;
    NetMgr_Write& w = how ? *how : local;
    w = NetMgr_Write{};
    // A new file beside the old one, synced, renamed over it, and the
    // directory synced: a full disk or a power cut leaves the old file or the
    // new one, never a part of either.
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string tmp = p + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        w.error = errno;
        netmgr_log("open file for write failed: %s\n", path);
        return 1;
    }
    w.opened = true;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    w.written = done;
    ok = ok && fsync(fd) == 0;
    if (!ok) w.error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        w.error = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        w.error = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        netmgr_log("write file failed: %s, reason %s\n", path, std::strerror(w.error));
        return 1;
    }
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return 0;
}

int netmgr_refuse_controls(const char* who, std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
        if (!netmgr_plain_text(t)) {
            netmgr_log("%s: control character in the text, refused\n", who);
            return 1;
        }
    }
    return 0;
}

int QX_DC_WiFi_Save_ESSID_To_File(const char* path, const char* ssid) {
    if (!ssid) {
        netmgr_log("dev_name is NULL: %s\n", __func__);
        return 1;
    }
    if (netmgr_refuse_controls(__func__, {ssid})) return 1;
    return write_file(path, std::string("ESSID: ") + ssid + "\n", 0644);
}

int QX_DC_WiFi_Get_ESSID_From_File(const char* path, char* ssid, size_t size) {
    if (!ssid || size == 0) {
        netmgr_log("dev_name is NULL: %s\n", __func__);
        return 1;
    }
    std::string text;
    if (!read_file(path, text)) return 1;
    Scan s{text.data(), text.data() + text.size()};
    Scan::Result r = s.field("ESSID: ", ssid, size);
    if (r == Scan::eof) {
        netmgr_log("No ESSID for WiFi: %s\n", path);
        return 1;
    }
    if (r == Scan::ok) netmgr_log("ESSID for WiFi: %s\n", ssid);
    return 0;
}

int QX_DC_Save_Active_Network_To_File(const char* path, const char* name) {
    if (!name) {
        netmgr_log("dev_name is NULL: %s\n", __func__);
        return 1;
    }
    if (netmgr_refuse_controls(__func__, {name})) return 1;
    return write_file(path, std::string("Active Network: ") + name + "\n", 0644);
}

int QX_DC_Get_Active_Network_From_File(const char* path, char* name, size_t size) {
    if (!name || size == 0) {
        netmgr_log("dev_name is NULL: %s\n", __func__);
        return 1;
    }
    std::string text;
    if (!read_file(path, text)) return 1;
    Scan s{text.data(), text.data() + text.size()};
    if (s.field("Active Network: ", name, size) == Scan::ok) netmgr_log("network name: %s\n", name);
    return 0;
}

int QX_DC_WiFi_Save_Key_To_File(const char* path, const char* key) {
    if (netmgr_refuse_controls(__func__, {key})) return 1;
    return write_file(path, std::string("password: ") + nz(key) + "\n", 0600);
}

int QX_DC_WiFi_Get_Key_From_File(const char* path, char* key, size_t size, int* found) {
    if (!key || size == 0) return 1;
    std::string text;
    if (!read_file(path, text)) return 1;
    Scan s{text.data(), text.data() + text.size()};
    Scan::Result r = s.field("password: ", key, size);
    if (found) *found = r == Scan::eof ? 0 : 1;
    return 0;
}

int QX_DC_Save_DNS_To_File(const char* path, int mode, const char* dns1, const char* dns2) {
    if (netmgr_refuse_controls(__func__, {dns1, dns2})) return 1;
    std::string text;
    if (mode == QX_NETMGR_MODE_DHCP)
        text = "DHCP\n";
    else if (mode == QX_NETMGR_MODE_STATIC)
        text = std::string("static\nnameserver: ") + nz(dns1) + "\nnameserver: " + nz(dns2) + "\n";
    return write_file(path, text, 0644);
}

int QX_DC_Get_DNS_From_File(const char* path, int* mode, char* dns1, char* dns2, size_t size) {
    if (!mode || !dns1 || !dns2 || size == 0) return 1;
    std::string text;
    if (!read_file(path, text)) return 1;
    *mode = QX_NETMGR_MODE_DHCP;
    Scan s{text.data(), text.data() + text.size()};
    char first[16] = "";
    if (s.word(first, sizeof first) == Scan::ok) {
        if (std::strcmp(first, "static") == 0) {
            *mode = QX_NETMGR_MODE_STATIC;
            if (s.field("nameserver: ", dns1, size) != Scan::ok) *mode = QX_NETMGR_MODE_DHCP;
            s.field("nameserver: ", dns2, size);
        }
    }
    netmgr_log("%s\n", first);
    netmgr_log("primary dns: %s\n", dns1);
    netmgr_log("secondary dns: %s\n", dns2);
    return 0;
}

int QX_DC_Save_IP_To_File(const char* path, int mode, const char* addr, const char* mask, const char* bcast,
                          const char* gw) {
    if (netmgr_refuse_controls(__func__, {addr, mask, bcast, gw})) return 1;
    std::string text;
    if (mode == QX_NETMGR_MODE_DHCP)
        text = "DHCP\n";
    else if (mode == QX_NETMGR_MODE_STATIC)
        text = std::string("static\naddress: ") + nz(addr) + "\nnetmask: " + nz(mask) +
               "\nbroadcast: " + nz(bcast) + "\ngateway: " + nz(gw) + "\n";
    return write_file(path, text, 0644);
}

int QX_DC_Get_IP_From_File(const char* path, int* mode, char* addr, char* mask, char* bcast, char* gw,
                           size_t size) {
    if (!mode || !addr || !mask || !bcast || !gw || size == 0) return 1;
    std::string text;
    if (!read_file(path, text)) return 1;
    *mode = QX_NETMGR_MODE_DHCP;
    Scan s{text.data(), text.data() + text.size()};
    char first[16] = "";
    if (s.word(first, sizeof first) == Scan::ok && std::strcmp(first, "static") == 0) {
        *mode = QX_NETMGR_MODE_STATIC;
        if (s.field("address: ", addr, size) != Scan::ok) *mode = QX_NETMGR_MODE_DHCP;
        if (s.field("netmask: ", mask, size) != Scan::ok) *mode = QX_NETMGR_MODE_DHCP;
        if (s.field("broadcast: ", bcast, size) != Scan::ok) *mode = QX_NETMGR_MODE_DHCP;
        if (s.field("gateway: ", gw, size) != Scan::ok) *mode = QX_NETMGR_MODE_DHCP;
    }
    netmgr_log("%s\n", first);
    netmgr_log("address: %s\n", addr);
    netmgr_log("netmask: %s\n", mask);
    netmgr_log("broadcast: %s\n", bcast);
    netmgr_log("gateway: %s\n", gw);
    return 0;
}

int QX_DC_Get_Current_Active_Network(void) {
    char name[64] = "";
    if (QX_DC_Get_Active_Network_From_File(QX_NETMGR_ACTIVE_FILE, name, sizeof name) != 0) return 1;
    return QX_DC_Network_Device_Type(name) == 2 ? 2 : 1;
}

// ---------------------------------------------------------------------------
// Resolver file

void netmgr_make_resolv(const char* who) {
    struct stat st {};
    if (lstat(QX_NETMGR_RESOLV_FILE, &st) == 0) return;
    netmgr_log("%s, no file %s\n", who, QX_NETMGR_RESOLV_FILE);
    if (symlink(QX_NETMGR_RESOLV_TARGET, QX_NETMGR_RESOLV_FILE) != 0)
        netmgr_log("%s: can't create resolv.conf, reason %s\n", who, std::strerror(errno));
}

// The resolver file is written through its link only when the link is the
// one to /etc/tmpfs/resolv.conf (the link stays, its target is replaced);
// any other link is not followed.
int netmgr_write_resolv(const std::string& text) {
    char target[256];
    ssize_t n = readlink(QX_NETMGR_RESOLV_FILE, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (std::strcmp(target, QX_NETMGR_RESOLV_TARGET) == 0)
            return write_file(QX_NETMGR_RESOLV_TARGET, text, 0644);
    }
    return write_file(QX_NETMGR_RESOLV_FILE, text, 0644);
}

bool netmgr_dns_address(const char* text) {
    unsigned char any[sizeof(in6_addr)];
    return text && (inet_pton(AF_INET, text, any) == 1 || inet_pton(AF_INET6, text, any) == 1);
}

namespace {

// A resolver file's lines are short: a server line is its word and one
// address. A longer line (a search list beyond any resolver's limit) is not
// read, and not in pieces either: a piece of it would read as a line.
constexpr size_t kResolvLine = 1024;

// The next whole line, without its end; false at the end of the file.
// `*overlong` tells that it was longer than kResolvLine bytes (`line` then
// holds only its start).
bool resolv_line(FILE* f, std::string& line, bool* overlong) {
    line.clear();
    *overlong = false;
    int c = std::getc(f);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::getc(f)) {
        if (line.size() < kResolvLine)
            line.push_back(static_cast<char>(c));
        else
            *overlong = true;
    }
    return true;
}

// The word of `line` at or after `at` (words are split at blanks and tabs);
// npos in *at when there is none.
std::string resolv_word(const std::string& line, size_t* at) {
    const size_t start = line.find_first_not_of(" \t", *at);
    if (start == std::string::npos) {
        *at = std::string::npos;
        return "";
    }
    const size_t end = line.find_first_of(" \t", start);
    *at = end;
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void netmgr_read_resolv(FILE* f, char* dns1, char* dns2, const char* who) {
    std::string line;
    bool overlong = false;
    int found = 0;
    while (resolv_line(f, line, &overlong)) {
        if (overlong) {
            netmgr_log("%s: line of more than %d bytes, not read\n", who, static_cast<int>(kResolvLine));
            continue;
        }
        // Comments, search and domain lines and the rest: only server lines count.
        size_t at = 0;
        if (resolv_word(line, &at) != "nameserver") continue;
        const std::string value = resolv_word(line, &at);
        if (value.empty()) {
            netmgr_log("%s: Syntax error\n", who);
            continue;
        }
        // The value whole and nothing else (a NUL ends no value here).
        if (value.find('\0') != std::string::npos || !netmgr_dns_address(value.c_str())) {
            netmgr_log("%s: a nameserver that is no address, not used\n", who);
            continue;
        }
        if (found >= 2) {
            netmgr_log("%s: so far, we only need two entries, %s is not used\n", who, value.c_str());
            continue;
        }
        char* out = found++ == 0 ? dns1 : dns2;
        // The outputs take 16 bytes: a longer (IPv6) address keeps its place
        // but is not given cut.
        if (value.size() >= QX_NETMGR_DNS_TEXT) {
            netmgr_log("%s: %s does not fit, not given\n", who, value.c_str());
            continue;
        }
        std::memcpy(out, value.c_str(), value.size() + 1);
    }
}
