// The network manager's instance, its start and stop, the link monitor over
// rtnetlink and the link state machine.
#include <fcntl.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "netmgr/netmgr_inet.h"
#include "netmgr/netmgr_internal.h"

#ifndef IFF_LOWER_UP
// Used by netmgr_check_link as the carrier bit of a link's flags, apart from IFF_UP and
// IFF_RUNNING.
#define IFF_LOWER_UP 0x10000  // carrier (linux/if.h)
#endif

namespace {

// Read once by QX_NetMgr_mon while it sets up its socket, so a later change reaches only a monitor
// started after it.
std::atomic<int> g_monitorBuffer{0};  // receive buffer of the monitor's socket (0: the system's)
std::mutex g_instLock;                // makes and frees the instance, once each
// Set by QX_DC_NetMgr_GetInstance before the monitor starts, and cleared by QX_DC_Network_Destroy
// under g_instLock just before the instance is deleted.
std::atomic<QX_NetMgr_Instance*> g_instance{nullptr};
// Opened by QX_DC_Network_Create and closed by QX_DC_Network_Destroy, both under g_instLock for
// the open.
FILE* g_debug = nullptr;  // the debug log stream when it is a file of its own

// asctime_r writes a fixed 26-byte text ending in a newline, so BUF needs at least 26 bytes; the
// last byte is forced to a terminator in any case.
void local_time(char* buf, size_t size) {
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    asctime_r(&t, buf);
    buf[size - 1] = '\0';
}

}  // namespace

void netmgr_set_monitor_buffer(int bytes) {
    g_monitorBuffer = bytes;
}

void netmgr_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The callback is loaded once per event, so an event sent after Destroy stored null is dropped
// rather than delivered to a callback being torn down.
void netmgr_send(QX_NetMgr_Instance* inst, uint32_t event, uintptr_t p1, uintptr_t p2) {
    QX_DC_EventCallback cb = inst ? inst->callback.load() : nullptr;
    if (cb) cb(event, p1, p2);
}

QX_NetMgr_Instance* netmgr_current() {
    return g_instance.load();
}

// Double-checked creation: the unlocked load serves the common case, and the second load under
// g_instLock makes two racing first callers share one instance. The timer is only created here;
// netmgr_check_link starts it when the first link comes up.
QX_NetMgr_Instance* QX_DC_NetMgr_GetInstance(void) {
    if (QX_NetMgr_Instance* inst = g_instance.load()) return inst;
    std::lock_guard<std::mutex> hold(g_instLock);
    if (QX_NetMgr_Instance* inst = g_instance.load()) return inst;
    auto* inst = new (std::nothrow) QX_NetMgr_Instance;
    if (!inst) {
        netmgr_log("QX_DC_NetMgr_GetInstance");
        return nullptr;
    }
    // On failure this is -1: the monitor then polls only its netlink socket, and a stop is seen
    // within its 2-second poll timeout.
    inst->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (QX_OSAL_Timer_Create(&inst->timer, netmgr_inet_period(), QX_NetMgr_checkInternet, nullptr) != QX_OK)
        netmgr_log("QX_DC_NetMgr_GetInstance create timer");
    // Published before the monitor starts: it reaches the instance through it.
    g_instance = inst;
    // A monitor that cannot start leaves the instance published but without link events.
    if (QX_OSAL_Task_CreateEx(&inst->monitor, QX_NetMgr_mon, inst, 0, 0) != QX_OK) {
        inst->monitor = nullptr;
        netmgr_log("QX_DC_NetMgr_GetInstance create task");
    }
    return inst;
}

bool netmgr_mount_listed(FILE* mounts, const char* dir) {
    // Exact match of the mount point field: a second tmpfs on the run-time
    // directory would hide the running clients' pid files and sockets.
    // Whole lines, however long (a piece of a long one is no line).
    char* line = nullptr;
    // getline grows LINE as needed and reuses it across lines; it is freed once after the loop.
    size_t room = 0;
    bool listed = false;
    while (!listed && getline(&line, &room, mounts) >= 0) {
        char* save = nullptr;
        // A /proc/mounts line is "device mountpoint type options ...": the first token is skipped
        // and the second compared, so "tmpfs /run/x tmpfs rw 0 0" matches DIR "/run/x" but not
        // "/run".
        strtok_r(line, " ", &save);
        const char* mp = strtok_r(nullptr, " ", &save);
        listed = mp && std::strcmp(mp, dir) == 0;
    }
    std::free(line);
    return listed;
}

