// AutoIP: DHCP first, a gateway check every period, and a free link-local
// address after three failed DHCP attempts in a row. Its output goes to
// standard output.
#include "netmgr/autoip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "netmgr/netmgr_internal.h"
#include "osal/qx_exec.h"

struct AutoIP_Context {
    QX_OSAL_Task task = nullptr;
    QX_OSAL_Mutex mutex = nullptr;
    QX_OSAL_Cond cond = nullptr;  // the thread's pause; AutoIP_Stop signals it
    void* user = nullptr;
    std::atomic<int> stop{0};     // this start's own stop (also ends a running command)
};

namespace {

// Process-wide state: one AutoIP per process; a second start shares it.
std::atomic<int> g_state{0};
std::atomic<int> g_failures{0};
std::atomic<int> g_run{1};
// 1 once the run flag was cleared: ends the commands that are running.
std::atomic<int> g_halt{0};
std::atomic<int> g_firstRun{0};
std::atomic<int> g_once{0};
// eth0 was configured static at the last step; steps taken (for tests).
std::atomic<int> g_static{0};
std::atomic<int> g_steps{0};
std::atomic<QX_DC_EventCallback> g_callback{nullptr};
// One step of the state machine at a time (the link-local counters with it).
std::mutex g_stepLock;
int g_a = 1, g_b = 0;

std::atomic<unsigned> g_periodMs{30000};
std::atomic<unsigned> g_routeRetryMs{2000};

const int kRouteTries = 5;

// The stop flag of the thread's own start.
thread_local const std::atomic<int>* t_stop = nullptr;

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

bool stopping() {
    return g_run.load() != 1 || g_halt.load() != 0 || (t_stop && t_stop->load() != 0);
}

// Runs one program with an empty environment. The raw wait status (a program
// that cannot be executed: exit 127, after its failure line), or -1 when it
// could not be started (after its fork line) or was stopped.
int run(const char* const argv[], unsigned limitMs, const char* execFail, const char* forkFail,
        const char* forkWho, int* pid = nullptr) {
    // Nothing new starts once a stop is under way.
    if (stopping()) return -1;
    bool stopped = false;
    QX_ExecOptions o;
    o.stopped = &stopped;
    o.emptyEnvironment = true;
    o.limitMs = limitMs;
    o.stop = &g_halt;  // a stop ends any start's running command
    o.pidOut = pid;
    o.who = "AutoIP";
    const int st = QX_Exec_Run(argv, o);
    if (st == (127 << 8)) {
        const int e = access(argv[0], X_OK) == 0 ? ENOEXEC : errno;
        out(execFail, std::strerror(e));
    } else if (st < 0 && forkFail && !stopped) {
        out(forkFail, forkWho);
    }
    return st;
}

void sleep_ms(unsigned ms) {
    // In short slices, so that a stop is seen.
    for (unsigned done = 0; done < ms && !stopping(); done += 50) usleep(50000);
}

}  // namespace

int autoip_state(void) {
    return g_state.load();
}

int autoip_steps(void) {
    return g_steps.load();
}

void autoip_set_timing(unsigned periodMs, unsigned routeRetryMs) {
    g_periodMs = periodMs;
    g_routeRetryMs = routeRetryMs;
}

void autoip_reset(void) {
    std::lock_guard<std::mutex> g(g_stepLock);
    g_state = 0;
    g_failures = 0;
    g_run = 1;
    g_halt = 0;
    g_firstRun = 0;
    g_once = 0;
    g_static = 0;
    g_steps = 0;
    g_a = 1;
    g_b = 0;
}

int AutoIP_GetIfIndex(const char* name) {
    if (!name) return -1;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    const int rc = ioctl(s, SIOCGIFINDEX, &ifr);
    close(s);
    return rc == 0 ? ifr.ifr_ifindex : -1;
}

