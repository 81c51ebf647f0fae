// IP configuration: the interfaces file, the DHCP client and static settings.
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "netmgr/netmgr_internal.h"
#include "osal/qx_exec.h"

namespace {

// Time limit handed to netmgr_run for each udhcpc start; netmgr_set_dhcp_limit changes it, and
// being atomic, the next start on any thread reads the new value.
std::atomic<unsigned> g_dhcpLimitMs{40000};  // 8 tries of 3 s each, and a margin

// Opening text of every generated interfaces file; the reader passes over it, as a line whose
// first token starts with '#' or that holds no token is skipped.
const char kHeader[] = "# Generated configure file with QXP 0.1\n\n";

// Token ends for __QX_NetMgr_nextToken: only space, tab and newline, while __QX_NetMgr_skipSpace
// also skips '\r', '\v' and '\f', so a carriage return right after a word stays part of the word.
bool is_sep(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The caller holds the instance mutex; records with an empty name are unused slots and never
// match. Returns the first match or null.
QX_NetMgr_Iface* record_by_index(QX_NetMgr_Instance* inst, int ifindex) {
    for (auto& r : inst->ifaces)
        if (!r.name.empty() && r.index == ifindex) return &r;
    return nullptr;
}

}  // namespace

void netmgr_set_dhcp_limit(unsigned ms) {
    g_dhcpLimitMs = ms;
}

// Fills the exec options and hands the run to QX_Exec_Run, whose status is returned; when an
// instance is current its stopping flag is passed too, and stopWhen with stopArg goes to the
// runner as a stop test.
int netmgr_run(const char* const argv[], bool emptyEnv, unsigned limitMs, int* pid, bool (*stopWhen)(void*),
               void* stopArg) {
    QX_ExecOptions opt;
    opt.emptyEnvironment = emptyEnv;
    opt.limitMs = limitMs;
    opt.who = "netmgr";
    opt.pidOut = pid;
    opt.stopWhen = stopWhen;
    opt.stopArg = stopArg;
    QX_NetMgr_Instance* inst = netmgr_current();
    if (inst) opt.stop = &inst->stopping;
    return QX_Exec_Run(argv, opt);
}

// A null pointer comes back null; otherwise the result points at the first non-white character,
// possibly the terminator.
const char* __QX_NetMgr_skipSpace(const char* text) {
    while (text && (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
                    *text == '\f'))
        ++text;
    return text;
}

// Splits in place: the separator after a word is overwritten with NUL and *position moves past it.
// From "  iface eth0 inet dhcp" the first call returns "iface" and leaves *position at "eth0 inet
// dhcp"; at the end *position stays on the terminator, so further calls return null.
char* __QX_NetMgr_nextToken(char** position) {
    if (!position || !*position) return nullptr;
    char* p = const_cast<char*>(__QX_NetMgr_skipSpace(*position));
    if (*p == '\0') {
        *position = p;
        return nullptr;
    }
    char* word = p;
    while (*p && !is_sep(*p)) ++p;
    if (*p) *p++ = '\0';
    *position = p;
    return word;
}

// Scans the interfaces text for name's block: an iface line for name sets the mode and marks the
// conf read, iface lines for other names make the following option lines be skipped, and option
// lines are kept only while the block is static and read. Returns true when the whole file gave no
// mode, and DHCP is then filled in.
bool netmgr_read_interfaces(FILE* f, const char* name, NetMgr_IfaceConf& r, const char* who,
                            bool fromSetIface) {
    char line[128];
    bool otherBlock = false;
    while (std::fgets(line, sizeof line, f)) {
        char whole[128];
        // A copy of the full line for the log, taken before tokenizing writes NULs into line.
        std::memcpy(whole, line, sizeof whole);
        char* pos = line;
        char* first = __QX_NetMgr_nextToken(&pos);
        if (!first || first[0] == '#' || std::strcmp(first, "auto") == 0) continue;
        if (std::strcmp(first, "iface") == 0) {
            char* ifname = __QX_NetMgr_nextToken(&pos);
            if (!ifname) {
                netmgr_log("%s: Syntax error\n", who);
                continue;
            }
            // otherBlock carries over to the following lines until the next iface line, so option
            // lines bind to the last iface line read.
            otherBlock = std::strcmp(ifname, name) != 0;
            if (otherBlock) continue;
            char* family = __QX_NetMgr_nextToken(&pos);
            char* method = family ? __QX_NetMgr_nextToken(&pos) : nullptr;
            if (!family || !method) {
                netmgr_log("%s: Syntax error\n", who);
            } else if (std::strcmp(method, "dhcp") == 0) {
                r.ipMode = QX_NETMGR_MODE_DHCP;
                r.status = QX_NETMGR_STAT_READ;
                netmgr_log("Try to set %s, %s, %s\n", ifname, family, method);
            } else if (std::strcmp(method, "static") == 0) {
                r.ipMode = QX_NETMGR_MODE_STATIC;
                r.status = QX_NETMGR_STAT_READ;
                netmgr_log("Try to static setting\n");
            } else {
                netmgr_log("Syntax wrong as '%s'.\n", method);
            }
            continue;
        }
        // Option lines before any iface line arrive here with otherBlock false; they are stored
        // only if the conf already holds static mode and read status, and logged as misplaced
        // otherwise.
        if (otherBlock) continue;
        if (r.ipMode == QX_NETMGR_MODE_STATIC && r.status == QX_NETMGR_STAT_READ) {
            // The value is the rest of the line after the one separator.
            std::string value = pos;
            if (std::strcmp(first, "address") == 0) {
                r.address = value;
                netmgr_log("Address is %s\n", value.c_str());
            } else if (std::strcmp(first, "netmask") == 0) {
                r.netmask = value;
                netmgr_log("Network is %s\n", value.c_str());
            } else if (std::strcmp(first, "broadcast") == 0) {
                r.broadcast = value;
                netmgr_log("Broadcast is %s\n", value.c_str());
            } else if (std::strcmp(first, "gateway") == 0) {
                r.gateway = value;
                netmgr_log("%s: Default gateway is %s\n", who, value.c_str());
            }
        } else if (fromSetIface) {
            netmgr_log("%s: Misplaced option '%s'", who, whole);
        } else {
            netmgr_log("%s: Misplaced option '%s'\n", who, whole);
        }
    }
    // r comes in as a copy of the record, so a record that already held a mode never takes this
    // rule; a fresh one with mode 0 and no iface line for its name gets DHCP.
    if (r.ipMode == 0) {
        r.status = QX_NETMGR_STAT_READ;
        r.ipMode = QX_NETMGR_MODE_DHCP;
        netmgr_log("No configuration for device %s, dummy setting.\n", name);
        return true;
    }
    return false;
}

// The last iface line for name decides: "static" gives true, "dhcp" false. With "iface eth0 inet
// static" followed by "iface eth0 inet dhcp", eth0 reads as not static.
bool netmgr_interfaces_static(FILE* f, const char* name) {
    char line[128];
    bool isStatic = false;
    while (std::fgets(line, sizeof line, f)) {
        char* pos = line;
        char* first = __QX_NetMgr_nextToken(&pos);
        if (!first || std::strcmp(first, "iface") != 0) continue;
        char* ifname = __QX_NetMgr_nextToken(&pos);
        if (!ifname || std::strcmp(ifname, name) != 0) continue;
        char* family = __QX_NetMgr_nextToken(&pos);
        char* method = family ? __QX_NetMgr_nextToken(&pos) : nullptr;
        // Another method changes nothing, as for the reader.
        if (method && std::strcmp(method, "static") == 0) isStatic = true;
        if (method && std::strcmp(method, "dhcp") == 0) isStatic = false;
    }
    return isStatic;
}

// A missing or unreadable interfaces file counts as not static.
bool netmgr_iface_static(const char* name) {
    FILE* f = std::fopen(QX_NETMGR_INTERFACES, "re");
    if (!f) return false;
    bool isStatic = netmgr_interfaces_static(f, name);
    std::fclose(f);
    return isStatic;
}

namespace {

// Reads the file for record `rec` (named `name`) and stores the result in it.
// Returns false when the file could not be opened; *dummy tells whether the
// dummy rule applied.
bool read_into_record(QX_NetMgr_Instance* inst, QX_NetMgr_Iface* rec, const std::string& name, FILE* f,
                      const char* who, bool fromSetIface, bool* dummy) {
    // The record is copied out so the file is parsed without the instance mutex held; the callers
    // hold the record's configLock, which keeps other appliers off it between the copy and the
    // write-back. The function always returns true, and both callers ignore the result.
    NetMgr_IfaceConf conf;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        conf.status = rec->status;
        conf.ipMode = rec->ipMode;
        conf.address = rec->address;
        conf.netmask = rec->netmask;
        conf.broadcast = rec->broadcast;
        conf.gateway = rec->gateway;
    }
    *dummy = netmgr_read_interfaces(f, name.c_str(), conf, who, fromSetIface);
    std::lock_guard<std::mutex> g(inst->mutex);
    rec->status = conf.status;
    rec->ipMode = conf.ipMode;
    rec->address = conf.address;
    rec->netmask = conf.netmask;
    rec->broadcast = conf.broadcast;
    rec->gateway = conf.gateway;
    return true;
}

}  // namespace

