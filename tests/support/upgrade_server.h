// The upgrade server of the tests: tests/support/upgrade_server.py run as a
// child on loopback, serving a directory; see the script for the paths that
// make it misbehave. It ends with this object (or by itself when the test's
// process goes).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qxtest {

struct ServerRequest {
    std::string method;
    std::string path;
    std::string body;
};

struct UpgradeServerOptions {
    std::string tlsCert;  // with tlsKey: also serve https on a second port
    std::string tlsKey;
    std::string fillDir;  // where "fill=N" writes its filler file
};

class UpgradeServer {
  public:
    // Serves ROOT; the journal and the ready file live beside it.
    explicit UpgradeServer(const std::string& root, const UpgradeServerOptions& opt = {});
    ~UpgradeServer();
    UpgradeServer(const UpgradeServer&) = delete;
    UpgradeServer& operator=(const UpgradeServer&) = delete;

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    int https_port() const { return httpsPort_; }
    // "http://127.0.0.1:PORT" followed by PATH.
    std::string url(const std::string& path) const;
    std::string https_url(const std::string& path) const;
    // The requests so far, in order.
    std::vector<ServerRequest> journal() const;
    // Writes CONTENT as the file REL under the served directory.
    void put(const std::string& rel, const std::string& content) const;

  private:
    std::string root_, journal_;
    pid_t pid_ = -1;
    int port_ = 0;
    int httpsPort_ = 0;
};

// A self-signed certificate for 127.0.0.1 made by openssl into DIR
// ("cert.pem", "key.pem"); false when openssl fails.
bool make_self_signed(const std::string& dir);

}  // namespace qxtest
