// The WiFi side of the network manager: its state in the instance (the
// scan cache, report and status buffers, wpa_supplicant connections) and the
// helpers its modules share.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "netmgr/netmgr_internal.h"
#include "netmgr/netmgr_wpa_ctrl.h"

#define QX_NETMGR_REPORT_SIZE 4096
#define QX_NETMGR_REPORT_REWIND 3840
#define QX_NETMGR_STATUS_SIZE 256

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
