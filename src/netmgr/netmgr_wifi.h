// The WiFi side of the network manager: its state in the instance (the
// scan cache, report and status buffers, wpa_supplicant connections) and the
// helpers its modules share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netmgr/netmgr_internal.h"
#include "netmgr/netmgr_wpa_ctrl.h"

#define QX_NETMGR_REPORT_SIZE 4096
#define QX_NETMGR_REPORT_REWIND 3840
#define QX_NETMGR_STATUS_SIZE 256

// wpa_supplicant: program, configuration, pid file, the environment it gets.
#define QX_NETMGR_WPA_PROGRAM "/usr/sbin/wpa_supplicant"
#define QX_NETMGR_WPA_CONF QX_NETMGR_SETTINGS_DIR "/wpa_supplicant.conf"
#define QX_NETMGR_WPA_PIDFILE QX_NETMGR_RUN_DIR "/wpa_supplicant.pid"
#define QX_NETMGR_WPA_LIBPATH "LD_LIBRARY_PATH=/home/plovan/Builds/Tarvik_Player_CPU0/lib"
#define QX_NETMGR_WPA_PWD "PWD=/home/plovan"
// Most restarts of wpa_supplicant one WiFi monitor makes.
#define QX_NETMGR_WPA_RESTARTS 3

// Authentication kinds.
#define QX_NETMGR_AUTH_OPEN 0
#define QX_NETMGR_AUTH_WEP 1
#define QX_NETMGR_AUTH_WPA_PSK 4
#define QX_NETMGR_AUTH_WPA_EAP 5
#define QX_NETMGR_AUTH_WPA2_PSK 6
#define QX_NETMGR_AUTH_WPA2_EAP 7
#define QX_NETMGR_AUTH_MIXED_PSK 8
#define QX_NETMGR_AUTH_MIXED_EAP 9

// One scanned network.
struct QX_NetMgr_ScanEntry {
    std::string ssid;
    std::string bssid;  // as wpa_supplicant gives it
    int index = 0;      // report index, the client's name for it
    int freq = 0;
    int signal = 0;  // 0..100
    int noise = 0;
    int level = 0;
    int wps = 0;
    int auth = QX_NETMGR_AUTH_OPEN;
};

// One network configured in wpa_supplicant (unset texts are empty optionals).
struct QX_NetMgr_WpaNetwork {
    int id = -1;
    std::optional<std::string> ssid, bssid, flags, proto, passphrase, keyMgmt, pairwise, wepKey, authAlg;
};

struct QX_NetMgr_WifiSide {
    // Guards the cache, the indexes and the buffers. Recursive: the event
    // callback may call back into the WiFi calls on the same thread.
    std::recursive_mutex lock;
    std::list<QX_NetMgr_ScanEntry> cache;  // in the order of discovery
    bool haveFirst = false;                // a first scan entry was made
    int lastIndex = 0;                     // last reported index
    char* report = nullptr;                // QX_NETMGR_REPORT_SIZE bytes
    size_t reportPos = 0;
    bool reportPosSet = false;
    char* status = nullptr;  // QX_NETMGR_STATUS_SIZE bytes
    int selected = 0;        // report index of the selected network, 0 none
    std::list<QX_NetMgr_WpaNetwork> wpaCache;  // mirror of wpa_supplicant's networks
    wpa_ctrl* command = nullptr;
    wpa_ctrl* monitor = nullptr;

    // Start and stop of the WiFi side, one at a time.
    std::mutex life;
    // WiFi monitor: asked to end by `monStop` and a write to `monWake` (an
    // eventfd in its poll set and its pauses); `monRunning` until it ends.
    std::atomic<int> monStop{0};
    std::atomic<bool> monRunning{false};
    std::atomic<bool> monAttached{false};  // its connection is attached
    // Told (under attachLock) when the monitor attached or ended.
    std::mutex attachLock;
    std::condition_variable attachCond;
    int monWake = -1;
    int monParsed = 0;  // descriptions parsed in the current scan
    int monOpened = 0;  // connections opened
    // WiFi status monitor: runs while `statusRunning`; `statusStop` (with
    // `statusCond`, under `lock`) ends its pauses.
    QX_OSAL_Task statusTask = nullptr;
    std::atomic<bool> statusRunning{false};
    bool statusStop = false;
    std::condition_variable_any statusCond;
};

