// The WiFi side's entry points that the core calls.
#include "netmgr/netmgr_wifi.h"

void netmgr_wifi_stop(QX_NetMgr_Instance* inst) {
    // Joins the WiFi monitor, closes the wpa_supplicant connections and
    // frees the caches and buffers.
    if (!inst) return;
    if (inst->wifiMonitor) QX_OSAL_Task_Join(&inst->wifiMonitor);
    netmgr_wifi_side_free(inst);
}
