// The WiFi status report: the status monitor, a task that sends the selected
// network's line (its SSID, whether it is connected, the live signal
// strength) up to ten times a pause apart, and its start and stop.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "netmgr/netmgr_wifi.h"

namespace {

// Pause in milliseconds between two reports of the status monitor. It is atomic so
// netmgr_wifi_set_status_period can change it while a monitor waits; the new value is used from
// the next wait.
std::atomic<unsigned> g_statusPeriodMs{5000};

// Signal strength 0..100 from a live level (a signed number here).
int live_signal(int level) {
    // Levels above 233 give 100 and levels of 156 or less give 0. Between them the scale is linear
    // and truncated, so a level of 200 gives (200 - 156) x 1.28 = 56.32, reported as 56, and 233
    // gives 98.
    if (level > 233) return 100;
    if (level <= 156) return 0;
    return static_cast<int>((static_cast<double>(level) - 156.0) * 1.28);
}

}  // namespace

// Writes one status line into the side's status buffer and sends it as QX_DC_EVENT_WIFI_STATUS.
// Gives 1 when there is no side, no selected network, no matching cache entry, no level, or no
// callback or buffer; -1 when /proc/net/wireless cannot be read; else 0. The lock is released
// while the proc file is read and taken again to write the line.
int netmgr_wifi_check_ap(QX_NetMgr_Instance* inst, int connected) {
    const char* who = "__QX_NetMgr_WIFI_checkAP";
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    if (!side) {
        netmgr_log("mpQX_NetMgr\t:%s\n", who);
        return 1;
    }
    std::string ssid;
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        if (!side->selected) {
            netmgr_log("%s: no active ap connected\n", who);
            return 1;
        }
        if (side->cache.empty()) {
            netmgr_log("%s: no wifi scanned cache, can't happens here\n", who);
            return 1;
        }
        // With several cache entries of the selected index the last one wins, since the loop does
        // not stop at a match.
        const QX_NetMgr_ScanEntry* e = nullptr;
        for (auto& c : side->cache)
            if (c.index == side->selected) e = &c;
        if (!e || e->ssid.empty()) {
            netmgr_log("%s: no active cache, cache outdated?\n", who);
            return 1;
        }
        ssid = netmgr_ssid_encode(e->ssid);  // as the scan report shows it
    }
    std::string wireless;
    if (!netmgr_read_board_file("/proc/net/wireless", wireless)) return -1;
    bool found = false;
    int level = netmgr_wireless_level(wireless, &found);
    if (!found) {
        netmgr_log("%s: can't get device info in /proc\n", who);
        return 1;
    }
    netmgr_log("%s: get quality %d\n", who, level);
    int signal = live_signal(level);
    char* line = nullptr;
    size_t len = 0;
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        // The buffer exists only while a status monitor has it; without it or without a client
        // callback nothing is written or sent.
        if (!inst->callback.load() || !side->status) {
            netmgr_log("%s: why got there, can't update status\n", who);
            return 1;
        }
        netmgr_log("%s: signal=%d, ssid=%s\n", who, signal, ssid.c_str());
        int n = std::snprintf(side->status, QX_NETMGR_STATUS_SIZE, "ssid=\"%s\",status=\"%s\",signal_strength=%d\n",
                              ssid.c_str(), connected ? "Connected" : "Unknown", signal);
        // A failed format gives length 0 and no send; otherwise the length is taken from the
        // buffer, which snprintf kept within QX_NETMGR_STATUS_SIZE - 1 characters.
        len = n < 0 ? 0 : std::strlen(side->status);
        line = side->status;
    }
    // The buffer lives until this monitor ends, which is the thread sending.
    if (len > 1) netmgr_send(inst, QX_DC_EVENT_WIFI_STATUS, reinterpret_cast<uintptr_t>(line), len);
    return 0;
}

// Entry point for the instance netmgr_current gives.
int __QX_NetMgr_WIFI_checkAP(int connected) { return netmgr_wifi_check_ap(netmgr_current(), connected); }

