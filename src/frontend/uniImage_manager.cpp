/*
 * Keeps a fixed table of package slots, one per device key, guarded by a counting semaphore used
 * as a lock. Device control's callback copies each mount or unmount event's mount point onto a
 * message queue; the monitor thread drains the queue and adds or frees slots. Every change sets
 * the changed flag, which the refresher thread polls to rebuild the list view and call the draw
 * hook. Versions are read through the upgrade engine lazily, with the table unlocked, and each
 * slot's serial tells whether the slot was refilled meanwhile. InitImageMonitor builds table,
 * queue, thread and then device control; StopImageMonitor takes them down in reverse.
 */
#include "frontend/uniImage_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dc/DC_Api.h"
#include "dc/dev_manager.h"
#include "osal/qx_osal.h"
#include "upgrade/ou_log.h"

namespace {

// One package slot; at most one used slot holds a given device key, because add_locked clears the
// key's slot before filling another.
struct QX_OU_ImageSlot {
    uint32_t used = 0;
    uint32_t deviceKey = 0;
    char mountPath[QX_OU_IMAGE_PATH_MAX] = {};
    char* packageDir = nullptr;  // malloc'd, owned by the slot
    QX_OU_Version version{};
    uint8_t versionKnown = 0;
    uint32_t serial = 0;  // changes whenever the slot is filled
};

// Null until ouImgMan_InitTable runs, so its presence also marks the table as made.
QX_OSAL_Sem g_tableSem = nullptr;
QX_OU_ImageSlot g_slots[QX_OU_IMAGE_SLOT_COUNT];
uint32_t g_nextSerial = 0;  // under the table lock
// Set by every change to the table and taken, with its clearing, by the refresher's poll.
std::atomic<bool> g_changed{false};
// Atomic so a test can swap the lookup while the monitor or callback is calling it.
std::atomic<ouImgMan_MountPointLookup> g_lookup{DevMgr_GetMountPointByIndex};

// One version read through the upgrade engine at a time (it runs one task).
std::mutex g_versionReadLock;

// Holds the table lock for one scope; the semaphore is created with a count of 1, so only one
// holder runs at a time.
class TableLock {
  public:
    TableLock() { QX_ASSERT(QX_OSAL_Sem_Wait(g_tableSem) == QX_OK); }
    ~TableLock() { QX_ASSERT(QX_OSAL_Sem_Post(g_tableSem) == QX_OK); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using MallocPtr = std::unique_ptr<char, FreeDeleter>;

// Base name of this source file, used in the send-failure line of dcMonitorCallback.
const char* source_name() {
    const char* slash = std::strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

// The device's mount point into OUT (QX_OU_IMAGE_PATH_MAX bytes).
bool lookup_mount(uint32_t deviceKey, char* out) {
    // A key above INT_MAX cannot be passed as the lookup's int without turning negative, so it
    // simply has no mount point.
    if (deviceKey > INT_MAX) return false;
    // Leaves OUT a terminated empty string even when the lookup fails without writing.
    out[0] = '\0';
    return g_lookup.load()(static_cast<int>(deviceKey), out) == 0;
}

// The serial is kept, so a row's serial keeps matching only until the slot is used again.
void clear_slot(QX_OU_ImageSlot& s) {
    std::free(s.packageDir);
    s.packageDir = nullptr;
    s.used = 0;
    s.versionKnown = 0;
    s.version = {};
    s.mountPath[0] = '\0';
}

// Reads packageDir, so it must run before clear_slot frees it.
void log_removing(uint32_t index) {
    OU_Log(QX_OU_LOG_PROGRESS, "\n\n\n\nremoving unified image under %s index=%d\n\n\n",
           g_slots[index].packageDir, static_cast<int>(index));
}

// Fills the slot of the key, or the first unused one. Table lock held.
QX_Status add_locked(uint32_t deviceKey, const char* mountPath, char* packageDir,
                     const QX_OU_Version* version, uint32_t* index) {
    // QX_OU_IMAGE_SLOT_COUNT stands for no slot found in both searches.
    uint32_t at = QX_OU_IMAGE_SLOT_COUNT;
    for (uint32_t i = 0; i < QX_OU_IMAGE_SLOT_COUNT && at == QX_OU_IMAGE_SLOT_COUNT; ++i)
        if (g_slots[i].used && g_slots[i].deviceKey == deviceKey) at = i;
    if (at < QX_OU_IMAGE_SLOT_COUNT) {
        log_removing(at);  // the key's earlier package is replaced
        clear_slot(g_slots[at]);
    }
    // Runs after the clear, so a replaced package may move to a lower slot: with slot 0 unused and
    // the key in slot 3, slot 3 is cleared and slot 0 is taken.
    for (uint32_t i = 0; i < QX_OU_IMAGE_SLOT_COUNT && at == QX_OU_IMAGE_SLOT_COUNT; ++i)
        if (!g_slots[i].used) at = i;
    // PACKAGEDIR is not stored on this path, so it stays the caller's to free.
    if (at == QX_OU_IMAGE_SLOT_COUNT) return QX_OU_ERR_IMAGE_TABLE_FULL;

    QX_OU_ImageSlot& s = g_slots[at];
    OU_Log(QX_OU_LOG_PROGRESS, "\n\n\nadding unified image under %s index=%d\n\n\n", packageDir,
           static_cast<int>(at));
    s.used = 1;
    s.deviceKey = deviceKey;
    std::snprintf(s.mountPath, sizeof s.mountPath, "%s", mountPath);
    s.packageDir = packageDir;
    s.versionKnown = version ? 1 : 0;
    s.version = version ? *version : QX_OU_Version{};
    if (++g_nextSerial == 0) ++g_nextSerial;  // 0 is no package
    s.serial = g_nextSerial;
    // The refresher sees the new package on its next check, at most about a second later.
    ouImgMan_SetChanged();
    if (index) *index = at;
    return QX_OK;
}

// A null MOUNTPATH matches any mount path; since a key has at most one slot, the first match is
// the only one.
QX_Status remove_locked(uint32_t deviceKey, const char* mountPath) {
    for (uint32_t i = 0; i < QX_OU_IMAGE_SLOT_COUNT; ++i) {
        QX_OU_ImageSlot& s = g_slots[i];
        if (!s.used || s.deviceKey != deviceKey) continue;
        // An unmount whose copied mount point differs from the slot's leaves the slot alone, so a
        // late unmount of a previous device does not free a package added under the same key from
        // another mount point.
        if (mountPath && std::strcmp(s.mountPath, mountPath) != 0) continue;
        log_removing(i);
        clear_slot(s);
        ouImgMan_SetChanged();
        return QX_OK;
    }
    return QX_OU_ERR_IMAGE_NOT_FOUND;
}

// The version of the package in DIR through the engine. *UNREADABLE tells a
// package without a readable version from an engine that did not start.
QX_Status read_package_version(const char* dir, QX_OU_Version* version, bool* unreadable) {
    // Serializes the start, read and stop of the engine across callers.
    std::lock_guard<std::mutex> one(g_versionReadLock);
    *unreadable = false;
    // An engine that fails to start leaves *UNREADABLE false, so the caller keeps the slot and can
    // try again.
    QX_Status st = QX_OU_StartAnyVersion();
    if (st != QX_OK) return st;
    st = QX_OU_GetVersion(dir, version);
    // The engine is stopped whether or not the read succeeded.
    QX_OU_Stop();
    *unreadable = st != QX_OK;
    return st;
}

// Why the version of the package in DIR could not be read (STATUS), for the console.
std::string unreadable_why(const std::string& dir, QX_Status status) {
    // access sets errno only on failure, so strerror reports why the archive is missing or
    // unreadable; a readable archive means the version inside it was at fault.
    const std::string archive = dir + "/" + QX_OU_PACKAGE_FILE;
    if (access(archive.c_str(), R_OK) != 0)
        return std::string("cannot read ") + QX_OU_PACKAGE_FILE + " (" + std::strerror(errno) + ")";
    return std::string("no readable version_info in ") + QX_OU_PACKAGE_FILE + " (" +
           OU_ErrorText(static_cast<uint32_t>(status)) + ")";
}

// What a row shows of its package, taken together with the row.
struct RowPackage {
    char* dir;  // QX_OU_IMAGE_PATH_MAX bytes
    uint32_t serial;
};

// The row text of slot INDEX into OUT (see QX_ouImgMan_GetOUimgDescStr); with
// PACKAGE, the directory and serial of the package the row describes.
QX_Status describe_slot(uint32_t index, char* out, size_t size, RowPackage* package) {
    // Checked before locking, so an index past the table never reaches g_slots.
    if (index >= QX_OU_IMAGE_SLOT_COUNT) return QX_OU_ERR_IMAGE_NOT_FOUND;
    QX_OU_ImageSlot& s = g_slots[index];

    std::string dir;
    uint32_t serial = 0;
    {
        TableLock hold;
        if (!s.used) return QX_OU_ERR_IMAGE_NOT_FOUND;
        // An empty DIR below means the version was already known and no read is needed.
        if (!s.versionKnown) {
            dir = s.packageDir;
            serial = s.serial;
        }
    }
    // A version not yet known is read with the table free, then stored into
    // the slot only when it still holds the same package.
    QX_OU_Version version{};
    bool unreadable = false;
    QX_Status readStatus = QX_OK;
    if (!dir.empty()) {
        readStatus = read_package_version(dir.c_str(), &version, &unreadable);
        // Engine start failure: returned before touching the slot, so the slot and its unknown
        // version stay for a later try.
        if (readStatus != QX_OK && !unreadable) return readStatus;
    }
    std::string mountPath;
    {
        TableLock hold;
        // A different serial means the slot was freed or refilled during the read; the version
        // belongs to a package no longer there and is dropped.
        if (!s.used || (!dir.empty() && s.serial != serial)) return QX_OU_ERR_IMAGE_NOT_FOUND;
        if (readStatus != QX_OK) {
            // A package without a readable version loses its slot, and the changed flag makes the
            // refresher rebuild the list without it.
            clear_slot(s);
            ouImgMan_SetChanged();
        } else {
            if (!dir.empty()) {
                s.version = version;
                s.versionKnown = 1;
            }
            // Copied out under the lock so the row is built after release from a consistent
            // version and mount path.
            version = s.version;
            mountPath = s.mountPath;
            if (package) {
                std::snprintf(package->dir, QX_OU_IMAGE_PATH_MAX, "%s", s.packageDir);
                package->serial = s.serial;
            }
        }
    }
    // Logged after the lock is released, since unreadable_why calls access on the file system.
    if (readStatus != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %s is left out of the list: %s\n", "QX_ouImgMan_GetOUimgDescStr",
               dir.c_str(), unreadable_why(dir, readStatus).c_str());
        return QX_OU_ERR_IMAGE_NOT_FOUND;
    }
    // The tail keeps its slash: mount path "/media/usb1" gives "/usb1"; a path without a slash is
    // used whole.
    size_t slash = mountPath.rfind('/');
    std::string tail = slash == std::string::npos ? mountPath : mountPath.substr(slash);
    std::printf("%s,%d: %s\n", "QX_ouImgMan_GetOUimgDescStr", 252, mountPath.c_str());
    std::printf("%s,%d: %s\n", "QX_ouImgMan_GetOUimgDescStr", 259, tail.c_str());
    // Version 1.2 on "/media/usb1" gives the row "1-2,/usb1\n", cut to fit SIZE.
    std::snprintf(out, size, "%u-%u,%s\n", static_cast<unsigned>(version.major),
                  static_cast<unsigned>(version.minor), tail.c_str());
    return QX_OK;
}

// ---- monitor ----

constexpr uint32_t kMonitorEnd = 0;  // message that ends the monitor thread
// Together with the 1 ms sleep, roughly five seconds of retrying a full queue.
constexpr int kEndSendTries = 5000;  // 1 ms apart

std::mutex g_monitorLock;  // InitImageMonitor and StopImageMonitor
// Read by the callback without g_monitorLock; null makes sends fail, and the callback then frees
// its copied path.
std::atomic<QX_OSAL_MsgQ> g_eventQueue{nullptr};
QX_OSAL_Task g_monitorTask = nullptr;

// Messages still queued own their copied mount points; end messages carry 0, which free ignores.
void free_queued_paths(QX_OSAL_MsgQ queue) {
    QX_OSAL_Msg msg{};
    while (QX_OSAL_MsgQ_TryReceive(queue, &msg) == QX_OK) std::free(reinterpret_cast<char*>(msg.param2));
}

// ---- package list ----

std::mutex g_viewLock;
// Replaced whole under g_viewLock and copied whole by readers, so no reader sees a half-built
// list.
OU_ImageListView g_view{};
std::atomic<OU_ImageListDraw> g_draw{nullptr};

struct Refresher {
    std::mutex lock;  // Start and Stop
    // Stop is set under this lock before the notify, so the refresher cannot check the flag, miss
    // the notify and sleep the full second.
    std::mutex wakeLock;
    std::condition_variable wake;
    std::atomic<bool> stop{true};
    QX_OSAL_Task task = nullptr;
};
Refresher g_refresher;

// Waits up to a second; false when the refresher is to stop.
bool refresher_pause() {
    std::unique_lock<std::mutex> lk(g_refresher.wakeLock);
    // Returns early as soon as stop is set, otherwise after one second.
    g_refresher.wake.wait_for(lk, std::chrono::seconds(1), [] { return g_refresher.stop.load(); });
    return !g_refresher.stop;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot table

void ouImgMan_SetMountPointLookup(ouImgMan_MountPointLookup lookup) {
    g_lookup = lookup ? lookup : DevMgr_GetMountPointByIndex;
}

QX_Status ouImgMan_InitTable(void) {
    // A second init keeps the table and its slots as they are.
    if (g_tableSem) return QX_OK;
    QX_Status st = QX_OSAL_Sem_Create(&g_tableSem, 1);
    if (st != QX_OK) return st;
    // Clearing frees the directories; slots that were never filled hold null, which free accepts.
    TableLock hold;
    for (auto& s : g_slots) clear_slot(s);
    return QX_OK;
}

QX_Status ouImgMan_DeinitTable(void) {
    if (!g_tableSem) return QX_OK;
    {
        TableLock hold;
        for (auto& s : g_slots) clear_slot(s);
    }
    // The slots are cleared before the lock is destroyed, so no directory outlives the table.
    return QX_OSAL_Sem_Destroy(&g_tableSem);
}

QX_Status ouImgMan_InitChanged(void) {
    g_changed = false;
    return QX_OK;
}

QX_Status ouImgMan_DeinitChanged(void) {
    g_changed = false;
    return QX_OK;
}

void ouImgMan_SetChanged(void) {
    g_changed = true;
}

uint8_t ouImgMan_TestAndClearChanged(void) {
    // Test and clear in one atomic step: a change set after the exchange stays set for the next
    // poll and is not lost.
    return g_changed.exchange(false) ? 1 : 0;
}

QX_Status QX_ouImgMan_Init(void) {
    QX_Status st = ouImgMan_InitTable();
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Fail to init online upgrade image array\n");
        return st;
    }
    st = ouImgMan_InitChanged();
    if (st != QX_OK) OU_Log(QX_OU_LOG_ERROR, "Fail to init online upgrade image list status\n");
    return st;
}

// Table first, then the flag, then the list view; the table's status is returned.
QX_Status QX_ouImgMan_Deinit(void) {
    QX_Status st = ouImgMan_DeinitTable();
    ouImgMan_DeinitChanged();
    std::lock_guard<std::mutex> g(g_viewLock);
    g_view = OU_ImageListView{};
    return st;
}

QX_Status QX_ouImgMan_AddOUimg(uint32_t deviceKey, char* packageDir, const QX_OU_Version* version,
                               uint32_t* index) {
    QX_ASSERT(packageDir != nullptr);
    char mountPath[QX_OU_IMAGE_PATH_MAX];
    // The mount point is looked up before the table is locked; without one the package is still
    // recorded, with an empty mount path.
    if (!lookup_mount(deviceKey, mountPath)) mountPath[0] = '\0';
    TableLock hold;
    return add_locked(deviceKey, mountPath, packageDir, version, index);
}

QX_Status ouImgMan_AddOUimgAt(uint32_t deviceKey, const char* mountPath, uint32_t* index) {
    QX_ASSERT(mountPath != nullptr);
    // Freed by MallocPtr on every early return; released only when add_locked has stored it in a
    // slot.
    MallocPtr dir(static_cast<char*>(std::malloc(QX_OU_IMAGE_PATH_MAX)));
    if (!dir) return QX_ERR_NO_MEMORY;
    int n = std::snprintf(dir.get(), QX_OU_IMAGE_PATH_MAX, "%s/%s", mountPath, QX_OU_IMAGE_DIR_NAME);
    // A mount path too long to append the package directory name is reported as no package.
    if (n < 0 || n >= QX_OU_IMAGE_PATH_MAX) return QX_OU_ERR_IMAGE_NOT_FOUND;
    TableLock hold;
    QX_Status st = add_locked(deviceKey, mountPath, dir.get(), nullptr, index);
    if (st == QX_OK) dir.release();
    return st;
}

QX_Status QX_ouImgMan_AddOUimgByDevice(uint32_t deviceKey, uint32_t* index) {
    char mountPath[QX_OU_IMAGE_PATH_MAX];
    if (!lookup_mount(deviceKey, mountPath)) return QX_OU_ERR_IMAGE_NOT_FOUND;
    return ouImgMan_AddOUimgAt(deviceKey, mountPath, index);
}

QX_Status QX_ouImgMan_RemoveOUimg(uint32_t deviceKey) {
    TableLock hold;
    return remove_locked(deviceKey, nullptr);
}

QX_Status QX_ouImgMan_RemoveOUimgByDevice(uint32_t deviceKey) {
    return QX_ouImgMan_RemoveOUimg(deviceKey);
}

QX_Status ouImgMan_RemoveOUimgAt(uint32_t deviceKey, const char* mountPath) {
    QX_ASSERT(mountPath != nullptr);
    TableLock hold;
    return remove_locked(deviceKey, mountPath);
}

QX_Status QX_ouImgMan_GetOUimgDir(uint32_t index, char* out, int size) {
    QX_ASSERT(out != nullptr);
    // A size of zero or less leaves no room for the terminator.
    if (size <= 0) return QX_ERR_BAD_ARGUMENT;
    TableLock hold;
    if (index >= QX_OU_IMAGE_SLOT_COUNT || !g_slots[index].used) return QX_OU_ERR_IMAGE_NOT_FOUND;
    std::snprintf(out, static_cast<size_t>(size), "%s", g_slots[index].packageDir);
    return QX_OK;
}

QX_Status QX_ouImgMan_GetOUimgDescStr(uint32_t index, char* out, int size) {
    QX_ASSERT(out != nullptr);
    if (size <= 0) return QX_ERR_BAD_ARGUMENT;
    return describe_slot(index, out, static_cast<size_t>(size), nullptr);
}

bool ouImgMan_HoldsPackage(uint32_t index, uint32_t serial) {
    // Serials skip 0, so a row without a package never matches a slot.
    if (index >= QX_OU_IMAGE_SLOT_COUNT || serial == 0) return false;
    TableLock hold;
    return g_slots[index].used && g_slots[index].serial == serial;
}

QX_Status QX_ouImgMan_GetOUimgList(uint32_t** list, int* count) {
    QX_ASSERT(list != nullptr && count != nullptr);
    TableLock hold;
    int used = 0;
    // The count and the fill below run under the same lock, so the array size always fits the
    // indexes written.
    for (uint32_t i = 0; i < QX_OU_IMAGE_SLOT_COUNT; ++i) {
        if (!g_slots[i].used) continue;
        std::printf("%s: index=%d\n", "QX_ouImgMan_GetOUimgList", static_cast<int>(i));
        ++used;
    }
    // An empty list is a valid list: the array is never null on success.
    auto* array =
        static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(std::max(used, 1))));
    if (!array) return QX_ERR_NO_MEMORY;
    int n = 0;
    for (uint32_t i = 0; i < QX_OU_IMAGE_SLOT_COUNT; ++i)
        if (g_slots[i].used) array[n++] = i;
    *list = array;
    *count = used;
    return QX_OK;
}

// ---------------------------------------------------------------------------
// Device-event monitor

void dcMonitorCallback(uint32_t event, uintptr_t param1, uintptr_t param2) {
    (void)param1;
    // Any other device event is dropped without touching the queue.
    if (event != QX_DC_EVENT_DEVICE_MOUNTED && event != QX_DC_EVENT_DEVICE_UNMOUNTED) return;
    // The device is still in its table slot while its event is sent; later the
    // slot may already belong to another device.
    const uint32_t deviceKey = static_cast<uint32_t>(param2);
    char mountPath[QX_OU_IMAGE_PATH_MAX];
    // Null when the device has no mount point; the monitor then frees by key alone on unmount and
    // ignores a mount.
    char* path = lookup_mount(deviceKey, mountPath) ? strdup(mountPath) : nullptr;
    QX_OSAL_Msg msg{event, deviceKey, reinterpret_cast<uintptr_t>(path)};
    QX_OSAL_MsgQ queue = g_eventQueue.load();
    // With no queue, or a send that fails, the message never leaves, so the copy is freed here.
    if (!queue || QX_OSAL_MsgQ_Send(queue, &msg) != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "%s line %u: send msg failed!\n", source_name(), 214u);
        std::free(path);
    }
}

