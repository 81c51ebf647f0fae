/*
 * Watches device-node directories with inotify and turns block devices that appear and disappear
 * into mounts and unmounts, with events to the client callback. The listener thread adds the
 * watches, starts the mount worker and mounts what is already present. It then hands each created
 * or deleted node to handle_create or handle_delete, which queue a request and wake the worker.
 * The worker serves requests in order: it mounts on its own thread under g_unmounts.m. For each
 * unmount it starts a task that retries, detaches the device if it is still busy, and releases it
 * once unmounted. A mount that finds its device still being unmounted is deferred, and the last
 * unmount task of that device queues it again.
 */
#include "dc/dc_hotplug.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_monitor.h"
#include "dc/dc_usbcheck.h"
#include "dc/dev_manager.h"
#include "dc/upnp_list.h"
#include "osal/qx_osal.h"

#define HP_LOG(fmt, ...) std::printf("DC hotplug func %s, line %i: " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define HP_ERR(fmt, ...) std::printf("DC hotplug error, func %s, line %i: " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

// Set by DC_HotplugStart and read by every thread that queues requests or sends events, hence
// atomic.
std::atomic<QX_DC_EventCallback> g_callback{nullptr};
// Defaults of the unmount retry: 25 attempts with 24 pauses of 400 ms between them, so 9.6 s of
// waiting before the detach.
std::atomic<uint32_t> g_umountAttempts{25};
std::atomic<uint32_t> g_umountIntervalMs{400};

// The mount list and its worker.
struct Worker {
    std::mutex listMutex;
    LinkedList list{};
    // False until MountDeviceManagerStart initialises the list, and false again after the stop
    // destroys it. AddMountDevice refuses requests while it is false.
    bool listReady = false;
    std::mutex wakeMutex;
    std::condition_variable wake;
    // Set by WakeMountDeviceManager and cleared by the worker when it wakes, so a wake that
    // arrives while the worker is busy is not lost.
    bool pending = false;
    bool stop = false;
    bool running = false;
    std::thread thread;
};
Worker g_worker;

// One unmount task of the OS layer and the request it serves.
struct UmountTask {
    DC_MountRequest request;
    QX_OSAL_Task task = nullptr;  // set under Unmounts::tasksMutex
    // Set by the task as its last step, so reap_tasks(false) joins only tasks that have ended.
    std::atomic<bool> done{false};
};

// Unmount tasks, and mounts that wait for an unmount of the same device.
struct Unmounts {
    std::mutex m;  // held by the worker across a mount and by a task across its release
    std::multiset<std::string> busy;  // one mark per unmount task, so that each task clears only its own
    // Holds at most one waiting mount per device; a later one replaces the earlier.
    std::map<std::string, DC_MountRequest> deferred;
    std::mutex tasksMutex;
    std::list<std::unique_ptr<UmountTask>> tasks;
    std::mutex stopMutex;
    std::condition_variable stopCv;
    bool stopping = false;
};
Unmounts g_unmounts;

