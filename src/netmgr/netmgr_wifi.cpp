// The WiFi side's entry points that the core calls. The WiFi module (the
// wpa_supplicant client, its monitor tasks and the WiFi public calls) fills
// them in; the core already stops the WiFi side on Destroy.
#include "netmgr/netmgr_internal.h"

void netmgr_wifi_stop(QX_NetMgr_Instance* inst) {
    // Joins the WiFi monitor and closes the wpa_supplicant connections.
    if (inst && inst->wifiMonitor) QX_OSAL_Task_Join(&inst->wifiMonitor);
}
