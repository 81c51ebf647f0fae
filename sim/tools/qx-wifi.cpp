// qx-wifi: the WiFi model as a process, standing in for wpa_supplicant in the
// sandbox (install it as /usr/sbin/wpa_supplicant with `qx-board wifi DIR
// model`). It takes wpa_supplicant's arguments (-B -iIF -DDRIVER -cCONF
// -PPIDFILE), journals its argument vector and environment in
// /run/qx-wifi/daemon.log, and ends with 255 as wpa_supplicant does on a
// configuration it cannot read, a missing interface, or another instance
// answering on the control socket. Otherwise it serves the control socket
// CTRL_INTERFACE/IF (in the background with -B, after writing the pid file)
// until SIGTERM, when it removes the socket and the pid file.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "sim/tools/lib/wifi_card.h"
#include "sim/tools/lib/wifi_model.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_end = 0;

void on_term(int) { g_end = 1; }

void journal(const std::string& line) {
    mkdir(qxsim::kWifiCardDir, 0755);
    std::ofstream(std::string(qxsim::kWifiCardDir) + "/daemon.log", std::ios::app) << line << "\n";
}

// The control directory of a configuration; false when a line is not one
// wpa_supplicant would take (blank, comment, NAME=VALUE, a network block).
bool read_conf(const std::string& path, std::string& ctrlDir) {
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    int depth = 0;
    while (std::getline(f, line)) {
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        line = line.substr(b);
        if (line == "}") {
            if (--depth < 0) return false;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        if (line.substr(eq) == "={") {
            ++depth;
            continue;
        }
        if (depth == 0 && line.compare(0, eq, "ctrl_interface") == 0) ctrlDir = line.substr(eq + 1);
    }
    return depth == 0 && !ctrlDir.empty();
}

bool answers(const std::string& socketPath) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un local{}, dest{};
    local.sun_family = dest.sun_family = AF_UNIX;
    std::snprintf(local.sun_path, sizeof local.sun_path, "%s/probe-%d", qxsim::kWifiCardDir, getpid());
    std::snprintf(dest.sun_path, sizeof dest.sun_path, "%s", socketPath.c_str());
    unlink(local.sun_path);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 && send(fd, "PING", 4, 0) == 4;
    char buf[16] = {};
    if (ok) {
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = recv(fd, buf, sizeof buf - 1, 0) >= 4 && std::strncmp(buf, "PONG", 4) == 0;
    }
    close(fd);
    unlink(local.sun_path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string args, env;
    for (int i = 0; i < argc; ++i) args += (i ? " " : "") + std::string(argv[i]);
    for (char** e = environ; *e; ++e) env += (env.empty() ? "" : " ") + std::string(*e);
    journal("argv: " + args);
    journal("env: " + env);
    bool background = false;
    std::string ifname, conf, pidFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-B") background = true;
        else if (a.rfind("-i", 0) == 0) ifname = a.substr(2);
        else if (a.rfind("-c", 0) == 0) conf = a.substr(2);
        else if (a.rfind("-P", 0) == 0) pidFile = a.substr(2);
    }
    std::string ctrlDir;
    if (ifname.empty() || !read_conf(conf, ctrlDir)) {
        std::fprintf(stderr, "Failed to read or parse configuration '%s'.\n", conf.c_str());
        journal("exit 255");
        return 255;
    }
    if (access(("/sys/class/net/" + ifname).c_str(), F_OK) != 0) {
        std::fprintf(stderr, "Could not read interface %s flags: No such device\n", ifname.c_str());
        journal("exit 255");
        return 255;
    }
    std::string socketPath = ctrlDir + "/" + ifname;
    if (answers(socketPath)) {
        std::fprintf(stderr, "ctrl_iface exists and seems to be in use - cannot override it\n");
        if (!pidFile.empty()) unlink(pidFile.c_str());
        journal("exit 255");
        return 255;
    }
    mkdir(ctrlDir.c_str(), 0770);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    if (background) {
        pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) {
            close(ready[1]);
            char c = 0;
            ssize_t n = read(ready[0], &c, 1);
            journal(n == 1 ? "exit 0" : "exit 255");
            return n == 1 ? 0 : 255;
        }
        setsid();
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
    }
    close(ready[0]);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Only the main thread takes the signals, in its sigsuspend.
    sigset_t ends, old;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigprocmask(SIG_BLOCK, &ends, &old);
    qxsim::WifiModel model(socketPath);
    if (!model.start()) return 255;
    if (!pidFile.empty()) std::ofstream(pidFile, std::ios::trunc) << getpid() << "\n";
    if (write(ready[1], "r", 1) != 1) return 1;
    close(ready[1]);
    while (!g_end) sigsuspend(&old);
    model.stop();
    if (!pidFile.empty()) unlink(pidFile.c_str());
    return 0;
}