void send(QX_DC_EventCallback cb, uint32_t event, uint32_t cls, int slot) {
    // The slot is widened through intptr_t, so -1 reaches the callback with all bits set rather
    // than as a small positive value.
    if (cb) cb(event, cls, static_cast<uintptr_t>(static_cast<intptr_t>(slot)));
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Unit digit of an mmcblk node name; -1 (with the message) when it is not 0..7.
int mmc_unit(const std::string& name, const char* func, int line, const char* msg) {
    // Index 6 is the character after "mmcblk", so mmcblk3p1 gives unit 3. A name of six characters
    // or fewer yields NUL and is refused.
    char d = name.size() > 6 ? name[6] : '\0';
    if (d < '0' || d > '7') {
        std::printf("DC hotplug func %s, line %i: %s %s\n", func, line, msg, name.c_str());
        return -1;
    }
    return d - '0';
}

// One mount directory per SD node: mmcblk0 -> sd/mmc0, mmcblk0p1 -> sd/mmc0p1.
std::string sd_mount_point(const std::string& name) { return HOTPLUG_ROOT "/sd/mmc" + name.substr(6); }

bool node_opens(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A whole disk is passed over when its first partition's node opens.
bool whole_disk_with_partition(const std::string& name, uint32_t kind) {
    // Names of 7 characters (mmcblk0) or 3 characters (sda) are whole disks. A whole disk whose
    // partition-1 node opens is skipped, so only the partition gets mounted.
    if (kind == HOTPLUG_KIND_SD) return name.size() == 7 && node_opens("/dev/" + name + "p1");
    return name.size() == 3 && node_opens("/dev/" + name + "1");
}

// USB or SATA for an "sd" node, from its disk's uevent (asked twice before it counts as an error).
int sd_kind(const std::string& name) {
    // The disk is the first three characters of the name, so sda1 is looked up as
    // /sys/block/sda/uevent.
    std::string uevent = "/sys/block/" + name.substr(0, 3) + "/uevent";
    int usb = check_if_usb_dev(uevent.c_str());
    if (usb < 0) usb = check_if_usb_dev(uevent.c_str());
    if (usb < 0) return -1;
    return usb == 1 ? static_cast<int>(HOTPLUG_KIND_USB) : static_cast<int>(HOTPLUG_KIND_SATA);
}

std::string storage_mount_point(const std::string& name, uint32_t kind) {
    if (kind == HOTPLUG_KIND_SD) return sd_mount_point(name);
    return std::string(HOTPLUG_ROOT) + (kind == HOTPLUG_KIND_USB ? "/usb/" : "/sata/") + name;
}

// Class of a recorded device, from where it is mounted.
uint32_t class_of_mount(const std::string& mp) {
    // A mount point under neither the sata nor the sd directory counts as USB.
    if (contains(mp, HOTPLUG_ROOT "/sata/")) return QX_DC_DEVCLASS_SATA;
    if (contains(mp, HOTPLUG_ROOT "/sd/")) return QX_DC_DEVCLASS_SD;
    return QX_DC_DEVCLASS_USB;
}

// Tries the kinds fat, ntfs, ext2, ext3, ptp. Mounted: the event. Not mounted:
// the directory goes, unless the device is already recorded (then a mount
// waiting for its unmount is kept for later).
void mount_device(const DC_MountRequest& r, bool fromScan) {
    // Held for the whole mount, so an unmount task cannot release the device or clear its mark
    // between the ALREADY result and the deferral below.
    std::lock_guard<std::mutex> hold(g_unmounts.m);
    if (mkdir(r.mountPoint, 0755) != 0 && errno != EEXIST) {
        if (fromScan)
            HP_LOG("mkdir %s error\n", r.mountPoint);
        else
            std::printf(" mount device func %s, line %i: mkdir %s error\n", __func__, __LINE__, r.mountPoint);
    }
    int rc = DEVMGR_FAIL;
    int kind = QX_DC_FS_FAT;
    // Kinds are tried in enum order from FAT to PTP. The loop stops early on success, already
    // mounted, a full table or an uninitialised manager; otherwise the last kind's result stands.
    for (; kind <= QX_DC_FS_PTP; ++kind) {
        rc = DevMgr_Mount(r.device, r.mountPoint, static_cast<QX_DC_FsKind>(kind), 1);
        if (rc == DEVMGR_OK || rc == DEVMGR_ALREADY || rc == DEVMGR_FULL || rc == DEVMGR_NOT_INIT) break;
    }
    if (rc == DEVMGR_OK) {
        if (fromScan)
            HP_LOG("mount %s %s OK\n", DevMgr_KindName(kind), r.device);
        else
            std::printf(" mount device func %s, line %i: mount %s OK\n", __func__, __LINE__, DevMgr_KindName(kind));
        send(r.callback, QX_DC_EVENT_DEVICE_MOUNTED, DC_HotplugKindToClass(r.kind), get_idx_from_dev_manager(r.device));
        return;
    }
    // When the device is already mounted, the request is kept only if an unmount task holds a mark
    // for the device, so it can be mounted again after that unmount. Otherwise nothing is done and
    // the directory stays.
    if (rc == DEVMGR_ALREADY) {
        if (g_unmounts.busy.count(r.device)) {
            HP_LOG("%s is being unmounted, mounted after that\n", r.device);
            g_unmounts.deferred[r.device] = r;
        }
        return;
    }
    HP_LOG("mount %s  mountpoint %s fails\n", r.device, r.mountPoint);
    // Reached when every kind failed, or on a full table or an uninitialised manager.
    rmdir(r.mountPoint);
}

DC_MountRequest make_request(const std::string& device, const std::string& mp, uint32_t kind,
                             QX_DC_EventCallback cb, uint8_t action) {
    // Zero-initialised, and snprintf truncates. AddMountDevice and the start scan bound the
    // lengths before calling this.
    DC_MountRequest r{};
    std::snprintf(r.device, sizeof r.device, "%s", device.c_str());
    std::snprintf(r.mountPoint, sizeof r.mountPoint, "%s", mp.c_str());
    r.kind = kind;
    r.action = action;
    r.callback = cb;
    return r;
}

// ---- unmount tasks ----

// Drops one unmount task's mark of DEVICE (under g_unmounts.m).
void release_mark(const char* device) {
    // Erases one element by iterator, not by key, so the other tasks' marks of the same device
    // stay.
    auto it = g_unmounts.busy.find(device);
    if (it != g_unmounts.busy.end()) g_unmounts.busy.erase(it);
}

// Sleeps, or returns false at once when the manager stops.
bool pause_between_attempts() {
    std::unique_lock<std::mutex> lk(g_unmounts.stopMutex);
    // wait_for with a predicate returns true once stopping is set. The negation is therefore false
    // at a stop and true when the interval simply ran out.
    return !g_unmounts.stopCv.wait_for(lk, std::chrono::milliseconds(g_umountIntervalMs.load()),
                                       [] { return g_unmounts.stopping; });
}

void hotplug_umount_task(DC_MountRequest r) {
    int slot = get_idx_from_dev_manager(r.device);
    char mp[128];
    // The recorded mount point replaces the one in the request, so the rmdir and the messages use
    // where the device is really mounted.
    if (DevMgr_GetMountPointByName(r.device, mp) == 0)
        std::snprintf(r.mountPoint, sizeof r.mountPoint, "%s", mp);
    else
        HP_LOG("get mount point error \n");

    bool unmounted = false;
    const uint32_t attempts = g_umountAttempts.load();
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        // The record of open files is made on the first attempt only.
        uint32_t flags = DEVMGR_UMOUNT_KEEP | (attempt ? DEVMGR_UMOUNT_QUIET : 0u);
        if (DevMgr_UmountEx(r.device, flags) == DEVMGR_OK) {
            unmounted = true;
            break;
        }
        HP_LOG("umount error \n");
        // The client hears REMOVING once, after the first failed attempt, not on every retry.
        if (attempt == 0) send(r.callback, QX_DC_EVENT_DEVICE_REMOVING, r.kind, slot);
        // No pause follows the last attempt. A stop ends the retries early and goes straight to
        // the detach.
        if (attempt + 1 < attempts && !pause_between_attempts()) break;
    }
    if (!unmounted) {
        // Still busy: detached now, gone for good when its last user lets go.
        unmounted = DevMgr_UmountEx(r.device, DEVMGR_UMOUNT_KEEP | DEVMGR_UMOUNT_QUIET | DEVMGR_UMOUNT_DETACH) == 0;
        if (unmounted)
            HP_LOG("umount busy, detached mount point %s\n", r.mountPoint);
        else
            HP_ERR("umount %s fails, left mounted\n", r.mountPoint);
    }
    std::optional<DC_MountRequest> again;
    if (unmounted) {
        rmdir(r.mountPoint);
        HP_LOG("umount success mount point %s\n", r.mountPoint);
        // Sent while the slot is still held, so no new device can be taken for this one.
        send(r.callback, QX_DC_EVENT_DEVICE_UNMOUNTED, r.kind, slot);
    }
    {
        std::lock_guard<std::mutex> hold(g_unmounts.m);
        // Done under the same lock as mount_device, so a mount sees the release and the removal of
        // the mark together.
        if (unmounted) DevMgr_Release(r.device);
        release_mark(r.device);
        // A mount that waits for this device is the last unmount task's to serve.
        auto it = g_unmounts.busy.count(r.device) ? g_unmounts.deferred.end() : g_unmounts.deferred.find(r.device);
        if (it != g_unmounts.deferred.end()) {
            again = it->second;
            g_unmounts.deferred.erase(it);
        }
    }
    // A deferred mount is queued again only after a real unmount. When the device stayed mounted,
    // the deferred mount is dropped.
    if (again && unmounted) {
        AddMountDevice(again->device, again->mountPoint, again->kind, again->callback, HOTPLUG_ACTION_MOUNT);
        WakeMountDeviceManager();
    }
}

void* hotplug_umount_task_entry(void* arg) {
    auto* t = static_cast<UmountTask*>(arg);
    hotplug_umount_task(t->request);
    t->done = true;
    // The worker joins it now: a process that ends without stopping the manager
    // (the board reset after a burn) must not leave an ended task unjoined.
    WakeMountDeviceManager();
    return nullptr;
}

// Joins the unmount tasks that have ended (all of them when `all`).
void reap_tasks(bool all) {
    // Ended tasks are moved out under tasksMutex and joined outside it, so a long join never holds
    // up the start of a new task.
    std::list<std::unique_ptr<UmountTask>> ended;
    {
        std::lock_guard<std::mutex> lk(g_unmounts.tasksMutex);
        for (auto it = g_unmounts.tasks.begin(); it != g_unmounts.tasks.end();) {
            if (all || (*it)->done.load()) {
                // it++ steps past the node before splice moves it into ended, so the loop iterator
                // stays valid.
                ended.splice(ended.end(), g_unmounts.tasks, it++);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : ended) QX_OSAL_Task_Join(&t->task);
}

QX_Status hotplug_start_umount_task(const DC_MountRequest& r) {
    {
        std::lock_guard<std::mutex> hold(g_unmounts.m);
        // The mark goes in before the task exists. A mount of the same device that runs meanwhile
        // is then deferred rather than dropped.
        g_unmounts.busy.insert(r.device);
    }
    auto t = std::make_unique<UmountTask>();
    t->request = r;
    UmountTask* raw = t.get();
    QX_Status st;
    {
        std::lock_guard<std::mutex> lk(g_unmounts.tasksMutex);
        // Created under tasksMutex, so raw->task is set before reap_tasks can see the task, even
        // if the task ends at once.
        st = QX_OSAL_Task_Create(&raw->task, hotplug_umount_task_entry, raw);
        if (st == QX_OK) g_unmounts.tasks.push_back(std::move(t));
    }
    if (st != QX_OK) {
        HP_ERR("umount task of %s not started: 0x%x\n", r.device, static_cast<unsigned>(st));
        std::lock_guard<std::mutex> hold(g_unmounts.m);
        // A task that never started leaves no mark behind.
        release_mark(r.device);
    }
    return st;
}

// ---- mount worker ----

void free_request(void* item) { delete static_cast<DC_MountRequest*>(item); }

DC_MountRequest* take_request() {
    std::lock_guard<std::mutex> lk(g_worker.listMutex);
    ListNode* node = ListHead(&g_worker.list);
    if (!node) return nullptr;
    return static_cast<DC_MountRequest*>(ListDelNode(&g_worker.list, node, 0));
}

void MountDeviceManagerThread() {
    for (;;) {
        // Owns each request once it is off the list and frees it after it is handled.
        if (std::unique_ptr<DC_MountRequest> r{take_request()}) {
            if (r->action == HOTPLUG_ACTION_MOUNT)
                mount_device(*r, false);
            else if (r->action == HOTPLUG_ACTION_UNMOUNT)
                hotplug_start_umount_task(*r);
            else
                std::printf(" bad para func %s, line %i: action %u\n", __func__, __LINE__, r->action);
            continue;
        }
        // Ended unmount tasks are joined only when the queue is empty, just before the wait.
        reap_tasks(false);
        std::unique_lock<std::mutex> lk(g_worker.wakeMutex);
        g_worker.wake.wait(lk, [] { return g_worker.pending || g_worker.stop; });
        // Stop is checked before pending, so requests still queued at a stop are not served; they
        // are destroyed with the list.
        if (g_worker.stop) break;
        g_worker.pending = false;
    }
}

void MountDeviceManagerStop() {
    {
        std::lock_guard<std::mutex> lk(g_worker.wakeMutex);
        if (!g_worker.running) return;
        g_worker.stop = true;
    }
    g_worker.wake.notify_all();
    // The worker is joined first, so no new unmount task can start. Setting stopping then cuts the
    // pauses of the running tasks, and all of them are joined.
    g_worker.thread.join();
    {
        std::lock_guard<std::mutex> lk(g_unmounts.stopMutex);
        g_unmounts.stopping = true;
    }
    g_unmounts.stopCv.notify_all();
    reap_tasks(true);
    {
        std::lock_guard<std::mutex> lk(g_worker.listMutex);
        ListDestroy(&g_worker.list, 1);
        g_worker.listReady = false;
    }
    std::lock_guard<std::mutex> lk(g_worker.wakeMutex);
    g_worker.running = false;
    g_worker.stop = false;
    g_worker.pending = false;
    // Marks and deferred mounts are cleared last, when no task is left to serve them.
    std::lock_guard<std::mutex> hold(g_unmounts.m);
    g_unmounts.busy.clear();
    g_unmounts.deferred.clear();
}

// ---- the USB device checker's camera ----

void queue_camera(bool mount) {
    // The mount queues the camera as the PTP kind. The unmount queues the USB class, which the
    // unmount task only passes on to the callback.
    if (mount)
        AddMountDevice(DC_CAMERA_DEVICE, DC_CAMERA_MOUNT_POINT, HOTPLUG_KIND_PTP, g_callback.load(),
                       HOTPLUG_ACTION_MOUNT);
    else
        AddMountDevice(DC_CAMERA_DEVICE, DC_CAMERA_MOUNT_POINT, QX_DC_DEVCLASS_USB, g_callback.load(),
                       HOTPLUG_ACTION_UNMOUNT);
    WakeMountDeviceManager();
}

// Handed to the device checker: the getter of the client callback, and the function that queues
// the camera.
const DC_CheckerOwner kCheckerOwner = {DC_HotplugCallback, queue_camera};

// ---- listener ----

void handle_create(DC_MonitorContext* ctx, const std::string& dir, const std::string& name) {
    uint32_t kind;
    // A name with neither "mmcblk" nor "sd" in it is left to the USB device checker.
    if (contains(name, "mmcblk")) {
        if (mmc_unit(name, __func__, __LINE__, "partitions exceed max") < 0) return;
        kind = HOTPLUG_KIND_SD;
    } else if (contains(name, "sd")) {
        int k = sd_kind(name);
        if (k < 0) return;
        kind = static_cast<uint32_t>(k);
    } else {
        TriggerDeviceChecker();
        return;
    }
    (void)ctx;
    // The whole disk is skipped when its partition-1 node exists, so the partition's own creation
    // mounts it.
    if (whole_disk_with_partition(name, kind)) return;
    // The node path is the watched directory joined by plain concatenation: "/dev/" and "sdb1"
    // give "/dev/sdb1".
    AddMountDevice((dir + name).c_str(), storage_mount_point(name, kind).c_str(), kind, g_callback.load(),
                   HOTPLUG_ACTION_MOUNT);
    WakeMountDeviceManager();
}

void handle_delete(const std::string& dir, const std::string& name) {
    std::string mp;
    // For mmcblk the mount point comes from the name. For sd it stays empty until the recorded one
    // is found below.
    if (contains(name, "mmcblk")) {
        if (mmc_unit(name, __func__, __LINE__, "partitions exceed max") < 0) return;
        mp = sd_mount_point(name);
    } else if (!contains(name, "sd")) {
        TriggerDeviceChecker();
        return;
    }
    std::string device = dir + name;
    int slot = get_idx_from_dev_manager(device.c_str());
    // A node that is not in the device table was never mounted here, so nothing is sent.
    if (slot < 0) return;
    char recorded[128];
    if (DevMgr_GetMountPointByIndex(slot, recorded) == 0) mp = recorded;
    uint32_t cls = class_of_mount(mp);
    // REMOVING goes to the client now, before the unmount is queued. The unmount task sends it
    // again only if its first attempt fails.
    send(g_callback.load(), QX_DC_EVENT_DEVICE_REMOVING, cls, slot);
    AddMountDevice(device.c_str(), mp.c_str(), cls, g_callback.load(), HOTPLUG_ACTION_UNMOUNT);
    WakeMountDeviceManager();
}

// One wake-up: every event of the read is handled; a bad one is skipped.
int listen_notifyevent(DC_MonitorContext* ctx) {
    pollfd p[2] = {{ctx->inotifyFd, POLLIN, 0}, {ctx->stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) return 0;
        HP_LOG("listen error\n");
        return -1;
    }
    if (p[1].revents) return 1;
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(ctx->inotifyFd, buf, sizeof buf);
    if (n <= static_cast<ssize_t>(sizeof(inotify_event))) return 0;
    DC_HotplugForEachEvent(buf, static_cast<size_t>(n), [ctx](uint32_t mask, int wd, const std::string& name) {
        auto w = ctx->watches.find(wd);
        if (w == ctx->watches.end()) return;
        // "dlna_" names in the watched directory belong to the media-server detector and are
        // passed over here.
        if (name.compare(0, 5, "dlna_") == 0) return;
        // Bounded so that directory plus name fits the device field of a request, which
        // AddMountDevice limits to 63 characters.
        if (name.size() + w->second.size() >= 64) {
            HP_LOG("device name len exceeds max\n");
            return;
        }
        // Only IN_CREATE and IN_DELETE records reach this callback, so anything that is not a
        // creation is a deletion.
        if (mask & IN_CREATE)
            handle_create(ctx, w->second, name);
        else
            handle_delete(w->second, name);
    });
    return 0;
}

// Mounts what is present at start; an entry that cannot be read is passed over.
int check_device_if_inserted() {
    check_ptp_at_start();
    DIR* sys = opendir("/sys/block/");
    if (!sys) {
        HP_LOG("open /sys/block error");
        std::printf("\n");
        return -1;
    }
    std::vector<std::string> disks;
    while (dirent* e = readdir(sys))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) disks.push_back(e->d_name);
    closedir(sys);
    for (const auto& disk : disks) {
        std::string removable = "/sys/block/" + disk + "/removable";
        int fd = open(removable.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            HP_LOG("open %s error\n", removable.c_str());
            continue;
        }
        char c = 0;
        ssize_t got = read(fd, &c, 1);
        close(fd);
        if (got != 1) {
            HP_LOG("read removable error\n");
            continue;
        }
        // A disk counts when sysfs marks it removable or its name holds "mmc" or "sd". A loop0
        // with removable set to 0 is therefore skipped.
        if (c != '1' && !contains(disk, "mmc") && !contains(disk, "sd")) continue;
        HP_LOG("%s\n", disk.c_str());
        uint32_t kind;
        if (contains(disk, "mmcblk")) {
            kind = HOTPLUG_KIND_SD;
        } else if (disk.compare(0, 2, "sd") != 0) {
            continue;
        } else {
            int k = sd_kind(disk);
            if (k < 0) continue;
            kind = static_cast<uint32_t>(k);
        }
        // /dev/ is read once per disk. Every node whose name starts with the disk's name (sda,
        // sda1, sda2) is tried.
        DIR* dev = opendir("/dev/");
        if (!dev) {
            HP_LOG("open /dev/ dir error \n");
            // A failed open of /dev/ ends the whole scan, not just this disk.
            return -1;
        }
        std::vector<std::string> nodes;
        while (dirent* e = readdir(dev))
            if (std::strncmp(e->d_name, disk.c_str(), disk.size()) == 0) nodes.push_back(e->d_name);
        closedir(dev);
        for (const auto& node : nodes) {
            if (kind == HOTPLUG_KIND_SD && mmc_unit(node, __func__, __LINE__, "partition exceeds max") < 0) continue;
            // node.size() + 5 is the length of "/dev/" plus the node name, kept under the 64 bytes
            // of the device field.
            if (node.size() + 5 >= 64 || whole_disk_with_partition(node, kind)) continue;
            // Mounted directly rather than through the queue; fromScan only changes the log lines.
            mount_device(make_request("/dev/" + node, storage_mount_point(node, kind), kind, g_callback.load(),
                                      HOTPLUG_ACTION_MOUNT),
                         true);
        }
    }
    return 0;
}

void* hotplug_listen_thread(void* arg) {
    auto* ctx = static_cast<DC_MonitorContext*>(arg);
    if (!ctx || ctx->count > 64) return nullptr;
    DeviceCheckerStart();
    // The watch comes first, so nodes made during the scan are seen too.
    for (uint32_t i = 0; i < ctx->count; ++i) {
        char path[256];
        std::snprintf(path, sizeof path, "%s", ctx->path);
        struct stat st {};
        if (stat(path, &st) != 0) {
            HP_ERR("The path \"%s\" does not exists.\n", path);
            continue;
        }
        int wd = inotify_add_watch(ctx->inotifyFd, path, IN_CREATE | IN_DELETE);
        if (wd < 0) {
            HP_ERR("inotify_add_watch\n");
            HP_ERR("register_file\n");
            continue;
        }
        ctx->watches[wd] = path;
    }
    // Started before the scan and before any event is read, so the list is ready for every
    // AddMountDevice that follows.
    MountDeviceManagerStart();
    check_device_if_inserted();
    // Ends on a stop or on a poll error. The descriptors are left open here; DC_HotplugStop closes
    // them.
    while (listen_notifyevent(ctx) == 0) {
    }
    return nullptr;
}

}  // namespace

void DC_HotplugForEachEvent(const char* buf, size_t n,
                            const std::function<void(uint32_t mask, int wd, const std::string& name)>& fn) {
    // off + header <= n bounds every copy. Example: n of 48 with one record of len 16 reaches off
    // 32, and the 16 bytes left hold one more header.
    for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
        // The record is copied out, not overlaid: its place in the batch follows the names before it.
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const size_t nameAt = off + sizeof ev;
        if (ev.len > n - nameAt) break;  // a name longer than what was read
        off = nameAt + ev.len;
        // A skipped record has already advanced off, so the next record is still found.
        if (!(ev.mask & (IN_CREATE | IN_DELETE)) || ev.len == 0) continue;
        // strnlen stops at the first NUL, so the kernel's padding after the name is dropped.
        std::string name(buf + nameAt, strnlen(buf + nameAt, ev.len));
        if (name.empty()) continue;
        fn(ev.mask, ev.wd, name);
    }
}

