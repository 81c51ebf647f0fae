// Client of wpa_supplicant's control interface: Unix datagram sockets, one
// request datagram answered by one reply datagram, and unsolicited messages
// (datagrams beginning with '<') for clients that attached. Plus the
// manager's two command wrappers that log and judge the replies.
#pragma once

#include <cstddef>

// wpa_supplicant's control directory and the control socket of the WiFi
// interface in it.
#define QX_WPA_CTRL_DIR "/home/plovan/root/wpa_supplicant"
#define QX_WPA_CTRL_PATH QX_WPA_CTRL_DIR "/wlif0"
// Directory of the clients' own sockets ("wpa_ctrl_<pid>-<n>").
#define QX_WPA_CTRL_LOCAL_DIR "/etc/tmpfs"
// Reply buffer of the command wrappers.
#define QX_WPA_CTRL_REPLY_SIZE 2048

struct wpa_ctrl;

using wpa_ctrl_msg_cb = void (*)(char* msg, size_t len);

// Null also when what is at ctrl_path is not a socket of this process's user.
wpa_ctrl* wpa_ctrl_open(const char* ctrl_path);
void wpa_ctrl_close(wpa_ctrl* ctrl);

// 0 with a reply in `reply` (terminated; *reply_len its length), -2 when no
// datagram came within 4 s of the last one or the whole request took longer
// than its overall limit, -1 (or the failed receive's result) otherwise.
// `*reply_len` is the buffer's size on entry (at least 1). Unsolicited
// messages go to `msg_cb` (dropped without one). One request at a time per
// connection; after a time-out, datagrams still queued (a late reply) are
// dropped before the next request is sent. A connection that is not attached
// connects again when the daemon's socket was made anew (a restart).
int wpa_ctrl_request(wpa_ctrl* ctrl, const char* cmd, size_t cmd_len, char* reply, size_t* reply_len,
                     wpa_ctrl_msg_cb msg_cb);

// 0 when wpa_supplicant answered exactly "OK\n", 1 for another reply, the
// negative request result otherwise.
int wpa_ctrl_attach(wpa_ctrl* ctrl);
int wpa_ctrl_detach(wpa_ctrl* ctrl);

// One receive without a wait of at most *reply_len bytes: 0 with the length
// in *reply_len, or the negative result of the receive.
int wpa_ctrl_recv(wpa_ctrl* ctrl, char* reply, size_t* reply_len);
// 1 when a datagram is waiting, 0 otherwise (no wait).
int wpa_ctrl_pending(wpa_ctrl* ctrl);
int wpa_ctrl_get_fd(wpa_ctrl* ctrl);
// True when the connection's last request could not be sent because the
// daemon's socket it was made to is gone (the daemon ended, or made its
// socket anew): only a new connection reaches the daemon then.
bool wpa_ctrl_peer_gone(wpa_ctrl* ctrl);

size_t wpa_ctrl_strlcpy(char* dst, const char* src, size_t size);

// 0 for a reply beginning with "OK", 1 for another reply or a failure, -2 on
// time-out.
int wpa_ctrl_command(wpa_ctrl* ctrl, const char* cmd);
// Without `buf`: as wpa_ctrl_command. With `buf` (of *len bytes): 0 with the
// terminated reply in buf and its length in *len. Unsolicited messages go to
// the WiFi message handler.
int wpa_ctrl_command_reply(wpa_ctrl* ctrl, const char* cmd, char* buf, size_t* len);

// The command as it may be logged: the value of a passphrase, key or PIN is
// left out ("SET_NETWORK 0 psk", "WPS_REG 00:11:22:33:44:55").
const char* netmgr_wpa_loggable(const char* cmd, size_t cmd_len, char* out, size_t size);

// Message handler of the command wrappers (none: the WiFi side's handler).
void netmgr_wpa_set_msg_cb(wpa_ctrl_msg_cb cb);
