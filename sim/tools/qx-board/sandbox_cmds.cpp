// qx-board run / plug / unplug: a program in the sandbox against a board, and
// media plugged into that running sandbox.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/devices/board_conf.h"
#include "sim/tools/lib/board_lock.h"
#include "sim/tools/lib/lan.h"
#include "sim/tools/lib/plug.h"
#include "sim/tools/lib/sandbox.h"
#include "sim/tools/lib/sata_board.h"
#include "sim/tools/lib/wifi_card.h"
#include "sim/tools/qx-board/commands.h"

namespace {

// realpath resolves symlinks and "..". The empty string it gives for a missing or unresolvable
// path is what callers test for.
std::string absolute(const char* p) {
    char buf[PATH_MAX];
    return realpath(p, buf) ? std::string(buf) : std::string();
}

// The file in the board directory that names the sandbox's process.
std::string pid_file(const std::string& dir) { return dir + "/" + qxsim::kSandboxRecord; }

// The board's system font (the Droid fallback font, at its default path in the
// sandbox) has no Latin letters: its board joins those of DejaVu Sans.
const char kBoardFontJoin[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf,0x20:0x7f";

// After entering the sandbox the process is not in the /proc it sees, so it
// ends without the exit handlers that would look for itself there.
[[noreturn]] void leave(int rc) {
    // _exit skips stdio's exit flushing, so buffered output is written here first.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

// Enters the mount namespace of the sandbox that `qx-board run DIR` runs (a
// board has one at a time).
bool enter(const char* cmd, const char* dirArg) {
    // A pid of 0 or below, or an unresolvable DIR, means no sandbox. On success the process lives
    // in the sandbox's mount namespace, so callers then end through leave.
    std::string dir = absolute(dirArg);
    const pid_t pid = dir.empty() ? 0 : qxsim::board_sandbox(dir);
    if (pid <= 0) {
        std::fprintf(stderr, "qx-board %s: no sandbox runs for %s (start one with qx-board run)\n", cmd, dirArg);
        return false;
    }
    std::string err;
    if (!qxsim::sandbox_enter(pid, &err)) {
        std::fprintf(stderr, "qx-board %s: %s\n", cmd, err.c_str());
        return false;
    }
    return true;
}

// Needs "DIR -- CMD": argv[2] must be exactly "--" and at least one command word must follow it.
int cmd_run(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: qx-board run DIR -- CMD [ARGS...]\n");
        return 2;
    }
    std::string dir = absolute(argv[1]);
    if (dir.empty()) {
        std::fprintf(stderr, "qx-board run: no board directory %s\n", argv[1]);
        return 1;
    }
    // The board is ours until everything in the sandbox has ended: a second
    // run would make a second sandbox, where the commands that drive the
    // board could not reach the first's programs.
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool busy = false;
    std::string err;
    const int lock = dirFd >= 0 ? qxsim::board_lock(dirFd, &busy, &err) : -1;
    if (lock < 0) {
        // When the lock is busy, the sandbox record tells a running sandbox, reported with its
        // pid, apart from another qx-board that holds the lock.
        const pid_t other = busy ? qxsim::board_sandbox_at(dirFd) : 0;
        if (other > 0)
            std::fprintf(stderr,
                         "qx-board run: a sandbox runs for %s already (pid %d), and a board has one at a "
                         "time: end the command of that run first, or take the board down (qx-board down)\n",
                         argv[1], static_cast<int>(other));
        else if (busy)
            std::fprintf(stderr, "qx-board run: %s is busy: another qx-board (run, up or down) holds it\n",
                         argv[1]);
        else
            std::fprintf(stderr, "qx-board run: %s\n", dirFd < 0 ? std::strerror(errno) : err.c_str());
        if (dirFd >= 0) close(dirFd);
        return 1;
    }
    // Only the lock descriptor is kept, and it stays open until sandbox_run returns.
    close(dirFd);
    char cwdBuf[PATH_MAX];
    qxsim::SandboxOptions opt;
    opt.keep.push_back(dir);
    // keep lists the board directory and, when it differs, the current directory; if getcwd fails,
    // only the board directory is listed.
    if (getcwd(cwdBuf, sizeof cwdBuf) && dir != cwdBuf) opt.keep.push_back(cwdBuf);
    opt.pidFile = pid_file(dir);
    const qxsim::BoardConf conf = qxsim::BoardConf::load(dir);
    // run_linger defaults to 0, and a negative value is clamped to 0 seconds.
    opt.linger = std::chrono::seconds(std::max<int64_t>(0, conf.get_int("run_linger", 0)));
    opt.resetJournal = dir + "/journal/reset";
    opt.who = "qx-board run";
    // The program's argument vector starts at CMD and ends with the null that execvp needs.
    std::vector<char*> av(argv + 3, argv + argc);
    av.push_back(nullptr);
    const bool lanDhcp = conf.get("lan") == "dhcp";
    // The lambda's return value is the program's exit code when it cannot start: 1 without a LAN,
    // and 127 when execvp fails, as shells report a command that cannot run.
    int rc = qxsim::sandbox_run(
        [&]() {
            setenv("QX_BOARD", dir.c_str(), 1);
            // The board's environment; what the user set wins.
            setenv("QXGFX_SYS_FONT_JOIN", kBoardFontJoin, 0);
            if (lanDhcp) {
                // The board's LAN: eth0 on a veth whose other end has a DHCP
                // server; it lives as long as the sandbox.
                qxsim::LanOptions lanOpt;
                lanOpt.boardAddr = "";
                lanOpt.dhcp = qxsim::LanDhcp::dnsmasq;
                auto* lan = new qxsim::LanNet;
                if (!lan->up(lanOpt)) {
                    std::fprintf(stderr, "qx-board run: no LAN: %s\n", lan->error().c_str());
                    delete lan;
                    return 1;
                }
            }
            execvp(av[0], av.data());
            std::fprintf(stderr, "qx-board run: cannot run %s: %s\n", av[0], std::strerror(errno));
            return 127;
        },
        opt, &err);
    // The board is released only after sandbox_run returns. A negative rc is the sandbox's own
    // failure; any other value is the program's status.
    close(lock);
    if (rc < 0) {
        std::fprintf(stderr, "qx-board run: %s\n", err.c_str());
        return 1;
    }
    return rc;
}

// Takes 4 or 5 arguments, and the bus name is checked before anything is opened.
int cmd_plug(int argc, char** argv) {
    qxsim::PlugBus bus;
    if ((argc != 4 && argc != 5) || !qxsim::plug_bus_from_name(argv[2], &bus)) {
        std::fprintf(stderr, "usage: qx-board plug DIR usb|sd|sata IMAGE [NAME]\n");
        return 2;
    }
    // The image is opened here, where its path means what the user meant.
    int img = open(argv[3], O_RDWR | O_CLOEXEC);
    if (img < 0) {
        std::fprintf(stderr, "qx-board plug: cannot open %s: %s\n", argv[3], std::strerror(errno));
        return 1;
    }
    // The image is opened before entering, because after entering the sandbox the path would
    // resolve against the sandbox's mounts.
    if (!enter("plug", argv[1])) return 1;
    // Without NAME the next free name on the bus is used; an empty name means none is free.
    std::string name = argc == 5 ? argv[4] : qxsim::plug_next_name(bus);
    std::string err;
    if (name.empty() || !qxsim::plug(name, img, bus, &err)) {
        std::fprintf(stderr, "qx-board plug: %s\n", name.empty() ? "no free disk name" : err.c_str());
        // Past enter, every exit goes through leave.
        leave(1);
    }
    // The disk's name is printed so that it can be given to unplug later.
    std::printf("%s\n", name.c_str());
    leave(0);
}

int cmd_unplug(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qx-board unplug DIR NAME\n");
        return 2;
    }
    if (!enter("unplug", argv[1])) return 1;
    std::string err;
    if (!qxsim::unplug(argv[2], &err)) {
        std::fprintf(stderr, "qx-board unplug: %s\n", err.c_str());
        leave(1);
    }
    leave(0);
}

// Only "cable up" and "cable down" are accepted; "up" plugs the cable in and "down" pulls it out.
int cmd_net(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[2], "cable") != 0 ||
        (std::strcmp(argv[3], "up") != 0 && std::strcmp(argv[3], "down") != 0)) {
        std::fprintf(stderr, "usage: qx-board net DIR cable up|down\n");
        return 2;
    }
    if (!enter("net", argv[1])) return 1;
    std::string err;
    if (!qxsim::lan_cable(std::strcmp(argv[3], "up") == 0, &err)) {
        std::fprintf(stderr, "qx-board net: %s\n", err.c_str());
        leave(1);
    }
    leave(0);
}

