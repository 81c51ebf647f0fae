// The internet check that the manager's timer runs every 30 s while a link is
// up. It runs on the timer's thread with the timer's mutex held: it may take
// the instance's mutex, but must not call the timer's own operations.
//
// Reachable means: one of four well-known names resolves, or the default
// gateway of the interface under test answers one ICMP echo request. The whole
// check stays well within the timer's period: the names are resolved at once
// with one time limit, and the echo has one deadline however many unrelated
// datagrams arrive meanwhile.
#include "netmgr/netmgr_inet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "netmgr/netmgr_internal.h"

namespace {

std::mutex g_hostsLock;
// The four names the check resolves: a device setting.
std::string g_hosts[QX_NETMGR_INET_HOSTS] = {"www.google.com", "www.baidu.com", "www.yahoo.com",
                                             "www.microsoft.com"};
std::atomic<unsigned> g_resolveMs{5000};
std::atomic<unsigned> g_echoMs{2000};
std::atomic<unsigned> g_periodMs{QX_NETMGR_TIMER_MS};

// One round of lookups: the check waits for it a limited time; a lookup that
// is still running then finishes on its own thread, which keeps the round
// alive until it is done.
struct Lookups {
    std::mutex lock;
    std::condition_variable done;
    int pending = 0;
    int resolved = 0;
};

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

void netmgr_set_inet_hosts(const char* const names[QX_NETMGR_INET_HOSTS]) {
    std::lock_guard<std::mutex> g(g_hostsLock);
    for (int i = 0; i < QX_NETMGR_INET_HOSTS; ++i) g_hosts[i] = names[i] ? names[i] : "";
}

void netmgr_set_inet_limits(unsigned resolveMs, unsigned echoMs) {
    g_resolveMs = resolveMs;
    g_echoMs = echoMs;
}

void netmgr_set_inet_period(unsigned periodMs) {
    if (periodMs == 0) return;
    g_periodMs = periodMs;
    if (QX_NetMgr_Instance* inst = netmgr_current())
        if (inst->timer) QX_OSAL_Timer_SetPeriod(&inst->timer, periodMs);
}

unsigned netmgr_inet_period(void) {
    return g_periodMs;
}

uint16_t __QX_NetMgr_icmpChecksum(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    size_t i = 0;
    // 16-bit words in memory order: on the little-endian board the first byte
    // is the low one.
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(p[i] | p[i + 1] << 8);
    if (i < length) sum += p[i];
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum & 0xffff);
}

int netmgr_resolve_hosts(const char* const names[], int count, unsigned limitMs) {
    auto round = std::make_shared<Lookups>();
    for (int i = 0; i < count; ++i) {
        if (!names[i] || !names[i][0]) continue;
        std::lock_guard<std::mutex> g(round->lock);
        try {
            std::thread([round, name = std::string(names[i])] {
                // Only IPv4 answers matter, as gethostbyname would give.
                addrinfo hints{};
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* res = nullptr;
                const bool ok = getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0;
                if (res) freeaddrinfo(res);
                std::lock_guard<std::mutex> hold(round->lock);
                --round->pending;
                if (ok) ++round->resolved;
                round->done.notify_all();
            }).detach();  // deliberately: a resolver that never answers must not hold the check
            ++round->pending;
        } catch (const std::system_error&) {
            break;
        }
    }
    std::unique_lock<std::mutex> g(round->lock);
    round->done.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return round->pending == 0; });
    return round->resolved;
}

int __QX_NetMgr_resolveHost(const char* name) {
    const char* names[1] = {name};
    return netmgr_resolve_hosts(names, 1, g_resolveMs) == 1 ? 0 : 1;
}

int netmgr_icmp_verdict(const uint8_t* d, size_t n, uint32_t gateway, uint16_t ident, int* type,
                        int* replyIdent) {
    if (n < 20) return QX_ICMP_SKIP;
    const size_t ihl = (d[0] & 0x0fu) * 4u;
    if ((d[0] >> 4) != 4 || ihl < 20 || n < ihl + 8 || d[9] != IPPROTO_ICMP) return QX_ICMP_SKIP;
    uint32_t src;
    std::memcpy(&src, d + 12, 4);  // network order, as the gateway's in_addr
    const uint8_t* icmp = d + ihl;
    *type = icmp[0];
    if (icmp[0] == 0) {  // echo reply
        if (src != gateway) return QX_ICMP_SKIP;
        *replyIdent = static_cast<int16_t>(get_le16(icmp + 4));
        return QX_ICMP_REPLY;
    }
    // An error about our request quotes its IPv4 header and 8 bytes of it.
    if (icmp[0] != 3 && icmp[0] != 4 && icmp[0] != 5 && icmp[0] != 11 && icmp[0] != 12) return QX_ICMP_SKIP;
    const uint8_t* q = icmp + 8;
    const size_t qn = n - ihl - 8;
    if (qn < 20) return QX_ICMP_SKIP;
    const size_t qihl = (q[0] & 0x0fu) * 4u;
    if ((q[0] >> 4) != 4 || qihl < 20 || qn < qihl + 8 || q[9] != IPPROTO_ICMP) return QX_ICMP_SKIP;
    uint32_t qdst;
    std::memcpy(&qdst, q + 16, 4);
    const uint8_t* qicmp = q + qihl;
    if (qdst != gateway || qicmp[0] != 8 || get_le16(qicmp + 4) != ident || get_be16(qicmp + 6) != 1)
        return QX_ICMP_SKIP;
    return QX_ICMP_ERROR;
}