int DC_HotplugUnmountTasks(const char* device) {
    if (!device) return 0;
    std::lock_guard<std::mutex> hold(g_unmounts.m);
    // The number of unmount tasks of the device that have not yet dropped their mark.
    return static_cast<int>(g_unmounts.busy.count(device));
}

uint32_t DC_HotplugKindToClass(uint32_t kind) {
    switch (kind) {
        case HOTPLUG_KIND_SD:
            return QX_DC_DEVCLASS_SD;
        case HOTPLUG_KIND_USB:
        case HOTPLUG_KIND_PTP:
            return QX_DC_DEVCLASS_USB;
        case HOTPLUG_KIND_SATA:
            return QX_DC_DEVCLASS_SATA;
        default:
            return QX_DC_DEVCLASS_OTHER;
    }
}

QX_DC_EventCallback DC_HotplugCallback(void) { return g_callback.load(); }

void DC_HotplugSetUmountRetry(uint32_t attempts, uint32_t intervalMs) {
    // Zero attempts is raised to one, so the unmount loop always makes at least one try.
    g_umountAttempts = attempts ? attempts : 1;
    g_umountIntervalMs = intervalMs;
}


int check_if_usb_dev(const char* ueventPath) {
    if (!ueventPath) return -1;
    // The "e" in the mode opens the file with close-on-exec.
    FILE* f = std::fopen(ueventPath, "re");
    if (!f) return -1;
    char line[512];
    int result = 0;
    while (std::fgets(line, sizeof line, f)) {
        size_t len = std::strlen(line);
        // A full buffer with no newline means the line was cut. That counts as an error rather
        // than reading the rest as a new line.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            HP_ERR("line is too long\n");
            result = -1;
            break;
        }
        if (std::strncmp(line, "PHYSDEVPATH", 11) == 0) {
            // Gives 1 when the first PHYSDEVPATH line names usb anywhere, otherwise 0. It is also
            // 0 when no such line exists.
            result = std::strstr(line, "usb") ? 1 : 0;
            break;
        }
    }
    // A read error overrides any result found before it.
    if (std::ferror(f)) result = -1;
    std::fclose(f);
    return result;
}