// Any existing path there counts and stops here; a failed mkdir is only logged, and the callers go
// on.
void netmgr_make_settings_dir(const char* who) {
    struct stat st {};
    if (stat(QX_NETMGR_SETTINGS_DIR, &st) == 0) return;
    netmgr_log("%s, no dir %s\n", who, QX_NETMGR_SETTINGS_DIR);
    if (mkdir(QX_NETMGR_SETTINGS_DIR, 0755) != 0)
        netmgr_log("%s: can't create dir %s, reason %s\n", who, QX_NETMGR_SETTINGS_DIR, std::strerror(errno));
}

// Applies the record's mode from a snapshot taken under the instance mutex, so the long DHCP run
// and the static apply happen without it. DHCP sets status CONFIGURED or NONE from the client's
// result; static needs read status and all four texts, and a failure at any point sets NONE. Any
// other mode returns 0 without doing anything.
int __qx_netmgr_setiface(QX_NetMgr_Iface* rec) {
    static const char* fn = "__qx_netmgr_setiface";
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst || !rec) return 1;
    int mode, status, index;
    std::string name;
    std::optional<std::string> addr, mask, bcast, gw;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        mode = rec->ipMode;
        status = rec->status;
        index = rec->index;
        name = rec->name;
        addr = rec->address;
        mask = rec->netmask;
        bcast = rec->broadcast;
        gw = rec->gateway;
    }
    if (mode == QX_NETMGR_MODE_DHCP) {
        int rc = QX_NetMgr_doDHCP(index);
        std::lock_guard<std::mutex> g(inst->mutex);
        if (rc == 0) {
            rec->status = QX_NETMGR_STAT_CONFIGURED;
            netmgr_log("%s: DHCP for %s[%d] succeed\n", fn, name.c_str(), index);
            return 0;
        }
        netmgr_log("%s: failed run dhcp for dev %s[%d]\n", fn, name.c_str(), index);
        rec->status = QX_NETMGR_STAT_NONE;
        return 1;
    }
    if (mode == QX_NETMGR_MODE_STATIC) {
        int rc = 1;
        if (status == QX_NETMGR_STAT_READ && addr && mask && bcast && gw) {
            netmgr_log("Trying static configure for dev %d\n", index);
            rc = __QX_NetMgr_setIPv4(index, addr->c_str(), mask->c_str(), bcast->c_str());
            if (rc == 0) rc = __QX_NetMgr_setGW(index, gw->c_str());
            // A successful static apply leaves the status as it was, read; only the DHCP path
            // marks the record configured.
            if (rc == 0) {
                netmgr_log("Static configured for dev %d\n", index);
                return 0;
            }
        }
        std::lock_guard<std::mutex> g(inst->mutex);
        rec->status = QX_NETMGR_STAT_NONE;
        return rc;
    }
    return 0;
}

