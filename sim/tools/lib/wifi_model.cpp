/*
 * Runs a server thread on a Unix datagram socket that plays the far side of wpa_supplicant's
 * control interface. start binds the socket and a wake pipe; serve then loops on poll, journals
 * each request and answers it through answer under mutex_. The setters called from other threads
 * change the same shared state: the scan list, attached clients, configured networks and fault
 * settings. Replies go back to the sender's bound address, either at once or later through a local
 * queue of Later entries, may be preceded by unsolicited messages, and are withheld when silent.
 * stop wakes the thread through the pipe and joins it before closing descriptors, and the
 * destructor calls it.
 */
#include "sim/tools/lib/wifi_model.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

namespace qxsim {

namespace {

using Clock = std::chrono::steady_clock;

// A reply or event queued by serve, sent to address `to` once `when` has passed; only the serving
// thread touches the queue.
struct Later {
    Clock::time_point when;
    std::string to, text;
};

// strncpy stops one byte short of sun_path, so the value-initialised last byte stays a terminator
// and a longer path is cut there; start refuses such a path for its own socket.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Sends without blocking and without SIGPIPE, and ignores the result, so a client whose socket is
// gone or full simply misses the datagram.
void send_to(int fd, const std::string& to, const std::string& text) {
    sockaddr_un a = address_of(to);
    sendto(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

WifiModel::WifiModel(std::string socketPath) : path_(std::move(socketPath)) {}

// Stopping here joins the thread before the members it reads are destroyed.
WifiModel::~WifiModel() { stop(); }

bool WifiModel::start() {
    // A second start on a running model does nothing.
    if (fd_ >= 0) return true;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Removes a socket file left at the path, so bind does not fail because the address is in use.
    unlink(path_.c_str());
    sockaddr_un a = address_of(path_);
    // The length check keeps a path that address_of would cut short from binding under a different
    // name; the pipe is made only after bind, and either failure closes the socket and leaves fd_
    // at -1, so stop does nothing.
    if (path_.size() >= sizeof a.sun_path || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    // The thread starts only once fd_ and wake_ are valid, since serve reads both without the
    // lock.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void WifiModel::stop() {
    // fd_ < 0 marks a model that was never started or is already stopped, so stop may run twice,
    // once explicitly and once from the destructor.
    if (fd_ < 0) return;
    // One byte on the pipe makes serve's poll report the read end ready, and serve returns.
    if (write(wake_[1], "x", 1) < 0) {
    }
    // Descriptors are closed only after the join, so the thread never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    fd_ = -1;
    unlink(path_.c_str());
}

void WifiModel::silent(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    silent_ = on;
}

// Keyed by the whole request text, so only an identical request is delayed; serve erases the entry
// after one use.
void WifiModel::delay_next(const std::string& cmd, int ms) {
    std::lock_guard<std::mutex> g(mutex_);
    delay_[cmd] = ms;
}

// n applies to every reply from then on, not only the next one; 0 turns it off.
void WifiModel::messages_before_reply(int n) {
    std::lock_guard<std::mutex> g(mutex_);
    before_ = n;
}

// A value of 0 or less stops the flood; serve reads it at the top of each pass, so a change takes
// effect within at most one poll wait of a second.
void WifiModel::flood(int everyMs) {
    std::lock_guard<std::mutex> g(mutex_);
    floodMs_ = everyMs;
}

// A fixed reply wins over every built-in answer for exactly that request text, PING and ATTACH
// included.
void WifiModel::reply(const std::string& cmd, const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    replies_[cmd] = text;
}

void WifiModel::add_bss(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    bss_.push_back(text);
}

void WifiModel::clear_bss() {
    std::lock_guard<std::mutex> g(mutex_);
    bss_.clear();
}

// Copies the attached list under the lock and sends outside it, so sending does not hold up
// requests; a client that attaches after the copy misses this event.
void WifiModel::event(const std::string& text) {
    std::vector<std::string> to;
    {
        std::lock_guard<std::mutex> g(mutex_);
        to = attached_;
    }
    for (const auto& t : to) send_to(fd_, t, "<2>" + text);
}

// Returns a copy, so the caller can read it while serve keeps appending.
std::vector<std::string> WifiModel::journal() const {
    std::lock_guard<std::mutex> g(mutex_);
    return journal_;
}

int WifiModel::attached() const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(attached_.size());
}

// Under mutex_.
std::string WifiModel::answer(const std::string& cmd, const std::string& from, bool& silentOut) {
    // silentOut carries silent_ out so that serve, after releasing the lock, decides whether to
    // reply; the request is still answered and its state changes still happen.
    silentOut = silent_;
    auto fixed = replies_.find(cmd);
    if (fixed != replies_.end()) {
        // A confirmed ATTACH attaches whatever the reply's source.
        if (cmd == "ATTACH" && fixed->second == "OK\n" &&
            std::find(attached_.begin(), attached_.end(), from) == attached_.end())
            attached_.push_back(from);
        return fixed->second;
    }
    // The model's own requests are matched on the raw text: everything after the 10-character
    // prefix "QX-AP-ADD " is stored verbatim as one BSS text, newlines included.
    if (cmd.rfind("QX-AP-ADD ", 0) == 0) {
        bss_.push_back(cmd.substr(10));
        return "OK\n";
    }
    if (cmd.rfind("QX-EVENT ", 0) == 0) {
        // The event is only stored here; serve swaps it out and sends it after this request's
        // reply.
        pendingEvent_ = cmd.substr(9);
        return "OK\n";
    }
    // Other requests are split on whitespace and only the first word selects the answer, so "PING
    // extra" still gets PONG.
    std::istringstream in(cmd);
    std::string word;
    in >> word;
    if (word == "PING") return "PONG\n";
    if (word == "ATTACH") {
        // Clients are identified by their bound socket path, and a second ATTACH from the same
        // path adds no duplicate.
        if (std::find(attached_.begin(), attached_.end(), from) == attached_.end()) attached_.push_back(from);
        return "OK\n";
    }
    if (word == "DETACH") {
        // DETACH from a client that never attached still answers OK.
        attached_.erase(std::remove(attached_.begin(), attached_.end(), from), attached_.end());
        return "OK\n";
    }
    if (word == "SCAN" || word == "WPS_PBC" || word == "WPS_REG") return "OK\n";
    if (word == "WPS_PIN") return "12345670";
    if (word == "BSS") {
        size_t i = 0;
        // The scan list is indexed from 0: with two entries, "BSS 1" returns the second text,
        // while "BSS 2" or a missing number gets an empty reply.
        if (!(in >> i) || i >= bss_.size()) return "";
        return bss_[i];
    }
    if (word == "ADD_NETWORK") {
        // Ids come from a counter that never goes back, so a removed id is not handed out again.
        ids_.insert(nextNetwork_);
        return std::to_string(nextNetwork_++) + "\n";
    }
    if (word == "SET_NETWORK") {
        std::string id, name, value;
        in >> id >> name;
        // The value is the rest of the line after the name with one leading space dropped, so a
        // quoted value with spaces survives whole.
        std::getline(in, value);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        // A value is stored only for an id made by ADD_NETWORK or configure, and never an empty
        // one.
        if (!ids_.count(std::atoi(id.c_str())) || value.empty()) return "FAIL\n";
        networks_[id + " " + name] = value;
        return "OK\n";
    }
    if (word == "REMOVE_NETWORK") {
        int id = -1;
        in >> id;
        if (!ids_.erase(id)) return "FAIL\n";
        // Keys are "id name", so the prefix with its trailing space removes network 1's settings
        // without touching those of 10 or 11.
        std::string prefix = std::to_string(id) + " ";
        for (auto it = networks_.begin(); it != networks_.end();)
            it = it->first.compare(0, prefix.size(), prefix) == 0 ? networks_.erase(it) : std::next(it);
        return "OK\n";
    }
    if (word == "LIST_NETWORKS") {
        std::string out = "network id / ssid / bssid / flags\n";
        // ids_ is ordered, so networks are listed by ascending id; one pair of surrounding quotes
        // is stripped, so a stored ssid of "Home" in quotes lists as Home, and bssid always reads
        // any.
        for (int id : ids_) {
            auto it = networks_.find(std::to_string(id) + " ssid");
            std::string ssid = it == networks_.end() ? "" : it->second;
            if (ssid.size() >= 2 && ssid.front() == '"') ssid = ssid.substr(1, ssid.size() - 2);
            out += std::to_string(id) + "\t" + ssid + "\tany\t\n";
        }
        return out;
    }
    if (word == "GET_NETWORK") {
        std::string id, name;
        in >> id >> name;
        auto it = networks_.find(id + " " + name);
        // The stored value comes back exactly as it was set, with no newline added.
        return it == networks_.end() ? "FAIL\n" : it->second;
    }
    // These requests change nothing in the model and only answer OK.
    if (word == "SELECT_NETWORK" || word == "ENABLE_NETWORK" || word == "DISABLE_NETWORK" ||
        word == "SAVE_CONFIG" || word == "DISCONNECT" || word == "RECONNECT" ||
        word == "REASSOCIATE" || word == "TERMINATE")
        return "OK\n";
    return "UNKNOWN COMMAND\n";
}

// Each pass waits on the socket and the wake pipe for no longer than the earliest queued item, the
// next flood tick or one second, then sends what is due, floods, and handles at most one request.
void WifiModel::serve() {
    std::vector<Later> later;
    auto nextFlood = Clock::now();
    for (;;) {
        int floodMs;
        {
            std::lock_guard<std::mutex> g(mutex_);
            floodMs = floodMs_;
        }
        auto now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        for (const auto& l : later) next = std::min(next, l.when);
        if (floodMs > 0) next = std::min(next, nextFlood);
        // A due time already passed gives a wait of 0, so poll returns at once; a negative timeout
        // would make poll wait forever.
        int wait = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = poll(p, 2, wait);
        // EINTR just repeats the pass; any other poll error ends the thread.
        if (r < 0 && errno != EINTR) return;
        // A readable wake pipe means stop was called: the thread exits without sending what is
        // still queued.
        if (r > 0 && p[1].revents) return;
        now = Clock::now();
        // Queued items go out in queue order once due, including any whose time passed while poll
        // waited.
        for (auto it = later.begin(); it != later.end();) {
            if (it->when <= now) {
                send_to(fd_, it->to, it->text);
                it = later.erase(it);
            } else {
                ++it;
            }
        }
        // The flood goes to every address that ever sent a request, attached or not; the next tick
        // counts from now, so a late pass pushes later ticks back instead of bursting to catch up.
        if (floodMs > 0 && now >= nextFlood) {
            std::vector<std::string> to;
            {
                std::lock_guard<std::mutex> g(mutex_);
                to = requesters_;
            }
            for (const auto& t : to) send_to(fd_, t, "<3>CTRL-EVENT-BSS-ADDED 0 00:00:00:00:00:00");
            nextFlood = now + std::chrono::milliseconds(floodMs);
        }
        // A timeout, or activity on the pipe alone, ends the pass here.
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        char buf[4096];
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        // A datagram longer than the buffer is cut to 4096 bytes by the read.
        ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;
        std::string cmd(buf, static_cast<size_t>(n));
        // An unbound client's address holds only the family, so who stays empty; such a request
        // still changes the state but gets no reply, since there is nowhere to send it.
        std::string who = fromLen > sizeof(sa_family_t) ? std::string(from.sun_path) : std::string();
        std::string text;
        bool quiet = false;
        int delay = 0, before = 0;
        bool scan = false;
        std::string pending;
        {
            std::lock_guard<std::mutex> g(mutex_);
            journal_.push_back(cmd);
            if (std::find(requesters_.begin(), requesters_.end(), who) == requesters_.end() && !who.empty())
                requesters_.push_back(who);
            // Everything that touches shared state happens in this one locked block, so the reply,
            // the one-shot delay and the pending event all belong to the same request.
            text = answer(cmd, who, quiet);
            auto d = delay_.find(cmd);
            if (d != delay_.end()) {
                delay = d->second;
                delay_.erase(d);
            }
            before = before_;
            // A SCAN announces results only when its answer, built-in or fixed, is exactly "OK\n".
            scan = cmd == "SCAN" && text == "OK\n";
            pending.swap(pendingEvent_);
        }
        // A silent or unaddressed request gets nothing: no reply, no preceding messages, no scan
        // announcement, and a QX-EVENT's stored event is dropped.
        if (who.empty() || quiet) continue;
        // The unsolicited messages are numbered from 0 to before-1 and go out at once, even when
        // the reply itself is delayed.
        for (int i = 0; i < before; ++i) send_to(fd_, who, "<3>CTRL-EVENT-BSS-ADDED " + std::to_string(i));
        if (delay > 0)
            later.push_back({Clock::now() + std::chrono::milliseconds(delay), who, text});
        else
            send_to(fd_, who, text);
        // A scan takes a while: its results are announced a little later.
        if (scan) {
            // Announcements go to the clients attached at this moment, 50 ms after the request,
            // through the same queue as delayed replies.
            std::vector<std::string> to;
            {
                std::lock_guard<std::mutex> g(mutex_);
                to = attached_;
            }
            for (const auto& t : to)
                later.push_back({Clock::now() + std::chrono::milliseconds(50), t, "<2>CTRL-EVENT-SCAN-RESULTS "});
        }
        // Sent after the reply, so the requester sees OK before the event it asked for.
        if (!pending.empty()) event(pending);
    }
}

}  // namespace qxsim

namespace qxsim {

// Marks the id as existing and moves the counter past it: configure(3, ...) on a new model makes
// the next ADD_NETWORK return 4.
void WifiModel::configure(int id, const std::map<std::string, std::string>& settings) {
    std::lock_guard<std::mutex> g(mutex_);
    ids_.insert(id);
    if (id >= nextNetwork_) nextNetwork_ = id + 1;
    for (const auto& [name, value] : settings) networks_[std::to_string(id) + " " + name] = value;
}

}  // namespace qxsim
