// The context of device control's directory watchers (the hot-plug listener
// and the media-server detector): one thread that waits on an inotify
// descriptor beside a stop descriptor, and the watched paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dc/dc_events.h"
#include "osal/qx_osal.h"

struct DC_MonitorContext {
    QX_OSAL_Task listener = nullptr;
    QX_OSAL_Mutex mutex = nullptr;  // held while the watcher is stopped
    QX_OSAL_Cond cond = nullptr;
    uint32_t count = 0;  // registrations of `path`
    char path[64] = {};
    int inotifyFd = -1;
    int stopFd = -1;                     // an eventfd; readable once a stop is asked
    std::map<int, std::string> watches;  // watch descriptor -> watched path
    QX_DC_EventCallback callback = nullptr;
};
