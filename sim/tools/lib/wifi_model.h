// The WiFi model: the far side of wpa_supplicant's control socket, for what
// the real daemon cannot do on a veth (scan, associate, finish WPS or EAP).
// It answers requests on a Unix datagram socket, sends events to the clients
// that attached, serves a scan list made of BSS texts (key=value lines) and
// plays faults: silence, late replies, unsolicited messages before a reply,
// event floods, a refused ATTACH, no PONG. Every request is journalled.
// Two requests of its own drive it from outside (qx-board wifi): "QX-AP-ADD "
// followed by a BSS text adds a network to the scan list, "QX-EVENT "
// followed by a text sends that event to the attached clients.
//
//   qxsim::WifiModel model("/home/plovan/root/wpa_supplicant/wlif0");
//   model.start();
//   model.add_bss("bssid=00:11:22:33:44:55\nssid=Home\nlevel=-60\n...");
//   model.event("CTRL-EVENT-CONNECTED - Connection to ... completed");
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qxsim {

class WifiModel {
  public:
    explicit WifiModel(std::string socketPath);
    ~WifiModel();
    WifiModel(const WifiModel&) = delete;
    WifiModel& operator=(const WifiModel&) = delete;

    bool start();  // binds the socket and starts serving; false on failure
    void stop();   // joins the server, removes the socket

    // Faults and replies (take effect from the next request).
    void silent(bool on);                 // no replies at all
    void delay_next(const std::string& cmd, int ms);  // that command's next reply comes late
    void messages_before_reply(int n);    // n unsolicited messages precede each reply
    void flood(int everyMs);              // an event to every client that sent a request, 0 ends
    void reply(const std::string& cmd, const std::string& text);  // fixed reply for a command
    void add_bss(const std::string& text);
    void clear_bss();
    // A network configured before the client came (as read from its file).
    void configure(int id, const std::map<std::string, std::string>& settings);

    // Sends "<2>" + text to every attached client.
    void event(const std::string& text);

    std::vector<std::string> journal() const;
    int attached() const;

  private:
    void serve();
    std::string answer(const std::string& cmd, const std::string& from, bool& silentOut);

    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    bool silent_ = false;
    int before_ = 0;
    int floodMs_ = 0;
    std::map<std::string, int> delay_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> bss_;
    std::vector<std::string> journal_;
    std::vector<std::string> attached_;
    std::vector<std::string> requesters_;
    std::map<std::string, std::string> networks_;  // "id name" -> value
    std::set<int> ids_;
    std::string pendingEvent_;  // sent after the reply of a QX-EVENT request
    int nextNetwork_ = 0;
};

}  // namespace qxsim
