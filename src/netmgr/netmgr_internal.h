// Inside the network manager: the instance, the interface records and the
// helpers its modules share. The WiFi side and the internet check build on
// the same instance (their fields sit in the WiFi block below).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netmgr/qx_netmgr.h"
#include "osal/qx_osal.h"
#include "osal/qx_timer.h"

struct rtnl_link;
struct nl_msg;

#define QX_NETMGR_MAX_IFACES 4
#define QX_NETMGR_TIMER_MS 30000u

// Link kinds and state words.
#define QX_NETMGR_KIND_WIRED 1
#define QX_NETMGR_KIND_WIFI 2
#define QX_NETMGR_KIND_INET 3

// Interface record status.
#define QX_NETMGR_STAT_NONE 2
#define QX_NETMGR_STAT_READ 3
#define QX_NETMGR_STAT_CONFIGURED 4

#define QX_NETMGR_MODE_DHCP 3
#define QX_NETMGR_MODE_STATIC 2

struct QX_NetMgr_Iface {
    int status = QX_NETMGR_STAT_NONE;
    int ipMode = QX_NETMGR_MODE_DHCP;
    QX_OSAL_Task task = nullptr;  // configuration task, null when none
    std::string name;             // empty: a free record
    int index = -1;
    std::optional<std::string> address, netmask, broadcast, gateway;
    int dnsMode = QX_NETMGR_MODE_DHCP;
    // Held for the whole of one configuration of this interface (a DHCP start
    // waits for its client under it), so configurations never overlap.
    std::mutex configLock;
};

struct QX_NetMgr_Instance {
    std::mutex mutex;  // guards every field below unless said otherwise
    // Signalled when a WiFi scan is started or its results are announced.
    std::condition_variable cond;
    QX_OSAL_Task monitor = nullptr;
    QX_OSAL_Timer timer = nullptr;  // internet check; runs while linksUp != 0
    int overall = 2;
    int wired = 2;
    int wifi = 2;  // also 3, 5, 6, 9: the WiFi side's progress
    int internet = 2;
    int linksUp = 0;
    // Whether a kind (index 1 wired, 2 WiFi) is in linksUp: the count follows
    // the carrier whatever the WiFi side does with the state word.
    bool counted[3] = {false, false, false};
    QX_NetMgr_Iface ifaces[QX_NETMGR_MAX_IFACES];

    // WiFi side (wpa_supplicant connections, monitor task, caches, report and
    // status buffers) -- filled in by the WiFi module.
    QX_OSAL_Task wifiMonitor = nullptr;
    void* wifiSide = nullptr;

    std::atomic<QX_DC_EventCallback> callback{nullptr};
    // Shutdown: set by Destroy; wakes the monitor (wakeFd is in its poll set)
    // and stops a DHCP client start that is still waiting.
    std::atomic<int> stopping{0};
    int wakeFd = -1;
};

// Log to standard error.
void netmgr_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends an event through the stored callback (never with the mutex held).
void netmgr_send(QX_NetMgr_Instance* inst, uint32_t event, uintptr_t p1, uintptr_t p2);

// The instance when one exists (never makes one).
QX_NetMgr_Instance* netmgr_current();
// The same for a public call: without an instance it logs "mpQX_NetMgr\t:fn".
QX_NetMgr_Instance* netmgr_instance_for(const char* fn);

// Kind of a kernel link name for the link monitor: 1, 2, 3, or 0 (ignored).
int netmgr_link_kind(const char* name);

// Link state machine on the values of one link report.
int netmgr_check_link(QX_NetMgr_Instance* inst, const char* name, int ifindex, unsigned flags);
int __QX_NetMgr_checkStatus(struct rtnl_link* link);
// The link monitor's handler of one netlink message (NL_CB_VALID): each link
// libnl reads from it goes through the state machine of the current instance.
int netmgr_link_message(struct nl_msg* msg, void* arg);
// An interface's carrier file (/sys/class/net/NAME/carrier): 1 carrier, 0
// none, -1 when it holds no number (the interface is down).
int netmgr_carrier(FILE* f);
// Whether the mount table text (/proc/mounts) lists a mount on DIR.
bool netmgr_mount_listed(FILE* mounts, const char* dir);

// Interfaces file: what a read gives for one interface.
struct NetMgr_IfaceConf {
    int status = QX_NETMGR_STAT_NONE;
    int ipMode = QX_NETMGR_MODE_DHCP;
    std::optional<std::string> address, netmask, broadcast, gateway;
};
// Reads the file for interface `name` into conf (who: the function named in
// the messages; setIface's misplaced-option line has no line end). True when
// the dummy rule applied.
bool netmgr_read_interfaces(FILE* f, const char* name, NetMgr_IfaceConf& conf, const char* who,
                            bool fromSetIface);