// Re-reads the interfaces file into the record found by kernel index and applies it, holding the
// record's configLock throughout. Returns 1 when the index has no name or record or the file can't
// be opened, and 0 without applying when the dummy rule filled in DHCP.
int __QX_NetMgr_setIface(int ifindex) {
    static const char* fn = "__QX_NetMgr_setIface";
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t:%s\n", fn);
        return 1;
    }
    char* ifname = __QX_NetMgr_getIfName(ifindex);
    if (!ifname) {
        netmgr_log("%s: No such interface for index %d\n", fn, ifindex);
        return 1;
    }
    std::string name = ifname;
    std::free(ifname);
    netmgr_log("%s: seting for dev %s[%d]\n", fn, name.c_str(), ifindex);
    QX_NetMgr_Iface* rec = nullptr;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        rec = record_by_index(inst, ifindex);
    }
    if (!rec) {
        netmgr_log("%s: No more configure items\n", fn);
        return 1;
    }
    std::lock_guard<std::mutex> one(rec->configLock);
    FILE* f = std::fopen(QX_NETMGR_INTERFACES, "re");
    if (!f) return 1;
    bool dummy = false;
    read_into_record(inst, rec, name, f, fn, true, &dummy);
    std::fclose(f);
    // The dummy rule stops here, so a fresh record with no iface line is marked DHCP but this path
    // starts no client.
    if (dummy) return 0;
    return __qx_netmgr_setiface(rec);
}