// Returns 0 when DIR already is as asked or the tmpfs mount succeeded; 1 for a null DIR, an
// unreadable /proc/mounts, a failed mount, or an unmount that was attempted.
int QX_NetMgr_SetMounted(const char* dir, int mount) {
    if (!dir) return 1;
    FILE* f = std::fopen("/proc/mounts", "re");
    if (!f) return 1;
    const bool mounted = netmgr_mount_listed(f, dir);
    std::fclose(f);
    if (mount == 0) {
        if (!mounted) return 0;
        umount(dir);
        return 1;
    }
    if (mounted) return 0;
    return ::mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0 ? 0 : 1;
}

// Returns 0 with *OUT set, or 1. The run-time tmpfs comes first, then the debug log, then the
// shared instance; a second call returns the same instance and replaces its callback.
int QX_DC_Network_Create(QX_NetMgr_Instance** out, QX_DC_EventCallback callback, uint32_t /*reserved*/) {
    if (!out || !callback) {
        netmgr_log("QX_DC_Network_Create error, null pointers\n");
        return 1;
    }
    // On a PC the manager's "killall udhcpc" and its routes would hit the PC's
    // own network: it runs only where the network is the board's.
    if (!board::owns_network()) {
        netmgr_log(
            "QX_DC_Network_Create: not in a sandbox of its own network, the network manager stays off\n");
        return 1;
    }
    if (QX_NetMgr_SetMounted(QX_NETMGR_RUN_DIR, 1) == 1) {
        netmgr_log("DC network mount tempfs failed!\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> hold(g_instLock);
        if (!g_debug) {
            // The "e" flag makes the stream close-on-exec, so the commands the manager runs do not
            // inherit it.
            FILE* dbg = std::fopen(QX_NETMGR_DEBUG_LOG, "we");
            if (dbg && std::fseek(dbg, 0, SEEK_END) != 0) {
                netmgr_log("Can't seek in debug log\n");
                std::fclose(dbg);
                dbg = nullptr;
            }
            g_debug = dbg;
            if (dbg) {
                char when[64];
                local_time(when, sizeof when);
                netmgr_log("\n === NetMgr starting at : %s --- \n", when);
            }
        }
    }
    QX_NetMgr_Instance* inst = QX_DC_NetMgr_GetInstance();
    if (!inst) {
        netmgr_log("QX_DC_Network_Create, Faile to getInstance\n");
        return 1;
    }
    *out = inst;
    inst->callback.store(callback);
    return 0;
}

// HANDLE only matters for the log line: whatever is passed, the process's one instance is torn
// down. g_instLock is held throughout, so a GetInstance racing with it waits and then builds a
// fresh instance.
int QX_DC_Network_Destroy(QX_NetMgr_Instance* handle) {
    if (!handle) netmgr_log("QX_DC_Network_Destroy");
    std::lock_guard<std::mutex> hold(g_instLock);
    QX_NetMgr_Instance* inst = g_instance.load();
    if (inst) {
        // Stop order: the monitor (woken through its poll set; a DHCP start it
        // runs is stopped), the configuration tasks, the timer, the WiFi side.
        inst->stopping = 1;
        inst->callback.store(nullptr);
        if (inst->wakeFd >= 0) {
            uint64_t one = 1;
            // Adding 1 to the eventfd counter makes it readable, so the monitor's poll returns at
            // once instead of after its timeout.
            ssize_t w = write(inst->wakeFd, &one, sizeof one);
            (void)w;
        }
        // Joined before the records are walked: once the monitor is gone, nothing calls
        // netmgr_check_link to start a new configuration task.
        if (inst->monitor) QX_OSAL_Task_Join(&inst->monitor);
        for (auto& r : inst->ifaces) {
            QX_OSAL_Task task = nullptr;
            {
                // Each task is taken out under the mutex and joined after releasing it, since the
                // task itself may need the mutex to finish.
                std::lock_guard<std::mutex> g(inst->mutex);
                task = r.task;
                r.task = nullptr;
            }
            if (task) QX_OSAL_Task_Join(&task);
        }
        if (inst->timer) {
            QX_OSAL_Timer_Stop(&inst->timer);
            QX_OSAL_Timer_Destroy(&inst->timer);
        }
        netmgr_wifi_stop(inst);
        g_instance = nullptr;
        if (inst->wakeFd >= 0) close(inst->wakeFd);
        delete inst;
    }
    char when[64];
    local_time(when, sizeof when);
    netmgr_log("\n === NetMgr stoped at : %s  \n", when);
    if (g_debug) {
        std::fclose(g_debug);
        g_debug = nullptr;
    }
    return 0;
}

// By first letter only: "eth0" gives 1, "wlan0" or "mlan0" gives 2, any other name or null gives
// 4.
int QX_DC_Network_Device_Type(const char* name) {
    if (name && name[0] == 'e') return 1;
    if (name && (name[0] == 'm' || name[0] == 'w')) return 2;
    netmgr_log("%s: wrong device name\n", __func__);
    return 4;
}

// Example: "wlan0" is WiFi, "wwan0" is INET (second letter not 'l'), "eth1" is wired, "lo" is 0.
int netmgr_link_kind(const char* name) {
    if (!name) return 0;
    if (name[0] == 'e') return QX_NETMGR_KIND_WIRED;
    if (name[0] == 'm' || name[0] == 'w') return name[1] == 'l' ? QX_NETMGR_KIND_WIFI : QX_NETMGR_KIND_INET;
    return 0;
}

// The names of the occupied records, comma-joined in slot order, in a 128-byte calloc buffer the
// caller frees; a longer list is cut short by snprintf. Null when there is no instance or no named
// record.
char* QX_NetMgr_queryDevlist(void) {
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) return nullptr;
    std::string list;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        for (const auto& r : inst->ifaces) {
            if (r.name.empty()) continue;
            if (!list.empty()) list += ",";
            list += r.name;
        }
    }
    if (list.empty()) return nullptr;
    char* out = static_cast<char*>(std::calloc(1, 128));
    if (out) std::snprintf(out, 128, "%s", list.c_str());
    return out;
}

