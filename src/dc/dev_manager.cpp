/*
 * Keeps the table of up to DEVMGR_TABLE_SIZE recorded devices and performs the mounts and unmounts
 * that fill and empty it. DevMgr_Init creates the table and its binary semaphore; later calls
 * check g_init, take the table lock through TableLock with a bounded wait, and fail instead of
 * blocking when the wait runs out. Mounts and unmounts go through the replaceable DevMgr_SysOps
 * table, running a program from an argument vector or calling mount and umount2, and an entry is
 * written only after its mount succeeded. Lookups work by slot index, fixed while an entry lives,
 * or by ordinal among used entries, which shifts when a lower slot is freed.
 */
#include "dc/dev_manager.h"

#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "dc/DC_uri.h"
#include "dc/dc_exec.h"
#include "osal/qx_osal.h"

namespace {

// An entry unmounted with DEVMGR_UMOUNT_KEEP stays used with its name and mount point, so it still
// counts and still blocks that device name and directory from new mounts until DevMgr_Release.
struct Entry {
    bool used = false;
    bool unmounted = false;  // unmounted, kept until DevMgr_Release
    uint32_t attribute = 0;
    std::string name;
    std::optional<std::string> base;
    // Left empty only for audio-CD entries, which DevMgr_Mount records without a mount point.
    std::optional<std::string> mount;
};

struct Table {
    std::array<Entry, DEVMGR_TABLE_SIZE> e;
    // Number of used slots, kept in step by DevMgr_Mount and free_entry; kept-but-unmounted
    // entries are included.
    uint32_t count = 0;
};

std::unique_ptr<Table> g_table;  // exists from DevMgr_Init to DevMgr_UmountAll
std::atomic<bool> g_init{false};
QX_OSAL_Sem g_sem = nullptr;  // guards the entries and the count
std::atomic<uint32_t> g_lockTimeoutMs{16000};

int sys_mount(const char* s, const char* t, const char* type, unsigned long f, const void* d) {
    return ::mount(s, t, type, f, d);
}
int sys_umount2(const char* t, int f) { return ::umount2(t, f); }
const DevMgr_SysOps kSystemOps = {DC_RunProgram, sys_mount, sys_umount2};
std::atomic<const DevMgr_SysOps*> g_ops{&kSystemOps};

const char* const kKindNames[] = {"iso9660", "udf", "cdda", "fat", "ntfs", "ext2", "ext3", "ptp", "gphotofs "};

// The table lock, bounded: a call that cannot have it in time fails.
class TableLock {
public:
    // The limit is read on each attempt and widened to 64 bits before scaling: 16000 ms becomes
    // 16,000,000,000 ns, beyond 32 bits.
    TableLock() : held_(QX_OSAL_Sem_TimedWait(g_sem, uint64_t{g_lockTimeoutMs.load()} * 1000000u) == QX_OK) {
        if (!held_) std::printf("device_table: lock not had in %u ms\n", g_lockTimeoutMs.load());
    }
    ~TableLock() {
        if (held_) QX_ASSERT(QX_OSAL_Sem_Post(g_sem) == QX_OK);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    explicit operator bool() const { return held_; }
    // Posts early and disarms the destructor, so DevMgr_UmountAll can destroy the semaphore while
    // the object is still in scope.
    void release() {
        if (held_) QX_OSAL_Sem_Post(g_sem);
        held_ = false;
    }

private:
    bool held_;
};

void dcapi_error(const char* func, int line) {
    std::printf("File:%s function:%s line:%d:\n", __FILE__, func, line);
    std::printf("error occured!\n");
}

int run(std::initializer_list<const char*> args) {
    // argv is zero-filled, so the list stays null-terminated for up to 11 arguments; the longest
    // list here has 7.
    const char* argv[12] = {};
    size_t i = 0;
    for (const char* a : args) argv[i++] = a;
    return g_ops.load()->run(argv, nullptr);
}

// Mounts by kind; 0 when mounted.
int mount_kind(const char* dev, const char* mp, int kind) {
    const DevMgr_SysOps* ops = g_ops.load();
    switch (kind) {
        case QX_DC_FS_ISO9660: {
            int st = run({"mount", "-t", "iso9660", "-o", "ro,utf8", dev, mp});
            std::printf("Mount %s to %s ret=%d\n", dev, mp, st);
            return st == 0 ? 0 : -1;
        }
        case QX_DC_FS_UDF:
            return ops->mount(dev, mp, "udf", MS_RDONLY, nullptr) == 0 ? 0 : -1;
        // An audio CD has no file system: nothing is mounted and the entry only records the
        // device.
        case QX_DC_FS_CDDA:
            return 0;
        case QX_DC_FS_FAT: {
            int st = run({"mount", "-t", "vfat", "-o", "codepage=850,iocharset=iso8859-1,shortname=mixed,utf8", dev, mp});
            std::printf("Mount %s to %s ret=%d\n", dev, mp, st);
            return st == 0 ? 0 : -1;
        }
        case QX_DC_FS_NTFS: {
            // The ufsd driver is tried first and mount.ntfs-3g only when it fails; the result is
            // that of the last attempt.
            std::printf("paragon ntfs mount command mount %s %s -t ufsd --force\n", dev, mp);
            int st = run({"mount", dev, mp, "-t", "ufsd", "--force"});
            if (st != 0) {
                std::printf("ntfs-3g mount command mount.ntfs-3g %s %s\n", dev, mp);
                st = run({"mount.ntfs-3g", dev, mp});
            }
            return st == 0 ? 0 : -1;
        }
        case QX_DC_FS_EXT2:
        case QX_DC_FS_EXT3: {
            const char* type = kind == QX_DC_FS_EXT2 ? "ext2" : "ext3";
            // Read-write first; a refused read-write mount is retried read-only.
            if (ops->mount(dev, mp, type, 0, nullptr) == 0) return 0;
            return ops->mount(dev, mp, type, MS_RDONLY, nullptr) == 0 ? 0 : -1;
        }
        case QX_DC_FS_PTP:
            // The camera is reached by gphotofs; the device name is not used.
            if (!std::strstr(mp, "MediaDisk")) return -1;
            return run({"gphotofs", mp}) == 0 ? 0 : -1;
        default:
            return -1;
    }
}

// No size is known here: out must hold s.size() + 1 bytes, terminator included.
void copy_out(const std::string& s, char* out) { std::memcpy(out, s.c_str(), s.size() + 1); }

char* dup_opt(const std::optional<std::string>& s) { return s ? strdup(s->c_str()) : nullptr; }

// n-th used entry counting from slot 0.
Entry* nth_used(uint32_t n) {
    // n counts down on each used slot: with slots 2 and 5 used, n = 1 gives slot 5 and n = 2 gives
    // nullptr.
    for (auto& e : g_table->e)
        if (e.used && n-- == 0) return &e;
    return nullptr;
}

Entry* used_slot(int slot) {
    if (!g_table || slot < 0 || slot >= DEVMGR_TABLE_SIZE || !g_table->e[slot].used) return nullptr;
    return &g_table->e[slot];
}

int find_name(const char* device) {
    for (int i = 0; i < DEVMGR_TABLE_SIZE; ++i)
        if (g_table->e[i].used && g_table->e[i].name == device) return i;
    return -1;
}

void free_entry(Entry& e) {
    // The caller must hold the lock and pass a used entry, or count falls below the number of used
    // slots.
    e = Entry{};
    --g_table->count;
}

// Keeps large unsigned slots in int range: 0xFFFFFFFF becomes 8, which used_slot then rejects as
// outside 0..7.
int clamp_slot(uint32_t slot) { return static_cast<int>(slot > DEVMGR_TABLE_SIZE ? DEVMGR_TABLE_SIZE : slot); }

// Runs f on the used entry of a slot, under the table lock.
template <class Out, class F>
int by_slot(int slot, Out* out, F f) {
    // Not initialised, a null out, a lock timeout and a free slot all give DEVMGR_FAIL; otherwise
    // f's own result is returned.
    if (!g_init || !out) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    Entry* e = used_slot(slot);
    return e ? f(*e) : DEVMGR_FAIL;
}

// Runs f on the n-th used entry when there is one; 0 either way.
template <class Out, class F>
int by_ordinal(uint32_t n, Out* out, F f) {
    if (!g_init) return DEVMGR_NOT_INIT;
    if (!out) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    // Without an n-th used entry out is left untouched and DEVMGR_OK is still returned, so only a
    // preset out tells the cases apart.
    if (Entry* e = nth_used(n)) f(*e);
    return DEVMGR_OK;
}

}  // namespace

const char* DevMgr_KindName(int kind) { return kind >= 0 && kind <= QX_DC_FS_PTP ? kKindNames[kind] : ""; }

void DevMgr_SetSysOps(const DevMgr_SysOps* ops) { g_ops = ops ? ops : &kSystemOps; }

void DevMgr_SetLockTimeout(uint32_t milliseconds) { g_lockTimeoutMs = milliseconds; }

int DevMgr_Init(void) {
    // A second call returns 0 without touching anything; after DevMgr_UmountAll the table and
    // semaphore are built again.
    if (g_init) return 0;
    g_table = std::make_unique<Table>();
    QX_ASSERT(QX_OSAL_Sem_Create(&g_sem, 1) == QX_OK);
    g_init = true;
    // The driver load is attempted on every initialisation; its result is only printed.
    int st = run({"insmod", "/home/plovan/lib/modules/ufsd.ko"});
    std::printf(st == 0 ? "insmod paragon ntfs driver succeeds\n" : "insmod paragon ntfs driver failed\n");
    return 0;
}

int DevMgr_UmountAll(void) {
    if (!g_init) return 0;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    for (auto& e : g_table->e) {
        if (!e.used) continue;
        // An entry whose unmount fails is freed anyway; the failure is only printed.
        if (e.mount && !e.unmounted && g_ops.load()->umount2(e.mount->c_str(), 0) != 0) std::perror("umount");
        free_entry(e);
    }
    g_table.reset();
    g_init = false;
    lock.release();
    QX_OSAL_Sem_Destroy(&g_sem);
    return 0;
}

int DevMgr_Mount(const char* device, const char* mountPoint, QX_DC_FsKind kind, uint32_t attribute) {
    if (!g_init) return DEVMGR_NOT_INIT;
    if (!device || (!mountPoint && kind != QX_DC_FS_CDDA)) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    // A known device name gives DEVMGR_ALREADY even when the directory is also taken; then a taken
    // directory gives DEVMGR_FAIL and a full table DEVMGR_FULL, all before anything is mounted.
    if (find_name(device) >= 0) return DEVMGR_ALREADY;
    if (kind != QX_DC_FS_CDDA) {
        for (const auto& e : g_table->e)
            if (e.used && e.mount && *e.mount == mountPoint) return DEVMGR_FAIL;  // one device per directory
    }
    Entry* slot = nullptr;
    for (auto& e : g_table->e) {
        if (!e.used) {
            slot = &e;
            break;
        }
    }
    if (!slot) return DEVMGR_FULL;
    // The mount program runs with the table lock held, so other calls wait up to the lock timeout;
    // a failed mount leaves the slot free.
    if (mount_kind(device, mountPoint, kind) != 0) return DEVMGR_FAIL;
    slot->used = true;
    slot->attribute = attribute & 0xffu;
    slot->name = device;
    if (kind != QX_DC_FS_CDDA) slot->mount = mountPoint;
    ++g_table->count;
    return DEVMGR_OK;
}

int DevMgr_Umount(const char* device) { return DevMgr_UmountEx(device, 0); }

int DevMgr_UmountEx(const char* device, uint32_t flags) {
    if (!g_init) return DEVMGR_NOT_INIT;
    if (!device) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    int i = find_name(device);
    // An unknown device, or one already unmounted and kept, counts as success.
    if (i < 0) return DEVMGR_OK;
    Entry& e = g_table->e[i];
    if (e.unmounted) return DEVMGR_OK;
    if (e.mount) {
        if (!(flags & DEVMGR_UMOUNT_QUIET)) {
            // A record of this process's open files, in the local storage.
            std::string fdDir = "/proc/" + std::to_string(getpid()) + "/fd";
            const char* argv[] = {"ls", "-al", fdDir.c_str(), nullptr};
            // The listing's status is only printed and never stops the unmount; its output path is
            // relative to the current directory.
            int st = g_ops.load()->run(argv, "BDlocalstorage/umountoutput.txt");
            std::printf("pid(%d) umount monitor ret: %d\n", static_cast<int>(getpid()), st);
            std::printf("umount done here \n");
        }
        // On failure the entry stays as it was, still recorded as mounted.
        if (g_ops.load()->umount2(e.mount->c_str(), (flags & DEVMGR_UMOUNT_DETACH) ? MNT_DETACH : 0) != 0) {
            std::perror("umount");
            return DEVMGR_FAIL;
        }
    }
    if (flags & DEVMGR_UMOUNT_KEEP)
        e.unmounted = true;
    else
        free_entry(e);
    return DEVMGR_OK;
}

int DevMgr_Release(const char* device) {
    if (!g_init || !device) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    int i = find_name(device);
    // Only entries kept with DEVMGR_UMOUNT_KEEP can be released here.
    if (i < 0 || !g_table->e[i].unmounted) return DEVMGR_FAIL;
    free_entry(g_table->e[i]);
    return DEVMGR_OK;
}

int DevMgr_GetCount(uint32_t* out) {
    if (!out || !g_init) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    *out = g_table->count;
    return DEVMGR_OK;
}

int DevMgr_GetMountPoint(uint32_t n, char* out) {
    // An audio-CD entry leaves out untouched yet returns DEVMGR_OK.
    return by_ordinal(n, out, [&](const Entry& e) {
        if (e.mount) copy_out(*e.mount, out);
    });
}

int DevMgr_GetDeviceName(uint32_t n, char* out) {
    return by_ordinal(n, out, [&](const Entry& e) { copy_out(e.name, out); });
}

int DevMgr_GetAttribute(uint32_t n, uint32_t* out) {
    return by_ordinal(n, out, [&](const Entry& e) { *out = e.attribute; });
}

int DevMgr_GetEntry(uint32_t slot, QX_DC_DeviceAttribute* out) {
    // Checked here because by_slot would report this case as DEVMGR_FAIL.
    if (!g_init) return DEVMGR_NOT_INIT;
    return by_slot(clamp_slot(slot), out, [&](Entry& e) {
        *out = QX_DC_DeviceAttribute{};
        out->attribute = e.attribute;
        out->szName = strdup(e.name.c_str());
        out->basePath = dup_opt(e.base);
        out->mountPoint = dup_opt(e.mount);
        out->used = 1;
        return DEVMGR_OK;
    });
}

int DevMgr_SetBasePath(uint32_t slot, const char* path) {
    if (!g_init) return DEVMGR_NOT_INIT;
    // path stands in as by_slot's out pointer, so a null path fails before the lock is taken.
    return by_slot(clamp_slot(slot), path, [&](Entry& e) {
        e.base = path;
        return DEVMGR_OK;
    });
}

int DevMgr_GetMountPointByIndex(int slot, char* out) {
    return by_slot(slot, out, [&](Entry& e) {
        // Unlike the ordinal DevMgr_GetMountPoint, an audio-CD entry fails here.
        if (!e.mount) return DEVMGR_FAIL;
        copy_out(*e.mount, out);
        return DEVMGR_OK;
    });
}

int DevMgr_GetDeviceNameByIndex(int slot, char* out) {
    return by_slot(slot, out, [&](Entry& e) {
        copy_out(e.name, out);
        return DEVMGR_OK;
    });
}

int DevMgr_GetAttributeByIndex(int slot, uint32_t* out) {
    return by_slot(slot, out, [&](Entry& e) {
        *out = e.attribute;
        return DEVMGR_OK;
    });
}

int DevMgr_FindByName(const char* device) {
    // Names of 5 characters or fewer fail before the search; the result is a slot index, -1 when
    // absent or when the lock times out.
    if (!g_init || !device || std::strlen(device) <= 5) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    return find_name(device);
}

int get_idx_from_dev_manager(const char* device) {
    if (!device) {
        std::printf("DC hotplug error, func %s, line %i: malloc dev_name is NULL\n", __func__, __LINE__);
        return -1;
    }
    int idx = DevMgr_FindByName(device);
    std::printf("get_idx_from_dev_manager dev_name = %s index = %d\n", device, idx);
    return idx;
}

int DevMgr_GetMountPointByName(const char* device, char* out) {
    if (!g_init || !device || !out || std::strlen(device) <= 5) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    for (const auto& e : g_table->e) {
        if (!e.used) continue;
        std::printf("device_table[i].szName =%s\n", e.name.c_str());
        if (e.name == device && e.mount) {
            copy_out(*e.mount, out);
            return DEVMGR_OK;
        }
    }
    return DEVMGR_FAIL;
}

int DevMgr_GetDeviceNameByPath(const char* path, char* out) {
    if (!g_init || !path || !out || std::strlen(path) <= 24) return DEVMGR_FAIL;
    TableLock lock;
    if (!lock) return DEVMGR_FAIL;
    for (const auto& e : g_table->e) {
        if (!e.used) continue;
        std::printf("device_table[i].szName =%s\n", e.name.c_str());
        if (!e.mount) continue;
        size_t len = e.mount->size();
        // A directory above the path: the mount point, then "/" or the end.
        if (std::strncmp(path, e.mount->c_str(), len) == 0 && (path[len] == '\0' || path[len] == '/')) {
            copy_out(e.name, out);
            return DEVMGR_OK;
        }
    }
    return DEVMGR_FAIL;
}

int32_t QX_DC_GetTotalDeviceNumber(uint32_t* out) {
    if (!out) return QX_DC_ERR_NULL_ARGUMENT;
    *out = 0;
    // The count's result is ignored: without a table, or when the lock times out, this still
    // returns 0 with *out = 0.
    DevMgr_GetCount(out);
    return 0;
}

int32_t QX_DC_GetDeviceAttribute(uint32_t slot, QX_DC_DeviceAttribute* out) {
    // Any result other than DEVMGR_OK, DEVMGR_NOT_INIT included, becomes QX_DC_ERR_FAILED.
    if (DevMgr_GetEntry(slot, out) != DEVMGR_OK) {
        dcapi_error(__func__, __LINE__);
        return QX_DC_ERR_FAILED;
    }
    return 0;
}

void QX_DC_ReleaseDeviceAttribute(QX_DC_DeviceAttribute* attr) {
    if (!attr) return;
    std::free(attr->szName);
    std::free(attr->basePath);
    std::free(attr->mountPoint);
    *attr = QX_DC_DeviceAttribute{};
}

int32_t QX_DC_SetDeviceBasepath(uint32_t slot, const char* basePath) {
    QX_DC_DeviceAttribute e{};
    // The copy checks that the slot is used and supplies the mount point the alias will point to.
    if (!basePath || DevMgr_GetEntry(slot, &e) != DEVMGR_OK) {
        dcapi_error(__func__, __LINE__);
        return QX_DC_ERR_FAILED;
    }
    // The base path becomes an alias of the mount point.
    char* resolved = nullptr;
    // When basePath already resolves, the resolved string is freed and the old alias removed
    // before the new one is added.
    if (DC_URI_Resolve(basePath, &resolved) == 0) {
        std::free(resolved);
        DC_URI_Remove(basePath);
        DC_URI_Dump();
    }
    // An audio-CD entry has no mount point, so it gets no alias but still records the base path.
    if (e.mountPoint) DC_URI_Add(basePath, e.mountPoint);
    QX_DC_ReleaseDeviceAttribute(&e);
    if (DevMgr_SetBasePath(slot, basePath) != DEVMGR_OK) {
        dcapi_error(__func__, __LINE__);
        return QX_DC_ERR_FAILED;
    }
    return 0;
}
