/*
 * Watches a directory with inotify on a thread of its own and turns creations and deletions of
 * "dlna_" names into media-server events. Create builds the context (mutex, condition, and an
 * eventfd used as the stop signal) and, when it can, adds the watches before the thread starts.
 * The thread polls the inotify descriptor and the stop descriptor together and passes each batch
 * it reads to DC_Detectdms_HandleBatch. Destroy writes the eventfd, joins the thread and frees the
 * context.
 */
#include "dc/dc_detectdms.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dc/dc_monitor.h"
#include "osal/qx_osal.h"

#define DMS_ERR(func, fmt, ...) \
    std::printf("DLNA detect DMS error, func %s, line %i: " fmt, func, __LINE__, ##__VA_ARGS__)

namespace {

// Returned for a NULL or zero argument, and when the context cannot be allocated.
constexpr int32_t kBadArgument = static_cast<int32_t>(0x80007057u);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x8000700eu);
constexpr size_t kEventBufferSize = 512;
constexpr size_t kHeaderSize = 16;  // wd, mask, cookie, name length
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE;

// The parser reads the mask and the name length at the fixed offsets 4 and 12. This check ties
// those offsets to the record layout the kernel writes.
static_assert(sizeof(inotify_event) == kHeaderSize, "inotify record header");

uint32_t field(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);  // the kernel's own byte order
    return v;
}

// The inotify descriptor and the watch of each registration.
bool init_list(DC_MonitorContext* ctx) {
    ctx->inotifyFd = inotify_init1(IN_CLOEXEC);
    if (ctx->inotifyFd < 0) {
        DMS_ERR("init_list", "inotify_init\n");
        return false;
    }
    return true;
}

void populate_list(DC_MonitorContext* ctx) {
    for (uint32_t i = 0; i < ctx->count; ++i) {
        char path[256];
        std::snprintf(path, sizeof path, "%s", ctx->path);
        struct stat st {};
        // Only a missing path is skipped here. Any other stat failure still tries the watch, and
        // the watch's own error is then reported.
        if (stat(path, &st) != 0 && errno == ENOENT) {
            DMS_ERR("populate_list", "The path \"%s\" does not exists.\n", path);
            continue;
        }
        int wd = inotify_add_watch(ctx->inotifyFd, path, kWatchMask);
        if (wd < 0) {
            std::printf("DC hotplug error, func %s, line %i: inotify_add_watch\n", "register_file", __LINE__);
            DMS_ERR("populate_list", "register_file\n");
            continue;
        }
        ctx->watches[wd] = path;
    }
}

void free_list(DC_MonitorContext* ctx) {
    if (ctx->inotifyFd < 0) return;
    close(ctx->inotifyFd);  // drops every watch with it
    ctx->inotifyFd = -1;
    ctx->watches.clear();
}

// One wake-up: 0 to go on, 1 when a stop was asked, -1 on a wait error.
int listen_notifyevent(DC_MonitorContext* ctx) {
    pollfd p[2] = {{ctx->inotifyFd, POLLIN, 0}, {ctx->stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) return 0;
        std::printf("DLNA detect DMS func %s, line %i: listen error\n", "listen_notifyevent", __LINE__);
        return -1;
    }
    // A stop wins over pending inotify data, so Destroy is never held up by a busy directory.
    if (p[1].revents) return 1;
    if (!(p[0].revents & POLLIN)) return 0;
    alignas(inotify_event) uint8_t buf[kEventBufferSize];
    ssize_t n = read(ctx->inotifyFd, buf, sizeof buf);
    // A read of no more than one header carries no name, so nothing in it can match.
    if (n <= static_cast<ssize_t>(kHeaderSize)) return 0;
    DC_Detectdms_HandleBatch(buf, static_cast<size_t>(n), ctx->callback);
    return 0;
}

void* detectdms_thread(void* arg) {
    auto* ctx = static_cast<DC_MonitorContext*>(arg);
    if (!ctx || ctx->count > 64) return nullptr;
    if (ctx->inotifyFd >= 0) {
        // A path that is not watched leaves only the stop to wait for.
        for (;;) {
            int rc = listen_notifyevent(ctx);
            if (rc == 1) break;
            if (rc < 0) {
                // The wait itself fails: wait for the stop alone.
                pollfd stop{ctx->stopFd, POLLIN, 0};
                // Retries only on interruption. Any other poll failure here also ends the thread.
                while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
                }
                break;
            }
        }
        // The thread closes the inotify descriptor itself. free_list's -1 mark then makes the
        // later call in destroy_context do nothing.
        free_list(ctx);
    }
    return nullptr;
}