// ---------------------------------------------------------------------------
// Link state machine

int netmgr_check_link(QX_NetMgr_Instance* inst, const char* name, int ifindex, unsigned flags) {
    // Under inst->mutex it finds or claims the record for NAME, moves the kind's state word by
    // carrier and running flags, and keeps linksUp at one count per kind; joining a task, sending
    // the event and touching the timer wait until the mutex is released.
    static const char* fn = "__QX_NetMgr_checkStatus";
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t get instance failed\n");
        return 1;
    }
    int kind = netmgr_link_kind(name);
    if (kind == QX_NETMGR_KIND_INET) netmgr_log("%s: dev_changed %d\n", fn, kind);
    if (kind != QX_NETMGR_KIND_WIRED && kind != QX_NETMGR_KIND_WIFI) return 1;

    const bool carrier = flags & IFF_LOWER_UP;
    const bool running = (flags & IFF_UP) && (flags & IFF_RUNNING);
    int event = -1;  // link event to send after the release: 1 up, 0 down
    QX_OSAL_Task toJoin = nullptr;
    bool timerStart = false, timerStop = false;
    {
        std::unique_lock<std::mutex> g(inst->mutex);
        QX_NetMgr_Iface* rec = nullptr;
        for (auto& r : inst->ifaces) {
            if (!r.name.empty() && r.name == name) {
                rec = &r;
                break;
            }
        }
        // Same name, new index: the interface was created again, so its status starts over.
        if (rec && rec->index != ifindex) {
            netmgr_log("%s, dev index no match %d:%d\n", fn, rec->index, ifindex);
            rec->status = QX_NETMGR_STAT_NONE;
            rec->index = ifindex;
        }
        // A new name takes the first empty slot, in DHCP mode with no task; when all
        // QX_NETMGR_MAX_IFACES slots are named the link is ignored.
        if (!rec) {
            for (int i = 0; i < QX_NETMGR_MAX_IFACES; ++i) {
                auto& r = inst->ifaces[i];
                if (!r.name.empty()) continue;
                r.name = name;
                r.status = QX_NETMGR_STAT_NONE;
                r.ipMode = QX_NETMGR_MODE_DHCP;
                r.index = ifindex;
                r.task = nullptr;
                rec = &r;
                netmgr_log("%s found new config item %d for %s[%d]\n", fn, i, name, ifindex);
                break;
            }
        }
        if (!rec) {
            netmgr_log("No more configure items\n");
            return 1;
        }
        int& state = kind == QX_NETMGR_KIND_WIRED ? inst->wired : inst->wifi;
        bool& counted = inst->counted[kind];
        const int before = inst->linksUp;
        if (carrier) {
            if (state == 2 && running) {
                state = 1;
                if (inst->overall == 2) inst->overall = 1;
            } else if (state == 0 && running) {
                // A record whose task still runs keeps it. If the task cannot be made, the up
                // event is still sent, outside the mutex, but the state stays 0, so the next up
                // message tries again.
                if (!rec->task) {
                    QX_OSAL_Task task = nullptr;
                    if (QX_OSAL_Task_CreateEx(&task, __QX_NetMgr_configTask, rec, 0, 0) != QX_OK) {
                        g.unlock();
                        netmgr_send(inst, QX_DC_EVENT_NET_LINK, static_cast<uintptr_t>(kind), 1);
                        netmgr_log("%s can't create task for ipconfig", fn);
                        return 1;
                    }
                    rec->task = task;
                }
                event = 1;
                state = 1;
                if (inst->overall == 2) inst->overall = 1;
                netmgr_log("%s net device %s up\n", fn, name);
            }
            // The count follows the carrier, also while the WiFi side holds
            // the state word (3, 5, 6, 9).
            if (running && !counted && state != 0 && state != 2) {
                counted = true;
                ++inst->linksUp;
            }
        } else {
            // The task is handed out to be joined after the mutex is released; states other than 1
            // (such as 5) are left as they are.
            if (state == 1) {
                toJoin = rec->task;
                rec->task = nullptr;
                state = 0;
                event = 0;
                netmgr_log("%s net device %s down\n", fn, name);
            } else if (state == 5) {
                netmgr_log("%s[%d] initial status.\n", name, ifindex);
            }
            if (counted) {
                counted = false;
                --inst->linksUp;
            }
        }
        // Overall 2 is left alone here; only 0 and 1 follow the link count, and the internet flag
        // drops with the last link.
        if (inst->linksUp == 0) {
            if (inst->overall == 1) {
                inst->overall = 0;
                inst->internet = 0;
            }
        } else if (inst->overall == 0) {
            inst->overall = 1;
        }
        // The timer is touched only when the count leaves or reaches 0: its
        // operations wait for a check that runs under its mutex.
        timerStart = before == 0 && inst->linksUp != 0;
        // Example: wired up (0 to 1) starts the timer, WiFi up (1 to 2) does nothing, wired down
        // (2 to 1) does nothing, WiFi down (1 to 0) stops it.
        timerStop = before != 0 && inst->linksUp == 0;
    }
    // The configuration task ends by itself (a DHCP start is bounded).
    if (toJoin) QX_OSAL_Task_Join(&toJoin);
    if (event >= 0)
        netmgr_send(inst, QX_DC_EVENT_NET_LINK, static_cast<uintptr_t>(kind), static_cast<uintptr_t>(event));
    if (inst->timer) {
        if (timerStart) QX_OSAL_Timer_Start(&inst->timer);
        if (timerStop) QX_OSAL_Timer_Stop(&inst->timer);
    }
    return 0;
}

