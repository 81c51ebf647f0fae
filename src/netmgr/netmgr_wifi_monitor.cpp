// The WiFi monitor: its task (started and stopped with the WiFi side) and
// its body, which receives wpa_supplicant's events, reads scan results and
// starts wpa_supplicant again when it is gone.
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "netmgr/netmgr_wifi.h"

namespace {

std::atomic<unsigned> g_retryMs{500};
std::atomic<unsigned> g_eventWaitMs{10000};

void wake(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
}

// The monitor's attachment or its end, told to a start that waits for it.
void tell_monitor(QX_NetMgr_WifiSide* side, std::atomic<bool>& flag, bool value) {
    std::lock_guard<std::mutex> g(side->attachLock);
    flag = value;
    side->attachCond.notify_all();
}

}  // namespace

// Starts the WiFi monitor unless one runs (under side->life).
bool netmgr_wifi_monitor_start(QX_NetMgr_Instance* inst, QX_NetMgr_WifiSide* side, const char* who) {
    if (inst->wifiMonitor && side->monRunning.load()) return true;
    if (inst->wifiMonitor) QX_OSAL_Task_Join(&inst->wifiMonitor);  // it ended by itself
    if (side->monWake < 0) side->monWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t drained;
    while (side->monWake >= 0 && read(side->monWake, &drained, sizeof drained) > 0) {
    }
    side->monStop = 0;
    side->monAttached = false;
    side->monRunning = true;
    if (QX_OSAL_Task_CreateEx(&inst->wifiMonitor, __QX_NetMgr_WIFI_mon, inst, 0, 0) != QX_OK) {
        side->monRunning = false;
        inst->wifiMonitor = nullptr;
        netmgr_log("%s, can't create task for WIFI monitoring", who);
        return false;
    }
    // A scan asked for right after the start has its results announced to
    // an attached monitor: wait (bounded) for the attachment.
    std::unique_lock<std::mutex> g(side->attachLock);
    side->attachCond.wait_for(g, std::chrono::seconds(2),
                              [&] { return !side->monRunning.load() || side->monAttached.load(); });
    return true;
}

// Ends the WiFi monitor and joins it (under side->life); false when called
// on the monitor itself (from an event it handed to the client).
bool netmgr_wifi_monitor_stop(QX_NetMgr_Instance* inst, QX_NetMgr_WifiSide* side, const char* who) {
    if (!inst->wifiMonitor) return true;
    side->monStop = 1;
    wake(side->monWake);
    QX_OSAL_Task self = nullptr;
    if (QX_OSAL_Task_Self(&self) == QX_OK && self == inst->wifiMonitor) {
        netmgr_log("%s, can't destroy task for WIFI monitoring", who);
        return false;
    }
    if (QX_OSAL_Task_Join(&inst->wifiMonitor) != QX_OK)
        netmgr_log("%s, can't destroy task for WIFI monitoring", who);
    inst->wifiMonitor = nullptr;
    return true;
}

bool netmgr_wifi_monitor_running(QX_NetMgr_Instance* inst) {
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    return side && side->monRunning.load();
}

void netmgr_wifi_set_timing(unsigned statusPeriodMs, unsigned retryMs, unsigned eventWaitMs) {
    netmgr_wifi_set_status_period(statusPeriodMs);
    g_retryMs = retryMs;
    g_eventWaitMs = eventWaitMs;
}

namespace {

struct Monitor {
    Monitor(QX_NetMgr_Instance* i, QX_NetMgr_WifiSide* s) : inst(i), side(s) {}
    QX_NetMgr_Instance* inst;
    QX_NetMgr_WifiSide* side;
    const char* who = "__QX_NetMgr_WIFI_mon";
    wpa_ctrl* conn = nullptr;
    unsigned pauseMs = g_retryMs.load();
    int restarts = 0;
    char buf[QX_WPA_CTRL_REPLY_SIZE];

    bool stopped() const { return side->monStop.load() != 0 || inst->stopping.load() != 0; }

    // Waits for the wake descriptor at most ms; false when asked to stop.
    bool pause(unsigned ms) {
        pollfd p{side->monWake, POLLIN, 0};
        if (!stopped()) poll(&p, 1, static_cast<int>(ms));
        return !stopped();
    }
    // The next retry's pause: 0.5 s doubling to 10 s (twenty times the first).
    bool back_off() {
        unsigned ms = pauseMs;
        unsigned cap = g_retryMs.load() * 20;
        pauseMs = pauseMs * 2 > cap ? cap : pauseMs * 2;
        return pause(ms);
    }

    void close_conn() {
        wpa_ctrl_close(conn);
        conn = nullptr;
        side->monAttached = false;
    }

    // Starts wpa_supplicant anew while the monitor's restarts last; false
    // when the monitor ends.
    bool restart() {
        if (restarts >= QX_NETMGR_WPA_RESTARTS) return true;
        ++restarts;
        int code = netmgr_wifi_start_daemon(inst, &side->monStop, who, "%s: execute wpa at %d status %d\n");
        if (code < 0) return false;
        return code != 255 || netmgr_wifi_refused(who) == 0;
    }

