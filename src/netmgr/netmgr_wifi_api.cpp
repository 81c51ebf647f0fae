// The public WiFi calls: scan, join, password, join by SSID, WPS sessions.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "netmgr/netmgr_wifi.h"

namespace {

// Format for the entry log line; the %s receives the calling function's name.
const char kEnter[] = "[Network Manager] >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> enter [%s]\n";

// Callers treat a null instance as failure and return 1 at once.
QX_NetMgr_Instance* instance_for(const char* fn) { return netmgr_instance_for(fn); }

// The WiFi interface of a call: the last record whose name begins with 'm'
// or 'w'. False when there is none.
bool wifi_iface(QX_NetMgr_Instance* inst, int* index) {
    // Held for the whole walk, because the records are read under inst->mutex here and changed
    // under it in set_status.
    std::lock_guard<std::mutex> g(inst->mutex);
    bool found = false;
    // No break: every match overwrites *index, so the last qualifying record wins. With records
    // "wlan0" (index 3) then "mlan1" (index 5), index becomes 5.
    for (auto& r : inst->ifaces) {
        if (r.name.empty() || (r.name[0] != 'm' && r.name[0] != 'w')) continue;
        found = true;
        if (index) *index = r.index;
    }
    return found;
}

bool socket_exists() {
    // lstat does not follow a link, so a leftover socket file at the control path still counts as
    // present.
    struct stat st;
    return lstat(QX_WPA_CTRL_PATH, &st) == 0;
}

// Starts the WiFi side when its monitor is missing (or `start` says so), or
// restarts it when wpa_supplicant's socket has gone. 0 or 1.
int ensure_side(QX_NetMgr_Instance* inst, const char* fn, bool start) {
    int rc = 0;
    // With start set, init runs without a destroy first; otherwise init runs only when the monitor
    // is not running.
    if (start || !netmgr_wifi_monitor_running(inst)) {
        netmgr_log("%s: wait for wifi monitor task\n", fn);
        rc = netmgr_wifi_init(inst);
    } else if (!socket_exists()) {
        netmgr_wifi_destroy(inst);
        rc = netmgr_wifi_init(inst);
    }
    if (rc != 0) netmgr_log("%s: failed to create monitor task, try again\n", fn);
    return rc;
}

// Null when the side is null or the control connection cannot be opened; callers fail with 1 in
// that case.
wpa_ctrl* command(QX_NetMgr_Instance* inst) { return netmgr_wifi_command(netmgr_wifi_side(inst)); }

void set_wifi_state(QX_NetMgr_Instance* inst, int state) {
    // The monitor reads inst->wifi under this mutex in its drain loop, so the write is guarded the
    // same way.
    std::lock_guard<std::mutex> g(inst->mutex);
    inst->wifi = state;
}

}  // namespace

int QX_NetMgr_ScanWifi(void) {
    static const char* fn = "QX_NetMgr_ScanWifi";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    // Stays -1 when no WiFi record exists; a record whose own index is -1 has the same effect.
    int index = -1;
    bool have = wifi_iface(inst, &index);
    // Forces a start when there is no usable WiFi record; otherwise ensure_side starts or restarts
    // only when needed.
    if (ensure_side(inst, fn, !have || index == -1) != 0) return 1;
    if (netmgr_wifi_scan(inst) != 0) {
        netmgr_log("There's WIFI monitoring task %p\n", static_cast<void*>(inst->wifiMonitor));
        return 1;
    }
    netmgr_log("%s: sent scan command\n", fn);
    return 0;
}

namespace {

// Steps shared by the joins once the key is saved.
int join_prepare(QX_NetMgr_Instance* inst, const char* fn) {
    // Fails before touching wpa_supplicant when no record named with 'm' or 'w' exists; the index
    // is not needed here.
    if (!wifi_iface(inst, nullptr)) {
        netmgr_log("%s: no WIFI device, insert the card first\n", fn);
        return 1;
    }
    return ensure_side(inst, fn, false);
}

}  // namespace

int QX_NetMgr_JoinWifi(int index) {
    static const char* fn = "QX_NetMgr_JoinWifi";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    netmgr_log(kEnter, fn);
    // A single space is stored as the key for this join; a failed save is only logged and the join
    // goes on.
    if (QX_DC_WiFi_Save_Key_To_File(QX_NETMGR_PASSWORD_FILE, " ") != 0)
        netmgr_log("Save key failed: %s\n", QX_NETMGR_PASSWORD_FILE);
    netmgr_log("%s: joining ap %d\n", fn, index);
    if (join_prepare(inst, fn) != 0) return 1;
    // netmgr_wifi_enable updates or adds the configured network for this scan index, then selects
    // it.
    if (netmgr_wifi_enable(inst, index) != 0) {
        netmgr_log("%s: enable network id %d failed\n", fn, index);
        return 1;
    }
    // Sent once SELECT_NETWORK is accepted, not when the association completes.
    netmgr_send(inst, QX_DC_EVENT_WIFI_CONNECTED, 3, 1);
    return 0;
}

int QX_NetMgr_PasswdWifi(int index, const char* key) {
    static const char* fn = "QX_NetMgr_PasswdWifi";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    // Any refusal by netmgr_refuse_controls on the key ends the call with 1 before anything is
    // changed.
    if (netmgr_refuse_controls(fn, {key})) return 1;
    // The address of "wlif0" is dropped before the new key is saved and applied.
    QX_NetMgr_DelAddr("wlif0");
    // A null key is saved as the empty string.
    if (QX_DC_WiFi_Save_Key_To_File(QX_NETMGR_PASSWORD_FILE, key ? key : "") != 0)
        netmgr_log("Save key failed: %s\n", QX_NETMGR_PASSWORD_FILE);
    if (join_prepare(inst, fn) != 0) return 1;
    if (netmgr_wifi_password(inst, index, key) != 0) {
        netmgr_log("%s: change password for network %d failed\n", fn, index);
        return 1;
    }
    netmgr_send(inst, QX_DC_EVENT_WIFI_CONNECTED, 3, 1);
    return 0;
}