int hotplug_mount_tmpfs(void) {
    // Only checks that /proc/mounts can be opened; its contents are not read.
    FILE* mounts = std::fopen("/proc/mounts", "re");
    if (!mounts) return -1;
    std::fclose(mounts);
    for (const char* d : {"/home/plovan", HOTPLUG_ROOT}) mkdir(d, 0755);
    // A start after a stop finds the tree still mounted: another tmpfs on top
    // would hide what the first one holds.
    struct stat root {}, parent {};
    // A device number different from the parent's means HOTPLUG_ROOT is already a mount point.
    if (stat(HOTPLUG_ROOT, &root) == 0 && stat("/home/plovan", &parent) == 0 && root.st_dev != parent.st_dev)
        return 0;
    int rc = mount("tmpfs", HOTPLUG_ROOT, "tmpfs", 0, nullptr);
    if (rc != 0) {
        HP_LOG("count not mount tmpfs\n");
        return rc;
    }
    const char* dirs[] = {HOTPLUG_ROOT "/sd/",     HOTPLUG_ROOT "/sata/",    HOTPLUG_ROOT "/usb/",
                          HOTPLUG_ROOT "/DLNADMS", HOTPLUG_ROOT "/Network", HOTPLUG_ROOT "/Network/mnt"};
    int made = 0;
    // made counts the directories created or already present, so the cleanup below removes exactly
    // those.
    for (; made < 6; ++made) {
        if (mkdir(dirs[made], 0755) != 0 && errno != EEXIST) break;
    }
    if (made == 6) {
        rc = symlink("/home/plovan/loader", HOTPLUG_ROOT "/loader");
        // An existing link is accepted, so a second start succeeds.
        if (rc != 0 && errno == EEXIST) rc = 0;
        std::printf("link ---- ret = 0x%x\n", rc);
        if (rc == 0) return 0;
    }
    rc = -1;
    while (made-- > 0) rmdir(dirs[made]);
    umount(HOTPLUG_ROOT);
    return rc;
}