// The instance's WiFi side, made on first use (null without an instance).
QX_NetMgr_WifiSide* netmgr_wifi_side(QX_NetMgr_Instance* inst);
// Frees the WiFi side (the connections are closed).
void netmgr_wifi_side_free(QX_NetMgr_Instance* inst);

// Signal strength 0..100 from a qual value (used when not 0) or a level
// taken as an unsigned 32-bit number.
int netmgr_wifi_signal(int qual, int level);
// Authentication kind from a BSS flags text (null: none); sets *wps for a
// network whose only marker is WPS and then gives `previous`.
int netmgr_wifi_auth(const char* flags, int previous, int* wps);
const char* netmgr_wifi_auth_text(int auth);

// Adds or updates one cache entry from the text of a "BSS <n>" reply and
// reports a network not reported last. 0 when the record was taken.
int netmgr_wifi_parse(QX_NetMgr_Instance* inst, const char* text, size_t len);
// Writes and sends the entry's report line; 0 or 1.
int netmgr_wifi_flush(QX_NetMgr_Instance* inst, const QX_NetMgr_ScanEntry& entry);

int __QX_NetMgr_WIFI_parse(const char* text, size_t len);

// wpa_supplicant's texts of an SSID. Its listings ("BSS <n>",
// "LIST_NETWORKS") show the SSID's bytes escaped (\" \\ \e \n \r \t, \xNN
// for the other bytes outside 32..126): netmgr_ssid_encode makes that text,
// netmgr_ssid_decode gives the bytes back as wpa_supplicant reads such text
// (also \xN and octal \NNN; an unknown escape is dropped). The value of
// "SET_NETWORK <id> ssid" is the SSID in quotes when it is printable ASCII
// without a quote or backslash, else its bytes in hex.
std::string netmgr_ssid_encode(const std::string& raw);
std::string netmgr_ssid_decode(const std::string& text);
std::string netmgr_ssid_value(const std::string& raw);
// The value of "SET_NETWORK <id> psk" for a key: a passphrase of 8..63
// printable ASCII characters in quotes, or a PSK of 64 hex digits as it is.
// False for any other key.
bool netmgr_psk_value(const std::string& key, std::string* value);
// The same for "SET_NETWORK <id> wep_key0": 5 or 13 printable ASCII
// characters in quotes, or 10 or 26 hex digits as they are.
bool netmgr_wep_value(const std::string& key, std::string* value);

// Device settings standing in for missing secrets (never logged): the
// passphrase given to a WPA network before the user gave one, and the WEP
// key that marks a WEP network as waiting for its key (never sent).
void netmgr_wifi_set_secrets(const char* fallbackPassphrase, const char* defaultWepKey);

// Networks configured in wpa_supplicant (0 success, 1 failure).
void __QX_NetMgr_updateString(std::optional<std::string>& stored, const char* text);
int __QX_NetMgr_WIFI_fetchNetwork(int unused);
int __QX_NetMgr_WIFI_addNetwork(int unused, const QX_NetMgr_ScanEntry* entry, QX_NetMgr_WpaNetwork* record);
int __QX_NetMgr_WIFI_changeNetwork(int unused, const QX_NetMgr_ScanEntry* entry, QX_NetMgr_WpaNetwork* record);
int __QX_NetMgr_WIFI_updateNetwork(int unused, int index);
int __QX_NetMgr_WIFI_enable(int index);
int __QX_NetMgr_WIFI_disable(int id);
int __QX_NetMgr_WIFI_changePassword(int index, const char* key);
// The command connection, opened when there is none (null when it cannot be).
wpa_ctrl* netmgr_wifi_command(QX_NetMgr_WifiSide* side);

// The same on a given instance.
int netmgr_wifi_fetch(QX_NetMgr_Instance* inst);
int netmgr_wifi_update(QX_NetMgr_Instance* inst, int index);
int netmgr_wifi_enable(QX_NetMgr_Instance* inst, int index);
int netmgr_wifi_disable(QX_NetMgr_Instance* inst, int id);
int netmgr_wifi_password(QX_NetMgr_Instance* inst, int index, const char* key);

// Handles one unsolicited wpa_supplicant message (the text after "<n>").
void netmgr_wifi_event(QX_NetMgr_Instance* inst, const char* text, size_t len);
void __qx_netmgr_msg_cb(char* text, size_t len);