int QX_NetMgr_JoinWifi_Manual(const char* ssid, int type, const char* key) {
    static const char* fn = "QX_NetMgr_JoinWifi_Manual";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    if (!ssid) {
        netmgr_log("%s: no ssid\n", fn);
        return 1;
    }
    // Any type other than 0 needs a key.
    if (type != 0 && !key) return 1;
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    // Without a command connection, the cache below is not consulted.
    if (!command(inst)) return 1;
    int index = 0;
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        // Until haveFirst is set the cache is not searched at all, even if it holds entries.
        if (!side->haveFirst) {
            netmgr_log("No wifi cache");
            return 1;
        }
        if (side->cache.empty()) netmgr_log("%s: no wifi scanned cache, can't happens here\n", fn);
        // The SSID's bytes, or its text as the scan report shows it.
        for (auto& e : side->cache)
            if (e.ssid == ssid || netmgr_ssid_encode(e.ssid) == ssid) index = e.index;
    }
    // 0 means no match, so a cache entry whose index is 0 can never be joined this way.
    if (index == 0) {
        netmgr_log("%s: no such id yet\n", fn);
        return 1;
    }
    if (!key) return 1;  // an open network without a key: nothing is joined
    // Type 0 reaches this point only with a key, and that combination is refused.
    if (type == 0) {
        netmgr_log("%s: Open AP with key\n", fn);
        return 1;
    }
    // For types 1 and 2 the key given here is not used: JoinWifi stores a single space as the key.
    if (type == 1 || type == 2) {
        if (QX_NetMgr_JoinWifi(index) != 0) return 1;
        netmgr_log("%s: joined network %d\n", fn, index);
        return 0;
    }
    // Every other type sets the key through PasswdWifi, which also enables the network.
    if (QX_NetMgr_PasswdWifi(index, key) != 0) return 1;
    netmgr_log("%s: joined secure network %d\n", fn, index);
    return 0;
}

int QX_NetMgr_WPS_PBC(const char* bssid) {
    static const char* fn = "QX_NetMgr_WPS_PBC";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    wpa_ctrl* c = command(inst);
    if (!c) return 1;
    std::string cmd = "WPS_PBC";
    // The BSSID is appended only when longer than 8 characters; otherwise, or when null, the
    // session has no target.
    if (bssid && std::strlen(bssid) > 8) cmd += std::string(" ") + bssid;
    // State 9 is set before sending and stays set even if the command fails; in that state the
    // monitor hands non-scan events to netmgr_wifi_event.
    set_wifi_state(inst, 9);
    if (wpa_ctrl_command(c, cmd.c_str()) == 0) {
        netmgr_log("%s: push the button on AP within 2 minutes\n", fn);
        return 0;
    }
    netmgr_log("%s: failed to start WPS_PBC session. cmdbuf=%s\n", fn, cmd.c_str());
    return 1;
}

int QX_NetMgr_WPS_PIN(const char* bssid, const char* pin) {
    static const char* fn = "QX_NetMgr_WPS_PIN";
    QX_NetMgr_Instance* inst = instance_for(fn);
    if (!inst) return 1;
    wpa_ctrl* c = command(inst);
    if (!c) return 1;
    std::string cmd;
    // A PIN of 8 or more characters registers with the AP's PIN (WPS_REG); otherwise WPS_PIN asks
    // wpa_supplicant to start a PIN session.
    if (pin && std::strlen(pin) >= 8) {
        netmgr_log("%s: with AP's pin_code, try register\n", fn);
        if (bssid) {
            netmgr_log("%s: trying bssid \"%s\" \n", fn, bssid);
            cmd = std::string("WPS_REG ") + bssid + " " + pin;
        } else {
            netmgr_log("%s: no bssid, try wildly\n", fn);
            cmd = std::string("WPS_REG any ") + pin;
        }
    } else {
        netmgr_log("%s: warnning null pin_code\n", fn);
        if (bssid) {
            netmgr_log("%s: trying bssid \"%s\" \n", fn, bssid);
            cmd = std::string("WPS_PIN ") + bssid;
        } else {
            netmgr_log("%s: no bssid, try wildly\n", fn);
            cmd = "WPS_PIN any";
        }
    }
    // Set before sending, as in the push-button call, so the monitor forwards the session's
    // events.
    set_wifi_state(inst, 9);
    char reply[QX_WPA_CTRL_REPLY_SIZE];
    size_t len = sizeof reply;
    if (wpa_ctrl_command_reply(c, cmd.c_str(), reply, &len) != 0) {
        netmgr_log("%s: can't process PIN command\n", fn);
        return 1;
    }
    // With no PIN, the reply is the PIN that wpa_supplicant generated; anything under 8 characters
    // counts as failure.
    if (!pin) {
        if (std::strlen(reply) < 8) {
            netmgr_log("%s: can't generate correct pin code\n", fn);
            return 1;
        }
        netmgr_log("%s: get pin code, input it into router\n", fn);
        netmgr_log("[PIN_CODE] = %s\n", reply);
        return 0;
    }
    // Any non-null PIN is judged by an "OK" reply, including one under 8 characters that took the
    // WPS_PIN path.
    if (std::strncmp(reply, "OK", 2) == 0) return 0;
    netmgr_log("%s: can't process reg command\n", fn);
    return 1;
}
