// WiFi scan results: the scan cache, report indexes and scan report lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netmgr/netmgr_wifi.h"

// Creates the WiFi side on first use while holding inst->mutex, so concurrent first callers get
// the same object. The object belongs to inst until netmgr_wifi_side_free. The pointer is returned
// without the lock held, and its fields are guarded by side->lock.
QX_NetMgr_WifiSide* netmgr_wifi_side(QX_NetMgr_Instance* inst) {
    if (!inst) return nullptr;
    std::lock_guard<std::mutex> g(inst->mutex);
    if (!inst->wifiSide) inst->wifiSide = new QX_NetMgr_WifiSide;
    return static_cast<QX_NetMgr_WifiSide*>(inst->wifiSide);
}

// The side is detached under the mutex and torn down outside it. A later netmgr_wifi_side call
// builds a fresh one.
void netmgr_wifi_side_free(QX_NetMgr_Instance* inst) {
    if (!inst) return;
    QX_NetMgr_WifiSide* side;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        side = static_cast<QX_NetMgr_WifiSide*>(inst->wifiSide);
        inst->wifiSide = nullptr;
    }
    if (!side) return;
    wpa_ctrl_close(side->command);
    wpa_ctrl_close(side->monitor);
    delete[] side->report;
    delete[] side->status;
    delete side;
}

// A nonzero qual is returned unchanged. Otherwise level, taken as an unsigned 32-bit value, maps
// linearly from 157..233 onto 0..98 and is truncated. For example, level 200 gives (200 - 156) *
// 1.28 = 56.32, so 56. Values of 156 or less give 0, and values above 233 give 100.
int netmgr_wifi_signal(int qual, int level) {
    if (qual != 0) return qual;
    uint32_t l = static_cast<uint32_t>(level);
    if (l > 233) return 100;
    if (l <= 156) return 0;
    return static_cast<int>((static_cast<double>(l) - 156.0) * 1.28);
}

// The WPA kinds are chosen by the prefix of flags. The other generation anywhere in the text makes
// the result mixed, so "[WPA-PSK-CCMP][WPA2-PSK-CCMP][ESS]" gives MIXED_PSK. WEP is tested only
// after the WPA prefixes. Flags with only WPS set *wps and keep previous; *wps is never cleared
// here.
int netmgr_wifi_auth(const char* flags, int previous, int* wps) {
    if (!flags) return QX_NETMGR_AUTH_OPEN;
    auto begins = [&](const char* p) { return std::strncmp(flags, p, std::strlen(p)) == 0; };
    auto has = [&](const char* p) { return std::strstr(flags, p) != nullptr; };
    if (begins("[WPA-EAP")) return has("[WPA2-EAP") ? QX_NETMGR_AUTH_MIXED_EAP : QX_NETMGR_AUTH_WPA_EAP;
    if (begins("[WPA-PSK")) return has("[WPA2-PSK") ? QX_NETMGR_AUTH_MIXED_PSK : QX_NETMGR_AUTH_WPA_PSK;
    if (begins("[WPA2-EAP")) return has("[WPA-EAP") ? QX_NETMGR_AUTH_MIXED_EAP : QX_NETMGR_AUTH_WPA2_EAP;
    if (begins("[WPA2-PSK")) return has("[WPA-PSK") ? QX_NETMGR_AUTH_MIXED_PSK : QX_NETMGR_AUTH_WPA2_PSK;
    if (has("WEP")) return QX_NETMGR_AUTH_WEP;
    if (has("WPS")) {
        if (wps) *wps = 1;
        return previous;
    }
    return QX_NETMGR_AUTH_OPEN;
}

const char* netmgr_wifi_auth_text(int auth) {
    // Each pair of codes shares a label. Any other code, including 0 and 3, reads "NONE".
    switch (auth) {
        case 1:
        case 2:
            return "WEP";
        case 4:
        case 5:
            return "WPA";
        case 6:
        case 7:
            return "WPA2";
        case 8:
        case 9:
            return "WPA/WPA2";
        default:
            return "NONE";
    }
}