// Asks wpa_supplicant for a scan on the command connection; "OK" sets the
// WiFi state 5 and signals the instance's condition. 0 or 1.
int netmgr_wifi_scan(QX_NetMgr_Instance* inst);
int __QX_NetMgr_WIFI_scan(void);
// Reads the scan results ("BSS 0" .. "BSS 10") on a connection into the
// cache, then sets the WiFi state 6 and sends scan done. Gives the number
// of descriptions parsed.
int netmgr_wifi_read_scan(QX_NetMgr_Instance* inst, wpa_ctrl* conn);

// WiFi start and stop (0 or 1), the WiFi monitor's body, and whether the
// driver of an interface is loaded (0 when its name is listed in
// /proc/net/dev, 1 when not or unreadable).
int netmgr_wifi_init(QX_NetMgr_Instance* inst);
int netmgr_wifi_destroy(QX_NetMgr_Instance* inst);
int __QX_NetMgr_WIFI_init(QX_NetMgr_Instance* inst);
int __QX_NetMgr_WIFI_destroy(QX_NetMgr_Instance* inst);
void* __QX_NetMgr_WIFI_mon(void* instance);
int __QX_NetMgr_dev_drvloaded(const char* name);
// Readers of the kernel's texts: whether /proc/modules lists a module,
// whether /proc/net/dev lists an interface (its whole name), and the level
// of "wlif0" in /proc/net/wireless (*found false when there is none).
bool netmgr_module_listed(const std::string& text, const char* module);
bool netmgr_dev_listed(const std::string& text, const char* name);
int netmgr_wireless_level(const std::string& text, bool* found);
// After wpa_supplicant ended with 255: the configuration is replaced by the
// default one (the old kept as ".old") unless wlif0 is missing or another
// wpa_supplicant answers on the control socket. 0, or 1 when it cannot be written.
int netmgr_wifi_refused(const char* who);
// Logs every WiFi interface record as `who`; false when there is none.
bool netmgr_wifi_log_records(QX_NetMgr_Instance* inst, const char* who);
// wpa_supplicant: whether its control socket is there, whether a command line
// is the one it is started with, whether one answers PING on the socket, and
// its start (the exit status of the starting process, -1 when it could not be
// run; stop, when not null, ends the wait instead of the instance's shutdown).
bool netmgr_wifi_ctrl_socket_there();
bool netmgr_wifi_is_our_daemon(const std::vector<std::string>& args);
bool netmgr_wifi_daemon_answers();
int netmgr_wifi_start_daemon(QX_NetMgr_Instance* inst, const std::atomic<int>* stop, const char* who,
                             const char* waitFmt);
// Reads a board file (at most 64 KiB; false when it cannot be opened), and
// whether /proc/modules lists a module.
bool netmgr_read_board_file(const char* boardPath, std::string& out);
bool netmgr_module_loaded(const char* module);

// The WiFi monitor's start (unless one runs) and its end (joined; false when
// called on the monitor itself), both under the side's `life` lock; and
// whether it runs.
bool netmgr_wifi_monitor_start(QX_NetMgr_Instance* inst, QX_NetMgr_WifiSide* side, const char* who);
bool netmgr_wifi_monitor_stop(QX_NetMgr_Instance* inst, QX_NetMgr_WifiSide* side, const char* who);
bool netmgr_wifi_monitor_running(QX_NetMgr_Instance* inst);

// WiFi status report: the monitor's body, one report line (0, 1, or -1 when
// /proc/net/wireless cannot be opened), its start (0, or 1 when it could not
// be started; one runs at a time) and its end (joined).
void* __QX_NetMgr_WIFI_statmon(void* instance);
int netmgr_wifi_check_ap(QX_NetMgr_Instance* inst, int connected);
int __QX_NetMgr_WIFI_checkAP(int connected);
int netmgr_wifi_status_start(QX_NetMgr_Instance* inst);
void netmgr_wifi_status_stop(QX_NetMgr_Instance* inst);

// For tests: the pause between status reports (5 s), the first pause of the
// monitor's retries (0.5 s, doubling up to 10 s) and its wait for events (10 s).
void netmgr_wifi_set_timing(unsigned statusPeriodMs, unsigned retryMs, unsigned eventWaitMs);
void netmgr_wifi_set_status_period(unsigned ms);  // the pause between status reports alone

// The public WiFi calls.
int QX_NetMgr_ScanWifi(void);
int QX_NetMgr_JoinWifi(int index);
int QX_NetMgr_PasswdWifi(int index, const char* key);
int QX_NetMgr_JoinWifi_Manual(const char* ssid, int type, const char* key);
int QX_NetMgr_WPS_PBC(const char* bssid);
int QX_NetMgr_WPS_PIN(const char* bssid, const char* pin);
