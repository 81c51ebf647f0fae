// Interface and route utilities: requests on an AF_INET datagram socket, the
// kernel routing table, and the interface records' status by kernel index.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netmgr/netmgr_internal.h"

namespace {

// One socket per request, closed on every path.
struct Sock {
    // Each Sock opens its own socket when constructed; fd stays -1 when socket() fails, so callers
    // check ok() before any ioctl.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Sock() {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }
};

// Copies text into a zeroed heap block of exactly size bytes, truncating longer text. Callers of
// the public getters own the result and release it with free(). Null is returned when the
// allocation fails.
char* heap_text(const char* text, size_t size) {
    char* out = static_cast<char*>(std::calloc(1, size));
    if (out) std::snprintf(out, size, "%s", text);
    return out;
}

// Zeroing the whole request first and copying at most IFNAMSIZ - 1 bytes keeps ifr_name terminated
// even for an over-long name.
void put_name(ifreq& ifr, const char* name) {
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
}

// Writes an AF_INET sockaddr_in, port 0, into a generic sockaddr slot of an ifreq or rtentry.
void put_addr(sockaddr* sa, in_addr a) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    std::memcpy(sa, &sin, sizeof sin);
}

// An address request for a name of more than 3 characters; "" on failure.
std::string addr_request(const char* name, unsigned long req) {
    // Names of three characters or fewer are refused before any socket is opened;
    // __QX_NetMgr_getMAC applies the same rule.
    if (!name || std::strlen(name) <= 3) return "";
    Sock s;
    if (!s.ok()) return "";
    ifreq ifr;
    put_name(ifr, name);
    if (ioctl(s.fd, req, &ifr) != 0) return "";
    sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return text;
}

// Zeroing ifr matters because the SIOCG/SIOCS requests that follow reuse the same ifreq. A
// negative index fails without calling ioctl.
bool name_of(int ifindex, int fd, ifreq& ifr) {
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = ifindex;
    return ifindex >= 0 && ioctl(fd, SIOCGIFNAME, &ifr) == 0;
}

// Adds or deletes, according to req, two routes for gateway gw: a host route to the gateway
// through the interface, then a default route via it. Only a failure of the default route makes
// the result -1. Bad input and a missing interface give 1.
int route_request(int ifindex, const char* gw, unsigned long req, const char* who) {
    in_addr g{};
    if (!gw) {
        netmgr_log("%s, error gateway setting\n", who);
        return 1;
    }
    if (inet_aton(gw, &g) == 0) {
        netmgr_log("%s, wrong gateway address\n", who);
        return 1;
    }
    Sock s;
    ifreq ifr;
    if (!s.ok() || !name_of(ifindex, s.fd, ifr)) return 1;
    const bool add = req == SIOCADDRT;
    // rt_dev points at this buffer, so it has to stay alive until the ioctl that uses it has
    // returned.
    char dev[IFNAMSIZ];
    std::memcpy(dev, ifr.ifr_name, sizeof dev);
    rtentry host{};
    put_addr(&host.rt_dst, g);
    put_addr(&host.rt_gateway, in_addr{});
    put_addr(&host.rt_genmask, in_addr{});
    host.rt_flags = RTF_UP | RTF_HOST;
    host.rt_dev = dev;
    // A refused host route is only logged, and the default route is still tried. On a delete, for
    // example, the host route may already be gone.
    if (ioctl(s.fd, req, &host) != 0)
        netmgr_log(
            add ? "Setting host gateway route failed (%s)\n" : "Delete host gateway route failed (%s)\n",
            std::strerror(errno));
    // The default route has no rt_dev, so the kernel picks the interface from the host route added
    // just before.
    rtentry def{};
    put_addr(&def.rt_dst, in_addr{});
    put_addr(&def.rt_gateway, g);
    put_addr(&def.rt_genmask, in_addr{});
    def.rt_flags = RTF_UP | RTF_GATEWAY;
    if (ioctl(s.fd, req, &def) != 0) {
        netmgr_log(add ? "Setting default route failed (%s)\n" : "Delete default route failed (%s)\n",
                   std::strerror(errno));
        return -1;
    }
    return 0;
}

// Results are 0 when the flag was changed and -EALREADY when the interface was already up or down
// as asked. Any failing step gives the negative errno.
int set_flag(int ifindex, bool up) {
    Sock s;
    if (!s.ok()) return -errno;
    ifreq ifr;
    if (!name_of(ifindex, s.fd, ifr)) return -errno;
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) return -errno;
    bool isUp = ifr.ifr_flags & IFF_UP;
    if (isUp == up) return -EALREADY;
    if (up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    if (ioctl(s.fd, SIOCSIFFLAGS, &ifr) != 0) return -errno;
    return 0;
}

}  // namespace

char* __QX_NetMgr_getIfName(int ifindex) {
    Sock s;
    ifreq ifr;
    if (!s.ok() || !name_of(ifindex, s.fd, ifr)) return nullptr;
    return heap_text(ifr.ifr_name, IFNAMSIZ);
}

