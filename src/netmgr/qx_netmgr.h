// The network manager: keeps the board's wired interfaces ("e...") and its
// WiFi interface ("wlif0") configured, watches their links over rtnetlink and
// reports link changes to device control's client through its callback.
//
// Results: 0 success, 1 failure (route requests inside also -1 for a refused
// request, the flag utilities negative error numbers). Diagnostics go to
// standard error; no line carries a WiFi key.
//
// Threads: the link monitor, one configuration task per interface, the timer
// thread of the internet check, and the callers of the public calls share the
// one instance. Its mutex guards its fields and is never held across a child
// wait, a join, a wpa_supplicant request or a sleep; texts handed out are
// copies, and events go out after the mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dc/dc_events.h"

struct QX_NetMgr_Instance;

// Fixed paths.
#define QX_NETMGR_RUN_DIR "/home/plovan/root"
#define QX_NETMGR_SETTINGS_DIR "/home/plovan_rwdata/network"
#define QX_NETMGR_INTERFACES "/home/plovan_rwdata/network/interfaces"
#define QX_NETMGR_ESSID_FILE "/home/plovan_rwdata/network/essid"
#define QX_NETMGR_ACTIVE_FILE "/home/plovan_rwdata/network/active_network"
#define QX_NETMGR_PASSWORD_FILE "/home/plovan_rwdata/network/password"
#define QX_NETMGR_DNS_FILE "/home/plovan_rwdata/network/dns"
#define QX_NETMGR_IP_FILE "/home/plovan_rwdata/network/ip"
#define QX_NETMGR_RESOLV_FILE "/home/plovan_rwdata/network/resolv.conf"
#define QX_NETMGR_RESOLV_TARGET "/etc/tmpfs/resolv.conf"
#define QX_NETMGR_DEBUG_LOG "/home/plovan_rwdata/qxnm_testing.log"

// ---------------------------------------------------------------------------
// Instance (device control starts and stops it)

// 0, or 1 for a NULL out or callback, a failed tmpfs on the run-time
// directory, or no instance. A host build starts the manager only inside a
// sandbox (its own network namespace): elsewhere it logs and gives 1.
int QX_DC_Network_Create(QX_NetMgr_Instance** out, QX_DC_EventCallback callback, uint32_t reserved);
// Stops the link monitor, joins the configuration tasks, stops the timer and
// the WiFi side, then frees the instance. Always 0. The caller (device
// control's stop) makes sure that no public call runs across it.
int QX_DC_Network_Destroy(QX_NetMgr_Instance* instance);
// The instance, made on the first call (once); NULL when it cannot be made.
QX_NetMgr_Instance* QX_DC_NetMgr_GetInstance(void);
// mount 1: a tmpfs on dir unless dir is a mount point already (0, or 1 on
// failure). mount 0: unmounts dir when mounted and gives 1, else 0.
int QX_NetMgr_SetMounted(const char* dir, int mount);
// 1 wired ('e'), 2 WiFi ('m' or 'w'), 4 anything else.
int QX_DC_Network_Device_Type(const char* name);
// The names of all interface records joined by ","; NULL when none. Free it.
char* QX_NetMgr_queryDevlist(void);

// ---------------------------------------------------------------------------
// IP configuration

int QX_NetMgr_saveConfig(void);
int QX_NetMgr_doDHCP(int ifindex);

// ---------------------------------------------------------------------------
// Settings files: readers take their buffer's size and keep the value within it.
// Writers refuse (1) a text with a control character, and replace a file as a
// whole (a full disk or a power cut leaves the old file whole).

int QX_DC_WiFi_Save_ESSID_To_File(const char* path, const char* ssid);
int QX_DC_WiFi_Get_ESSID_From_File(const char* path, char* ssid, size_t size);
int QX_DC_Save_Active_Network_To_File(const char* path, const char* name);
int QX_DC_Get_Active_Network_From_File(const char* path, char* name, size_t size);
int QX_DC_WiFi_Save_Key_To_File(const char* path, const char* key);
int QX_DC_WiFi_Get_Key_From_File(const char* path, char* key, size_t size, int* found);
int QX_DC_Save_DNS_To_File(const char* path, int mode, const char* dns1, const char* dns2);
int QX_DC_Get_DNS_From_File(const char* path, int* mode, char* dns1, char* dns2, size_t size);
int QX_DC_Save_IP_To_File(const char* path, int mode, const char* addr, const char* mask, const char* bcast,
                          const char* gw);
int QX_DC_Get_IP_From_File(const char* path, int* mode, char* addr, char* mask, char* bcast, char* gw,
                           size_t size);
// 2 when the active network is a WiFi name, else 1.
int QX_DC_Get_Current_Active_Network(void);

// ---------------------------------------------------------------------------
// Public calls (run on the caller's thread). Kinds: 0 overall, 1 wired,
// 2 WiFi, 3 internet. Address outputs take 16 bytes, the hardware address 18.
// Addresses, netmasks and gateways given are exactly dotted quads, DNS
// servers exactly a dotted quad or an IPv6 address (a server read back that
// does not fit 16 bytes leaves its output untouched); a name or key with a
// control character is refused (1) before any settings file is written.

int QX_NetMgr_SetIPMode(const char* name, int mode);
int QX_NetMgr_GetIPMode(const char* name, int* mode);
int QX_NetMgr_SetDNSMode(const char* name, int mode);
int QX_NetMgr_GetDNSMode(const char* name, int* mode);
int QX_NetMgr_SetDNSServer(const char* dns1, const char* dns2);
int QX_NetMgr_GetDNSServer(const char* name, char* dns1, char* dns2);
int QX_NetMgr_SetIPv4(const char* name, const char* addr, const char* mask, const char* gw);
int QX_NetMgr_GetIPv4(const char* name, char* addr, char* mask, char* gw);
int QX_NetMgr_GetMacAddress(const char* name, char* mac);
int QX_NetMgr_CheckConn(int kind);
int QX_NetMgr_CheckDev(int kind);
int QX_NetMgr_CheckDevStub(void);
int QX_NetMgr_CheckFinished(int kind);
int QX_NetMgr_IsBusy(void);
int QX_NetMgr_SetIdle(void);
// The WiFi calls (ScanWifi, JoinWifi, PasswdWifi, JoinWifi_Manual, WPS_PBC,
// WPS_PIN) belong to the WiFi side and are declared with it.

// ---------------------------------------------------------------------------
// Interface and route utilities. Texts given back are malloc'd copies the
// caller frees.

char* __QX_NetMgr_getIfName(int ifindex);
int __QX_NetMgr_getIfIndex(const char* name);
char* __QX_NetMgr_getAddr(const char* name);
char* __QX_NetMgr_getMask(const char* name);
char* __QX_NetMgr_getBcast(const char* name);
char* __QX_NetMgr_getMAC(const char* name);
char* __QX_NetMgr_getGW(int ifindex);
int __QX_NetMgr_ifUp(int ifindex);
int __QX_NetMgr_ifDown(int ifindex);
int __QX_NetMgr_setDevStat(int ifindex, int status);
int __QX_NetMgr_getDevStat(int ifindex);
int QX_NetMgr_DelAddr(const char* name);
void __QX_NetMgr_closeFds(int n);
int __QX_NetMgr_setIPv4(int ifindex, const char* addr, const char* mask, const char* bcast);
int __QX_NetMgr_setGW(int ifindex, const char* gw);
int __QX_NetMgr_delGW(int ifindex, const char* gw);
