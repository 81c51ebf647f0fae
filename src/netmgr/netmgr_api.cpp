// The manager's public calls: IP and DNS settings and link checks. The WiFi
// calls are the WiFi module's.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "netmgr/netmgr_internal.h"
#include "netmgr/netmgr_wifi.h"

namespace {

// Busy flag read by QX_NetMgr_IsBusy and written by QX_NetMgr_SetIdle; only the value 2 means
// idle, so the manager reads as busy from the start until SetIdle is called.
std::atomic<int> g_busy{0};

// Entry trace printed with the public call's name; here only QX_NetMgr_SetIPMode prints it.
const char kEnter[] = "[Network Manager] >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> enter [%s]\n";

// The public calls resolve the current instance through here, so a missing instance is logged with
// the caller's name and the call returns 1.
QX_NetMgr_Instance* instance_for(const char* fn) { return netmgr_instance_for(fn); }

// Deleter for the texts the __QX_NetMgr_get* helpers hand back; HeapText releases each with
// std::free when it leaves scope, also on an early return or at the end of a loop pass.
struct Freer {
    void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, Freer>;

// The state word of a kind (0 overall, 1 wired, 2 WiFi, 3 internet); -1 for others.
int kind_state(QX_NetMgr_Instance* inst, int kind) {
    // The words are read under the instance mutex, the same lock writers such as
    // QX_NetMgr_CheckFinished take, so a caller gets one consistent value; the lock is released
    // before the caller acts on it.
    std::lock_guard<std::mutex> g(inst->mutex);
    switch (kind) {
        case 0:
            return inst->overall;
        case 1:
            return inst->wired;
        case 2:
            return inst->wifi;
        case 3:
            return inst->internet;
        default:
            return -1;
    }
}

// A name starting with 'm' or 'w' takes the WiFi paths below: extra records in the IP and DNS
// files, forced DHCP DNS mode, and the record scan in QX_NetMgr_CheckDev.
bool is_wifi_name(const char* n) {
    return n && (n[0] == 'm' || n[0] == 'w');
}

// Parses exactly a dotted quad ("a.b.c.d", nothing before or after it);
// false otherwise.
bool quad(const char* text, in_addr* out) {
    return text && inet_pton(AF_INET, text, out) == 1;
}

}  // namespace

// Records the request in the settings files, checks the device and the overall link, stores the
// mode in the matching records, saves the interfaces file and applies it. Returns 0 on success and
// 1 at the first failed step; the event is sent only after the interface was set.
int QX_NetMgr_SetIPMode(const char* name, int mode) {
    static const char* fn = "QX_NetMgr_SetIPMode";
    netmgr_log(kEnter, fn);
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (!name) {
        netmgr_log("%s: null device name\n", fn);
        return 1;
    }
    if (netmgr_refuse_controls(fn, {name})) return 1;
    netmgr_make_settings_dir(fn);
    // The active network and, for a WiFi name asking for DHCP, the IP file are written before the
    // device is looked up, so they hold the request even when a later check refuses it.
    QX_DC_Save_Active_Network_To_File(QX_NETMGR_ACTIVE_FILE, name);
    if (is_wifi_name(name) && mode == QX_NETMGR_MODE_DHCP)
        QX_DC_Save_IP_To_File(QX_NETMGR_IP_FILE, QX_NETMGR_MODE_DHCP, nullptr, nullptr, nullptr, nullptr);
    int index = __QX_NetMgr_getIfIndex(name);
    if (index < 0) {
        netmgr_log("%s, No such device %s\n", fn, name);
        return 1;
    }
    // An overall state word of 0 ends the call; any nonzero word lets it go on.
    if (kind_state(inst, 0) == 0) {
        netmgr_log("%s: no physical connections, discard ... \n", fn);
        return 1;
    }
    QX_NetMgr_Iface* rec = nullptr;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        // Each record with this name gets the new mode; rec keeps the first one so its status can
        // be set after the lock is dropped.
        for (auto& r : inst->ifaces) {
            if (r.name != name) continue;
            r.ipMode = mode;
            if (r.index != index) {
                netmgr_log("%s: dev index %d not right\n", fn, r.index);
                return 1;
            }
            if (!rec) rec = &r;
        }
    }
    if (mode == QX_NETMGR_MODE_DHCP) netmgr_log("%s: Trying to set dhcp for interface %s\n", fn, name);
    if (mode == QX_NETMGR_MODE_STATIC) netmgr_log("%s: Trying to set static for interface %s\n", fn, name);
    // The save comes before the apply because __QX_NetMgr_setIface re-reads the interfaces file
    // and takes the mode from it; a failed save is only logged, and the apply then uses whatever
    // mode the file still holds.
    if (QX_NetMgr_saveConfig() != 0) netmgr_log("%s: update config file for %s failed\n", fn, name);
    if (__QX_NetMgr_setIface(index) != 0) {
        netmgr_log("%s: failed to invoke dhcp mode, value %d\n", fn, mode);
        return 1;
    }
    // rec points into inst->ifaces, so its status is written under the instance mutex again.
    if (rec) {
        std::lock_guard<std::mutex> g(inst->mutex);
        rec->status = QX_NETMGR_STAT_CONFIGURED;
    }
    netmgr_send(inst, QX_DC_EVENT_NET_IPMODE_SET, 3, 0);
    return 0;
}

