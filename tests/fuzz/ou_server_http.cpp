// The upgrade-server client's HTTP layer as it meets a server: the status
// line, the headers, Content-Length and chunking, the bytes its write
// callbacks are handed and the files a file list names, fetched one after the
// other. The server is a thread of the harness on loopback, in a network
// namespace of the harness's own (nothing leaves it; without the right to make
// one the harness does nothing), that answers each connection with the next
// response of the input and closes it. A download's progress never passes the
// total it announced.
//
// Input: a byte picks the exchange (0 the version query, 1 a whole download:
// the file list, then each file it names, 2 one file), then the responses,
// each a 16-bit little-endian length and its bytes. The files land in a
// directory of the harness's own, where nothing but plain files may appear.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "upgrade/ou_server.h"

namespace fs = std::filesystem;

namespace {

// The seeds name this address in their file lists.
constexpr uint16_t kPort = 8780;
const char kBase[] = "http://127.0.0.1:8780";

// A loopback of the harness's own, up.
bool own_loopback() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    close(s);
    return up;
}

class Server {
  public:
    bool start() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return false;
        // Serves until the process ends: it waits in accept, nothing to stop.
        std::thread([this] { serve(); }).detach();
        return true;
    }
    qxfuzz::PeerAnswers responses;

  private:
    void serve() {
        for (;;) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            read_request(c);
            const std::string response = responses.next();
            for (size_t at = 0; at < response.size();) {
                const ssize_t n = send(c, response.data() + at, response.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    // The head and as much of the body as it announces, within 2 s.
    static void read_request(int c) {
        std::string req;
        char buf[4096];
        size_t want = std::string::npos;
        while (req.size() < 65536 && (want == std::string::npos || req.size() < want)) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
            const size_t head = req.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            size_t length = 0;
            const size_t cl = req.find("Content-Length:");
            if (cl != std::string::npos && cl < head) length = std::strtoul(req.c_str() + cl + 15, nullptr, 10);
            want = head + 4 + length;
        }
    }

    int fd_ = -1;
};

struct World {
    Server server;
    qxfuzz::ScratchDir dir{"download"};
    bool ready = false;
    World() {
        ready = !dir.path().empty() && own_loopback() && server.start();
        if (!ready) std::fprintf(stderr, "ou_server_http: no network namespace of its own: nothing is fuzzed\n");
        OU_set_server_limits(2, 1, 3, 3);
    }
};

World* g_world = nullptr;

// The progress of one download, as its sink hears it.
bool g_totalSet = false;
uint32_t g_total = 0;

void progress_total(uint32_t total) {
    g_totalSet = true;
    g_total = total;
}

void progress_done(uint32_t done) {
    if (!g_totalSet || done > g_total) __builtin_trap();
}

constexpr QX_OU_ProgressSink kProgress{progress_total, progress_done};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qxfuzz::quiet_stderr(argc, argv);  // the client logs every exchange
    // Made on the main thread, whose network namespace later threads share;
    // kept to the end, as its server thread runs until then.
    g_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_world->ready) return 0;
    qxfuzz::Input in(data, size);
    const uint8_t what = in.u8() % 3;
    g_world->server.responses.set(in);

    const std::string& dir = g_world->dir.path();
    const std::string url = std::string(kBase) + "/ou";
    if (what == 0) {
        QX_OU_Version v{};
        uint8_t hasUpdate = 0;
        check_update(url.c_str(), "info={}", &v, &hasUpdate, nullptr);
    } else if (what == 1) {
        g_totalSet = false;
        download_image(url.c_str(), dir.c_str(), &kProgress, nullptr);
    } else {
        download_file((url + "/ouimg.bin").c_str(), (dir + "/ouimg.bin").c_str(), nullptr);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec) || e.is_symlink(ec)) __builtin_trap();  // only files are downloaded
        fs::remove(e.path(), ec);
    }
    return 0;
}