QX_Status dcMonitorListen(uint32_t* event, uintptr_t* param1, uintptr_t* param2) {
    QX_OSAL_Msg msg{};
    QX_OSAL_MsgQ queue = g_eventQueue.load();
    // Without a published queue there is nothing to wait on: QX_ERR_NOT_READY, logged like any
    // receive failure.
    QX_Status st = queue ? QX_OSAL_MsgQ_Receive(queue, &msg) : QX_ERR_NOT_READY;
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "%s failed to get command\n", "dcMonitorListen");
        return st;
    }
    if (event) *event = msg.code;
    if (param1) *param1 = msg.param1;
    if (param2) *param2 = msg.param2;
    return QX_OK;
}

// Ends on the end message or on any failed receive; each other message is handled and its path
// freed before the next wait.
void* dcMonitorProc(void*) {
    for (;;) {
        uint32_t event = 0;
        uintptr_t key = 0, path = 0;
        if (dcMonitorListen(&event, &key, &path) != QX_OK) {
            OU_Log(QX_OU_LOG_ERROR, "unified image monitor failed to get command\n");
            break;
        }
        if (event == kMonitorEnd) break;
        // Takes over the message's copied path, freed at the end of this iteration whatever the
        // event.
        MallocPtr mountPath(reinterpret_cast<char*>(path));
        const uint32_t deviceKey = static_cast<uint32_t>(key);
        if (event == QX_DC_EVENT_DEVICE_MOUNTED) {
            // The add's result is not checked: a full table just leaves the package out.
            if (mountPath) ouImgMan_AddOUimgAt(deviceKey, mountPath.get(), nullptr);
        } else if (event == QX_DC_EVENT_DEVICE_UNMOUNTED) {
            if (mountPath)
                ouImgMan_RemoveOUimgAt(deviceKey, mountPath.get());
            else
                QX_ouImgMan_RemoveOUimgByDevice(deviceKey);
        }
    }
    return nullptr;
}