namespace {

// Shared body of the two getters: dns picks dnsMode, otherwise ipMode, from the first record with
// this name. Returns 1 for a null argument, an unknown device or a device without a record,
// leaving *out untouched.
int get_mode(const char* fn, const char* name, int* out, bool dns) {
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst || !name || !out) return 1;
    if (__QX_NetMgr_getIfIndex(name) < 0) {
        netmgr_log("%s, No such device %s\n", fn, name);
        return 1;
    }
    std::lock_guard<std::mutex> g(inst->mutex);
    for (auto& r : inst->ifaces) {
        if (r.name != name) continue;
        *out = dns ? r.dnsMode : r.ipMode;
        return 0;
    }
    return 1;
}

}  // namespace

int QX_NetMgr_GetIPMode(const char* name, int* mode) {
    return get_mode("QX_NetMgr_GetIPMode", name, mode, false);
}
int QX_NetMgr_GetDNSMode(const char* name, int* mode) {
    return get_mode("QX_NetMgr_GetDNSMode", name, mode, true);
}

// Stores a DNS mode on the first record with this name; nothing is written to the resolver file or
// applied to the interface here. A WiFi name always gets DHCP, whatever mode was asked, and the
// DNS file records that before the device is checked. Returns 1 when no record has the name.
int QX_NetMgr_SetDNSMode(const char* name, int mode) {
    static const char* fn = "QX_NetMgr_SetDNSMode";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (!name) {
        netmgr_log("%s: null device name\n", fn);
        return 1;
    }
    if (netmgr_refuse_controls(fn, {name})) return 1;
    netmgr_make_settings_dir(fn);
    QX_DC_Save_Active_Network_To_File(QX_NETMGR_ACTIVE_FILE, name);
    if (is_wifi_name(name)) {
        QX_DC_Save_DNS_To_File(QX_NETMGR_DNS_FILE, QX_NETMGR_MODE_DHCP, nullptr, nullptr);
        mode = QX_NETMGR_MODE_DHCP;
    }
    if (__QX_NetMgr_getIfIndex(name) < 0) {
        netmgr_log("%s, No such device %s\n", fn, name);
        return 1;
    }
    std::lock_guard<std::mutex> g(inst->mutex);
    for (auto& r : inst->ifaces) {
        if (r.name != name) continue;
        r.dnsMode = mode;
        return 0;
    }
    return 1;
}