int cmd_dms(int argc, char** argv) {
    // add is computed only when argc is 4, so argv[2] is read only when it exists.
    const bool add = argc == 4 && !std::strcmp(argv[2], "add");
    if (argc != 4 || (!add && std::strcmp(argv[2], "remove") != 0)) {
        std::fprintf(stderr, "usage: qx-board dms DIR add|remove NAME\n");
        return 2;
    }
    if (!enter("dms", argv[1])) return 1;
    std::string err;
    if (!(add ? qxsim::dms_add(argv[3], &err) : qxsim::dms_remove(argv[3], &err))) {
        std::fprintf(stderr, "qx-board dms: %s\n", err.c_str());
        leave(1);
    }
    leave(0);
}

int cmd_wifi(int argc, char** argv) {
    const char* usage =
        "usage: qx-board wifi DIR card usb|sd|none\n"
        "       qx-board wifi DIR model\n"
        "       qx-board wifi DIR ap add SSID BSSID FLAGS LEVEL\n"
        "       qx-board wifi DIR event connected|disconnected|wps-success\n";
    std::string what = argc >= 3 ? argv[2] : "";
    // Each subcommand has a fixed count: card 4, model 3, ap add 8, event 4.
    bool ok = (what == "card" && argc == 4) || (what == "model" && argc == 3) ||
              (what == "ap" && argc == 8 && std::strcmp(argv[3], "add") == 0) || (what == "event" && argc == 4);
    char* end = nullptr;
    long level = 0;
    if (ok && what == "ap") {
        // LEVEL must be a whole decimal number in the 16-bit signed range: "-70" passes, while "",
        // "-70dBm" and "40000" give the usage text.
        level = std::strtol(argv[7], &end, 10);
        ok = *argv[7] && *end == '\0' && level >= -32768 && level <= 32767;
    }
    if (!ok) {
        std::fputs(usage, stderr);
        return 2;
    }
    // The path is resolved before enter, while it still means what it does outside the sandbox.
    std::string dir = absolute(argv[1]);
    if (!enter("wifi", argv[1])) return 1;
    std::string err;
    if (what == "card")
        ok = qxsim::wifi_install_standins(&err, true) && qxsim::wifi_card(argv[3], &err);
    else if (what == "model")
        ok = qxsim::wifi_install_model(&err, true);
    else if (what == "ap")
        ok = qxsim::wifi_ap_add(dir, argv[4], argv[5], argv[6], static_cast<int>(level), &err);
    else
        ok = qxsim::wifi_event(argv[3], &err);
    if (!ok) {
        std::fprintf(stderr, "qx-board wifi: %s\n", err.c_str());
        leave(1);
    }
    leave(0);
}

}  // namespace

QXBOARD_COMMAND(wifi, "wifi", "wifi DIR card usb|sd|none | model | ap add SSID BSSID FLAGS LEVEL | event EVENT",
                "the board's WiFi in its running sandbox: the card, the model as wpa_supplicant, networks, events",
                cmd_wifi);
QXBOARD_COMMAND(net, "net", "net DIR cable up|down",
                "plug the LAN cable of the board's running sandbox in or out (board.conf: lan = dhcp)", cmd_net);
QXBOARD_COMMAND(run, "run", "run DIR -- CMD [ARGS...]",
                "run a program in the sandbox against the board, in the board's environment; what it leaves running"
                " goes on until it ends, the board resets or run_linger seconds have passed",
                cmd_run);
QXBOARD_COMMAND(plug, "plug", "plug DIR usb|sd|sata IMAGE [NAME]",
                "plug a disk image into the board's running sandbox", cmd_plug);
QXBOARD_COMMAND(unplug, "unplug", "unplug DIR NAME",
                "pull a plugged disk out of the sandbox: every later read of it fails", cmd_unplug);
QXBOARD_COMMAND(dms, "dms", "dms DIR add|remove NAME",
                "make or remove the media-server file /dev/dlna_NAME in the board's running sandbox", cmd_dms);