// Each step is done only after the last one succeeded; a failed step does not undo the earlier
// ones except the queue.
QX_Status InitImageMonitor(void) {
    std::lock_guard<std::mutex> g(g_monitorLock);
    if (g_monitorTask) return QX_OK;
    QX_Status st = QX_ouImgMan_Init();
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Fail to init online upgrade image manager!\n");
        return st;
    }
    QX_OSAL_MsgQ queue = nullptr;
    st = QX_OSAL_MsgQ_Create(&queue, QX_OSAL_MSGQ_LOCAL, 0, QX_OU_DEVICE_EVENT_QUEUE_DEPTH);
    if (st != QX_OK) return st;
    // Published before the thread starts so the thread's first receive finds the queue.
    g_eventQueue = queue;
    st = QX_OSAL_Task_Create(&g_monitorTask, dcMonitorProc, nullptr);
    // The thread could not start: the queue is unpublished before it is destroyed, so the callback
    // cannot send into it.
    if (st != QX_OK) {
        g_eventQueue = nullptr;
        QX_OSAL_MsgQ_Destroy(&queue);
        return st;
    }
    // Device control starts last, so its first events find the queue and a thread reading it; its
    // failure is returned with the thread left running.
    st = QX_DC_Init(dcMonitorCallback);
    if (st != QX_OK) OU_Log(QX_OU_LOG_ERROR, "Fail to init data capturer\n");
    return st;
}

