// Text files the network manager reads from other programs and from the
// writable settings store: the interfaces file, the kernel routing table, the
// resolver file and the settings files. The first byte picks the reader, the
// rest is the file.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netmgr/netmgr_internal.h"

namespace {

FILE* stream(const uint8_t* data, size_t size) {
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (size) std::fwrite(data, 1, size, f);
    std::rewind(f);
    return f;
}

const std::string& settings_path() {
    static std::string path = [] {
        char tmpl[] = "/tmp/netmgr-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    return path;
}

void check_text(const char* buf, size_t size) {
    if (std::memchr(buf, '\0', size) == nullptr) __builtin_trap();
}

// A server read from the resolver file is exactly an address, and the
// value of one whole line of the file: "nameserver" and it, apart from
// blanks and tabs and what follows them, in a line of at most 1024 bytes.
void check_server(const char* server, const std::string& file) {
    if (!*server) return;
    unsigned char any[16];
    if (inet_pton(AF_INET, server, any) != 1 && inet_pton(AF_INET6, server, any) != 1) __builtin_trap();
    for (size_t at = 0; at <= file.size();) {
        size_t end = file.find('\n', at);
        if (end == std::string::npos) end = file.size();
        const std::string line = file.substr(at, end - at);
        at = end + 1;
        if (line.size() > 1024) continue;
        size_t w = line.find_first_not_of(" \t");
        if (w == std::string::npos || line.compare(w, 10, "nameserver") != 0) continue;
        w += 10;
        if (w >= line.size() || (line[w] != ' ' && line[w] != '\t')) continue;
        w = line.find_first_not_of(" \t", w);
        const size_t n = std::strlen(server);
        if (w != std::string::npos && line.compare(w, n, server) == 0 &&
            (w + n == line.size() || line[w + n] == ' ' || line[w + n] == '\t'))
            return;
    }
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    if (which == 0) {
        for (const char* name : {"eth0", "wlif0"}) {
            FILE* f = stream(data, size);
            if (!f) return 0;
            NetMgr_IfaceConf conf;
            conf.ipMode = size % 3 == 0 ? 0 : QX_NETMGR_MODE_DHCP;
            netmgr_read_interfaces(f, name, conf, "fuzz", size % 2 == 0);
            std::fclose(f);
            for (const auto* v : {&conf.address, &conf.netmask, &conf.broadcast, &conf.gateway})
                if (*v && (*v)->size() >= 128) __builtin_trap();
            if (conf.ipMode == 0) __builtin_trap();
            // AutoIP's look at the same file.
            f = stream(data, size);
            if (!f) return 0;
            netmgr_interfaces_static(f, name);
            std::fclose(f);
        }
    } else if (which == 1) {
        FILE* f = stream(data, size);
        if (!f) return 0;
        std::string gw = netmgr_route_gateway(f, "eth0");
        std::fclose(f);
        if (gw.size() > 15) __builtin_trap();
    } else if (which == 2) {
        FILE* f = stream(data, size);
        if (!f) return 0;
        char d1[16] = "", d2[16] = "";
        netmgr_read_resolv(f, d1, d2, "fuzz");
        std::fclose(f);
        check_text(d1, sizeof d1);
        check_text(d2, sizeof d2);
        const std::string file(reinterpret_cast<const char*>(data), size);
        check_server(d1, file);
        check_server(d2, file);
    } else {
        const std::string& p = settings_path();
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f) return 0;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
        // The readers leave an output as it was when the file does not give it.
        char a[16] = "", b[16] = "", c[16] = "", d[16] = "";
        int mode = 0, found = 0;
        QX_DC_WiFi_Get_ESSID_From_File(p.c_str(), a, sizeof a);
        check_text(a, sizeof a);
        QX_DC_Get_Active_Network_From_File(p.c_str(), a, sizeof a);
        QX_DC_WiFi_Get_Key_From_File(p.c_str(), a, sizeof a, &found);
        QX_DC_Get_DNS_From_File(p.c_str(), &mode, a, b, sizeof a);
        if (mode != 2 && mode != 3) __builtin_trap();
        std::memset(a, 0, sizeof a);
        QX_DC_Get_IP_From_File(p.c_str(), &mode, a, b, c, d, sizeof a);
        for (const char* t : {a, b, c, d}) check_text(t, 16);
    }
    return 0;
}