char* AutoIP_GetIfName(int index) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    ifreq ifr{};
    ifr.ifr_ifindex = index;
    const int rc = ioctl(s, SIOCGIFNAME, &ifr);
    close(s);
    if (rc != 0) return nullptr;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    return strdup(ifr.ifr_name);
}

char* AutoIP_GetDefaultGW(int index) {
    char* name = AutoIP_GetIfName(index);
    if (!name) return nullptr;
    std::string gw;
    if (FILE* f = std::fopen("/proc/net/route", "re")) {
        // The route of exactly this interface ("eth0" must not take "eth0:0"'s
        // or "eth01"'s).
        gw = netmgr_route_gateway(f, name);
        std::fclose(f);
    }
    std::free(name);
    if (gw.empty() || gw.size() > 15) return nullptr;
    return strdup(gw.c_str());
}

int DC_NetMgr_CheckIPReady(const char* name) {
    static const char* fn = "DC_NetMgr_CheckIPReady";
    if (!name) {
        out("%s: null device name\n", fn);
        return -1;
    }
    const int index = AutoIP_GetIfIndex(name);
    if (index == -1) {
        out("%s, No such device %s\n", fn, name);
        return -1;
    }
    char* gw = AutoIP_GetDefaultGW(index);
    if (!gw) {
        out("%s: can't get any active interface\n", fn);
        return -1;
    }
    const char* argv[] = {"/usr/bin/arping", "-c", "2", gw, nullptr};
    const int st = run(argv, 10000, "Failed to do arping, %s\n", "%s:Failed to fork \n", fn);
    std::free(gw);
    return st == 0 ? 0 : -1;
}

int AutoIP_doDHCP(const char* name) {
    if (!name) return -1;
    const char* argv[] = {"/sbin/udhcpc", "-i", name, "-n", "-q", "-A", "5", "-t", "3", "-f", nullptr};
    const int st = run(argv, 90000, "Failed to udhcpc, %s\n", "%s:Failed to fork \n", "QX_NetMgr_doDHCP");
    if (st != 0) return -1;
    return DC_NetMgr_CheckIPReady("eth0") == 0 ? 0 : -1;
}

int AutoIP_setIPv4(int index, const char* address, const char* netmask, const char* broadcast) {
    static const char* fn = "__QX_NetMgr_setIPv4";
    if (index == -1 || !address || !netmask || !broadcast) return -1;
    out("__QX_NetMgr_setIPv4 address = %s\n", address);
    int pid = -1;
    out("execute /sbin/ifconfig");
    const char* ifc[] = {"/sbin/ifconfig", "-a", "eth0", "add", address, "broadcast", broadcast, "netmask",
                         netmask, nullptr};
    int st = run(ifc, 10000, "Failed to ifconfig, %s\n", "%s:Failed to fork \n", fn, &pid);
    if (st < 0) return -1;
    out("%s: execute ifconfig at %d status %d\n", fn, pid, (st >> 8) & 0xff);
    if (st != 0) return -1;

    const char* del[] = {"/sbin/route", "del", "default", "gw", "0.0.0.0", "dev", "eth0", nullptr};
    out("execute route del ");
    st = run(del, 10000, "Failed to route del, %s\n", "%s:Failed to fork route del\n", fn, &pid);
    if (st == -1) return -1;  // not started, or ended by a stop
    out("%s: execute route del at %d status %d\n", fn, pid, (st >> 8) & 0xff);

    const char* add[] = {"/sbin/route", "add", "default", "gw", "0.0.0.0", "dev", "eth0", nullptr};
    out("execute route add ");
    st = run(add, 10000, "Failed to route add, %s\n", "%s:Failed to fork route add\n", fn, &pid);
    if (st == -1) return -1;  // not started, or ended by a stop
    out("%s: execute route add at %d status %d\n", fn, pid, (st >> 8) & 0xff);

    // The link-local gateway; a few tries, then the address counts as not
    // set (a route that keeps failing must not hold the thread).
    const char* gw[] = {"/sbin/route", "add", "default", "gw", "169.254.0.1", "dev", "eth0", nullptr};
    for (int tries = 0; tries < kRouteTries && !stopping(); ++tries) {
        out("execute route add gw 169.254.0.1");
        st = run(gw, 10000, "Failed to route add gw 169.254.0.1, %s\n",
                 "%s:Failed to fork route add gw 169.254.0.1\n", fn, &pid);
        if (st == -1) return -1;
        out("%s: execute route add 169.254.0.1 at %d status %d\n", fn, pid, (st >> 8) & 0xff);
        if (st == 0) return 0;
        sleep_ms(g_routeRetryMs);
    }
    return -1;
}