// Adapts a libnl link object to netmgr_check_link against the current instance; a link without a
// name gives 1.
int __QX_NetMgr_checkStatus(struct rtnl_link* link) {
    const char* name = link ? rtnl_link_get_name(link) : nullptr;
    if (!name) return 1;
    return netmgr_check_link(netmgr_current(), name, rtnl_link_get_ifindex(link), rtnl_link_get_flags(link));
}

// ---------------------------------------------------------------------------
// Link monitor

namespace {

void link_obj_cb(struct nl_object* obj, void* /*arg*/) {
    // An empty link filter sets no attributes, so it matches any link object and works only as a
    // type check: other objects in the message are skipped.
    struct rtnl_link* filter = rtnl_link_alloc();
    if (!filter) return;
    if (nl_object_match_filter(obj, OBJ_CAST(filter)))
        __QX_NetMgr_checkStatus(reinterpret_cast<rtnl_link*>(obj));
    rtnl_link_put(filter);
}

// Every link of the table through the state machine, in table order.
void walk_links(struct nl_cache* cache) {
    struct rtnl_link* filter = rtnl_link_alloc();
    if (!filter) {
        netmgr_log("Unable to allocate link object\n");
        return;
    }
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o))
        if (nl_object_match_filter(o, OBJ_CAST(filter)))
            __QX_NetMgr_checkStatus(reinterpret_cast<rtnl_link*>(o));
    rtnl_link_put(filter);
}

