// The network manager's WiFi side as wpa_supplicant answers it: replies to
// the requests it parses (LIST_NETWORKS, GET_NETWORK, ADD_NETWORK, the
// SET_NETWORK and SELECT_NETWORK results, "BSS <n>" of a scan), unsolicited
// messages in front of a reply, and the events the WiFi monitor hands over.
//
// The harness plays the daemon: a thread of its own on the control socket
// answers every request with the next record of the input ("FAIL" when they
// are used up; a record beginning with '<' is an unsolicited message, sent
// before the record after it). It runs in namespaces of its own: the loopback
// is renamed to the WiFi interface, /etc and /home are overlaid with memory so
// that the control directories exist (without the right to make them the
// harness does nothing).
//
// Input: a byte of steps (bit 0 read the scan results, 1 read the configured
// networks, 2 join a scanned network, 3 give it a key, 4 disable a network,
// 5 the records are events for the monitor instead of replies), a byte with
// the scan index to join, then the records, each a 16-bit little-endian length
// and its bytes.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fuzz_input.h"
#include "common/peer_answers.h"
#include "common/quiet.h"
#include "common/scratch_dir.h"
#include "netmgr/netmgr_internal.h"
#include "netmgr/netmgr_wifi.h"
#include "netmgr/netmgr_wpa_ctrl.h"

namespace fs = std::filesystem;

namespace {

// DIR overlaid with an empty layer in memory below SCRATCH.
bool overlay(const char* dir, const std::string& scratch, const char* tag) {
    const std::string upper = scratch + "/" + tag + "-upper", work = scratch + "/" + tag + "-work";
    std::error_code ec;
    fs::create_directories(upper, ec);
    fs::create_directories(work, ec);
    const std::string opts = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", dir, "overlay", 0, opts.c_str()) == 0;
}

bool rename_loopback() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::strncpy(ifr.ifr_newname, "wlif0", IFNAMSIZ - 1);
    const bool ok = ioctl(s, SIOCSIFNAME, &ifr) == 0;
    close(s);
    return ok;
}

class Daemon {
  public:
    bool start() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, QX_WPA_CTRL_PATH, sizeof a.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Serves until the process ends: it waits in a receive, nothing to stop.
        std::thread([this] { serve(); }).detach();
        return true;
    }
    qxfuzz::PeerAnswers records;

  private:
    void serve() {
        char buf[4096];
        for (;;) {
            sockaddr_un from{};
            socklen_t len = sizeof from;
            if (recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
            std::string d;
            do {
                d = records.next("FAIL\n");
                sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            } while (!d.empty() && d[0] == '<');
        }
    }

    int fd_ = -1;
};

struct World {
    qxfuzz::ScratchDir dir{"wpa"};
    Daemon daemon;
    bool ready = false;
    World() {
        ready = !dir.path().empty() && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && rename_loopback() &&
                overlay("/etc", dir.path(), "etc") && overlay("/home", dir.path(), "home");
        std::error_code ec;
        ready = ready && fs::create_directories(QX_WPA_CTRL_LOCAL_DIR, ec) && fs::create_directories(QX_WPA_CTRL_DIR, ec) &&
                daemon.start();
        if (!ready) std::fprintf(stderr, "netmgr_wpa_replies: no namespaces of its own: nothing is fuzzed\n");
    }
};

World* g_world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qxfuzz::quiet_stderr(argc, argv);  // the WiFi side logs every reply
    // Made on the main thread, whose namespaces later threads share; kept to
    // the end, as its daemon thread runs until then.
    g_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_world->ready) return 0;
    qxfuzz::Input in(data, size);
    const uint8_t steps = in.u8();
    const int index = in.u8() % 12;
    g_world->daemon.records.set(in);

    auto* inst = new QX_NetMgr_Instance;
    inst->ifaces[0].name = "wlif0";
    inst->ifaces[0].index = static_cast<int>(if_nametoindex("wlif0"));
    if (steps & 0x20) {
        for (std::string r; g_world->daemon.records.take(r);) netmgr_wifi_event(inst, r.data(), r.size());
    } else {
        QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
        if (steps & 0x01) netmgr_wifi_read_scan(inst, netmgr_wifi_command(side));
        if (steps & 0x02) netmgr_wifi_fetch(inst);
        if (steps & 0x04) netmgr_wifi_enable(inst, index);
        if (steps & 0x08) netmgr_wifi_password(inst, index, "a passphrase");
        if (steps & 0x10) netmgr_wifi_disable(inst, index);
    }
    netmgr_wifi_side_free(inst);
    delete inst;
    return 0;
}