// Makes sure the settings directory and interfaces file exist, then reads and applies the file for
// the first record only. Unlike __QX_NetMgr_setIface, a record filled in by the dummy rule goes on
// to the apply, so DHCP is run. The apply result is not passed on: 0 comes back once the file was
// open.
int __QX_NetMgr_checkConfig(void) {
    static const char* fn = "__QX_NetMgr_checkConfig";
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) return 1;
    netmgr_make_settings_dir(fn);
    FILE* f = std::fopen(QX_NETMGR_INTERFACES, "re");
    if (!f) {
        netmgr_log("%s, no file %s\n", fn, QX_NETMGR_INTERFACES);
        // O_NOFOLLOW refuses a symbolic link as the last path element; the file is created empty
        // and then reopened for reading.
        int fd = open(QX_NETMGR_INTERFACES, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            netmgr_log("%s: can't create config file, reason %s\n", fn, std::strerror(errno));
            return 1;
        }
        close(fd);
        f = std::fopen(QX_NETMGR_INTERFACES, "re");
        if (!f) return 1;
    }
    QX_NetMgr_Iface* rec = &inst->ifaces[0];
    std::string name;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        name = rec->name;
    }
    if (!name.empty()) {
        netmgr_log("%s: try config for dev %s, %d\n", fn, name.c_str(), 0);
        std::lock_guard<std::mutex> one(rec->configLock);
        bool dummy = false;
        read_into_record(inst, rec, name, f, fn, false, &dummy);
        std::fclose(f);
        __qx_netmgr_setiface(rec);
    } else {
        std::fclose(f);
    }
    return 0;
}

// Thread entry taking the record as its argument; it always returns null and reports only through
// the log. A record with an empty name is passed over.
void* __QX_NetMgr_configTask(void* arg) {
    static const char* fn = "__QX_NetMgr_configTask";
    auto* rec = static_cast<QX_NetMgr_Iface*>(arg);
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!rec || !inst) {
        netmgr_log("%s: null dev?\n", fn);
        return nullptr;
    }
    int index;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        if (rec->name.empty()) {
            netmgr_log("%s: error, no dev name \n", fn);
            return nullptr;
        }
        index = rec->index;
    }
    if (__QX_NetMgr_setIface(index) != 0) {
        netmgr_log("%s: initial interface %d failed\n", fn, index);
    } else {
        netmgr_log("%s: interface %d configured\n", fn, index);
        std::lock_guard<std::mutex> g(inst->mutex);
        // A successful static apply leaves the status read, so this line is logged for it.
        if (rec->status != QX_NETMGR_STAT_CONFIGURED) netmgr_log("%s: %d state configured?\n", fn, index);
    }
    return nullptr;
}

bool netmgr_interfaces_text(QX_NetMgr_Instance* inst, std::string& out, const char* who) {
    out = kHeader;
    std::lock_guard<std::mutex> g(inst->mutex);
    for (int i = 0; i < QX_NETMGR_MAX_IFACES; ++i) {
        const auto& r = inst->ifaces[i];
        if (r.name.empty()) continue;
        out += "iface " + r.name + " inet ";
        if (r.ipMode == QX_NETMGR_MODE_STATIC) {
            netmgr_log("static for dev %s[%d]\n", r.name.c_str(), i);
            out += "static\n";
            // An unset text leaves its line out (the block then reads back incomplete).
            if (r.address) out += "\t address " + *r.address + "\n";
            if (r.netmask) out += "\t netmask " + *r.netmask + "\n";
            if (r.broadcast) out += "\t broadcast " + *r.broadcast + "\n";
            if (r.gateway) out += "\t gateway " + *r.gateway + "\n";
        } else {
            if (r.ipMode == QX_NETMGR_MODE_DHCP)
                netmgr_log("%s: dhcp for dev %s[%d]\n", who, r.name.c_str(), i);
            else
                netmgr_log("unknow method for dev %s[%d], set dhcp instead\n", r.name.c_str(), i);
            out += "dhcp\n";
        }
    }
    return out.size() < 4096;
}

