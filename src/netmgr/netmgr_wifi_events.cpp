// wpa_supplicant's unsolicited messages.
#include <net/if.h>

#include <cstring>
#include <string>

#include "netmgr/netmgr_wifi.h"

namespace {

// Tag put in front of every log line of the event handler.
const char* const kWho = "__qx_netmgr_msg_cb";

// The status of the interface record with that kernel index; false when none.
bool set_status(QX_NetMgr_Instance* inst, int ifindex, int status) {
    // Only the first record with a non-empty name and that kernel index is updated, under
    // inst->mutex.
    std::lock_guard<std::mutex> g(inst->mutex);
    for (auto& r : inst->ifaces) {
        if (r.name.empty() || r.index != ifindex) continue;
        r.status = status;
        return true;
    }
    return false;
}

void connected(QX_NetMgr_Instance* inst, bool stateFirst) {
    // Without a client callback, neither the state nor the event changes.
    if (!inst->callback.load()) return;
    // stateFirst decides whether inst->wifi becomes 6 before or after the client hears of the
    // connection.
    if (stateFirst) {
        std::lock_guard<std::mutex> g(inst->mutex);
        inst->wifi = 6;
    }
    netmgr_send(inst, QX_DC_EVENT_WIFI_CONNECTED, 2, 1);
    if (!stateFirst) {
        std::lock_guard<std::mutex> g(inst->mutex);
        inst->wifi = 6;
    }
}

}  // namespace

void netmgr_wifi_event(QX_NetMgr_Instance* inst, const char* text, size_t len) {
    if (!inst || !text) {
        netmgr_log("%s, failed to get then handler\n", kWho);
        return;
    }
    // Looked up for every event; when "wlif0" does not exist, the event is dropped after logging.
    unsigned idx = if_nametoindex("wlif0");
    if (idx == 0) {
        netmgr_log("%s: Can't get dev index value\n", kWho);
        return;
    }
    int ifindex = static_cast<int>(idx);
    // A prefix counts only within the received length.
    auto is = [&](const char* prefix, size_t n) { return len >= n && std::strncmp(text, prefix, n) == 0; };
    // Only the first 22 characters are compared, and only while the received length covers them.
    if (is("CTRL-EVENT-SCAN-RESULTS", 22)) {
        netmgr_log("%s: WIFI SCAN RESULT\n", kWho);
        std::lock_guard<std::mutex> g(inst->mutex);
        // Waiters on inst->cond are woken only when the state is 5; in any other state the results
        // pass unannounced.
        if (inst->wifi == 5) inst->cond.notify_all();
    } else if (is("CTRL-EVENT-CONNECTED", 18)) {
        netmgr_log("%s: WIFI connected\n", kWho);
        // 7 marks the record connected; the client is told only when such a record exists.
        if (set_status(inst, ifindex, 7))
            connected(inst, true);
        else
            netmgr_log("%s: Can't change state to connected", kWho);
    } else if (is("CTRL-EVENT-DISCONNECTED", 21)) {
        netmgr_log("%s: WIFI disconnected\n", kWho);
        if (!set_status(inst, ifindex, 8)) netmgr_log("%s: Can't change state to disconnected\n", kWho);
    } else if (len == 16 && std::memcmp(text, "WPS-AP-AVAILABLE", 16) == 0) {
        netmgr_log("%s: WIFI WPS is available\n", kWho);
    } else if (is("WPS-SUCCESS", 11) || is("CTRL-EVENT-EAP-SUCCESS", 22) ||
               is("WPA: Key negotiation completed with", 35)) {
        netmgr_log("%s: WIFI WPS succeed\n", kWho);
        // WPS, EAP and key-negotiation success all tell the client, and the state changes to 6
        // after the client is told.
        connected(inst, false);
    } else if (is("CTRL-EVENT-PASSWORD-CHANGED", 26)) {
        netmgr_log("%s: WIFI password changed\n", kWho);
    } else if (is("CTRL-EVENT-EAP-FAILURE", 22)) {
        netmgr_log("%s: WIFI failed\n", kWho);
    } else {
        // strnlen keeps the copy within len when the text has no terminator.
        std::string shown(text, strnlen(text, len));
        netmgr_log("%s: event \"%s\" is not supported\n", kWho, shown.c_str());
    }
}

// Entry point for an event delivered without an instance; the current instance handles it.
void __qx_netmgr_msg_cb(char* text, size_t len) { netmgr_wifi_event(netmgr_current(), text, len); }