// Whether the interfaces file configures interface `name` statically (its
// last "iface" line for it says "static"); read without a log line.
bool netmgr_interfaces_static(FILE* f, const char* name);
bool netmgr_iface_static(const char* name);
// The writer's text for the records (false when it would not fit 4096 bytes).
bool netmgr_interfaces_text(QX_NetMgr_Instance* inst, std::string& out, const char* who);

const char* __QX_NetMgr_skipSpace(const char* text);
char* __QX_NetMgr_nextToken(char** position);

int __QX_NetMgr_setIface(int ifindex);
int __QX_NetMgr_checkConfig(void);
int __qx_netmgr_setiface(QX_NetMgr_Iface* record);
void* __QX_NetMgr_configTask(void* record);
void* QX_NetMgr_mon(void* argument);

// Ends the DHCP client recorded in the pid file of `name`: one decimal pid > 1
// whose command line is udhcpc with "-i" and this name; SIGTERM and a bounded
// wait. True when such a client ended.
bool netmgr_stop_dhcp_client(const char* name);
// The process whose pid the file holds (one decimal pid > 1) when it runs and
// ours(its argv) says it is the expected program; -1 otherwise.
// The pid a pid file's text names (one decimal number > 1, a line end
// after it), -1 for any other text.
int netmgr_pid_text(const char* text);
// A /proc/PID/cmdline text split at its terminators.
std::vector<std::string> netmgr_cmdline_args(const std::string& text);
// Whether a /proc/PID/stat text shows a process that has ended (a zombie), or
// is no text of a process at all.
bool netmgr_stat_ended(const std::string& text);
int netmgr_pid_from_file(const char* pidFile,
                         const std::function<bool(const std::vector<std::string>&)>& ours);
// Ends that process: SIGTERM and a wait of at most 2 s. True when it ended.
bool netmgr_stop_by_pid_file(const char* pidFile, const std::function<bool(const std::vector<std::string>&)>& ours);
// The last part of a program path.
std::string netmgr_program_name(const std::string& path);

// Reads the kernel routing table text for interface `name` (exact match): the
// default gateway as a dotted quad, or "" when there is none.
std::string netmgr_route_gateway(FILE* routes, const char* name);

// Size of a DNS server output of the public calls.
#define QX_NETMGR_DNS_TEXT 16

// True when the text is exactly an address the resolver file takes for a
// server: a dotted quad or an IPv6 address (inet_pton), nothing around it.
bool netmgr_dns_address(const char* text);

// Reads the resolver file: the first two nameservers, taken from whole lines
// whose value is exactly an address (netmgr_dns_address); any other line,
// and a line longer than a resolver file's lines are, is passed over. Each
// output takes QX_NETMGR_DNS_TEXT bytes: a server that does not fit, and an
// entry not found, leave their buffer untouched.
void netmgr_read_resolv(FILE* f, char* dns1, char* dns2, const char* who);

// Writes the resolver file (through its link only when that is the link to
// /etc/tmpfs/resolv.conf, whose target is replaced); 0 or 1.
int netmgr_write_resolv(const std::string& text);

// True when the text holds no control character (below 0x20, or 0x7f).
bool netmgr_plain_text(const char* text);
// A text that goes into a settings file is one line of plain text: 1 after a
// log line when one of the texts (null ones pass) holds a control character.
int netmgr_refuse_controls(const char* who, std::initializer_list<const char*> texts);

// Replaces a settings file as a whole: a temporary file in the same
// directory with the text and the mode, synced, renamed over the path, then
// the directory synced. 0, or 1 after a log line (the old file is left as it
// was). `how` tells how far it came: the temporary file made, the bytes
// written, the error.
struct NetMgr_Write {
    bool opened = false;
    size_t written = 0;
    int error = 0;
};
int netmgr_write_settings(const char* path, const std::string& text, mode_t mode,
                          NetMgr_Write* how = nullptr);

// Makes the settings directory when missing (mode 0755).
void netmgr_make_settings_dir(const char* who);
// Makes the resolver file as the link to /etc/tmpfs/resolv.conf when missing.
void netmgr_make_resolv(const char* who);

// Internet check (the timer's callback) and the WiFi side's stop; both are
// filled in by their own modules.
void QX_NetMgr_checkInternet(void* argument);
void netmgr_wifi_stop(QX_NetMgr_Instance* inst);

// Runs a program from an argv for the manager (no shell), bounded, woken by
// shutdown (and stopped when stopWhen(stopArg) says so); the wait status or -1.
int netmgr_run(const char* const argv[], bool emptyEnv, unsigned limitMs, int* pid = nullptr,
               bool (*stopWhen)(void*) = nullptr, void* stopArg = nullptr);

// For tests: the DHCP client's limit; the receive buffer of the link
// monitor's socket (bytes, 0 for the system's), taken at the monitor's start.
void netmgr_set_dhcp_limit(unsigned ms);
void netmgr_set_monitor_buffer(int bytes);