// Rewrites the interfaces file from the records; the text is built first, so an oversized text
// leaves the file untouched. Returns 0 only when netmgr_write_settings succeeds; otherwise how
// tells whether the file was opened, which picks the log lines.
int QX_NetMgr_saveConfig(void) {
    static const char* fn = "QX_NetMgr_saveConfig";
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t:%s\n", fn);
        return 1;
    }
    netmgr_make_settings_dir(fn);
    if (access(QX_NETMGR_INTERFACES, F_OK) != 0) netmgr_log("%s, no file %s\n", fn, QX_NETMGR_INTERFACES);
    std::string text;
    if (!netmgr_interfaces_text(inst, text, fn)) {
        netmgr_log("%s: configuration too long (%zu bytes), not written\n", fn, text.size());
        return 1;
    }
    NetMgr_Write how;
    if (netmgr_write_settings(QX_NETMGR_INTERFACES, text, 0644, &how) == 0) return 0;
    if (!how.opened) {
        netmgr_log("%s: can't create config file, reason %s\n", fn, std::strerror(how.error));
        netmgr_log("%s: can't open %s for read\n", fn, QX_NETMGR_INTERFACES);
    } else {
        netmgr_log("%s:warning\n\t%d can't write buffer %d*%d\n", fn, 4683, static_cast<int>(how.written),
                   static_cast<int>(text.size()));
        netmgr_log("%s: reason %s\n", fn, std::strerror(how.error));
        netmgr_log("\"%s\"\n", text.c_str());
    }
    return 1;
}

// ---------------------------------------------------------------------------
// DHCP client

int netmgr_pid_text(const char* text) {
    // One decimal number, nothing else but a line end.
    const char* p = text;
    int64_t pid = 0;  // wide enough on the 32-bit board, where long is not
    // "1234\n" gives 1234; a leading space, any other trailing character, a value over INT_MAX, 0
    // and 1 give -1. The check inside the loop stops the number long before the 64-bit value could
    // overflow.
    if (*p < '0' || *p > '9') return -1;
    while (*p >= '0' && *p <= '9') {
        pid = pid * 10 + (*p - '0');
        if (pid > INT_MAX) return -1;
        ++p;
    }
    while (*p == '\n' || *p == ' ' || *p == '\r') ++p;
    if (*p != '\0' || pid <= 1) return -1;
    return static_cast<int>(pid);
}