// After a receive overrun the lost messages are made good by a fresh read of
// the link table (on a socket of its own, away from the event stream).
void reread_links() {
    // A socket of its own, so the dump's replies do not pass through the event socket's callback
    // or mix with its pending messages.
    struct nl_sock* sk = nl_socket_alloc();
    if (!sk) return;
    struct nl_cache* cache = nullptr;
    if (nl_connect(sk, NETLINK_ROUTE) == 0 && rtnl_link_alloc_cache(sk, AF_UNSPEC, &cache) == 0) {
        walk_links(cache);
        nl_cache_free(cache);
    }
    nl_socket_free(sk);
}

}  // namespace

int netmgr_link_message(struct nl_msg* msg, void* /*arg*/) {
    // Each valid message is split into objects, and every link among them goes to the state
    // machine through link_obj_cb.
    nl_msg_parse(msg, link_obj_cb, nullptr);
    return NL_STOP;
}

// Each setup step that fails logs and ends the thread without monitoring. Otherwise the whole link
// table goes through the state machine once before events are read, so links already up are seen.
void* QX_NetMgr_mon(void* argument) {
    static const char* fn = "QX_NetMgr_mon";
    auto* inst = static_cast<QX_NetMgr_Instance*>(argument);
    struct nl_sock* sk = nl_socket_alloc();
    if (!sk) {
        netmgr_log("Unable to allocate socket\n");
        return nullptr;
    }
    // Multicast link events carry no sequence numbers that match a request, so sequence checking
    // would reject them.
    nl_socket_disable_seq_check(sk);
    nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, netmgr_link_message, nullptr);
    struct nl_cache* cache = nullptr;
    int err = 0;
    if (nl_connect(sk, NETLINK_ROUTE) != 0) {
        netmgr_log("Unable to connect\n");
    } else if (g_monitorBuffer > 0 && nl_socket_set_buffer_size(sk, g_monitorBuffer, 0) != 0) {
        netmgr_log("%s: can't size the receive buffer\n", fn);
    } else if ((err = nl_socket_add_membership(sk, RTNLGRP_LINK)) != 0) {
        netmgr_log("Add link to sock membership failed : %s\n", nl_geterror(err));
    } else if ((err = rtnl_link_alloc_cache(sk, AF_UNSPEC, &cache)) != 0) {
        netmgr_log("Unable to allocate cache: %s", nl_geterror(err));
        cache = nullptr;
    } else {
        walk_links(cache);
        nl_cache_free(cache);
        if (!inst->stopping && __QX_NetMgr_checkConfig() != 0) netmgr_log("%s: checkConfig failed\n", fn);
        char* list = QX_NetMgr_queryDevlist();
        netmgr_log("%s: the devices list is %s\n", fn, list ? list : "(none)");
        std::free(list);
        pollfd fds[2] = {{nl_socket_get_fd(sk), POLLIN, 0}, {inst->wakeFd, POLLIN, 0}};
        while (!inst->stopping) {
            // The 2-second timeout lets a stop be seen even without the wake descriptor; a timeout
            // or an interrupted poll (n <= 0) just loops.
            int n = poll(fds, inst->wakeFd >= 0 ? 2 : 1, 2000);
            if (n <= 0 || inst->stopping) continue;
            if (fds[0].revents & (POLLIN | POLLERR)) {
                int rc = nl_recvmsgs_default(sk);
                // After an overrun, up or down messages may be missing; the fresh read brings each
                // link's state up to date, since the state machine works from the current flags.
                if (rc == -NLE_NOMEM) {  // ENOBUFS: messages were lost
                    netmgr_log("%s: link messages lost, reading the link table again\n", fn);
                    reread_links();
                }
            }
        }
    }
    // Frees the socket on every path, including setup failures.
    nl_socket_free(sk);
    return nullptr;
}