int QX_NetMgr_testGW(const char* gateway) {
    static const char* fn = "QX_NetMgr_testGW";
    if (!gateway || std::strlen(gateway) < 2) {
        netmgr_log("%s: null gateway address\n", fn);
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, gateway, &to.sin_addr) != 1) {
        netmgr_log("%s, wrong gateway address %s\n", fn, gateway);
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        netmgr_log("%s: socket error\n", fn);
        return 1;
    }
    const uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);
    uint8_t req[64] = {};
    req[0] = 8;
    req[4] = static_cast<uint8_t>(ident);  // the processor's order: little-endian
    req[5] = static_cast<uint8_t>(ident >> 8);
    req[6] = 0;
    req[7] = 1;  // sequence 1, network order
    const uint16_t sum = __QX_NetMgr_icmpChecksum(req, sizeof req);
    req[2] = static_cast<uint8_t>(sum);  // memory order, as it was summed
    req[3] = static_cast<uint8_t>(sum >> 8);
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof req)) {
        netmgr_log("%s: can't sendto gateway\n", fn);
        close(fd);
        return 1;
    }
    const int64_t deadline = now_ms() + g_echoMs;
    int result = 1;
    for (;;) {
        const int64_t left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        const int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            netmgr_log("%s: ICMP recv_from timeout\n", fn);
            break;
        }
        uint8_t buf[192];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        int type = -1, replyIdent = 0;
        const int v = netmgr_icmp_verdict(buf, static_cast<size_t>(n), to.sin_addr.s_addr, ident, &type,
                                          &replyIdent);
        if (v == QX_ICMP_REPLY) {
            if (replyIdent != static_cast<int16_t>(ident)) netmgr_log("%s: got reply for process %d\n", fn, replyIdent);
            result = 0;
            break;
        }
        if (v == QX_ICMP_ERROR) {
            netmgr_log("%s: got wrong ICMP type %d\n", fn, type);
            break;
        }
    }
    close(fd);
    return result;
}

void QX_NetMgr_checkInternet(void* /*argument*/) {
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t:%s\n", "QX_NetMgr_checkInternet");
        return;
    }
    // The interface under test: the first named record whose link is up (its
    // kind counted among the links up) and that has a default gateway.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        for (const auto& r : inst->ifaces) {
            if (r.name.empty()) continue;
            const int kind = netmgr_link_kind(r.name.c_str());
            if ((kind == QX_NETMGR_KIND_WIRED || kind == QX_NETMGR_KIND_WIFI) && inst->counted[kind])
                names.push_back(r.name);
        }
    }
    char* gw = nullptr;
    for (const auto& n : names) {
        const int index = __QX_NetMgr_getIfIndex(n.c_str());
        if (index >= 0 && (gw = __QX_NetMgr_getGW(index)) != nullptr) break;
    }
    if (!gw) return;

    std::string hosts[QX_NETMGR_INET_HOSTS];
    {
        std::lock_guard<std::mutex> g(g_hostsLock);
        for (int i = 0; i < QX_NETMGR_INET_HOSTS; ++i) hosts[i] = g_hosts[i];
    }
    const char* list[QX_NETMGR_INET_HOSTS];
    for (int i = 0; i < QX_NETMGR_INET_HOSTS; ++i) list[i] = hosts[i].c_str();
    const int resolved = netmgr_resolve_hosts(list, QX_NETMGR_INET_HOSTS, g_resolveMs);
    const bool gwAnswers = QX_NetMgr_testGW(gw) == 0;
    std::free(gw);
    const bool reachable = resolved > 0 || gwAnswers;

    int event = -1;
    {
        std::lock_guard<std::mutex> g(inst->mutex);
        // Every link went down while the check ran: that already set the
        // state to 0 without an event, and this answer is stale.
        if (inst->linksUp == 0) return;
        const int now = reachable ? 1 : 0;
        if (inst->internet != now) {
            inst->internet = now;
            event = now;
        }
    }
    if (event >= 0)
        netmgr_send(inst, QX_DC_EVENT_NET_LINK, QX_NETMGR_KIND_INET, static_cast<uintptr_t>(event));
}
