/*
 * Lays and removes the board's wired LAN by running the ip program and a DHCP daemon as child
 * processes through QX_Exec_Run, with each command's output captured in one shared file that
 * becomes the error text when the command fails. LanNet::up makes the namespace, then the veth
 * pair through make_pair, then the DHCP server when one is asked for. laid_ tells the destructor
 * there is something to remove, and serving_ tells stop_dhcp, reload_driver and the destructor
 * whether a server is running. Every wait, on a carrier file or on a pid file, is a bounded poll
 * with a 5 ms step.
 */
#include "sim/tools/lib/lan.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "osal/qx_exec.h"
#include "sim/tools/lib/sandbox.h"

namespace qxsim {

namespace {

const char kIp[] = "/bin/ip";
const char kOut[] = "/run/lan-cmd.out";
const char kDnsmasqPid[] = "/run/lan-dnsmasq.pid";
const char kUdhcpdPid[] = "/run/lan-udhcpd.pid";
const char kUdhcpdConf[] = "/run/lan-udhcpd.conf";

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs argv; on failure fills *err with the command and its output.
bool run(const std::vector<std::string>& args, std::string* err) {
    // Pointers into ARGS, null-terminated as exec expects; they stay valid while ARGS lives, which
    // covers the whole call.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    QX_ExecOptions opt;
    // stdout and stderr of every command go to the same file, and each command is held to 10
    // seconds.
    opt.stdoutPath = kOut;
    opt.stderrToo = true;
    opt.limitMs = 10000;
    int st = QX_Exec_Run(argv.data(), opt);
    if (QX_Exec_Succeeded(st)) return true;
    if (err) {
        *err = "";
        // The command is joined with spaces, so "ip netns add lan" failing gives "/bin/ip netns
        // add lan: " followed by the captured output.
        for (const auto& a : args) *err += (err->empty() ? "" : " ") + a;
        *err += ": " + slurp(kOut);
    }
    return false;
}

// Returns true as soon as PRED holds and false once the deadline passes with PRED still false.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ends the daemon named by a pid file (bounded), then removes the file.
void stop_daemon(const char* pidFile) {
    int pid = 0;
    // A missing or unreadable pid file leaves pid at 0, and the check below then signals nothing.
    std::ifstream(pidFile) >> pid;
    // pid > 1 keeps kill away from 0, which means the whole process group, and from init.
    if (pid > 1) {
        std::string proc = "/proc/" + std::to_string(pid);
        kill(pid, SIGTERM);
        // The process is gone once /proc/PID disappears: SIGTERM gets 2 s, then SIGKILL gets
        // another 2 s.
        if (!wait_until([&] { return access(proc.c_str(), F_OK) != 0; }, std::chrono::seconds(2))) {
            kill(pid, SIGKILL);
            wait_until([&] { return access(proc.c_str(), F_OK) != 0; }, std::chrono::seconds(2));
        }
    }
    // The file is removed even when no process was found, so the next start_dhcp waits for a pid
    // file written by the new server.
    unlink(pidFile);
}

}  // namespace

int lan_carrier(const std::string& ifname) {
    std::ifstream f("/sys/class/net/" + ifname + "/carrier");
    int v = -1;
    // -1 when the interface does not exist or its carrier cannot be read.
    if (!(f >> v)) return -1;
    return v;
}

bool lan_cable(bool in, std::string* err) {
    // Works on a sandbox that is already running, with no LanNet object: only the peer's link is
    // switched.
    return run({kIp, "-n", kLanNetns, "link", "set", kLanPeerIf, in ? "up" : "down"}, err);
}

bool LanNet::ip(const std::vector<std::string>& args, bool inLan) {
    std::vector<std::string> argv = {kIp};
    if (inLan) argv.insert(argv.end(), {"-n", kLanNetns});
    argv.insert(argv.end(), args.begin(), args.end());
    // error_ is written only when the command fails.
    return run(argv, &error_);
}

bool LanNet::make_pair() {
    // The veth pair is made in the sandbox's namespace, with the peer moved straight into "lan"
    // and the board's side given the fixed MAC.
    if (!ip({"link", "add", opt_.boardIf, "address", opt_.boardMac, "type", "veth", "peer", "name",
             kLanPeerIf, "netns", kLanNetns}))
        return false;
    if (!opt_.boardAddr.empty() && !ip({"addr", "add", opt_.boardAddr, "dev", opt_.boardIf})) return false;
    return ip({"link", "set", opt_.boardIf, "up"}) &&
           ip({"addr", "add", kLanPeerAddr, "dev", kLanPeerIf}, true) &&
           ip({"link", "set", kLanPeerIf, "up"}, true);
}

bool LanNet::up(const LanOptions& opt) {
    // The options are stored before any check, so the destructor and later calls use them even
    // when up fails.
    opt_ = opt;
    if (!in_sandbox()) {
        error_ = "the LAN is laid only inside the sandbox";
        return false;
    }
    if (access(kIp, X_OK) != 0) {
        error_ = "no ip program";
        return false;
    }
    if (!ip({"netns", "add", kLanNetns})) return false;
    // Set as soon as the namespace exists, so the destructor removes it even when a later step
    // fails.
    laid_ = true;
    if (!ip({"link", "set", "lo", "up"}, true) || !make_pair()) return false;
    if (opt_.dhcp != LanDhcp::none && !start_dhcp()) return false;
    // The board's side sees the carrier before anyone looks.
    wait_until([&] { return lan_carrier(opt_.boardIf) == 1; }, std::chrono::seconds(5));
    return true;
}

bool LanNet::start_dhcp() {
    // A server that is already running is stopped first, so a restart never leaves two of them.
    stop_dhcp();
    std::vector<std::string> argv = {kIp, "netns", "exec", kLanNetns};
    const std::string range = std::string(kLanPoolFirst) + "," + kLanPoolLast + ",255.255.255.0,1h";
    if (opt_.dhcp == LanDhcp::dnsmasq) {
        // Daemonised: the command returns once the server listens.
        argv.insert(argv.end(),
                    {"/usr/sbin/dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0",
                     "--interface=" + std::string(kLanPeerIf), "--bind-dynamic", "--dhcp-range=" + range,
                     "--dhcp-leasefile=/run/lan-dnsmasq.leases", "--pid-file=" + std::string(kDnsmasqPid),
                     "--no-ping", "--dhcp-authoritative", "--user=root", "--group=root"});
    } else if (opt_.dhcp == LanDhcp::udhcpd) {
        std::ofstream conf(kUdhcpdConf);
        conf << "start " << kLanPoolFirst << "\nend " << kLanPoolLast << "\ninterface " << kLanPeerIf
             << "\nlease_file /run/lan-udhcpd.leases\npidfile " << kUdhcpdPid
             << "\noption subnet 255.255.255.0\noption router 192.168.77.1\noption lease 3600\n";
        conf.close();
        argv.insert(argv.end(), {"/usr/sbin/udhcpd", kUdhcpdConf});
    } else {
        return true;
    }
    if (!run(argv, &error_)) return false;
    // Set before the pid-file wait, so a timeout still lets stop_dhcp end the daemon.
    serving_ = true;
    const char* pidFile = opt_.dhcp == LanDhcp::dnsmasq ? kDnsmasqPid : kUdhcpdPid;
    return wait_until([&] { return access(pidFile, F_OK) == 0; }, std::chrono::seconds(5));
}

void LanNet::stop_dhcp() {
    if (!serving_) return;
    stop_daemon(opt_.dhcp == LanDhcp::dnsmasq ? kDnsmasqPid : kUdhcpdPid);
    serving_ = false;
}

bool LanNet::cable(bool in) {
    if (!ip({"link", "set", kLanPeerIf, in ? "up" : "down"}, true)) return false;
    if (!wait_until([&] { return lan_carrier(opt_.boardIf) == (in ? 1 : 0); }, std::chrono::seconds(5))) {
        error_ = "carrier of " + opt_.boardIf + " did not follow the cable";
        return false;
    }
    return true;
}

bool LanNet::reload_driver() {
    bool serve = serving_;
    stop_dhcp();
    // Deleting the board's end also takes away its peer, so make_pair rebuilds both ends.
    if (!ip({"link", "del", opt_.boardIf}) || !make_pair()) return false;
    if (serve && !start_dhcp()) return false;
    return wait_until([&] { return lan_carrier(opt_.boardIf) == 1; }, std::chrono::seconds(5));
}

LanNet::~LanNet() {
    if (!laid_) return;
    stop_dhcp();
    // The results are ignored: teardown goes on step by step whatever fails.
    ip({"link", "del", opt_.boardIf});  // takes its peer along
    ip({"netns", "del", kLanNetns});
}

}  // namespace qxsim
