// The board's WiFi card inside the sandbox. This kernel has no wireless, so
// the card is a veth pair: "wlif0" in the sandbox's network namespace, its
// peer "ap0" in the namespace "ap" (the carrier of wlif0 follows ap0). The
// stand-ins of "modprobe" and "rmmod" (put into the /usr/sbin overlay) make
// the pair when the driver of the inserted card is loaded ("usb5129" for a
// USB card, "sd5129" for an SD card) and delete it when that driver is
// removed; they list the loaded modules in DIR/proc/modules of the board
// ($QX_BOARD) and log every call.
#pragma once

#include <string>
#include <vector>

namespace qxsim {

// Where the stand-ins keep the inserted card and their log (in the sandbox).
inline constexpr char kWifiCardDir[] = "/run/qx-wifi";

// Installs the stand-ins (inside the sandbox only: a body run by it, or a
// process that entered it, `entered`); false with a message.
bool wifi_install_standins(std::string* err, bool entered = false);
// Inserts a card: "usb", "sd" or "none" (no card). No driver is loaded.
bool wifi_card(const std::string& kind, std::string* err);
// The stand-ins' calls so far ("modprobe usb5129", "rmmod wlif", ...).
std::vector<std::string> wifi_module_calls();

// wpa_supplicant's control socket of the card, where the WiFi model answers.
inline constexpr char kWifiModelSocket[] = "/home/plovan/root/wpa_supplicant/wlif0";

// Installs the WiFi model (qx-wifi) as /usr/sbin/wpa_supplicant (in the
// sandbox only, as wifi_install_standins).
bool wifi_install_model(std::string* err, bool entered = false);
// Sends one request to the running model and checks that it answered "OK".
bool wifi_model_request(const std::string& request, std::string* err);
// A network the card hears: added to the model's scan list, and its level is
// the one of "wlif0" in DIR/proc/net/wireless of the board.
bool wifi_ap_add(const std::string& boardDir, const std::string& ssid, const std::string& bssid,
                 const std::string& flags, int level, std::string* err);
// An event of the model: "connected", "disconnected" or "wps-success".
bool wifi_event(const std::string& which, std::string* err);

}  // namespace qxsim
