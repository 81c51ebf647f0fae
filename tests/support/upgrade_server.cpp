/*
 * Runs the tests' upgrade server script as a child process and talks to it only through files
 * beside the served root. The child writes a ready file holding its ports as JSON and appends one
 * JSON line per request to the journal. The constructor removes any old ready and journal files
 * before forking, so stale ones can't be taken for the new server's. The destructor stops and
 * reaps the child.
 */
#include "support/upgrade_server.h"

#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/sandbox.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// Falls back to a PATH lookup through which().
std::string python() {
    // Debian's interpreter first: it is what a fresh CI machine has.
    if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return which("python3");
}

// Gives "" for a missing key or a null value; the length comes from json-c, so embedded zero bytes
// survive.
std::string json_string(json_object* o, const char* key) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o, key, &v)) return "";
    const char* s = json_object_get_string(v);
    return s ? std::string(s, static_cast<size_t>(json_object_get_string_len(v))) : "";
}

// The body travels as latin-1 text in the journal: back to bytes.
std::string latin1_bytes(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80 || i + 1 >= utf8.size()) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        }
    }
    return out;
}

}  // namespace

UpgradeServer::UpgradeServer(const std::string& root, const UpgradeServerOptions& opt)
    : root_(root), journal_(root + ".journal") {
    fs::create_directories(root_);
    const std::string ready = root_ + ".ready";
    std::error_code ec;
    fs::remove(ready, ec);
    fs::remove(journal_, ec);
    std::vector<std::string> argv = {python(), std::string(QX_SOURCE_DIR) + "/tests/support/upgrade_server.py",
                                     "--root", root_, "--journal", journal_, "--ready", ready};
    if (!opt.tlsCert.empty()) argv.insert(argv.end(), {"--tls-cert", opt.tlsCert, "--tls-key", opt.tlsKey});
    if (!opt.fillDir.empty()) argv.insert(argv.end(), {"--fill-dir", opt.fillDir});
    std::vector<char*> av;
    // av points into argv's strings, which stay alive until execv runs.
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // If exec fails, _exit(127) keeps the child from running the parent's test code or its
        // exit handlers.
        execv(av[0], av.data());
        _exit(127);
    }
    // pid_ stays negative, so the destructor skips the child and running() reports false.
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    // The wait ends after 20 s, or earlier when the ready file appears or the child exits. A ready
    // file that doesn't parse fails the test and leaves port_ at 0.
    bool ok = wait_for([&] { return fs::exists(ready) || waitpid(pid_, nullptr, WNOHANG) == pid_; },
                       std::chrono::seconds(20));
    json_object* ports = ok ? json_tokener_parse(slurp(ready).c_str()) : nullptr;
    if (!ports) {
        ADD_FAILURE() << "the upgrade server did not come up";
        return;
    }
    json_object* v = nullptr;
    if (json_object_object_get_ex(ports, "http", &v)) port_ = json_object_get_int(v);
    // The https port is present only when a TLS certificate and key were passed.
    if (json_object_object_get_ex(ports, "https", &v)) httpsPort_ = json_object_get_int(v);
    json_object_put(ports);
}

// Sends SIGTERM, then polls every 20 ms for up to 5 s. After that it sends SIGKILL and does a
// blocking wait, so no zombie is left.
UpgradeServer::~UpgradeServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string UpgradeServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string UpgradeServer::https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::vector<ServerRequest> UpgradeServer::journal() const {
    std::vector<ServerRequest> out;
    // The whole journal is re-read on each call; lines that don't parse are skipped.
    std::istringstream lines(slurp(journal_));
    std::string line;
    while (std::getline(lines, line)) {
        json_object* o = json_tokener_parse(line.c_str());
        if (!o) continue;
        out.push_back(
            {json_string(o, "method"), json_string(o, "path"), latin1_bytes(json_string(o, "body"))});
        json_object_put(o);
    }
    return out;
}

void UpgradeServer::put(const std::string& rel, const std::string& content) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Creates the parent directories and overwrites any existing file.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

bool make_self_signed(const std::string& dir) {
    RunOptions opt;
    opt.timeout = std::chrono::seconds(60);
    RunResult r = run({which("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1"},
                      opt);
    // A failure is recorded with openssl's stderr, and false is still returned to the caller.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

}  // namespace qxtest
