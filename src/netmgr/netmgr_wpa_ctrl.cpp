// wpa_supplicant control client (see netmgr_wpa_ctrl.h).
#include "netmgr/netmgr_wpa_ctrl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "netmgr/netmgr_wifi.h"

// One connection to the daemon: a datagram socket bound to a name of its own (local) and connected
// to the daemon's socket (dest). wpa_ctrl_open makes it, and wpa_ctrl_close removes the local name
// and frees it.
struct wpa_ctrl {
    int s = -1;
    sockaddr_un local{};
    sockaddr_un dest{};
    std::mutex lock;         // one request at a time
    bool timedOut = false;  // a reply may still come: drop it before the next request
    bool peerGone = false;  // the last request's send was refused: the daemon's socket is gone
    std::atomic<bool> attached{false};  // wpa_supplicant sends it events
};

namespace {

// Process-wide: two opens never share a local socket name.
std::atomic<int> g_openCounter{0};
// Handler set by netmgr_wpa_set_msg_cb for wpa_ctrl_command_reply; null means __qx_netmgr_msg_cb
// is used.
std::atomic<wpa_ctrl_msg_cb> g_msgCb{nullptr};

// Longest wait for any one datagram within a request.
constexpr int kReplyWaitMs = 4000;
// Longest time a whole request may take, however many unsolicited messages keep each single wait
// short.
constexpr int kRequestLimitMs = 10000;

// Tests only the first len bytes, so a reply shorter than the prefix gives false and is never read
// past its length.
bool starts_with(const char* text, size_t len, const char* prefix) {
    size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(text, prefix, n) == 0;
}

// The daemon's socket is a socket of this process's user, who starts the
// daemon; anything else at the path (another user's socket in a directory
// open to others) is not talked to.
bool peer_ours(const char* path) {
    // lstat does not follow a symbolic link, so a link at the path is refused as not a socket.
    struct stat st {};
    if (lstat(path, &st) != 0) return false;
    if (S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) return true;
    netmgr_log("wpa_ctrl: %s is not a socket of ours, not used\n", path);
    return false;
}

// Empties the receive queue without waiting. It stops at the first failing receive (an empty queue
// gives EAGAIN) or after 4096 datagrams, each dropped whatever its length.
void drop_queued(int s) {
    char scratch[256];
    for (int i = 0; i < 4096; ++i) {
        ssize_t n = recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0) break;
    }
}

}  // namespace

// Stored atomically, since wpa_ctrl_command_reply reads it without a lock from any thread.
void netmgr_wpa_set_msg_cb(wpa_ctrl_msg_cb cb) { g_msgCb.store(cb); }