namespace {

// 0 when no other host answers ARP for the address (probed from 0.0.0.0);
// 1 when one does. A probe that cannot run says nothing against the address.
int address_taken(const char* address) {
    const char* argv[] = {"/usr/bin/arping", "-D", "-c", "2", "-I", "eth0", address, nullptr};
    const int st = run(argv, 10000, "Failed to do arping, %s\n", "%s:Failed to fork \n", "_QX_Set_Static_IP");
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 1 ? 1 : 0;
}

}  // namespace

// Called with the step lock held (the counters are guarded by it).
int _QX_Set_Static_IP(const char* name) {
    static const char* fn = "_QX_Set_Static_IP";
    const int index = AutoIP_GetIfIndex(name);
    if (index == -1) return -1;
    while (g_a < 254) {
        if (stopping()) return -1;
        char address[32];
        std::snprintf(address, sizeof address, "169.254.%d.%d", (g_a + 1) % 254, (g_b + 1) % 255);
        ++g_b;
        out("_QX_Set_Static_IP ipaddress = %s\n", address);
        if (!address_taken(address)) {
            if (AutoIP_setIPv4(index, address, "255.255.0.0", "169.254.255.255") == 0) {
                out("set static ip %d.%d!\n", g_a, g_b);
                return 0;
            }
            out("after __QX_NetMgr_setIPv4 ");
            if (DC_NetMgr_CheckIPReady("eth0") == 0) {
                out("set static ip %d.%d!\n", g_a, g_b);
                return 0;
            }
        }
        out("%s: can't use %d.%d\n", fn, g_a, g_b);
        if (g_b >= 255) {
            ++g_a;
            g_b = 0;
        }
        usleep(500);
    }
    out("%s: failed to use static ip\n", fn);
    g_a = 1;
    g_b = 1;
    return -1;
}

void AutoIP_ConfigureIP(AutoIP_Context* /*context*/) {
    std::lock_guard<std::mutex> g(g_stepLock);
    ++g_steps;
    // A static setting of the user's is not AutoIP's to replace: no DHCP, no
    // link-local address while the interfaces file says so.
    const bool isStatic = netmgr_iface_static("eth0");
    if (isStatic && g_static.exchange(1) == 0)
        out("AutoIP_ConfigureIP: eth0 is configured static, AutoIP stays off\n");
    if (isStatic) return;
    g_static = 0;
    switch (g_state.load()) {
        case 0:
            if (AutoIP_doDHCP("eth0") == 0) {
                out("set dhcp ip\n");
                g_state = 1;
                g_failures = 0;
                // The first address of the process: nothing more runs here.
                g_once = 1;
            } else if (stopping()) {
                // A command ended by the stop: no failure of DHCP.
            } else if (++g_failures >= 3) {
                g_failures = 0;
                out("try to set static ip\n");
                if (_QX_Set_Static_IP("eth0") == 0) {
                    g_state = -1;
                    g_once = 1;
                    out("*************set static ip success\n");
                } else {
                    out("fail to set static ip\n");
                }
            }
            break;
        case 1:
            // A check ended by the stop says nothing about the gateway.
            if (DC_NetMgr_CheckIPReady("eth0") != 0 && !stopping()) {
                g_state = 0;
                out("----------------DHCP server is down? need to change ip address--------\n");
            }
            g_failures = 0;
            break;
        case -1:
            if (AutoIP_doDHCP("eth0") == 0) {
                g_state = 1;
                out("----------------static ip change to DHCP IP--------\n");
            }
            g_failures = 0;
            break;
        default:
            out("AutoIP_ConfigureIP:be strange to come here !\n");
            g_state = 0;
            g_failures = 0;
            break;
    }
}