int QX_NetMgr_SetDNSServer(const char* dns1, const char* dns2) {
    static const char* fn = "QX_NetMgr_SetDNSServer";
    if (!instance_for(fn)) return 1;
    if (!dns1 || !dns2 || !*dns1 || !*dns2) {
        netmgr_log("%s, none DNS setting\n", fn);
        return 1;
    }
    if (netmgr_refuse_controls(fn, {dns1, dns2})) return 1;
    // Both addresses are checked before anything is written, so one bad server leaves the resolver
    // file and the DNS file unchanged.
    for (const char* server : {dns1, dns2}) {
        if (!netmgr_dns_address(server)) {
            netmgr_log("%s: %s is not a valid DNS address\n", fn, server);
            return 1;
        }
    }
    netmgr_make_settings_dir(fn);
    netmgr_make_resolv(fn);
    std::string text =
        std::string("#Generated by qxp 0.1 \n") + "nameserver " + dns1 + "\n" + "nameserver " + dns2 + "\n";
    if (netmgr_write_resolv(text) != 0) return 1;
    QX_DC_Save_DNS_To_File(QX_NETMGR_DNS_FILE, QX_NETMGR_MODE_STATIC, dns1, dns2);
    netmgr_log("%s: dns1 %s, dns2 %s\n", fn, dns1, dns2);
    return 0;
}

// The device type serves as the kind for kind_state, so a type of 1 or 2 checks the wired or WiFi
// word, and type 4 is refused. The servers come from the one resolver file, so every accepted name
// reads the same two entries.
int QX_NetMgr_GetDNSServer(const char* name, char* dns1, char* dns2) {
    static const char* fn = "QX_NetMgr_GetDNSServer";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (!name) {
        netmgr_log("%s: null device name\n", fn);
        return 1;
    }
    int type = QX_DC_Network_Device_Type(name);
    if (type == 4 || !dns1 || !dns2) return 1;
    // kind_state answers -1 for a type outside 0 to 3, which is not 0, so such a device is not
    // treated as down.
    if (kind_state(inst, type) == 0) {
        netmgr_log("%s: device down, clear such information.\n", fn);
        return 1;
    }
    netmgr_make_settings_dir(fn);
    netmgr_make_resolv(fn);
    FILE* f = std::fopen(QX_NETMGR_RESOLV_FILE, "re");
    if (!f) return 1;
    netmgr_read_resolv(f, dns1, dns2, fn);
    std::fclose(f);
    netmgr_log("%s: dns1 %s,dns2 %s\n", fn, dns1, dns2);
    return 0;
}

