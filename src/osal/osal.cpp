// Start and stop of the OS layer: an ordered table of steps, started in order
// by the first QX_OSAL_Init and stopped in reverse by the last QX_OSAL_Exit.
// The layer's own steps come first; the layers above add theirs after them
// (add_start_step), so that this layer knows nothing of them.

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "osal/osal_internal.h"
#include "osal/qx_osal.h"

// Packages and partitions above 2 GiB and times past 2038 need 64-bit off_t and
// time_t on the 32-bit board as well (the build defines _FILE_OFFSET_BITS and _TIME_BITS).
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "64-bit off_t and time_t");

namespace qx::osal {

namespace {

struct Step {
    const char* name;
    QX_Status (*start)();
    QX_Status (*stop)();
};

constexpr size_t kStepMax = 8;
constinit Step g_steps[kStepMax] = {
    {"board timer", QX_OSAL_SysTimer_Open, QX_OSAL_SysTimer_Close},
    {"task list", task_list_open, task_list_close},
};
constinit size_t g_stepCount = 2;

struct Fault {
    QX_Status start = QX_OK;
    QX_Status stop = QX_OK;
};

std::mutex g_lock;  // Init and Exit run one at a time
std::atomic<void (*)()> g_beforeStop{nullptr};
int g_count = 0;
bool g_started[kStepMax] = {};
Fault g_faults[kStepMax];

constexpr int kThisCpu = 0;
constexpr int kExpectedRevision = 5940;
constexpr const char* kRevisionFile = "/proc/qx52kt4404";
constexpr const char* kRevisionKey = "Linux kernel svn revision:";
constexpr size_t kLineMax = 80;
constexpr size_t kFileMax = 64 * 1024;

}  // namespace

int read_kernel_revision() {
    int fd = board::open(kRevisionFile, O_RDONLY);
    if (fd < 0) return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < kFileMax && (n = board::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    board::close(fd);

    for (size_t pos = 0; pos < text.size();) {
        size_t len = std::min(kLineMax, text.size() - pos);
        size_t nl = text.find('\n', pos);
        if (nl != std::string::npos && nl - pos < len) len = nl - pos + 1;
        std::string line = text.substr(pos, len);
        pos += len;
        if (line.find(kRevisionKey) == std::string::npos) continue;
        long rev = std::strtol(line.c_str() + line.rfind(':') + 1, nullptr, 10);
        return rev < 0 || rev > 0x7fffffff ? 0 : static_cast<int>(rev);
    }
    return 0;
}

namespace {

// Only prints: the layer runs on any kernel.
void linux_version_check() {
    const char* name = __func__;
    int rev = read_kernel_revision();
    if (rev < 0) {
        printf("%s - failed to open %s\n", name, kRevisionFile);
        printf("%s - app expects linux kernel revision %d, please manually check current revision\n", name,
               kExpectedRevision);
    } else if (rev == kExpectedRevision) {
        printf("%s - app is running on an expected linux kernel revision %d\n", name, rev);
    } else {
        printf("%s - app expects linux kernel revision %d, but current revision is %d\n", name, kExpectedRevision,
               rev);
    }
}

// Stops every started step, last first; the first error is returned, the
// remaining steps still run.
QX_Status stop_started() {
    QX_Status first = QX_OK;
    for (size_t i = g_stepCount; i-- > 0;) {
        if (!g_started[i]) continue;
        QX_Status st = g_steps[i].stop();
        if (g_faults[i].stop != QX_OK) st = g_faults[i].stop;
        if (first == QX_OK) first = st;
        g_started[i] = false;
    }
    return first;
}

}  // namespace

bool add_start_step(const char* name, QX_Status (*start)(), QX_Status (*stop)()) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!name || !start || !stop || g_count > 0 || g_stepCount == kStepMax) return false;
    g_steps[g_stepCount++] = Step{name, start, stop};
    return true;
}

bool set_step_fault(const char* step, QX_Status startFault, QX_Status stopFault) {
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < g_stepCount; ++i) {
        if (step && std::strcmp(g_steps[i].name, step) == 0) {
            g_faults[i] = Fault{startFault, stopFault};
            return true;
        }
    }
    return false;
}

void clear_step_faults() {
    std::lock_guard<std::mutex> g(g_lock);
    for (Fault& f : g_faults) f = Fault{};
}

int start_count() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_count;
}

void set_before_stop_hook(void (*hook)()) { g_beforeStop.store(hook); }

}  // namespace qx::osal

using namespace qx::osal;

QX_Status QX_OSAL_Init(void) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_count++ > 0) return QX_OK;
    linux_version_check();
    printf("<<<<< CPU-%d OSAL Init\n", kThisCpu);
    for (size_t i = 0; i < g_stepCount; ++i) {
        QX_Status st = g_faults[i].start != QX_OK ? g_faults[i].start : g_steps[i].start();
        if (st != QX_OK) {
            // Nothing stays half started: a later Init starts afresh.
            stop_started();
            g_count = 0;
            return st;
        }
        g_started[i] = true;
    }
    return QX_OK;
}

QX_Status QX_OSAL_Exit(void) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_count == 0) return QX_ERR_NOT_READY;
    if (--g_count > 0) return QX_OK;
    if (auto hook = g_beforeStop.load()) hook();
    printf("<<<<< CPU-%d OSAL Exit\n", kThisCpu);
    return stop_started();
}