namespace {

void* AutoIP_Thread(void* argument) {
    auto* ctx = static_cast<AutoIP_Context*>(argument);
    if (!ctx) return nullptr;
    t_stop = &ctx->stop;
    int expected = 0;
    if (g_firstRun.compare_exchange_strong(expected, 1)) {
        std::lock_guard<std::mutex> g(g_stepLock);
        g_state = DC_NetMgr_CheckIPReady("eth0") == 0 ? 1 : 0;
    }
    while (!stopping()) {
        AutoIP_ConfigureIP(ctx);
        // The pause: woken at once by a stop.
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        const unsigned ms = g_periodMs;
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        QX_OSAL_Mutex_Lock(ctx->mutex);
        while (!stopping()) {
            if (QX_OSAL_Cond_TimedWait(ctx->cond, &deadline) == QX_ERR_TIMEOUT) break;
        }
        QX_OSAL_Mutex_Unlock(ctx->mutex);
    }
    t_stop = nullptr;
    return nullptr;
}

void free_context(AutoIP_Context* ctx) {
    if (ctx->cond) QX_OSAL_Cond_Destroy(&ctx->cond);
    if (ctx->mutex) QX_OSAL_Mutex_Destroy(&ctx->mutex);
    delete ctx;
}

}  // namespace

QX_Status AutoIP_Start(AutoIP_Context** out, QX_DC_EventCallback callback, void* user) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    auto* ctx = new (std::nothrow) AutoIP_Context;
    if (!ctx) {
        *out = nullptr;
        return QX_ERR_NO_MEMORY;
    }
    QX_Status st = QX_OSAL_Mutex_Create(&ctx->mutex);
    if (st == QX_OK) st = QX_OSAL_Cond_Create(&ctx->cond, ctx->mutex);
    if (st == QX_OK) {
        ctx->user = user;
        // Kept, never called: AutoIP reports no events.
        g_callback = callback;
        // A start after a stop runs again.
        g_run = 1;
        g_halt = 0;
        st = QX_OSAL_Task_Create(&ctx->task, AutoIP_Thread, ctx);
    }
    if (st != QX_OK) {
        ctx->task = nullptr;
        free_context(ctx);
        *out = nullptr;
        return st;
    }
    *out = ctx;
    return QX_OK;
}

QX_Status AutoIP_Stop(AutoIP_Context** handle) {
    if (!handle) return QX_ERR_BAD_ARGUMENT;
    AutoIP_Context* ctx = *handle;
    if (!ctx) return QX_ERR_BAD_ARGUMENT;
    QX_Status st = QX_OSAL_Mutex_Lock(ctx->mutex);
    if (st != QX_OK) return st;
    ctx->stop = 1;
    g_run = 0;
    g_halt = 1;
    QX_OSAL_Cond_Signal(ctx->cond);
    st = QX_OSAL_Mutex_Unlock(ctx->mutex);
    if (st != QX_OK) return st;
    st = QX_OSAL_Task_Join(&ctx->task);
    if (st != QX_OK) return st;
    free_context(ctx);
    *handle = nullptr;
    return QX_OK;
}

int AutoIP_GetState(void) {
    return g_state.load() == 0 ? 1 : 0;
}

void AutoIP_OnInterrupt(void) {
    std::signal(SIGINT, SIG_IGN);
    g_run = 0;
    g_halt = 1;
}

void AutoIP_Usage(const char* program) {
    std::printf("Usage: %s <path> [path path path ...]\n", program ? program : "");
}