// Validates the request fully, then marks the record read, sets address and mask with the derived
// broadcast, sets the gateway, switches the record to static and saves the interfaces file. A
// failed check returns 1 before the interface is touched.
int QX_NetMgr_SetIPv4(const char* name, const char* addr, const char* mask, const char* gw) {
    static const char* fn = "QX_NetMgr_SetIPv4";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    // The files record the request first, also one that is refused; a NULL
    // text is recorded empty and refused before anything is parsed (the
    // broadcast is made from the address and the netmask).
    if (netmgr_refuse_controls(fn, {name, addr, mask, gw})) return 1;
    in_addr a{}, k{}, g{};
    const bool aOk = quad(addr, &a), kOk = quad(mask, &k);
    // Stays empty unless both the address and the mask parse; the WiFi IP file then records an
    // empty broadcast.
    char bcast[INET_ADDRSTRLEN] = "";
    if (aOk && kOk) {
        in_addr b{};
        b.s_addr = a.s_addr | ~k.s_addr;
        inet_ntop(AF_INET, &b, bcast, sizeof bcast);
    }
    netmgr_make_settings_dir(fn);
    QX_DC_Save_Active_Network_To_File(QX_NETMGR_ACTIVE_FILE, name);
    if (is_wifi_name(name))
        QX_DC_Save_IP_To_File(QX_NETMGR_IP_FILE, QX_NETMGR_MODE_STATIC, addr, mask, bcast, gw);
    if (!name) {
        netmgr_log("%s: null device name\n", fn);
        return 1;
    }
    if (!addr || !mask || !gw) {
        netmgr_log("%s: missing address, netmask or gateway\n", fn);
        return 1;
    }
    int index = __QX_NetMgr_getIfIndex(name);
    if (index < 0) {
        netmgr_log("%s, No such device %s\n", fn, name);
        return 1;
    }
    if (!aOk) {
        netmgr_log("%s: %s is not a valid IP address\n", fn, addr);
        return 1;
    }
    const uint32_t ha = ntohl(a.s_addr);
    if ((ha & 0xff) == 0) {
        netmgr_log("%s: %s is not a valid IP address, last byte zero\n", fn, addr);
        return 1;
    }
    if ((ha >> 24) == 0) {
        netmgr_log("%s: %s is not a valid IP address, first byte zero\n", fn, addr);
        return 1;
    }
    // A mask without a dot gets its own message before the dotted-quad parse result is looked at.
    if (!std::strchr(mask, '.')) {
        netmgr_log("%s: %s is not a valid IP netmask\n", fn, mask);
        return 1;
    }
    if (!kOk) {
        netmgr_log("%s: %s can't convert mask_addr\n", fn, mask);
        return 1;
    }
    const uint32_t hk = ntohl(k.s_addr);
    // A zero mask ends the call with 1 and no log line.
    if (hk == 0) return 1;
    uint32_t low = hk & (~hk + 1);  // lowest set bit
    uint32_t built = ~(low - 1);
    if (built != hk)
        netmgr_log("%s: %s is not bit match %08lx != %08x\n", fn, mask, static_cast<unsigned long>(built),
                   hk);
    if (!std::strchr(gw, '.')) {
        netmgr_log("%s: %s is not a valid IP address\n", fn, gw);
        return 1;
    }
    if (!quad(gw, &g)) {
        netmgr_log("%s: %s is not a valid gw address\n", fn, gw);
        return 1;
    }
    const uint32_t hg = ntohl(g.s_addr);
    if ((hg & 0xff) == 0) {
        netmgr_log("%s: %s is not a valid gw address, last byte zero\n", fn, gw);
        return 1;
    }
    if ((hg >> 24) == 0) {
        netmgr_log("%s: %s is not a valid gw address, first byte zero\n", fn, gw);
        return 1;
    }
    if ((hg & built) != (ha & built)) {
        netmgr_log("%s: %s is not in the same subnet\n", fn, gw);
        return 1;
    }
    if (QX_DC_Network_Device_Type(name) == 4) {
        netmgr_log("%s: wrong device name\n", fn);
        return 1;
    }
    if (ha == 0xffffffffu || hk == 0xffffffffu) {
        netmgr_log("%s: wrong format, ipaddr(%s) or netmask(%s)\n", fn, addr, mask);
        return 1;
    }
    QX_NetMgr_Iface* rec = nullptr;
    {
        std::lock_guard<std::mutex> l(inst->mutex);
        // The loop has no break, so rec ends as the last record with this name.
        for (auto& r : inst->ifaces)
            if (r.name == name) rec = &r;
        if (rec) rec->status = QX_NETMGR_STAT_READ;
    }
    if (!rec) {
        netmgr_log("%s, failed to find suitable config item\n", fn);
        return 1;
    }
    // The record's configLock is held through the apply and the save; __QX_NetMgr_setIface and
    // __QX_NetMgr_checkConfig hold it while they read the file and apply, so those paths and this
    // one never interleave on one record.
    std::lock_guard<std::mutex> one(rec->configLock);
    if (__QX_NetMgr_setIPv4(index, addr, mask, bcast) != 0) {
        netmgr_log("%s: ipconfig failed\n", fn);
        std::lock_guard<std::mutex> l(inst->mutex);
        rec->status = QX_NETMGR_STAT_NONE;
        return 1;
    }
    {
        std::lock_guard<std::mutex> l(inst->mutex);
        rec->address = addr;
        rec->netmask = mask;
        rec->broadcast = std::string(bcast);
    }
    // A failed gateway still stores the gateway text but leaves the status NONE.
    if (__QX_NetMgr_setGW(index, gw) != 0) {
        netmgr_log("IP gateway setup %s fail\n", gw);
        std::lock_guard<std::mutex> l(inst->mutex);
        rec->gateway = gw;
        rec->status = QX_NETMGR_STAT_NONE;
        return 1;
    }
    {
        std::lock_guard<std::mutex> l(inst->mutex);
        rec->gateway = gw;
        netmgr_log("%s, default gw is %s\n", fn, gw);
        // Forcing static mode makes the following save write this address block instead of a dhcp
        // line.
        if (rec->ipMode != QX_NETMGR_MODE_STATIC) {
            netmgr_log("%s, warning, not in static config\n", fn);
            rec->ipMode = QX_NETMGR_MODE_STATIC;
        }
        rec->status = QX_NETMGR_STAT_CONFIGURED;
    }
    // A failed save returns 1 although the interface already carries the new settings.
    if (QX_NetMgr_saveConfig() != 0) {
        netmgr_log("%s, can't save configuration\n", fn);
        return 1;
    }
    return 0;
}