// Returns the full length of src, so a result of size or more means dst was cut; size 0 writes
// nothing. Example: "abc" with size 3 gives "ab" and returns 3.
size_t wpa_ctrl_strlcpy(char* dst, const char* src, size_t size) {
    size_t len = std::strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

// Copies at most size - 1 bytes of cmd and turns embedded NUL, CR and LF into blanks, so the copy
// is one string on one log line, then cuts it where a secret value begins. A null out or a zero
// size gives an empty string.
const char* netmgr_wpa_loggable(const char* cmd, size_t cmd_len, char* out, size_t size) {
    if (!out || size == 0) return "";
    size_t n = cmd_len < size - 1 ? cmd_len : size - 1;
    std::memcpy(out, cmd, n);
    out[n] = '\0';
    for (size_t i = 0; i < n; ++i)
        if (out[i] == '\0' || out[i] == '\n' || out[i] == '\r') out[i] = ' ';
    // The secret is cut by its field, the fields taken as wpa_supplicant
    // takes them (split at single blanks): whatever the fields before it
    // hold, even nothing, the value is not shown.
    auto cut_at = [](char* from, char sep) {
        if (char* at = std::strchr(from, sep)) *at = '\0';
    };
    // Example: "SET_NETWORK 0 psk \"abc\"" ends as "SET_NETWORK 0 psk", while a name not in
    // kSecret, such as ssid, keeps its value.
    if (std::strncmp(out, "SET_NETWORK ", 12) == 0) {
        // SET_NETWORK <id> <name> <value>
        char* name = std::strchr(out + 12, ' ');
        // With no blank after the id there is no name or value field, and the copy is returned as
        // it is.
        if (!name) return out;
        ++name;
        static const char* const kSecret[] = {"psk",          "wep_key0",           "wep_key1",
                                              "wep_key2",     "wep_key3",           "password",
                                              "sae_password", "private_key_passwd", "pin"};
        char* value = std::strchr(name, ' ');
        if (!value) return out;
        const size_t nameLen = static_cast<size_t>(value - name);
        // Example: "SET_NETWORK 0  x" has an empty name between its two blanks, so x is cut.
        bool secret = nameLen == 0;  // no name: the value's place is not known
        for (const char* k : kSecret)
            secret = secret || (std::strlen(k) == nameLen && std::strncmp(name, k, nameLen) == 0);
        if (secret) *value = '\0';
    } else if (std::strncmp(out, "WPS_REG ", 8) == 0 || std::strncmp(out, "WPS_PIN ", 8) == 0) {
        cut_at(out + 8, ' ');  // WPS_REG <bssid> <AP's PIN>, WPS_PIN <bssid> [PIN]
    } else if (std::strncmp(out, "CTRL-RSP-", 9) == 0) {
        cut_at(out + 9, ':');  // CTRL-RSP-<field>-<id>:<value>
    }
    return out;
}

// Builds the local socket name from the process id and a counter, binds to it, then connects to
// ctrl_path if it fits sun_path and peer_ours accepts it. Each failure closes the socket, removes
// a name already bound and gives null.
wpa_ctrl* wpa_ctrl_open(const char* ctrl_path) {
    if (!ctrl_path) return nullptr;
    auto* ctrl = new (std::nothrow) wpa_ctrl;
    if (!ctrl) return nullptr;
    ctrl->s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctrl->s < 0) {
        delete ctrl;
        return nullptr;
    }
    ctrl->local.sun_family = AF_UNIX;
    // Example: the third open in process 1200 binds ".../wpa_ctrl_1200-3".
    int counter = g_openCounter.fetch_add(1) + 1;
    int len = std::snprintf(ctrl->local.sun_path, sizeof ctrl->local.sun_path, QX_WPA_CTRL_LOCAL_DIR "/wpa_ctrl_%d-%d",
                            static_cast<int>(getpid()), counter);
    // A name that does not fit sun_path would be cut and could name another file, so it is
    // refused.
    if (len < 0 || static_cast<size_t>(len) >= sizeof ctrl->local.sun_path) {
        close(ctrl->s);
        delete ctrl;
        return nullptr;
    }
    bool retried = false;
    // The unlink is tried once only; a second EADDRINUSE, or any other error, ends the loop with
    // failure.
    while (bind(ctrl->s, reinterpret_cast<sockaddr*>(&ctrl->local), sizeof ctrl->local) < 0) {
        if (errno == EADDRINUSE && !retried) {
            // A stale socket file of the same name (an earlier process with
            // this process id).
            unlink(ctrl->local.sun_path);
            retried = true;
            continue;
        }
        close(ctrl->s);
        delete ctrl;
        return nullptr;
    }
    ctrl->dest.sun_family = AF_UNIX;
    // wpa_ctrl_strlcpy returns the full path length; one not less than sun_path's size was cut,
    // and the open fails.
    bool ok = wpa_ctrl_strlcpy(ctrl->dest.sun_path, ctrl_path, sizeof ctrl->dest.sun_path) < sizeof ctrl->dest.sun_path;
    if (ok) ok = peer_ours(ctrl_path);
    if (ok) ok = connect(ctrl->s, reinterpret_cast<sockaddr*>(&ctrl->dest), sizeof ctrl->dest) == 0;
    if (!ok) {
        close(ctrl->s);
        unlink(ctrl->local.sun_path);
        delete ctrl;
        return nullptr;
    }
    return ctrl;
}

void wpa_ctrl_close(wpa_ctrl* ctrl) {
    if (!ctrl) return;
    // The bound name is removed so that no socket file is left for a later process with the same
    // id.
    unlink(ctrl->local.sun_path);
    close(ctrl->s);
    delete ctrl;
}