int __QX_NetMgr_getIfIndex(const char* name) {
    if (!name) return -1;
    Sock s;
    if (!s.ok()) return -1;
    ifreq ifr;
    put_name(ifr, name);
    if (ioctl(s.fd, SIOCGIFINDEX, &ifr) != 0) return -1;
    return ifr.ifr_ifindex;
}

char* __QX_NetMgr_getAddr(const char* name) {
    std::string a = addr_request(name, SIOCGIFADDR);
    return a.empty() || a == "0.0.0.0" ? nullptr : heap_text(a.c_str(), 16);
}

char* __QX_NetMgr_getMask(const char* name) {
    std::string a = addr_request(name, SIOCGIFNETMASK);
    // The all-ones mask counts as none and gives null.
    return a.empty() || a == "255.255.255.255" ? nullptr : heap_text(a.c_str(), 16);
}

char* __QX_NetMgr_getBcast(const char* name) {
    std::string a = addr_request(name, SIOCGIFBRDADDR);
    return a.empty() || a == "0.0.0.0" ? nullptr : heap_text(a.c_str(), 16);
}

char* __QX_NetMgr_getMAC(const char* name) {
    if (!name || std::strlen(name) <= 3) return nullptr;
    Sock s;
    if (!s.ok()) return nullptr;
    ifreq ifr;
    put_name(ifr, name);
    if (ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0) {
        netmgr_log("%s: %s\n", __func__, std::strerror(errno));
        return nullptr;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    char text[18];
    // The six hardware bytes are written as two lowercase hex digits each, separated by dots. For
    // example, bytes 00 1a 2b 3c 4d 5e give "00.1a.2b.3c.4d.5e", 17 characters plus the
    // terminator.
    std::snprintf(text, sizeof text, "%2.2x.%2.2x.%2.2x.%2.2x.%2.2x.%2.2x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return heap_text(text, 18);
}

std::string netmgr_route_gateway(FILE* f, const char* name) {
    static const char* fn = "__QX_NetMgr_getGW";
    char line[512];
    // The first fgets drops the table's header line. A missing header gives "".
    if (!std::fgets(line, sizeof line, f)) {
        netmgr_log("%s: fscanf", fn);
        return "";
    }
    while (std::fgets(line, sizeof line, f)) {
        char ifname[64];
        unsigned long dst, gw, flags, mask;
        int refcnt, use, metric, mtu, window, irtt;
        // A line that does not give all 11 fields is logged and skipped, and the scan goes on with
        // the next line.
        if (std::sscanf(line, "%63s %lx %lx %lx %d %d %d %lx %d %d %d", ifname, &dst, &gw, &flags, &refcnt,
                        &use, &metric, &mask, &mtu, &window, &irtt) != 11) {
            netmgr_log("%s: fscanf", fn);
            continue;
        }
        // The exact name: "eth0" must not take the route of "eth01".
        if ((flags & RTF_UP) && dst == 0 && std::strcmp(ifname, name) == 0) {
            in_addr a{};
            // On a little-endian host, for example, the field 0101A8C0 is read as 0xC0A80101.
            // Stored as s_addr, that value prints as 192.168.1.1.
            a.s_addr = static_cast<in_addr_t>(gw);  // the table shows the address in memory order
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, text, sizeof text);
            return text;
        }
    }
    return "";
}

// The index is turned into a name first because the routing table lists interfaces by name. An
// unreadable table and no default route both give null.
char* __QX_NetMgr_getGW(int ifindex) {
    char* name = __QX_NetMgr_getIfName(ifindex);
    if (!name) return nullptr;
    FILE* f = std::fopen("/proc/net/route", "re");
    std::string gw;
    if (f) {
        gw = netmgr_route_gateway(f, name);
        std::fclose(f);
    }
    std::free(name);
    return gw.empty() ? nullptr : heap_text(gw.c_str(), 16);
}

int __QX_NetMgr_ifUp(int ifindex) {
    return set_flag(ifindex, true);
}
int __QX_NetMgr_ifDown(int ifindex) {
    return set_flag(ifindex, false);
}

// Only a used record, meaning one with a non-empty name, whose kernel index matches is changed.
// The first such record wins, and setting an unchanged status still returns 0.
int __QX_NetMgr_setDevStat(int ifindex, int status) {
    static const char* fn = "__QX_NetMgr_setDevStat";
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) return 1;
    std::lock_guard<std::mutex> g(inst->mutex);
    for (auto& r : inst->ifaces) {
        if (r.name.empty() || r.index != ifindex) continue;
        if (r.status == status)
            netmgr_log("%s: same status\n", fn);
        else
            netmgr_log("%s: wifi dev status %d => %d\n", fn, r.status, status);
        r.status = status;
        return 0;
    }
    netmgr_log("%s: can't get any network device with id %d\n", fn, ifindex);
    return 1;
}