namespace {

bool printable(unsigned char c) {
    // Printable ASCII runs from space (32) to tilde (126).
    return c >= 32 && c <= 126;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escapes of wpa_supplicant's texts: a byte and the letter after the
// backslash.
struct Escape {
    char byte, letter;
};
// The same table is searched by byte when encoding and by letter when decoding, so these six bytes
// round-trip through netmgr_ssid_encode and netmgr_ssid_decode.
constexpr Escape kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\033', 'e'},
                               {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};

const Escape* escape_of_byte(char byte) {
    for (const Escape& e : kEscapes)
        if (e.byte == byte) return &e;
    return nullptr;
}

const Escape* escape_of_letter(char letter) {
    for (const Escape& e : kEscapes)
        if (e.letter == letter) return &e;
    return nullptr;
}

bool all_hex(const std::string& s) {
    for (char c : s)
        if (hex_digit(c) < 0) return false;
    return true;
}

}  // namespace

// Produces the escaped form that netmgr_ssid_decode reads back. Table bytes become a backslash
// plus their letter, other printable bytes stay as they are, and every other byte becomes \x with
// two lowercase hex digits. For example, byte 0x01 becomes "\x01" and '"' becomes "\"".
std::string netmgr_ssid_encode(const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) {
        const Escape* e = escape_of_byte(static_cast<char>(c));
        if (e) {
            out += '\\';
            out += e->letter;
        } else if (printable(c)) {
            out += static_cast<char>(c);
        } else {
            // "\xHH" is four characters plus the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string netmgr_ssid_decode(const std::string& text) {
    std::string out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        // A backslash at the very end of the text is dropped.
        if (++i >= n) break;
        const char c = text[i];
        if (const Escape* e = escape_of_letter(c)) {
            out += e->byte;
            ++i;
        } else if (c == 'x') {
            // One or two hex digits; none: the escape is dropped.
            ++i;
            // A second digit is read only when a first one exists. So "\xg1" drops the "\x" and
            // keeps "g1", while "\x4z" gives byte 0x04 followed by 'z'.
            const int hi = i < n ? hex_digit(text[i]) : -1;
            const int lo = i + 1 < n ? hex_digit(text[i + 1]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else if (hi >= 0) {
                out += static_cast<char>(hi);
                ++i;
            }
        } else if (c >= '0' && c <= '7') {
            // Up to three octal digits are read, and the value is masked to one byte. "\101" gives
            // 'A' (65), and "\777" (511) gives 0xff.
            int v = 0;
            for (int k = 0; k < 3 && i < n && text[i] >= '0' && text[i] <= '7'; ++k)
                v = v * 8 + (text[i++] - '0');
            out += static_cast<char>(v & 0xff);
        }
        // Any other escape is dropped; the character after it stays.
    }
    return out;
}

// Produces a quoted SSID when every byte is printable and none is '"' or '\\', so no escaping is
// needed. Otherwise every byte is written as two lowercase hex digits, so "a\"" becomes "6122".
std::string netmgr_ssid_value(const std::string& raw) {
    bool plain = true;
    for (unsigned char c : raw) plain = plain && printable(c) && c != '"' && c != '\\';
    if (plain) return "\"" + raw + "\"";
    std::string hex;
    for (unsigned char c : raw) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

namespace {

// A key in quotes when textLength(its length) holds and it is printable
// ASCII; as it is when hexLength(its length) holds and it is hex digits.
bool key_value(const std::string& key, bool (*textLength)(size_t), bool (*hexLength)(size_t),
               std::string* value) {
    // The quoted form is tried first, so a key that is valid both ways is used as text. *value is
    // left untouched when false is returned.
    bool ascii = true;
    for (unsigned char c : key) ascii = ascii && printable(c);
    if (ascii && textLength(key.size())) {
        *value = "\"" + key + "\"";
        return true;
    }
    if (all_hex(key) && hexLength(key.size())) {
        *value = key;
        return true;
    }
    return false;
}

}  // namespace

bool netmgr_psk_value(const std::string& key, std::string* value) {
    // A passphrase has 8 to 63 printable characters. A raw key has exactly 64 hex digits, which is
    // one character too long to count as a passphrase.
    return key_value(
        key, [](size_t n) { return n >= 8 && n <= 63; }, [](size_t n) { return n == 64; }, value);
}

bool netmgr_wep_value(const std::string& key, std::string* value) {
    // Text keys of 5 or 13 characters and hex keys of 10 or 26 digits. For example, "0123456789"
    // is 10 characters, fails the text lengths and passes as hex.
    return key_value(
        key, [](size_t n) { return n == 5 || n == 13; }, [](size_t n) { return n == 10 || n == 26; }, value);
}

namespace {

// One record from a BSS reply. hasFlags is set only when a non-empty flags line was seen, so
// netmgr_wifi_auth receives null instead of an empty string when flags are absent.
struct Bss {
    std::string bssid, ssid, flags;
    bool hasFlags = false;
    int freq = 0, noise = 0, level = 0, qual = 0;
};

int decimal(const std::string& v) {
    // Text that is not a number gives 0. Values beyond int are clamped rather than wrapped.
    long n = std::strtol(v.c_str(), nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
}

// False for an invalid record.
bool read_bss(const char* text, size_t len, Bss& out) {
    // Bit k of seen is set when kRequired[k] has a value, so all five keys give 0x1f.
    static const char* const kRequired[] = {"bssid", "ssid", "level", "noise", "freq"};
    int seen = 0;  // bit per required key
    size_t i = 0;
    while (i < len) {
        size_t end = i;
        while (end < len && text[end] != '\n' && text[end] != '\r') ++end;
        std::string line(text + i, end - i);
        i = end + 1;
        if (line.empty()) continue;
        size_t eq = line.find('=');
        // A line without '=' is taken whole as the key. A key under two characters, including a
        // line that starts with '=', rejects the whole record.
        std::string key = line.substr(0, eq);
        if (key.size() < 2) {
            netmgr_log("%s: no key, exit loop.. \n", "__QX_NetMgr_WIFI_parse");
            return false;
        }
        // A value runs to its line end ("ssid=a=b" is the SSID "a=b").
        bool hasValue = eq != std::string::npos && eq + 1 < line.size();
        std::string value = hasValue ? line.substr(eq + 1) : std::string();
        int required = -1;
        // A repeated key overwrites the earlier value. Keys not listed below are ignored.
        for (int k = 0; k < 5; ++k)
            if (key == kRequired[k]) required = k;
        // An empty value is fatal only for a required key.
        if (!hasValue) {
            if (required >= 0) {
                netmgr_log("%s: no value for key [%s]\n", "__QX_NetMgr_WIFI_parse", key.c_str());
                return false;
            }
            netmgr_log("%s: just warning , no value for key [%s]\n", "__QX_NetMgr_WIFI_parse", key.c_str());
            continue;
        }
        if (required >= 0) seen |= 1 << required;
        if (key == "bssid") out.bssid = value;
        else if (key == "ssid") out.ssid = netmgr_ssid_decode(value);
        else if (key == "freq") out.freq = decimal(value);
        else if (key == "noise") out.noise = decimal(value);
        else if (key == "level") out.level = decimal(value);
        else if (key == "qual") out.qual = decimal(value);
        else if (key == "flags") {
            out.flags = value;
            out.hasFlags = true;
        }
    }
    // The five values are what makes a network: a description without one
    // of them is not one.
    if (seen != 0x1f) {
        netmgr_log("%s: no value for a required key\n", "__QX_NetMgr_WIFI_parse");
        return false;
    }
    return true;
}

}  // namespace

// Formats one report line for entry into the shared buffer and sends a pointer to it with its
// length. The buffer is allocated zeroed on first use and then reused. Writing restarts at offset
// 0 when no position is set or the position has reached QX_NETMGR_REPORT_REWIND. Returns 1 without
// sending when allocation, the control connection or the fit check fails.
int netmgr_wifi_flush(QX_NetMgr_Instance* inst, const QX_NetMgr_ScanEntry& entry) {
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    if (!side) return 1;
    char* line = nullptr;
    size_t lineLen = 0;
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        if (!side->report) {
            side->report = new (std::nothrow) char[QX_NETMGR_REPORT_SIZE]();
            if (!side->report) {
                netmgr_log("%s: alloc ack buffer failed\n", "__QX_NetMgr_WIFI_flushCache");
                return 1;
            }
            side->reportPosSet = false;
            netmgr_log("%s: allocated ack buffer %p\n", "__QX_NetMgr_WIFI_flushCache",
                       static_cast<void*>(side->report));
        } else {
            netmgr_log("%s: using previous buffer %p\n", "__QX_NetMgr_WIFI_flushCache",
                       static_cast<void*>(side->report));
        }
        if (!side->command) {
            side->command = wpa_ctrl_open(QX_WPA_CTRL_PATH);
            if (!side->command) return 1;
        }
        netmgr_log("%s: new_cache->auth %d\n", "__QX_NetMgr_WIFI_flushCache", entry.auth);
        if (!side->reportPosSet || side->reportPos >= QX_NETMGR_REPORT_REWIND) {
            netmgr_log("%s: rewind buffer to begin \n", "__QX_NetMgr_WIFI_flushCache");
            side->reportPos = 0;
            side->reportPosSet = true;
        }
        char* at = side->report + side->reportPos;
        size_t room = QX_NETMGR_REPORT_SIZE - side->reportPos;
        // The SSID as wpa_supplicant shows it: a quote or a line end in one
        // cannot break the line.
        int n = std::snprintf(at, room, "index=%d,ssid=\"%s\",encrypttype=\"%s\",signal_strength=%d\n",
                              entry.index, netmgr_ssid_encode(entry.ssid).c_str(),
                              netmgr_wifi_auth_text(entry.auth), entry.signal);
        // snprintf returns the length it wanted to write, so truncation is clamped to room - 1.
        // For example, with room 100 and n 150, written is 99. reportPos + 99 then equals
        // QX_NETMGR_REPORT_SIZE - 1, so any truncated line is refused below.
        size_t written = n < 0 ? 0 : static_cast<size_t>(n);
        if (written >= room) written = room - 1;
        if (side->reportPos + written >= QX_NETMGR_REPORT_SIZE - 1 || n < 0) {
            netmgr_log("%s: too big, rewind buffer after write\n", "__QX_NetMgr_WIFI_flushCache");
            side->reportPos = 0;
            return 1;
        }
        side->reportPos += written;
        line = at;
        lineLen = written;
    }
    // Sent after side->lock is released. The line stays in the report buffer at the offset it was
    // written to.
    netmgr_send(inst, QX_DC_EVENT_WIFI_SCAN_ENTRY, reinterpret_cast<uintptr_t>(line), lineLen);
    return 0;
}

// Turns one BSS reply into a cache entry and reports it. Entries are matched on the first 17
// characters of the BSSID, the length of a colon-separated MAC. A new BSSID gets one more than the
// highest index in the cache. Returns 1 only when there is no side or text or the record is
// invalid; a failed flush is only logged.
int netmgr_wifi_parse(QX_NetMgr_Instance* inst, const char* text, size_t len) {
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    if (!side || !text) return 1;
    Bss bss;
    if (!read_bss(text, len, bss)) {
        netmgr_log("%s , this is a invalid record, ignoring it .....\n", "__QX_NetMgr_WIFI_parse");
        return 1;
    }
    std::unique_lock<std::recursive_mutex> g(side->lock);
    QX_NetMgr_ScanEntry* entry = nullptr;
    // The first entry always gets index 1.
    if (side->cache.empty()) {
        side->cache.push_back(QX_NetMgr_ScanEntry{});
        entry = &side->cache.back();
        entry->index = 1;
        entry->ssid = bss.ssid;
        entry->bssid = bss.bssid;
        side->haveFirst = true;
    } else {
        int highest = 0;
        for (auto& e : side->cache) {
            if (e.index > highest) highest = e.index;
            if (e.bssid.size() > 16 && bss.bssid.size() >= 17 && e.bssid.compare(0, 17, bss.bssid, 0, 17) == 0)
                entry = &e;
        }
        if (entry) {
            if (entry->ssid != bss.ssid) entry->ssid = bss.ssid;
        } else {
            // One more than the highest index in the cache: after a rescan in
            // another order the last reported index may already be taken.
            side->cache.push_back(QX_NetMgr_ScanEntry{});
            entry = &side->cache.back();
            entry->index = highest + 1;
            entry->ssid = bss.ssid;
            entry->bssid = bss.bssid;
        }
    }
    // The entry's current auth is passed in so that WPS-only flags keep what an earlier scan
    // found.
    entry->auth = netmgr_wifi_auth(bss.hasFlags ? bss.flags.c_str() : nullptr, entry->auth, &entry->wps);
    entry->freq = bss.freq;
    entry->signal = netmgr_wifi_signal(bss.qual, bss.level);
    netmgr_log("%s: level=%d, qual=%d, noise=%d, target=%d\n", "__QX_NetMgr_WIFI_parse", bss.level, bss.qual,
               bss.noise, entry->signal);
    entry->noise = bss.noise;
    entry->level = bss.level;
    // lastIndex holds the index most recently reported, so the same network arriving twice in a
    // row updates the cache without sending a second line.
    if (entry->index == side->lastIndex) {
        netmgr_log("%s: update already added item\n", "__QX_NetMgr_WIFI_parse");
        return 0;
    }
    side->lastIndex = entry->index;
    // The lock is still held here. side->lock is recursive, so netmgr_wifi_flush can lock it
    // again. The flush works from a snapshot of the entry.
    QX_NetMgr_ScanEntry copy = *entry;
    if (netmgr_wifi_flush(inst, copy) != 0)
        netmgr_log("%s: update network cache info failed\n", "__QX_NetMgr_WIFI_parse");
    return 0;
}

int __QX_NetMgr_WIFI_parse(const char* text, size_t len) { return netmgr_wifi_parse(netmgr_current(), text, len); }

// Asks wpa_supplicant to start a scan. Only on success does it set inst->wifi to 5 and wake the
// threads waiting on inst->cond. A failure returns 1 and leaves the state unchanged.
int netmgr_wifi_scan(QX_NetMgr_Instance* inst) {
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t:%s\n", "__QX_NetMgr_WIFI_scan");
        return 1;
    }
    wpa_ctrl* c = netmgr_wifi_command(netmgr_wifi_side(inst));
    if (!c || wpa_ctrl_command(c, "SCAN") != 0) return 1;
    std::lock_guard<std::mutex> g(inst->mutex);
    inst->wifi = 5;
    inst->cond.notify_all();
    return 0;
}

int __QX_NetMgr_WIFI_scan(void) { return netmgr_wifi_scan(netmgr_current()); }

namespace {

// The WiFi record's status goes from one value to the next (no record, or
// another status: unchanged).
void step_status(QX_NetMgr_Instance* inst, int from, int to) {
    // Works like compare-and-set: only wlif0 records still in status from move to the next status.
    // This lets the 2 to 5 step at the start and the 5 to 6 step at the end skip a record that has
    // moved elsewhere in between.
    std::lock_guard<std::mutex> g(inst->mutex);
    for (auto& r : inst->ifaces)
        if (r.name == "wlif0" && r.status == from) r.status = to;
}

}  // namespace

// Requests BSS 0 through 10, eleven records in all, and hands each usable reply to
// netmgr_wifi_parse. Stops at a request error or an empty reply and skips replies of 40 bytes or
// fewer. Then sets inst->wifi to 6, steps the status, and sends the scan-done event. Returns the
// number of replies passed on, including any that the parser rejects.
int netmgr_wifi_read_scan(QX_NetMgr_Instance* inst, wpa_ctrl* conn) {
    const char* who = "__QX_NetMgr_WIFI_monitor";
    if (!inst || !conn) return 0;
    step_status(inst, 2, 5);
    int parsed = 0;
    char buf[QX_WPA_CTRL_REPLY_SIZE];
    for (int i = 0; i <= 10; ++i) {
        std::string cmd = "BSS " + std::to_string(i);
        // Reset on every request because wpa_ctrl_request overwrites len with the reply length.
        size_t len = sizeof buf;
        int r = wpa_ctrl_request(conn, cmd.c_str(), cmd.size(), buf, &len, nullptr);
        if (r != 0) {
            netmgr_log("%s: result error\n", who);
            break;
        }
        if (len == 0) {
            netmgr_log("%s: Non results scanned\n", who);
            break;
        }
        if (len <= 40) {
            netmgr_log("%s: too short bss result, %s\n", who, buf);
            continue;
        }
        ++parsed;
        netmgr_wifi_parse(inst, buf, len);
    }
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        inst->wifi = 6;
    }
    netmgr_log("%s: scanned successfully.\n", who);
    step_status(inst, 5, 6);
    netmgr_send(inst, QX_DC_EVENT_WIFI_SCAN_DONE, 3, 1);
    return parsed;
}