// The connection's mutex is held for the whole exchange, so requests on one connection run one
// after another and a reply cannot go to the wrong caller.
int wpa_ctrl_request(wpa_ctrl* ctrl, const char* cmd, size_t cmd_len, char* reply, size_t* reply_len,
                     wpa_ctrl_msg_cb msg_cb) {
    if (!ctrl || !cmd || !reply || !reply_len || *reply_len < 1) return -1;
    std::lock_guard<std::mutex> hold(ctrl->lock);
    char shown[256];
    netmgr_wpa_loggable(cmd, cmd_len, shown, sizeof shown);
    netmgr_log("[Network Manager] [%s] >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> %s\n", __func__, shown);
    // A reply that came after an earlier time-out would otherwise be read as this request's reply.
    if (ctrl->timedOut) {
        drop_queued(ctrl->s);
        ctrl->timedOut = false;
    }
    // MSG_NOSIGNAL keeps a send to a gone peer from raising SIGPIPE; the failure comes back in
    // errno instead.
    if (send(ctrl->s, cmd, cmd_len, MSG_NOSIGNAL) < 0) {
        // The daemon was started anew: its socket is a new one at the same
        // path. A connection that is not attached connects to it again; an
        // attached one is its owner's to renew (it has to attach anew).
        const bool refused = errno == ECONNREFUSED || errno == ENOTCONN;
        // One resend only, after the path is checked again and the socket reconnected. peerGone is
        // set only when the first send was refused, not after other errors.
        if (!refused || ctrl->attached.load() || !peer_ours(ctrl->dest.sun_path) ||
            connect(ctrl->s, reinterpret_cast<sockaddr*>(&ctrl->dest), sizeof ctrl->dest) != 0 ||
            send(ctrl->s, cmd, cmd_len, MSG_NOSIGNAL) < 0) {
            ctrl->peerGone = refused;
            return -1;
        }
    }
    ctrl->peerGone = false;
    // Example: *reply_len 2048 lets in a datagram of up to 2047 bytes; a longer one is cut to 2047
    // by the datagram receive, and reply[n] stays inside the buffer.
    const size_t room = *reply_len - 1;  // one byte for the terminator
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestLimitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        // Each wait is the smaller of 4000 ms and what is left of the 10000 ms limit. Unsolicited
        // messages every 3 s keep each poll short, yet at 10 s the loop gives -2.
        int wait = static_cast<int>(left.count() < kReplyWaitMs ? left.count() : kReplyWaitMs);
        if (wait <= 0) {
            ctrl->timedOut = true;
            return -2;
        }
        pollfd p{ctrl->s, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            ctrl->timedOut = true;
            return -2;
        }
        // Without waiting: if the receive finds nothing (EAGAIN) or is interrupted, the loop polls
        // again.
        ssize_t n = recv(ctrl->s, reply, room, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return static_cast<int>(n);
        }
        // An unsolicited message is passed on without its leading "<...>": "<3>CTRL-EVENT-X" of 15
        // bytes gives the callback "CTRL-EVENT-X" and 12. The text lies in reply, which the next
        // datagram overwrites.
        if (n > 0 && reply[0] == '<') {
            if (!msg_cb) continue;
            reply[n] = '\0';
            netmgr_log("%s: cmd %s reply %s\n", __func__, shown, reply);
            char* gt = static_cast<char*>(std::memchr(reply, '>', static_cast<size_t>(n)));
            if (gt)
                msg_cb(gt + 1, static_cast<size_t>(n) - static_cast<size_t>(gt + 1 - reply));
            else
                msg_cb(reply, static_cast<size_t>(n));
            continue;
        }
        *reply_len = static_cast<size_t>(n);
        reply[n] = '\0';
        // A zero-length datagram is a reply too: 0, with *reply_len 0 and an empty string.
        return 0;
    }
}

namespace {

// Sends ATTACH or DETACH with no message handler, so unsolicited messages that arrive meanwhile
// are dropped; the attached flag changes only on an exact "OK\n".
int attach_helper(wpa_ctrl* ctrl, const char* cmd, bool attach) {
    char buf[QX_WPA_CTRL_REPLY_SIZE];
    size_t len = sizeof buf;
    int r = wpa_ctrl_request(ctrl, cmd, std::strlen(cmd), buf, &len, nullptr);
    if (r < 0) return r;
    if (len != 3 || std::memcmp(buf, "OK\n", 3) != 0) return 1;
    // Once attached, wpa_ctrl_request no longer reconnects a refused connection by itself.
    ctrl->attached = attach;
    return 0;
}

}  // namespace