int AddMountDevice(const char* device, const char* mountPoint, uint32_t kindOrClass, QX_DC_EventCallback cb,
                   uint8_t action) {
    // The limits match the request fields: the device must be under 64 bytes and the mount point
    // under 128, counting the terminator.
    if (!device || !mountPoint || std::strlen(mountPoint) > 127 || std::strlen(device) > 63) return -1;
    auto* r = new (std::nothrow) DC_MountRequest(make_request(device, mountPoint, kindOrClass, cb, action));
    if (!r) {
        HP_ERR("malloc Mount List Node fails\n");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_worker.listMutex);
    // Refused before the worker has started or after it has stopped; the request is freed here in
    // that case.
    if (!g_worker.listReady || !ListAddTail(&g_worker.list, r)) {
        delete r;
        return -1;
    }
    return 0;
}

void WakeMountDeviceManager(void) {
    {
        std::lock_guard<std::mutex> lk(g_worker.wakeMutex);
        g_worker.pending = true;
    }
    // Notified after the lock is released, so the woken worker does not block on the lock at once.
    g_worker.wake.notify_one();
}

int MountDeviceManagerStart(void) {
    {
        std::lock_guard<std::mutex> lk(g_worker.wakeMutex);
        // A second start returns at once without creating a second thread.
        if (g_worker.running) return 0;
        g_worker.running = true;
        g_worker.stop = false;
    }
    {
        std::lock_guard<std::mutex> lk(g_worker.listMutex);
        if (!g_worker.listReady) {
            ListInit(&g_worker.list, nullptr, free_request);
            g_worker.listReady = true;
        }
    }
    {
        std::lock_guard<std::mutex> lk(g_unmounts.stopMutex);
        g_unmounts.stopping = false;
    }
    // The thread starts last, once the list is ready and stopping is cleared.
    g_worker.thread = std::thread(MountDeviceManagerThread);
    return 0;
}