QX_Status StopImageMonitor(void) {
    std::lock_guard<std::mutex> g(g_monitorLock);
    if (!g_monitorTask) return QX_OK;
    // The refresher reads the table, so it is stopped before the table is freed at the end.
    StopRefreshImageList();
    // Once device control is shut down, the end message is the last one sent, so nothing follows
    // it into the queue.
    QX_DC_Shutdown();  // no event is sent after this
    QX_OSAL_MsgQ queue = g_eventQueue.load();
    const QX_OSAL_Msg end{kMonitorEnd, 0, 0};
    int tries = 0;
    while (QX_OSAL_MsgQ_Send(queue, &end) != QX_OK) {
        if (++tries == kEndSendTries) return QX_ERR_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joined before the queue is unpublished and drained, so the thread never receives from a
    // destroyed queue.
    QX_OSAL_Task_Join(&g_monitorTask);
    g_eventQueue = nullptr;
    free_queued_paths(queue);
    QX_OSAL_MsgQ_Destroy(&queue);
    return QX_ouImgMan_Deinit();
}

// ---------------------------------------------------------------------------
// Package list

void GetImageListView(OU_ImageListView* out) {
    QX_ASSERT(out != nullptr);
    std::lock_guard<std::mutex> g(g_viewLock);
    *out = g_view;
}

// The new list is built in a heap view, apart from the one readers see, and copied over it in one
// step under g_viewLock.
QX_Status RefreshImageList(void) {
    uint32_t* array = nullptr;
    int count = 0;
    QX_Status st = QX_ouImgMan_GetOUimgList(&array, &count);
    if (st != QX_OK) return st;
    std::unique_ptr<uint32_t, FreeDeleter> list(array);

    auto next = std::make_unique<OU_ImageListView>();
    QX_Status retry = QX_OK;
    int kept = 0;
    for (int i = 0; i < count && kept < QX_OU_IMAGE_SLOT_COUNT; ++i) {
        // Only the first four packages get a row, directory and serial; later ones keep just their
        // slot index.
        if (kept < QX_OU_IMAGE_ROWS) {
            char* row = next->rows[kept];
            RowPackage package{next->dirs[kept], 0};
            QX_Status d = describe_slot(list.get()[i], row, QX_OU_IMAGE_ROW_SIZE, &package);
            // A failed description blanks the row and skips kept's increment, so the next package
            // reuses the row and the count leaves this one out; only errors other than not found
            // are kept for a retry.
            if (d != QX_OK) {
                row[0] = next->dirs[kept][0] = '\0';
                if (d != QX_OU_ERR_IMAGE_NOT_FOUND && retry == QX_OK) retry = d;
                continue;
            }
            std::printf("**************%d. %s\n", static_cast<int>(list.get()[i]), row);
            next->serials[kept] = package.serial;
        }
        next->slots[kept++] = list.get()[i];
    }
    next->count = kept;
    std::lock_guard<std::mutex> g(g_viewLock);
    // The old view is replaced only here, after every package was tried.
    g_view = *next;
    return retry;
}

void SetImageListDraw(OU_ImageListDraw draw) {
    g_draw = draw;
}

void* RefreshImageListProc(void* context) {
    while (!g_refresher.stop) {
        // With nothing changed it waits up to a second or until stopped.
        if (!ouImgMan_TestAndClearChanged()) {
            refresher_pause();
            continue;
        }
        QX_Status st = RefreshImageList();
        // The screen is redrawn after each pass, failed ones included.
        if (OU_ImageListDraw draw = g_draw.load()) draw(context);
        if (st != QX_OK) {
            // Tried again after a pause: the engine or the heap may recover.
            ouImgMan_SetChanged();
            refresher_pause();
        }
    }
    return nullptr;
}

QX_Status StartRefreshImageList(void* context) {
    std::lock_guard<std::mutex> g(g_refresher.lock);
    if (g_refresher.task) return QX_ERR_IN_USE;
    // Cleared before the task starts so the thread's loop runs at once.
    g_refresher.stop = false;
    QX_Status st = QX_OSAL_Task_Create(&g_refresher.task, RefreshImageListProc, context);
    // A task that did not start leaves the stop flag set, as when none runs.
    if (st != QX_OK) g_refresher.stop = true;
    return st;
}

QX_Status StopRefreshImageList(void) {
    std::lock_guard<std::mutex> g(g_refresher.lock);
    if (!g_refresher.task) return QX_OK;
    {
        std::lock_guard<std::mutex> lk(g_refresher.wakeLock);
        g_refresher.stop = true;
    }
    g_refresher.wake.notify_all();
    // The thread sees the flag at its next check or wakes from its pause at once.
    return QX_OSAL_Task_Join(&g_refresher.task);
}