// Splits /proc cmdline text at NULs: "udhcpc\0-i\0eth0\0" gives three entries, as a final NUL adds
// no empty one, and empty text gives none.
std::vector<std::string> netmgr_cmdline_args(const std::string& text) {
    std::vector<std::string> args;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// Unreadable or malformed text counts as ended, as does state 'Z': "123 (udhcpc) S 1" is running,
// and the empty text of a vanished process is ended.
bool netmgr_stat_ended(const std::string& text) {
    // "PID (COMM) STATE ...": the name may hold spaces and parentheses, the
    // state follows the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 1] != ' ') return true;
    return text[close + 2] == 'Z';
}

namespace {

// Reads at most limit bytes; a missing file gives an empty text because nothing is read.
std::string read_text(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(&text[0], static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

// Returns the PID in the file only when that process's command line passes ours; an unopenable or
// symlinked file, text that doesn't parse or a foreign process gives -1. At most 31 bytes are
// read.
int netmgr_pid_from_file(const char* pidFile,
                         const std::function<bool(const std::vector<std::string>&)>& ours) {
    int fd = open(pidFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const int pid = netmgr_pid_text(buf);
    if (pid < 0) return -1;
    // A zombie's command line is empty: it is not ours.
    const std::vector<std::string> args = netmgr_cmdline_args(read_text("/proc/" + std::to_string(pid) + "/cmdline", 65536));
    if (args.empty() || !ours(args)) return -1;
    return pid;
}

// Sends SIGTERM and polls /proc stat every 10 ms, up to 200 times. True only when the process was
// seen ended; false when it wasn't found as ours, kill failed or it still ran after the last poll.
bool netmgr_stop_by_pid_file(const char* pidFile,
                             const std::function<bool(const std::vector<std::string>&)>& ours) {
    const int pid = netmgr_pid_from_file(pidFile, ours);
    if (pid < 0 || kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 200; ++i) {  // up to 2 s
        if (netmgr_stat_ended(read_text(stat, 4096))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "/sbin/udhcpc" gives "udhcpc"; a text without '/' comes back whole.
std::string netmgr_program_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The PID file path matches the -p path QX_NetMgr_doDHCP gives the client, so this finds the
// client started for this name.
bool netmgr_stop_dhcp_client(const char* name) {
    std::string pidPath = std::string(QX_NETMGR_RUN_DIR "/udhcpc.") + name;
    // Only the DHCP client of this interface.
    return netmgr_stop_by_pid_file(pidPath.c_str(), [name](const std::vector<std::string>& args) {
        std::string prog = netmgr_program_name(args[0]);
        size_t first = 1;
        if (prog == "busybox" && args.size() > 1 && args[1] == "udhcpc")
            first = 2;
        else if (prog != "udhcpc")
            return false;
        for (size_t i = first; i + 1 < args.size(); ++i)
            if (args[i] == "-i" && args[i + 1] == name) return true;
        return false;
    });
}

namespace {

// The link a DHCP start runs for. The start is stopped once the link, seen up
// while it ran, is down or gone (its name now has another kernel index: the
// driver was reloaded): the link monitor that waits for it then reports the
// change at once. A start on a link that was never up runs its course.
struct LinkWatch {
    std::string name;
    int index = -1;
    // Datagram socket used only for the interface ioctls; if it can't be made, fd is -1, the link
    // never reads as up and so is never lost.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool seenUp = false;
    bool lost = false;
    ~LinkWatch() {
        if (fd >= 0) close(fd);
    }
};

// Stop test for netmgr_run: the link counts as up when its name still maps to the same index and
// it is both up and running. Returns true and sets lost only once it was seen up and now isn't;
// seenUp stays true after the first sighting.
bool link_lost(void* arg) {
    auto* w = static_cast<LinkWatch*>(arg);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, w->name.c_str(), IFNAMSIZ - 1);
    bool up = w->fd >= 0 && ioctl(w->fd, SIOCGIFINDEX, &ifr) == 0 && ifr.ifr_ifindex == w->index &&
              ioctl(w->fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) &&
              (ifr.ifr_flags & IFF_RUNNING);
    if (up) w->seenUp = true;
    w->lost = w->seenUp && !up;
    return w->lost;
}

}  // namespace

// Stops an earlier client, starts udhcpc for the interface under the time limit and the link
// watch, and returns 0 only when it exited with 0 and the link was not lost.
int QX_NetMgr_doDHCP(int ifindex) {
    static const char* fn = "QX_NetMgr_doDHCP";
    char* ifname = __QX_NetMgr_getIfName(ifindex);
    if (!ifname) return 1;
    std::string name = ifname;
    std::free(ifname);
    netmgr_log("%s, ifname %s\n", fn, name.c_str());
    if (!netmgr_stop_dhcp_client(name.c_str())) {
        // Matches any name starting with "eth0"; the killall ends every udhcpc process, and its
        // result is ignored.
        if (name.compare(0, 4, "eth0") == 0) {
            const char* killall[] = {"/usr/bin/killall", "udhcpc", nullptr};
            int st = netmgr_run(killall, false, 5000);
            (void)st;
        } else {
            netmgr_log("Failed to kill old udhcpc, kill the old and try again\n");
        }
    }
    // Same path netmgr_stop_dhcp_client reads, so the next start finds and stops this client.
    std::string pidFile = std::string(QX_NETMGR_RUN_DIR "/udhcpc.") + name;
    const char* argv[] = {
        "/sbin/udhcpc",  "-i", name.c_str(), "-s", "/etc/udhcpc.script", "-A", "5", "-t", "8", "-p",
        pidFile.c_str(), "-b", nullptr};
    int pid = -1;
    LinkWatch watch;
    watch.name = name;
    watch.index = ifindex;
    link_lost(&watch);  // the link as the start begins: a loss before the first look counts too
    // true runs the client with an empty environment; pid receives its process ID for the log line
    // below.
    int st = netmgr_run(argv, true, g_dhcpLimitMs.load(), &pid, link_lost, &watch);
    // The client may end by itself before the watch looks again: when its
    // interface goes away, udhcpc says "No such device" and exits with 0.
    // A start whose link is lost when it ends has failed, however it ended.
    if (!watch.lost) link_lost(&watch);
    // A client that did not exit normally, or a failed run, gives -1 and counts as failure; exit
    // code 127 gets an extra log line.
    int code = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (watch.lost) netmgr_log("%s: link of %s lost, udhcpc stopped\n", fn, name.c_str());
    netmgr_log("%s: execute udhcpc at %d status %d\n", fn, pid, code);
    if (code == 127) netmgr_log("Failed to udhcpc, %s\n", "cannot execute /sbin/udhcpc");
    return code == 0 && !watch.lost ? 0 : 1;
}
