#include "sim/tools/lib/wifi_card.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "sim/tools/lib/sandbox.h"

namespace qxsim {

namespace {

// Shared head of both stand-ins: the call is logged, the module table is
// $QX_BOARD/proc/modules.
const char kHead[] = R"(#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
state=/run/qx-wifi
mkdir -p "$state"
echo "$(basename "$0") $*" >> "$state/calls.log"
card=$(cat "$state/card" 2>/dev/null || echo none)
modules=/dev/null
if [ -n "$QX_BOARD" ]; then mkdir -p "$QX_BOARD/proc"; modules="$QX_BOARD/proc/modules"; touch "$modules"; fi
mod="$1"
)";

// Only the module named after the plugged card loads, with its dependent module listed as used by
// it; any other name fails as a missing module does.
const char kModprobe[] = R"(case "$mod" in
  usb5129) [ "$card" = usb ] || { echo "modprobe: FATAL: Module $mod not found." >&2; exit 1; }; dep=wlif ;;
  sd5129) [ "$card" = sd ] || { echo "modprobe: FATAL: Module $mod not found." >&2; exit 1; }; dep=sdwlif ;;
  *) echo "modprobe: FATAL: Module $mod not found." >&2; exit 1 ;;
esac
if ! ip link show wlif0 >/dev/null 2>&1; then
  ip netns list 2>/dev/null | grep -qw '^ap' || ip netns add ap || exit 1
  ip link add wlif0 type veth peer name ap0 netns ap || exit 1
  ip link set wlif0 up
  ip -n ap link set ap0 up
fi
grep -q "^$mod " "$modules" 2>/dev/null || printf '%s 16384 0 - Live 0x00000000\n%s 4096 1 %s, Live 0x00000000\n' "$mod" "$dep" "$mod" >> "$modules"
exit 0
)";

// Refuses a module not listed, as rmmod does; removing either card driver deletes wlif0, and with
// it its veth peer ap0.
const char kRmmod[] = R"(if ! grep -q "^$mod " "$modules" 2>/dev/null; then
  echo "rmmod: ERROR: Module $mod is not currently loaded" >&2; exit 1
fi
grep -v "^$mod " "$modules" > "$modules.new"; cat "$modules.new" > "$modules"; rm -f "$modules.new"
case "$mod" in usb5129|sd5129) ip link del wlif0 2>/dev/null ;; esac
exit 0
)";