int32_t DC_HotplugStart(DC_MonitorContext** out, uint32_t count, const char* path, QX_DC_EventCallback cb) {
    if (!out || !path || count == 0) return static_cast<int32_t>(0x80007057u);
    hotplug_mount_tmpfs();
    auto ctx = std::make_unique<DC_MonitorContext>();
    // The callback and the checker owner are set before the listener exists, so its first events
    // already reach them.
    g_callback = cb;
    DeviceCheckerSetOwner(&kCheckerOwner);
    ctx->count = count;
    std::snprintf(ctx->path, sizeof ctx->path, "%s", path);
    ctx->inotifyFd = inotify_init1(IN_CLOEXEC);
    ctx->stopFd = eventfd(0, EFD_CLOEXEC);
    if (ctx->inotifyFd < 0 || ctx->stopFd < 0) {
        HP_ERR("inotify_init\n");
        if (ctx->inotifyFd >= 0) close(ctx->inotifyFd);
        if (ctx->stopFd >= 0) close(ctx->stopFd);
        return static_cast<int32_t>(0x80004005u);
    }
    // ctx stays owned by the unique_ptr until the thread is running, so every early return frees
    // it.
    QX_Status st = QX_OSAL_Task_Create(&ctx->listener, hotplug_listen_thread, ctx.get());
    if (st != QX_OK) {
        close(ctx->inotifyFd);
        close(ctx->stopFd);
        return static_cast<int32_t>(st);
    }
    *out = ctx.release();
    return 0;
}

int32_t DC_HotplugStop(DC_MonitorContext** handle) {
    if (!handle || !*handle) return static_cast<int32_t>(0x80007057u);
    DC_MonitorContext* ctx = *handle;
    uint64_t one = 1;
    // Wakes the listener's poll; listen_notifyevent then returns 1 and the listener loop ends.
    ssize_t w = write(ctx->stopFd, &one, sizeof one);
    (void)w;
    // Order of shutdown: the listener first so no new request is queued, then the checker, then
    // the worker and its unmount tasks. The descriptors are closed only after all of these.
    QX_OSAL_Task_Join(&ctx->listener);
    DeviceCheckerStop();
    MountDeviceManagerStop();
    close(ctx->inotifyFd);
    close(ctx->stopFd);
    delete ctx;
    *handle = nullptr;
    return 0;
}