    // A PING that failed. The daemon lives while the pid of its pid file
    // runs (validated as for its stop) or, without such a pid, while it
    // answers on a new connection: it was only slow, and the connection is
    // kept (with its attachment, so no event is missed) for the next quiet
    // wait to ask again. The connection is given up only when the daemon's
    // socket it was made to is gone (the daemon made it anew: a new
    // connection reaches it), or when the daemon is dead: then its socket is
    // removed (it would be taken for a running daemon) and a new daemon
    // started. False when the monitor ends.
    bool missed_ping() {
        const bool gone = wpa_ctrl_peer_gone(conn);
        const bool lives = netmgr_pid_from_file(QX_NETMGR_WPA_PIDFILE, netmgr_wifi_is_our_daemon) > 0 ||
                           netmgr_wifi_daemon_answers();
        if (lives && !gone) return true;
        close_conn();
        if (lives) return true;
        netmgr_log("%s: wpa_supplicant is gone, starting it again\n", who);
        if (netmgr_wifi_ctrl_socket_there()) unlink(QX_WPA_CTRL_PATH);
        return restart();
    }

    // Opens and attaches a connection; false when the monitor ends.
    bool connect() {
        while (!conn) {
            conn = wpa_ctrl_open(QX_WPA_CTRL_PATH);
            ++side->monOpened;
            if (!conn) {
                if (side->monOpened > 10 && !restart()) return false;
                if (!back_off()) return false;
                continue;
            }
            // Attached once per connection: wpa_supplicant would deliver
            // every event once per ATTACH.
            if (wpa_ctrl_attach(conn) != 0) {
                close_conn();
                netmgr_log("%s: attach to monitor ctrl failed, opened %d\n", who, side->monOpened);
                if (side->monOpened >= 11) return false;
                if (!back_off()) return false;
                continue;
            }
            pauseMs = g_retryMs.load();
            tell_monitor(side, side->monAttached, true);
        }
        return true;
    }

    int wifi_state() {
        std::lock_guard<std::mutex> g(inst->mutex);
        return inst->wifi;
    }

    void drain() {
        while (wpa_ctrl_pending(conn) && !stopped()) {
            int state = wifi_state();
            if (state == 5) side->monParsed = 0;
            size_t len = sizeof buf - 1;
            if (wpa_ctrl_recv(conn, buf, &len) != 0) continue;
            buf[len] = '\0';
            if (state == 6) {
                // Received and dropped: left queued it would wake every wait.
                netmgr_log("%s: not in scanning session, status %d\n", who, state);
                return;
            }
            if (len >= 2 && std::strncmp(buf, "OK", 2) == 0) {
                netmgr_log("%s, get OK, ignore\n", who);
                continue;
            }
            char* text = buf;
            size_t textLen = len;
            if (text[0] == '<') {
                char* gt = static_cast<char*>(std::memchr(buf, '>', len));
                if (gt) {
                    text = gt + 1;
                    textLen = len - static_cast<size_t>(text - buf);
                }
            }
            if (textLen >= 17 && std::strncmp(text, "CTRL-REQ-IDENTITY", 17) == 0) {
                netmgr_log("%s: got req identity: %s\n", who, text);
                return;
            }
            if (textLen < 22 || std::strncmp(text, "CTRL-EVENT-SCAN-RESULTS", 22) != 0) {
                if (state == 9) {
                    netmgr_log("%s: report wifi status %s\n", who, text);
                    netmgr_wifi_event(inst, text, textLen);
                    netmgr_log("%s: try to parse message\n", who);
                } else {
                    netmgr_log("%s: not in status monitor:%s\n", who, text);
                }
                return;
            }
            if (side->monParsed != 0) {
                netmgr_log("%s, Why compare failed? %s \n", who, text);
                continue;
            }
            if (wifi_state() == 6) {
                netmgr_log("%s: already scanned\n", who);
                return;
            }
            side->monParsed = netmgr_wifi_read_scan(inst, conn);
        }
    }

    void run() {
        if (!netmgr_wifi_log_records(inst, who)) {
            netmgr_log("%s: no WIFI devices\n", who);
            return;
        }
        if (if_nametoindex("wlif0") == 0) netmgr_log("%s: can't device index", who);
        while (!stopped()) {
            if (!connect()) break;
            pollfd p[2] = {{wpa_ctrl_get_fd(conn), POLLIN, 0}, {side->monWake, POLLIN, 0}};
            int r = poll(p, 2, static_cast<int>(g_eventWaitMs.load()));
            if (stopped()) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                std::perror("select");
                if (wpa_ctrl_detach(conn) != 0) netmgr_log("%s: detach from ctrl failed\n", who);
                break;
            }
            if (r == 0) {
                size_t len = sizeof buf;
                int q = wpa_ctrl_request(conn, "PING", 4, buf, &len, nullptr);
                if (q != 0 || len < 4 || std::strncmp(buf, "PONG", 4) != 0) {
                    netmgr_log("wpa_supplicant did not reply to PING command - exiting, buf %s, len %d\n",
                               q == 0 ? buf : "", q == 0 ? static_cast<int>(len) : q);
                    if (!missed_ping()) break;
                }
                continue;
            }
            drain();
        }
        close_conn();
    }
};

}  // namespace

void* __QX_NetMgr_WIFI_mon(void* instance) {
    auto* inst = static_cast<QX_NetMgr_Instance*>(instance);
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t:%s\n", "__QX_NetMgr_WIFI_mon");
        return nullptr;
    }
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    {
        Monitor m(inst, side);
        side->monParsed = 0;
        side->monOpened = 0;
        m.run();
    }
    tell_monitor(side, side->monRunning, false);
    return nullptr;
}
