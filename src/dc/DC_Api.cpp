#include "dc/DC_Api.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "board/board.h"
#include "dc/DC_uri.h"
#include "dc/dc_detectdms.h"
#include "dc/dc_hotplug.h"
#include "dc/dc_sata.h"
#include "dc/dev_manager.h"
#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "dc/disc/udf.h"
#include "netmgr/autoip.h"
#include "netmgr/qx_netmgr.h"
#include "osal/qx_osal.h"

#define DCAPI_DBG(...)                                                        \
    do {                                                                      \
        std::printf("DCAPI_DBG>>> func:%s line:%d:\n\t", __func__, __LINE__); \
        std::printf(__VA_ARGS__);                                             \
    } while (0)

namespace {

std::mutex g_startLock;  // QX_DC_Init and QX_DC_Shutdown run one at a time
std::atomic<bool> g_initialised{false};

// Handles of the started monitors (null when not running).
DC_MonitorContext* g_hotplug = nullptr;
DC_MonitorContext* g_detectdms = nullptr;
QX_NetMgr_Instance* g_netmgr = nullptr;
AutoIP_Context* g_autoip = nullptr;

}  // namespace

int32_t DC_StartHotplug(QX_DC_EventCallback cb) {
    return DC_HotplugStart(&g_hotplug, 1, "/dev/", cb);
}

int32_t DC_StartDetectdms(QX_DC_EventCallback cb) {
    return QX_DC_Detectdms_Create(&g_detectdms, 1, "/dev/", cb);
}

int32_t DC_StartAutoIP(QX_DC_EventCallback cb) {
    // On a PC AutoIP would rewrite the PC's own eth0 address and default
    // route: it runs only where the network is the board's.
    if (!board::owns_network()) {
        DCAPI_DBG("AutoIP stays off outside a sandbox");
        return 1;
    }
    if (AutoIP_Start(&g_autoip, cb, nullptr) != QX_OK) {
        g_autoip = nullptr;
        return 1;
    }
    return 0;
}

int32_t DC_StartSataMonitor(QX_DC_EventCallback cb) {
    return DC_SataMonitorStart(cb);
}

int32_t QX_DC_Init(QX_DC_EventCallback cb) {
    std::lock_guard<std::mutex> hold(g_startLock);
    DCAPI_DBG("DC Init...");
    if (g_initialised) {
        DCAPI_DBG("DC already be initialized!");
        return 0;
    }
    g_initialised = true;
    // The drive layer (descriptor cache, drive lock, drive data block) starts first.
    ATAPI_Init();
    DC_URI_Init();
    QX_ASSERT(DevMgr_Init() == 0);
    // The ISO 9660 and UDF reader slots are cleared here.
    ISO_ReaderInit();
    UDF_ReaderInit();
    // Monitors, in this order: hot-plug, media-server detector, AutoIP, SATA
    // monitor, network manager. A monitor that fails to start does not keep
    // the others from starting.
    DC_StartHotplug(cb);
    DC_StartDetectdms(cb);
    DC_StartAutoIP(cb);
    DC_StartSataMonitor(cb);
    if (QX_DC_Network_Create(&g_netmgr, cb, 0) != 0) g_netmgr = nullptr;
    // Then the one-shot mount of the local storage.
    DC_LocalStorageMount();
    return 0;
}

int32_t QX_DC_Shutdown(void) {
    std::lock_guard<std::mutex> hold(g_startLock);
    DCAPI_DBG("DC Shutdown...");
    g_initialised = false;
    // No monitor may outlive the table it records into: all are stopped (their
    // threads joined) before anything is released.
    if (g_hotplug) DC_HotplugStop(&g_hotplug);
    if (g_detectdms) QX_DC_Detectdms_Destroy(&g_detectdms);
    DC_SataMonitorStop();
    if (g_autoip) AutoIP_Stop(&g_autoip);
    if (g_netmgr) {
        QX_DC_Network_Destroy(g_netmgr);
        g_netmgr = nullptr;
    }
    DC_LocalStorageJoin();
    // The drive layer is released here.
    ATAPI_Deinit();
    DevMgr_UmountAll();
    DC_URI_Free();
    return 0;
}