// Mode is set explicitly after writing, and checking the stream after close catches failed writes
// as well as a failed open.
bool write_file(const std::string& path, const std::string& text, mode_t mode, std::string* err) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
    f.close();
    if (!f || chmod(path.c_str(), mode) != 0) {
        if (err) *err = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

// entered lets a caller that already moved into a sandbox's mount namespace pass the in_sandbox
// check, which keeps the host's /usr/sbin untouched.
bool wifi_install_standins(std::string* err, bool entered) {
    if (!entered && !in_sandbox()) {
        if (err) *err = "the WiFi card exists only in the sandbox";
        return false;
    }
    mkdir(kWifiCardDir, 0755);
    return write_file("/usr/sbin/modprobe", std::string(kHead) + kModprobe, 0755, err) &&
           write_file("/usr/sbin/rmmod", std::string(kHead) + kRmmod, 0755, err);
}

// Only sets the card kind; modules load or unload when modprobe or rmmod run next.
bool wifi_card(const std::string& kind, std::string* err) {
    if (kind != "usb" && kind != "sd" && kind != "none") {
        if (err) *err = "card: usb, sd or none";
        return false;
    }
    mkdir(kWifiCardDir, 0755);
    return write_file(std::string(kWifiCardDir) + "/card", kind + "\n", 0644, err);
}

std::vector<std::string> wifi_module_calls() {
    std::ifstream f(std::string(kWifiCardDir) + "/calls.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
}

}  // namespace qxsim

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef QX_WIFI_PROGRAM
// With no path given at build time, opening it fails and wifi_install_model reports no model
// program.
#define QX_WIFI_PROGRAM ""
#endif

namespace qxsim {

bool wifi_install_model(std::string* err, bool entered) {
    if (!entered && !in_sandbox()) {
        if (err) *err = "the WiFi model stands in for wpa_supplicant only in the sandbox";
        return false;
    }
    // The model program is copied byte for byte over /usr/sbin/wpa_supplicant and made executable.
    std::ifstream in(QX_WIFI_PROGRAM, std::ios::binary);
    if (!in) {
        if (err) *err = std::string("no WiFi model program ") + QX_WIFI_PROGRAM;
        return false;
    }
    std::ostringstream body;
    body << in.rdbuf();
    return write_file("/usr/sbin/wpa_supplicant", body.str(), 0755, err);
}

// The caller binds a socket of its own, named by pid, so the model has an address to answer to; a
// stale one from an earlier process with the same pid is unlinked first, and it is removed again
// afterwards.
bool wifi_model_request(const std::string& request, std::string* err) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = "no socket";
        return false;
    }
    mkdir(kWifiCardDir, 0755);
    sockaddr_un local{}, dest{};
    local.sun_family = dest.sun_family = AF_UNIX;
    std::snprintf(local.sun_path, sizeof local.sun_path, "%s/board-%d", kWifiCardDir, static_cast<int>(getpid()));
    std::snprintf(dest.sun_path, sizeof dest.sun_path, "%s", kWifiModelSocket);
    unlink(local.sun_path);
    char buf[64] = {};
    bool sent = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 &&
                send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    bool ok = false;
    if (sent) {
        // The answer is awaited for at most two seconds; a reply beginning "OK" is acceptance,
        // anything else or silence is refusal.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        ok = n >= 2 && std::strncmp(buf, "OK", 2) == 0;
    }
    close(fd);
    unlink(local.sun_path);
    if (!ok && err) *err = sent ? "the WiFi model did not take it" : "no WiFi model answers at " + std::string(kWifiModelSocket);
    return ok;
}

bool wifi_ap_add(const std::string& boardDir, const std::string& ssid, const std::string& bssid,
                 const std::string& flags, int level, std::string* err) {
    // A newline in a value would break the key=value lines of the block sent to the model.
    for (const std::string* v : {&ssid, &bssid, &flags})
        if (v->find('\n') != std::string::npos) {
            if (err) *err = "a value of one line";
            return false;
        }
    // For ssid "home" and level -50 the block ends "level=-50\nflags=...\nssid=home\n"; frequency,
    // quality and noise are fixed.
    std::string bss = "bssid=" + bssid + "\nfreq=2437\nqual=0\nnoise=-92\nlevel=" + std::to_string(level) +
                      "\nflags=" + flags + "\nssid=" + ssid + "\n";
    if (!wifi_model_request("QX-AP-ADD " + bss, err)) return false;
    // mkdir does not make parents, so both levels are made; an existing directory is fine.
    mkdir((boardDir + "/proc").c_str(), 0755);
    mkdir((boardDir + "/proc/net").c_str(), 0755);
    // The file is rewritten whole, so it shows the level of the last network added.
    char line[160];
    std::snprintf(line, sizeof line, " wlif0: 0000   70.  %d.  -256        0      0      0      0      0        0\n",
                  level);
    return write_file(boardDir + "/proc/net/wireless",
                      std::string("Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                                  " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n") +
                          line,
                      0644, err);
}

// Each event name maps to one fixed line, sent to the model behind "QX-EVENT ".
bool wifi_event(const std::string& which, std::string* err) {
    std::string text;
    if (which == "connected")
        text = "CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0 id_str=]";
    else if (which == "disconnected")
        text = "CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=3 locally_generated=1";
    else if (which == "wps-success")
        text = "WPS-SUCCESS ";
    else {
        if (err) *err = "event: connected, disconnected or wps-success";
        return false;
    }
    return wifi_model_request("QX-EVENT " + text, err);
}

}  // namespace qxsim