void destroy_context(DC_MonitorContext* ctx) {
    // Each release is guarded, so a context that Create only half built is torn down by the same
    // function.
    if (ctx->cond) QX_OSAL_Cond_Destroy(&ctx->cond);
    if (ctx->mutex) QX_OSAL_Mutex_Destroy(&ctx->mutex);
    if (ctx->stopFd >= 0) close(ctx->stopFd);
    free_list(ctx);
    delete ctx;
}

}  // namespace

int DC_Detectdms_HandleBatch(const uint8_t* batch, size_t length, QX_DC_EventCallback cb) {
    int sent = 0;
    size_t off = 0;
    // At least one whole header must be left. Example: length 40 with one record of name length 16
    // moves off to 32; the 8 bytes left end the loop.
    while (batch && length - off >= kHeaderSize) {
        const uint8_t* ev = batch + off;
        const uint32_t mask = field(ev + 4);
        const uint32_t nameLength = field(ev + 12);
        if (nameLength > length - off - kHeaderSize) break;  // runs past what was read
        const char* name = reinterpret_cast<const char*>(ev + kHeaderSize);
        off += kHeaderSize + nameLength;
        // A record outside the mask, or with a name shorter than five bytes, is stepped over. Its
        // length has already advanced off, so later records keep their place.
        if (!(mask & kWatchMask) || nameLength < 5 || std::strncmp(name, "dlna_", 5) != 0 || !cb) continue;
        // Only a creation maps to ADDED. Any other record that gets this far is a deletion and is
        // sent as REMOVED.
        cb((mask & IN_CREATE) ? QX_DC_EVENT_DMS_ADDED : QX_DC_EVENT_DMS_REMOVED, 0, 0);
        ++sent;
    }
    return sent;
}

int32_t QX_DC_Detectdms_Create(DC_MonitorContext** out, uint32_t count, const char* path,
                               QX_DC_EventCallback cb) {
    std::printf("QX_DC_Detectdms_Create \n");
    if (!out || !path || count == 0) return kBadArgument;
    auto* ctx = new (std::nothrow) DC_MonitorContext;
    if (!ctx) return kNoMemory;
    QX_Status st = QX_OSAL_Mutex_Create(&ctx->mutex);
    if (st == QX_OK) st = QX_OSAL_Cond_Create(&ctx->cond, ctx->mutex);
    if (st == QX_OK) {
        ctx->stopFd = eventfd(0, EFD_CLOEXEC);
        if (ctx->stopFd < 0) st = QX_ERR_FAILED;
    }
    if (st != QX_OK) {
        destroy_context(ctx);
        return static_cast<int32_t>(st);
    }
    ctx->callback = cb;
    ctx->count = count;
    std::snprintf(ctx->path, sizeof ctx->path, "%s", path);
    // Watched before the start returns, so that no file made right after it
    // is missed. Without a watch list the thread only waits for the stop.
    if (ctx->count <= 64 && init_list(ctx)) populate_list(ctx);
    st = QX_OSAL_Task_Create(&ctx->listener, detectdms_thread, ctx);
    if (st != QX_OK) {
        destroy_context(ctx);
        return static_cast<int32_t>(st);
    }
    *out = ctx;
    return 0;
}

int32_t QX_DC_Detectdms_Destroy(DC_MonitorContext** handle) {
    if (!handle || !*handle) return kBadArgument;
    DC_MonitorContext* ctx = *handle;
    QX_Status st = QX_OSAL_Mutex_Lock(ctx->mutex);
    if (st != QX_OK) return static_cast<int32_t>(st);
    const uint64_t one = 1;
    // Retried only on interruption. Writing a counter of one makes the eventfd readable and wakes
    // the thread's poll.
    while (write(ctx->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before destroy_context, so the thread no longer uses the descriptors that are closed
    // there.
    QX_OSAL_Task_Join(&ctx->listener);
    QX_OSAL_Mutex_Unlock(ctx->mutex);
    destroy_context(ctx);
    *handle = nullptr;
    return 0;
}