// Both a missing instance and an unknown index give 1, which is outside the record status values 2
// to 4.
int __QX_NetMgr_getDevStat(int ifindex) {
    static const char* fn = "__QX_NetMgr_getDevStat";
    QX_NetMgr_Instance* inst = netmgr_current();
    if (!inst) return 1;
    std::lock_guard<std::mutex> g(inst->mutex);
    for (auto& r : inst->ifaces) {
        if (r.name.empty() || r.index != ifindex) continue;
        netmgr_log("%s: %d status %d\n", fn, ifindex, r.status);
        return r.status;
    }
    netmgr_log("%s: can't get any network device with id %d\n", fn, ifindex);
    return 1;
}

int QX_NetMgr_DelAddr(const char* name) {
    if (!name) return 1;
    char* addr = __QX_NetMgr_getAddr(name);
    if (!addr) return 1;
    // Words of an argv: the name may come from any caller.
    const char* argv[] = {"/bin/ip", "addr", "del", addr, "dev", name, nullptr};
    // The run is bounded to 10 s with the environment kept. Only a normal exit with status 0
    // counts as success; a -1 from netmgr_run is a failure.
    int st = netmgr_run(argv, false, 10000);
    std::free(addr);
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

void __QX_NetMgr_closeFds(int n) {
    rlimit rl{};
    long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(rl.rlim_cur)
                   : 1024;
    // Descriptors above n are closed up to the soft open-file limit. When that limit is infinite
    // or unreadable, 1024 is used as the top instead.
    for (long fd = n + 1; fd < top - 1; ++fd) close(static_cast<int>(fd));
}

int __QX_NetMgr_setIPv4(int ifindex, const char* addr, const char* mask, const char* bcast) {
    static const char* fn = "__QX_NetMgr_setIPv4";
    in_addr a{}, m{}, b{};
    // All three addresses are parsed before the interface is touched, so a bad text never leaves a
    // half-set interface.
    if (!addr || inet_aton(addr, &a) == 0) {
        netmgr_log("%s, wrong address, %s\n", fn, addr ? addr : "");
        return 1;
    }
    if (!mask || inet_aton(mask, &m) == 0) {
        netmgr_log("%s, wrong netmask, %s\n", fn, mask ? mask : "");
        return 1;
    }
    if (!bcast || inet_aton(bcast, &b) == 0) {
        netmgr_log("%s, wrong broadcast, %s\n", fn, bcast ? bcast : "");
        return 1;
    }
    Sock s;
    ifreq ifr;
    if (!s.ok() || !name_of(ifindex, s.fd, ifr)) return 1;
    // A refused address or netmask leaves the interface unconfigured: a
    // failure. A refused broadcast only warns.
    put_addr(&ifr.ifr_addr, a);
    if (ioctl(s.fd, SIOCSIFADDR, &ifr) != 0) {
        netmgr_log("address setting failed (%s)", std::strerror(errno));
        return 1;
    }
    put_addr(&ifr.ifr_netmask, m);
    if (ioctl(s.fd, SIOCSIFNETMASK, &ifr) != 0) {
        netmgr_log("netmask setting failed (%s)\n", std::strerror(errno));
        return 1;
    }
    put_addr(&ifr.ifr_broadaddr, b);
    if (ioctl(s.fd, SIOCSIFBRDADDR, &ifr) != 0)
        netmgr_log("broadcast setting failed (%s)", std::strerror(errno));
    return 0;
}

int __QX_NetMgr_setGW(int ifindex, const char* gw) {
    static const char* fn = "__QX_NetMgr_setGW";
    in_addr g{};
    if (!gw) {
        netmgr_log("%s, error gateway setting\n", fn);
        return 1;
    }
    if (inet_aton(gw, &g) == 0) {
        netmgr_log("%s, wrong gateway address\n", fn);
        return 1;
    }
    // The current gateway is read from the routing table. If it equals the new one, nothing
    // changes and the result is 0. Otherwise its routes must be deleted before the new one is
    // added, and a failed delete stops with 1.
    if (char* old = __QX_NetMgr_getGW(ifindex)) {
        netmgr_log("%s, try to delete old gw\n", fn);
        in_addr o{};
        inet_aton(old, &o);
        if (o.s_addr == g.s_addr) {
            netmgr_log("%s, the gateway setting (%s) is not changed\n", fn, gw);
            std::free(old);
            return 0;
        }
        int rc = __QX_NetMgr_delGW(ifindex, old);
        if (rc != 0) {
            netmgr_log("%s, can't delete old gateway: %s\n", fn, old);
            std::free(old);
            return 1;
        }
        std::free(old);
    }
    return route_request(ifindex, gw, SIOCADDRT, fn);
}

int __QX_NetMgr_delGW(int ifindex, const char* gw) {
    if (!gw) {
        netmgr_log("%s, wrong gateway address\n", "__QX_NetMgr_delGW");
        return 1;
    }
    // The routes deleted are those of route_request with the given gateway, not the ones read from
    // the table.
    return route_request(ifindex, gw, SIOCDELRT, "__QX_NetMgr_delGW");
}