// Copies the live address, mask and gateway into the caller's buffers, which need 16 bytes each,
// since each copy is cut to 15 characters and a NUL. The broadcast must also be readable for
// success, but is not returned.
int QX_NetMgr_GetIPv4(const char* name, char* addr, char* mask, char* gw) {
    static const char* fn = "QX_NetMgr_GetIPv4";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (!name) {
        netmgr_log("%s: null device name\n", fn);
        return 1;
    }
    int type = QX_DC_Network_Device_Type(name);
    if (type == 4) {
        netmgr_log("%s: wrong device name\n", fn);
        return 1;
    }
    if (kind_state(inst, type) == 0) {
        netmgr_log("%s: device down, clear such information.\n", fn);
        return 1;
    }
    int index = __QX_NetMgr_getIfIndex(name);
    if (index < 0) {
        netmgr_log("%s, No such device %s\n", fn, name);
        return 1;
    }
    if (!addr || !mask || !gw) return 1;
    // Up to 8 passes with no pause between them; all four reads must succeed in the same pass, and
    // the texts of a partial pass are freed at its end.
    for (int attempt = 0; attempt < 8; ++attempt) {
        HeapText a(__QX_NetMgr_getAddr(name)), k(__QX_NetMgr_getMask(name)), b(__QX_NetMgr_getBcast(name)),
            g(__QX_NetMgr_getGW(index));
        if (a && k && b && g) {
            netmgr_log("%s:\tip\t%s\n\tmask\t%s\n\tgw\t%s\n", fn, a.get(), k.get(), g.get());
            std::snprintf(addr, 16, "%s", a.get());
            std::snprintf(mask, 16, "%s", k.get());
            std::snprintf(gw, 16, "%s", g.get());
            return 0;
        }
    }
    return 1;
}

// mac must hold 18 bytes; a longer text from the getter is cut to 17 characters.
int QX_NetMgr_GetMacAddress(const char* name, char* mac) {
    static const char* fn = "QX_NetMgr_GetMacAddress";
    if (!instance_for(fn)) return 1;
    if (!name || !mac || __QX_NetMgr_getIfIndex(name) < 0) {
        netmgr_log("%s, No such device %s\n", fn, name ? name : "");
        return 1;
    }
    HeapText m(__QX_NetMgr_getMAC(name));
    if (!m) {
        netmgr_log("%s: can't get hardward address\n", fn);
        return 1;
    }
    std::snprintf(mac, 18, "%s", m.get());
    netmgr_log("%s: hardward address %s\n", fn, mac);
    return 0;
}

// Reads the first line of a carrier file: -1 when nothing can be read, no number starts it or it
// overflows, otherwise 1 for a nonzero number and 0 for zero. "1\n" gives 1, "0\n" gives 0 and an
// empty file gives -1.
int netmgr_carrier(FILE* f) {
    char text[32];
    if (!std::fgets(text, sizeof text, f)) return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return -1;
    return v != 0 ? 1 : 0;
}