int wpa_ctrl_attach(wpa_ctrl* ctrl) {
    return attach_helper(ctrl, "ATTACH", true);
}
int wpa_ctrl_detach(wpa_ctrl* ctrl) {
    return attach_helper(ctrl, "DETACH", false);
}

// Unlike wpa_ctrl_request it takes no lock, adds no terminator and may fill all *reply_len bytes.
int wpa_ctrl_recv(wpa_ctrl* ctrl, char* reply, size_t* reply_len) {
    if (!ctrl || !reply || !reply_len) return -1;
    ssize_t n = recv(ctrl->s, reply, *reply_len, MSG_DONTWAIT);
    if (n < 0) return static_cast<int>(n);
    *reply_len = static_cast<size_t>(n);
    return 0;
}

int wpa_ctrl_pending(wpa_ctrl* ctrl) {
    if (!ctrl) return 0;
    pollfd p{ctrl->s, POLLIN, 0};
    // 1 only when poll reports POLLIN; an error or hang-up alone gives 0.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
}

int wpa_ctrl_get_fd(wpa_ctrl* ctrl) { return ctrl ? ctrl->s : -1; }

bool wpa_ctrl_peer_gone(wpa_ctrl* ctrl) {
    if (!ctrl) return false;
    // Taking the lock waits for a request in progress, so the answer is that request's outcome.
    std::lock_guard<std::mutex> hold(ctrl->lock);
    return ctrl->peerGone;
}

int wpa_ctrl_command(wpa_ctrl* ctrl, const char* cmd) {
    if (!ctrl) {
        netmgr_log("Not connected to wpa_supplicant - command dropped.\n");
        return 1;
    }
    // Commands shorter than three characters are refused without being sent.
    if (!cmd || std::strlen(cmd) < 3) {
        netmgr_log("%s: error, command not support\n", __func__);
        return 1;
    }
    char shown[256];
    netmgr_wpa_loggable(cmd, std::strlen(cmd), shown, sizeof shown);
    char buf[QX_WPA_CTRL_REPLY_SIZE];
    size_t len = sizeof buf;
    int r = wpa_ctrl_request(ctrl, cmd, std::strlen(cmd), buf, &len, nullptr);
    // -2 is passed on so that a caller can tell a time-out, which leaves timedOut set for the next
    // request, from the other failures, all given as 1.
    if (r == -2) {
        netmgr_log("'%s' command timed out.\n", shown);
        return -2;
    }
    if (r < 0) {
        netmgr_log("'%s' command failed.\n", shown);
        return 1;
    }
    netmgr_log("[Network Manager] [%s] <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<< %s\n", __func__, buf);
    // "OK\n" counts as success; "FAIL\n" or any other text gives 1.
    return starts_with(buf, len, "OK") ? 0 : 1;
}

int wpa_ctrl_command_reply(wpa_ctrl* ctrl, const char* cmd, char* buf, size_t* len) {
    if (!ctrl) {
        netmgr_log("Not connected to wpa_supplicant - command dropped.\n");
        return 1;
    }
    if (!cmd) return 1;
    char own[QX_WPA_CTRL_REPLY_SIZE];
    size_t ownLen = sizeof own;
    // Without buf the reply goes to a local buffer of QX_WPA_CTRL_REPLY_SIZE and is judged as by
    // wpa_ctrl_command. With buf, len must point to its size, at least 1.
    char* b = buf ? buf : own;
    size_t* l = buf ? len : &ownLen;
    if (!l || *l < 1) return 1;
    char shown[256];
    netmgr_wpa_loggable(cmd, std::strlen(cmd), shown, sizeof shown);
    // Unsolicited messages that come before the reply go to the handler set by
    // netmgr_wpa_set_msg_cb, or to __qx_netmgr_msg_cb when none is set.
    wpa_ctrl_msg_cb cb = g_msgCb.load();
    int r = wpa_ctrl_request(ctrl, cmd, std::strlen(cmd), b, l, cb ? cb : __qx_netmgr_msg_cb);
    if (r == -2) {
        netmgr_log("'%s' command timed out.\n", shown);
        return -2;
    }
    if (r < 0) {
        netmgr_log("'%s' command failed.\n", shown);
        return 1;
    }
    // With a buffer of its own the caller judges the reply, so any answer gives 0.
    if (buf) return 0;
    return starts_with(own, ownLen, "OK") ? 0 : 1;
}