// Task body started by netmgr_wifi_status_start. It needs a selected network and haveFirst, and
// allocates a zeroed status buffer when there is none. It then reports up to ten times with a
// pause of g_statusPeriodMs after each report, the last included, so at the default 5000 ms it
// runs about 50 s unless statusStop ends it early.
void* __QX_NetMgr_WIFI_statmon(void* instance) {
    const char* who = "__QX_NetMgr_WIFI_statmon";
    auto* inst = static_cast<QX_NetMgr_Instance*>(instance);
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    if (!side) {
        netmgr_log("mpQX_NetMgr\t:%s\n", who);
        return nullptr;
    }
    bool run = true;
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        if (!side->selected || !side->haveFirst) {
            netmgr_log("%s: null wifi status\n", who);
            run = false;
        } else if (!side->status) {
            side->status = new (std::nothrow) char[QX_NETMGR_STATUS_SIZE]();
            if (!side->status) {
                netmgr_log("%s: can't get enough buffer for status\n", who);
                run = false;
            }
        }
    }
    // The selection is read under the lock, but the report runs without it held across the file
    // read; a selection that changes in between is seen by the next report.
    for (int i = 0; run && i < 10; ++i) {
        int selected;
        {
            std::lock_guard<std::recursive_mutex> g(side->lock);
            selected = side->selected;
        }
        netmgr_wifi_check_ap(inst, selected != 0 ? 1 : 0);
        std::unique_lock<std::recursive_mutex> g(side->lock);
        // The predicate makes a stop raised before this wait (statusStop already true) end it at
        // once, and covers spurious wake-ups.
        side->statusCond.wait_for(g, std::chrono::milliseconds(g_statusPeriodMs.load()),
                                  [&] { return side->statusStop; });
        if (side->statusStop) break;
    }
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        // Only a monitor that got past its checks frees the buffer; one that did not run leaves
        // side->status as it found it.
        if (run) {
            delete[] side->status;
            side->status = nullptr;
        }
    }
    side->statusRunning = false;  // nothing of the side is touched after this
    return nullptr;
}

// Starts the monitor unless one is running (0 then too); 1 when there is no side or the task
// cannot be created.
int netmgr_wifi_status_start(QX_NetMgr_Instance* inst) {
    const char* who = "QX_NetMgr_CheckDev";
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    if (!side) return 1;
    std::lock_guard<std::recursive_mutex> g(side->lock);
    if (side->statusRunning.load()) return 0;
    // A handle left behind belongs to a monitor that has ended (statusRunning false), so the join
    // returns and releases it before the handle is reused.
    if (side->statusTask) QX_OSAL_Task_Join(&side->statusTask);  // ended by itself
    netmgr_log("%s: no status buffer, creating task for WIFI checking\n", who);
    side->statusStop = false;
    // Set under the lock before the task exists, so a second start cannot create another monitor
    // meanwhile; the monitor clears it as its last step.
    side->statusRunning = true;
    if (QX_OSAL_Task_CreateEx(&side->statusTask, __QX_NetMgr_WIFI_statmon, inst, 0, 0) != QX_OK) {
        side->statusRunning = false;
        side->statusTask = nullptr;
        netmgr_log("%s, can't create task for WIFI status checking\n", who);
        return 1;
    }
    return 0;
}

// Raises statusStop and wakes the monitor's wait, then joins it outside the lock, because the
// monitor needs the lock to leave its wait and free the buffer.
void netmgr_wifi_status_stop(QX_NetMgr_Instance* inst) {
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    if (!side) return;
    QX_OSAL_Task task = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(side->lock);
        side->statusStop = true;
        side->statusCond.notify_all();
        QX_OSAL_Task self = nullptr;
        // Called from its own report (the client's callback): it ends by itself
        // and is joined by the next start or stop.
        if (QX_OSAL_Task_Self(&self) == QX_OK && self == side->statusTask) return;
        task = side->statusTask;
        // Clearing the handle under the lock leaves nothing for a concurrent stop or start to join
        // a second time.
        side->statusTask = nullptr;
    }
    if (task) QX_OSAL_Task_Join(&task);
}

void netmgr_wifi_set_status_period(unsigned ms) { g_statusPeriodMs = ms; }