// Returns 0 when the kind's state word is 1. For the wired kind any other word falls back to the
// eth0 carrier file, so a carrier seen there counts as connected; other kinds return 1.
int QX_NetMgr_CheckConn(int kind) {
    static const char* fn = "QX_NetMgr_CheckConn";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (kind_state(inst, kind) == 1) {
        netmgr_log("%s: device type %d connected.\n", fn, kind);
        return 0;
    }
    if (kind == QX_NETMGR_KIND_WIRED) {
        FILE* f = std::fopen("/sys/class/net/eth0/carrier", "re");
        if (!f) {
            netmgr_log("%s: can't open /sys/class/net/eth0/carrier\n", fn);
            return 1;
        }
        const int carrier = netmgr_carrier(f);
        std::fclose(f);
        if (carrier < 0) {
            netmgr_log("%s can't access status file\n", fn);
            return 1;
        }
        if (carrier != 0) {
            netmgr_log("%s after check status, connected\n", fn);
            return 0;
        }
        return 1;
    }
    netmgr_log("%s: device type %d not connected.\n", fn, kind);
    return 1;
}

// Always 0; its one caller ignores the result.
int QX_NetMgr_CheckDevStub(void) {
    return 0;
}

// Returns 0 when the kind is usable and 1 otherwise. Kind 3 is always reported usable, the WiFi
// kind starts the status monitor and returns its result, and the remaining kinds follow their
// state word, where only 1 means available.
int QX_NetMgr_CheckDev(int kind) {
    static const char* fn = "QX_NetMgr_CheckDev";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (kind < 0 || kind > 3) return 1;
    if (kind == QX_NETMGR_KIND_INET) {
        QX_NetMgr_CheckDevStub();
        return 0;
    }
    if (kind == QX_NETMGR_KIND_WIFI) {
        bool haveWifi = false;
        {
            std::lock_guard<std::mutex> g(inst->mutex);
            // Any record with a WiFi-style name is enough; the scan does not look at link state.
            for (auto& r : inst->ifaces)
                if (is_wifi_name(r.name.c_str())) haveWifi = true;
        }
        if (!haveWifi) {
            std::printf("%s: no wifi dev\n", fn);
            return 1;
        }
        // One status monitor at a time.
        return netmgr_wifi_status_start(inst);
    }
    netmgr_log("%s checking dev %d\n", fn, kind);
    int state = kind_state(inst, kind);
    if (state == 0 || state == 2) {
        netmgr_log("%s: device down.\n", fn);
        return 1;
    }
    if (state == 1) {
        netmgr_log("%s: device available.\n", fn);
        return 0;
    }
    return 1;
}

// Ends a status report: for WiFi the word must hold 9, which is then cleared; for other kinds in
// range no word is checked. The status monitor is stopped in every accepted case; an out-of-range
// kind or a missing instance returns 1.
int QX_NetMgr_CheckFinished(int kind) {
    static const char* fn = "QX_NetMgr_CheckFinished";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst || kind < 0 || kind > 3) return 1;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        if (kind == QX_NETMGR_KIND_WIFI && inst->wifi != 9) {
            netmgr_log("%s: not in status report\n", fn);
            return 1;
        }
        // Only the WiFi word ends its WPS session; the other kinds' words
        // follow their links.
        if (kind == QX_NETMGR_KIND_WIFI) inst->wifi = 0;
    }
    // The status monitor frees its buffer as it ends.
    netmgr_wifi_status_stop(inst);
    return 0;
}

// Logs the caller's name when no instance is current, then returns null, which the caller turns
// into a failure.
QX_NetMgr_Instance* netmgr_instance_for(const char* fn) {
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) netmgr_log("mpQX_NetMgr\t:%s\n", fn);
    return inst;
}

// Returns 0 (idle) only after QX_NetMgr_SetIdle stored 2; any other value reports busy.
int QX_NetMgr_IsBusy(void) {
    return g_busy.load() == 2 ? 0 : 1;
}

int QX_NetMgr_SetIdle(void) {
    g_busy = 2;
    return 0;
}
