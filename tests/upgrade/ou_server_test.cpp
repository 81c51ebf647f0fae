// The upgrade-server client against a real HTTP server on loopback, in the
// sandbox: the version request, the download of a package's files and its
// progress, and servers that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"
#include "support/capture.h"
#include "upgrade/upgrade_support.h"
#include "support/lan.h"
#include "support/osal_fixture.h"
#include "support/package_fixture.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "support/upgrade_server.h"
#include "upgrade/online_upgrade.h"
#include "upgrade/ou_server.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

// The board's MAC as the LAN support sets it up; it is expected in request bodies and log lines.
const std::string kMac = kLanBoardMac;

using outest::random_bytes;

// A TCP port of loopback. With LISTENER, the socket is left listening there
// (its connections complete and are never answered) and handed back in it;
// without, nothing listens on the port.
int loopback_port(int* listener = nullptr) {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. A
    // listening socket completes connections in the kernel without any accept, so its peers wait
    // for an answer that never comes. A closed socket leaves the port with nothing behind it.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (listener && listen(s, 4) == 0)
        *listener = s;
    else
        close(s);
    return ntohs(a.sin_port);
}

// Nothing listens on this port, so connecting to it is refused.
int closed_port() { return loopback_port(); }

using outest::status;

bool finished(const QX_OU_Status& s) {
    // Results other than progress are stored in value as their uint32_t code; done and every error
    // code count as finished.
    return s.value >= QX_OU_PROGRESS_DONE;
}

// Polls the status every 10 ms until the running command has finished
// (bounded); every value read goes to SEEN, and every state read must be
// downloading.
QX_OU_Status wait_finished(std::vector<uint32_t>* seen = nullptr,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The first read is taken before the deadline is set. The final value is pushed after the
    // loop, so SEEN ends with the value that stopped the polling. Past the limit, the unfinished
    // status is returned for the caller's checks to fail on.
    QX_OU_Status s = status();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished(s) && std::chrono::steady_clock::now() < deadline) {
        if (seen) seen->push_back(s.value);
        EXPECT_EQ(s.state, QX_OU_STATE_DOWNLOADING);
        QX_OSAL_Task_Sleep(10);
        s = status();
    }
    if (seen) seen->push_back(s.value);
    return s;
}

std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    // A set, so comparisons ignore directory order.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::vector<std::string> gets(const UpgradeServer& server) {
    std::vector<std::string> paths;
    // Only GET requests count as file fetches; list and version requests are POSTs. Callers
    // compare counts from before and after a command.
    for (const auto& r : server.journal())
        if (r.method == "GET") paths.push_back(r.path);
    return paths;
}

// The board with its LAN, the upgrade task on it and a server, all in the sandbox.
struct Rig {
    // Members initialise in declaration order: the LAN comes up before the board's OSAL, the
    // server and the upgrade task. Each result is kept so that the constructor can report it and
    // ok() can gate the test. Destruction runs in reverse.
    Lan lan;
    bool lanUp = lan.up();
    OsalBoard osal;
    UpgradeServer server{"/tmp/srv"};
    bool started = QX_OU_Start(0) == QX_OK;

    Rig() {
        EXPECT_TRUE(lanUp) << lan.error();
        EXPECT_TRUE(server.running());
        EXPECT_TRUE(started);
        // Connect and idle limits of 2 s make failing cases end quickly. The destructor puts the
        // defaults back for later tests.
        OU_set_server_limits(2, 2, QX_OU_POST_TIMEOUT_S, QX_OU_FILE_TIMEOUT_S);
    }
    ~Rig() {
        OU_set_server_limits(QX_OU_CONNECT_TIMEOUT_S, QX_OU_LOW_SPEED_TIME_S, QX_OU_POST_TIMEOUT_S,
                             QX_OU_FILE_TIMEOUT_S);
        // Stops only a started task; StopAndLimits reassigns started after each restart.
        if (started) {
            EXPECT_EQ(QX_OU_Stop(), QX_OK);
        }
    }
    bool ok() const { return lanUp && server.running() && started; }
};

}  // namespace

TEST(ServerReplies, FileListTypesAndNames) {
    struct Case {
        std::string reply;
        QX_Status result;
        size_t files;
        int64_t total;
    };
    const Case cases[] = {
        {R"({"URLs": ["http://h/a", "http://h/b"], "total_size": 12})", QX_OK, 2, 12},
        {" \r\n"
         R"({"URLs": ["http://h/a"], "total_size": 12})"
         "\t\n",
         QX_OK, 1, 12},
        {R"({"URLs": ["http://h/a"], "total_size": 12} {"URLs": []})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": [], "total_size": 0})", QX_OK, 0, 0},
        {R"({"URLs": ["http://h/a"], "total_size": 5000000000})", QX_OK, 1, 5000000000},
        {R"({"total_size": 12})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": "http://h/a", "total_size": 12})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": ["http://h/a", 5], "total_size": 12})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": ["http://h/a\u0000/etc/passwd"], "total_size": 12})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": ["http://h/a"]})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": ["http://h/a"], "total_size": -1})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": ["http://h/a"], "total_size": "12"})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"({"URLs": ["http://h/a"], "total_size": 1.5})", QX_OU_ERR_NET_SERVER, 0, 0},
        {R"([1, 2])", QX_OU_ERR_NET_SERVER, 0, 0},
        {"<html>", QX_OU_ERR_NET_SERVER, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // On every failing case the expected result is an empty list with a total of 0.
        QX_OU_FileList list;
        EXPECT_EQ(OU_parse_file_list(c.reply.c_str(), c.reply.size(), &list), c.result);
        EXPECT_EQ(list.urls.size(), c.files);
        EXPECT_EQ(list.totalSize, c.total);
    }

    struct Name {
        const char* dir;
        const char* url;
        const char* target;  // null: refused
    };
    const Name names[] = {
        {"/d", "http://h/p/pkg.bin", "/d/pkg.bin"},
        {"/d/", "http://h/pkg.bin", "/d//pkg.bin"},
        {"/d/x-", "127.0.0.1:8000", "/d/x-127.0.0.1:8000"},
        {"/d", "http://h/", nullptr},
        {"/d", "http://h/..", nullptr},
        {"/d", "http://h/.", nullptr},
        {"/d", "", nullptr},
        {"/d/", "..", nullptr},
        {"/d", "http://h/...", "/d/..."},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.url);
        std::string target = "unchanged";
        // The target is compared only when the name is accepted.
        EXPECT_EQ(OU_download_target(n.dir, n.url, &target), n.target != nullptr);
        if (n.target) {
            EXPECT_EQ(target, n.target);
        }
    }
    // 3 is the index of the last slash in "a/b/c"; with no slash the result is 0.
    EXPECT_EQ(last_index_of("a/b/c", '/'), 3);
    EXPECT_EQ(last_index_of("abc", '/'), 0);
}

// A temporary name is hidden and tagged as the client's; the final name in it
// is cut to leave room for the rest within NAME_MAX, never inside a UTF-8
// character.
TEST(ServerReplies, TemporaryNames) {
    std::string accents = "ab";
    // The temporary adds 22 bytes: a leading dot, ".ou_gui-part." (13 bytes) and 8 hex digits. So
    // 255 - 22 = 233 bytes of the name are kept. The accented name is 250 bytes: "ab" followed by
    // 2-byte characters starting at even offsets. A cut at 233 would split the character at
    // offsets 232–233, so only 232 bytes are kept.
    for (int i = 0; i < 124; ++i) accents += "\xc3\xa9";  // 250 bytes
    const std::pair<std::string, size_t> cases[] = {
        {"pkg.bin", 7},
        {std::string(233, 'n'), 233},
        {std::string(234, 'n'), 233},
        {std::string(255, 'n'), 233},
        {accents, 232},
    };
    for (const auto& [name, kept] : cases) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(OU_temporary_name("/d/" + name, 0x0badf00d),
                  "/d/." + name.substr(0, kept) + ".ou_gui-part.0badf00d");
    }
    // A name with no directory gets the dot in front of the whole name.
    EXPECT_EQ(OU_temporary_name("rel", 1), ".rel.ou_gui-part.00000001");
}

TEST(ServerReplies, VersionReply) {
    struct Case {
        std::string reply;
        QX_Status result;
        uint32_t major, minor;
        uint8_t hasUpdate;
    };
    const std::string yes = R"({"has_update": true, "major_version": 3, "minor_version": 7})";
    // Only a single JSON value with white space around it is accepted. A value that is not an
    // object, such as 5 or [true], passes with zeros and no update, and missing fields read as 0.
    // The outputs start at 9, and even failing cases expect zeros, so every path writes them.
    const Case cases[] = {
        {R"({"has_update": true, "major_version": 3, "minor_version": 7})", QX_OK, 3, 7, 1},
        {"\n  " + yes + " \r\n\t", QX_OK, 3, 7, 1},
        {"5", QX_OK, 0, 0, 0},
        // Exactly one JSON value: nothing but white space around it.
        {yes + std::string(3, '\0'), QX_OU_ERR_NET_SERVER, 0, 0, 0},
        {yes + "<html>", QX_OU_ERR_NET_SERVER, 0, 0, 0},
        {yes + " {}", QX_OU_ERR_NET_SERVER, 0, 0, 0},
        {"5 6", QX_OU_ERR_NET_SERVER, 0, 0, 0},
        {R"({"has_update": false, "major_version": 3, "minor_version": 7})", QX_OK, 3, 7, 0},
        {R"({"major_version": 3})", QX_OK, 3, 0, 0},
        {R"({})", QX_OK, 0, 0, 0},
        {R"([true])", QX_OK, 0, 0, 0},
        {"has_update", QX_OU_ERR_NET_SERVER, 0, 0, 0},
        {"", QX_OU_ERR_NET_SERVER, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        QX_OU_Version v{9, 9};
        uint8_t has = 9;
        EXPECT_EQ(OU_parse_version_reply(c.reply.c_str(), c.reply.size(), &v, &has), c.result);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(has, c.hasUpdate);
    }
}

TEST(ServerClient, VersionRequest) {
    in_sandbox([] {
        Rig rig;
        ASSERT_TRUE(rig.ok());
        UpgradeServer& srv = rig.server;
        srv.put("yes.json", R"({"has_update": true, "major_version": 3, "minor_version": 7})");
        srv.put("no.json", R"({"has_update": false, "major_version": 4, "minor_version": 1})");
        srv.put("empty.json", "{}");
        srv.put("text.json", "<html>upgrade</html>");
        srv.put("err.json", R"({"has_update": true, "major_version": 3, "minor_version": 7})");
        srv.put("nul.json",
                R"({"has_update": true, "major_version": 3, "minor_version": 7})" + std::string(2, '\0'));
        std::string body = R"({"has_update": true, "major_version": 6, "minor_version": 2})";
        // Spaces pad the replies to exactly 1000 and 1001 bytes; trailing white space is allowed,
        // so only the size differs.
        srv.put("r1000.json", body + std::string(1000 - body.size(), ' '));
        srv.put("r1001.json", body + std::string(1001 - body.size(), ' '));

        struct Case {
            std::string url;
            QX_Status result;
            uint32_t major, minor;
            int maxSeconds = 3;
        };
        const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v";
        // A reply without has_update true gives QX_OU_ERR_NO_UPDATE with the version still filled
        // in. Status 500, a redirect, non-JSON and trailing NULs are server errors. A 1000-byte
        // reply is read, while 1001 bytes fail as a connect error. The repeated yes.json shows
        // that the long reply leaves nothing behind. The silent server is ended by the Rig's 2 s
        // idle limit, within maxSeconds of 5.
        const Case cases[] = {
            {srv.url("/yes.json"), QX_OK, 3, 7},
            {srv.url("/no.json"), QX_OU_ERR_NO_UPDATE, 4, 1},
            {srv.url("/empty.json"), QX_OU_ERR_NO_UPDATE, 0, 0},
            {srv.url("/text.json"), QX_OU_ERR_NET_SERVER, 0, 0},
            {srv.url("/nul.json"), QX_OU_ERR_NET_SERVER, 0, 0},
            {srv.url("/m/status=500/err.json"), QX_OU_ERR_NET_SERVER, 0, 0},
            {srv.url("/r1000.json"), QX_OK, 6, 2},
            {srv.url("/yes.json"), QX_OK, 3, 7},  // the long reply before is gone
            {srv.url("/m/chunked/r1000.json"), QX_OK, 6, 2},
            {srv.url("/r1001.json"), QX_OU_ERR_NET_CONNECT, 0, 0},
            {srv.url("/m/redirect/yes.json"), QX_OU_ERR_NET_SERVER, 0, 0},
            {srv.url("/m/silence/yes.json"), QX_OU_ERR_NET_CONNECT, 0, 0, 5},  // the idle limit is 2 s
            {refused, QX_OU_ERR_NET_CONNECT, 0, 0, 1},                         // at once
        };
        FdCapture out("/tmp/version.out");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            QX_OU_Version v{9, 9};
            // Every request must end within its case's time bound.
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(QX_OU_GetVersion(c.url.c_str(), &v), c.result);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(c.maxSeconds));
            // On other errors the version's contents are not checked.
            if (c.result == QX_OK || c.result == QX_OU_ERR_NO_UPDATE) {
                EXPECT_EQ(v.major, c.major);
                EXPECT_EQ(v.minor, c.minor);
            }
        }

        // The body describes the board: the MAC of eth0 and the NAND geometry
        // of the simulated board.
        const std::string body0 =
            "info={\"network_protocol_version\":1.0,\"message_type\": \"getUpdateInfo\", "
            "\"Mac_addr\": \"" +
            kMac + "\", \"page_size\": 2048, \"erase_size\":131072, \"chip_size\":8388608}";
        // The POST's body is printed before it is sent, after the MAC and the NAND geometry read
        // from the simulated board.
        EXPECT_TRUE(contains_in_order(
            out.text(),
            {"Retrieving information of online upgrade image...\n", "The mac address is: " + kMac + "\n",
             "Page size is: 2048\n", "Erase size is: 131072\n", "Chip size is: 0x0800000\n",
             "\tSending board_info: " + body0 + "\n"}));
        const auto journal = srv.journal();
        ASSERT_FALSE(journal.empty());
        // The first request in the journal is the first case's version POST, a form body of info=
        // followed by JSON.
        EXPECT_EQ(journal[0].method, "POST");
        EXPECT_EQ(journal[0].path, "/yes.json");
        EXPECT_EQ(journal[0].body, body0);

        // A source that begins with "http://" goes to the server even when a
        // package directory of that name exists.
        ASSERT_EQ(chdir("/tmp"), 0);
        // With /tmp as the working directory, the URL used as a relative path names a real package
        // directory holding ouimg.bin. The answer 3.7, not the package's "9 9", shows that the
        // server was asked.
        const std::string source = srv.url("/yes.json");
        PackageSpec spec;
        spec.version = "9 9";
        make_package("/tmp/" + source, spec);
        ASSERT_TRUE(fs::exists("/tmp/" + source + "/ouimg.bin"));
        QX_OU_Version v{};
        EXPECT_EQ(QX_OU_GetVersion(source.c_str(), &v), QX_OK);
        EXPECT_EQ(v.major, 3u);
        EXPECT_EQ(v.minor, 7u);

        // Without eth0 the MAC is sent empty.
        ASSERT_TRUE(rig.lan.ip({"link", "del", kLanBoardIf}));
        EXPECT_EQ(QX_OU_GetVersion(source.c_str(), &v), QX_OK);
        EXPECT_NE(srv.journal().back().body.find("\"Mac_addr\": \"\","), std::string::npos);
    });
}

TEST(ServerClient, DownloadTable) {
    in_sandbox(
        [] {
            const std::string dl = "/tmp/dl";
            fs::create_directories(dl);
            // A small file system stands for the board's flash.
            ASSERT_EQ(mount("tmpfs", dl.c_str(), "tmpfs", 0, "size=1m"), 0);
            std::string certDir = "/tmp/cert";
            fs::create_directories(certDir);
            // The self-signed certificate serves the https rows: refused while untrusted, accepted
            // once the trust store holds it.
            ASSERT_TRUE(make_self_signed(certDir));

            Lan lan;
            ASSERT_TRUE(lan.up()) << lan.error();
            OsalBoard osal;
            UpgradeServerOptions opt;
            opt.tlsCert = certDir + "/cert.pem";
            opt.tlsKey = certDir + "/key.pem";
            opt.fillDir = dl;
            UpgradeServer srv("/tmp/srv", opt);
            ASSERT_TRUE(srv.running());
            ASSERT_NE(srv.https_port(), 0);
            ASSERT_EQ(QX_OU_Start(0), QX_OK);
            // The connect limit covers the TLS handshake and the loading of the
            // system certificates, which take seconds under emulation and on a
            // loaded machine under the sanitizers; the idle limit counts only
            // once the connection is ready, so a short one ends a silent server.
            OU_set_server_limits(qxtest::kEmulated ? 30 : 10, qxtest::kEmulated ? 20 : 2, QX_OU_POST_TIMEOUT_S,
                                 QX_OU_FILE_TIMEOUT_S);

            const std::string a = random_bytes(300000, 1), b = random_bytes(200000, 2);
            srv.put("a.bin", a);
            srv.put("b.bin", b);
            const std::string tiny = random_bytes(400, 5);
            srv.put("tiny.bin", tiny);
            srv.put("index.html", "<html>root</html>");
            srv.put("sub", "hello");
            const std::string hostPort = "127.0.0.1:" + std::to_string(srv.port());
            const auto sa = static_cast<int64_t>(a.size()), sb = static_cast<int64_t>(b.size());

            struct Row {
                const char* name;
                std::vector<std::string> urls;  // null entries of the JSON list are not used
                std::string reply;              // the reply as it stands, when urls is empty
                int64_t total;
                QX_Status result;
                std::map<std::string, std::string> files;  // what the target holds afterwards
                size_t gets;                               // files asked for
                std::string stray = "";                    // a file expected beside the target directory
                bool trust = false;                        // the test certificate is in the trust store
                bool fill = false;                         // the server fills the file system up first
                std::string listPrefix = "";               // put before the list's path
            };
            // Notable rows. "second 404" keeps the first file and makes both GETs. "no name" makes
            // no GET, so every name is checked before any download. "self-signed" fails before any
            // request. "no slash" writes the root page, 17 bytes long, to dl followed directly by
            // host:port, beside the directory. "above free space" fails before any GET. "more than
            // total" fails after its GET. "list 404" fails on the list request itself. "name too
            // long" (300 bytes) fails before any GET, while "name of a directory" fails after one.
            const std::vector<Row> rows = {
                {"whole",
                 {srv.url("/a.bin"), srv.url("/b.bin")},
                 "",
                 sa + sb,
                 QX_OK,
                 {{"a.bin", a}, {"b.bin", b}},
                 2},
                {"second 404",
                 {srv.url("/a.bin"), srv.url("/none.bin")},
                 "",
                 sa + sb,
                 QX_OU_ERR_NET_SERVER,
                 {{"a.bin", a}},
                 2},
                {"cut short", {srv.url("/m/short/a.bin")}, "", sa, QX_OU_ERR_NET_CONNECT, {}, 1},
                {"longer length", {srv.url("/m/longcl=10/b.bin")}, "", sb + 10, QX_OU_ERR_NET_CONNECT, {}, 1},
                {"silence", {srv.url("/m/silence/a.bin")}, "", sa, QX_OU_ERR_NET_CONNECT, {}, 1},
                // 20 bytes every 150 ms: longer in all than the idle limit, yet steady.
                {"slow drip", {srv.url("/m/drip=150:20/tiny.bin")}, "", 400, QX_OK, {{"tiny.bin", tiny}}, 1},
                {"chunked", {srv.url("/m/chunked/b.bin")}, "", sb, QX_OK, {{"b.bin", b}}, 1},
                {"redirect", {srv.url("/m/redirect/a.bin")}, "", sa, QX_OU_ERR_NET_SERVER, {}, 1},
                {"500", {srv.url("/m/status=500/a.bin")}, "", sa, QX_OU_ERR_NET_SERVER, {}, 1},
                {"self-signed", {srv.https_url("/a.bin")}, "", sa, QX_OU_ERR_NET_CONNECT, {}, 0},
                {"file url", {"file:///tmp/srv/a.bin"}, "", sa, QX_OU_ERR_NET_CONNECT, {}, 0},
                {"no name", {srv.url("/a.bin"), srv.url("/")}, "", sa, QX_OU_ERR_NET_SERVER, {}, 0},
                {"no slash", {hostPort}, "", 17, QX_OK, {}, 1, dl + hostPort},
                {"above free space", {srv.url("/a.bin")}, "", 64 << 20, QX_OU_ERR_NO_SPACE, {}, 0},
                {"more than total", {srv.url("/a.bin")}, "", sa - 1, QX_OU_ERR_NET_SERVER, {}, 1},
                {"list not JSON", {}, "<html>", 0, QX_OU_ERR_NET_SERVER, {}, 0},
                {"list 404",
                 {srv.url("/a.bin")},
                 "",
                 sa,
                 QX_OU_ERR_NET_SERVER,
                 {},
                 0,
                 "",
                 false,
                 false,
                 "/m/status=404"},
                {"URLs missing", {}, R"({"total_size": 5})", 0, QX_OU_ERR_NET_SERVER, {}, 0},
                {"URLs a string",
                 {},
                 R"({"URLs": "/a.bin", "total_size": 5})",
                 0,
                 QX_OU_ERR_NET_SERVER,
                 {},
                 0},
                {"URLs a number",
                 {},
                 R"({"URLs": ["http://127.0.0.1/a.bin", 5], "total_size": 5})",
                 0,
                 QX_OU_ERR_NET_SERVER,
                 {},
                 0},
                {"total negative", {}, R"({"URLs": [], "total_size": -5})", 0, QX_OU_ERR_NET_SERVER, {}, 0},
                {"filled up",
                 {srv.url("/m/fill=FILL/a.bin")},
                 "",
                 sa,
                 QX_OU_ERR_NO_SPACE,
                 {},
                 1,
                 "",
                 false,
                 true},
                {"name too long",
                 {srv.url("/" + std::string(300, 'n'))},
                 "",
                 5,
                 QX_OU_ERR_SYSTEM,
                 {{"sub", ""}},
                 0},
                {"name of a directory", {srv.url("/sub")}, "", 5, QX_OU_ERR_SYSTEM, {{"sub", ""}}, 1},
                {"trusted https", {srv.https_url("/b.bin")}, "", sb, QX_OK, {{"b.bin", b}}, 1, "", true},
            };
            for (size_t i = 0; i < rows.size(); ++i) {
                const Row& r = rows[i];
                SCOPED_TRACE(r.name);
                // Only the mount's contents are cleared between rows; the tmpfs stays mounted.
                for (const auto& e : fs::directory_iterator(dl)) fs::remove_all(e.path());
                // Pre-creates the directory that "sub" names, so the two name rows meet an
                // existing directory.
                if (r.files.count("sub")) fs::create_directories(dl + "/sub");
                std::string reply = r.reply;
                if (reply.empty()) {
                    reply = "{\"URLs\": [";
                    for (size_t k = 0; k < r.urls.size(); ++k) {
                        std::string u = r.urls[k];
                        if (r.fill) {
                            struct statvfs sv;
                            ASSERT_EQ(statvfs(dl.c_str(), &sv), 0);
                            // The server fills the file system until 100000 bytes stay free, so
                            // a.bin (300000 bytes) cannot fit after the GET.
                            const uint64_t freeBytes = uint64_t{sv.f_bavail} * sv.f_frsize;
                            u.replace(u.find("FILL"), 4, std::to_string(freeBytes - 100000));
                        }
                        reply += (k ? ", \"" : "\"") + u + "\"";
                    }
                    reply += "], \"total_size\": " + std::to_string(r.total) + "}";
                }
                if (r.trust) {
                    // The trusted row comes last, so earlier https rows still see the certificate
                    // as untrusted.
                    std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app)
                        << slurp(certDir + "/cert.pem");
                }
                // Each row gets its own list file, so no row reads another's list.
                const std::string listName = "list" + std::to_string(i) + ".json";
                srv.put(listName, reply);
                const size_t before = gets(srv).size();

                // QX_OK only means the command was accepted; its outcome is read from the status.
                ASSERT_EQ(QX_OU_Download(srv.url(r.listPrefix + "/" + listName).c_str(), dl.c_str()), QX_OK);
                const auto t0 = std::chrono::steady_clock::now();
                QX_OU_Status s = wait_finished();
                EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(qxtest::kEmulated ? 40 : 10));
                EXPECT_EQ(s.state, QX_OU_STATE_DOWNLOADING);
                // The state stays downloading at the end; the value is done or the error code.
                EXPECT_EQ(s.value, r.result == QX_OK ? QX_OU_PROGRESS_DONE : static_cast<uint32_t>(r.result));

                std::set<std::string> names = listing(dl);
                // The file the server wrote while filling the file system is not the client's.
                names.erase("filler");
                std::set<std::string> expected;
                for (const auto& [name, content] : r.files) {
                    expected.insert(name);
                    if (!fs::is_directory(dl + "/" + name)) {
                        EXPECT_TRUE(slurp(dl + "/" + name) == content) << name << " differs";
                    }
                }
                EXPECT_EQ(names, expected);  // no temporary file is left either
                if (!r.stray.empty()) {
                    EXPECT_EQ(slurp(r.stray), "<html>root</html>");
                    fs::remove(r.stray);
                }
                // GETs counted since the row began must match the files the row asked for.
                EXPECT_EQ(gets(srv).size() - before, r.gets);
            }
            // The list request describes the board.
            const auto journal = srv.journal();
            ASSERT_FALSE(journal.empty());
            EXPECT_EQ(journal[0].method, "POST");
            // The list request is a POST whose form body carries a JSON message with the MAC.
            EXPECT_EQ(journal[0].body,
                      "info={\"network_protocol_version\":1.0, \"message_type\":\"get_url\", "
                      "\"Mac_addr\":\"" +
                          kMac + "\"}");
            // The limits outlive this test, so the defaults are put back.
            OU_set_server_limits(QX_OU_CONNECT_TIMEOUT_S, QX_OU_LOW_SPEED_TIME_S, QX_OU_POST_TIMEOUT_S,
                                 QX_OU_FILE_TIMEOUT_S);
            EXPECT_EQ(QX_OU_Stop(), QX_OK);
        },
        std::chrono::seconds(150));
}

TEST(ServerClient, ProgressWhilePolled) {
    in_sandbox([] {
        Rig rig;
        ASSERT_TRUE(rig.ok());
        const std::string dl = "/tmp/dl";
        fs::create_directories(dl);
        // 1 MiB dripped in 32 KiB pieces gives the polling loop many values to read.
        const std::string pkg = random_bytes(1 << 20, 4);
        rig.server.put("pkg.bin", pkg);
        // About a second: 32 pieces of 32 KiB, one every 30 ms.
        rig.server.put("list.json", "{\"URLs\": [\"" + rig.server.url("/m/drip=30:32768/pkg.bin") +
                                        "\"], \"total_size\": " + std::to_string(pkg.size()) + "}");
        // Two rounds show that a second download counts from 0 again rather than keeping the
        // earlier 100.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            fs::remove(dl + "/pkg.bin");
            FdCapture out("/tmp/download.out");
            ASSERT_EQ(QX_OU_Download(rig.server.url("/list.json").c_str(), dl.c_str()), QX_OK);
            std::vector<uint32_t> seen;
            QX_OU_Status s = wait_finished(&seen);
            EXPECT_TRUE(contains_in_order(
                out.text(), {"Begin to download online upgrade image...\n", "Retrieving image list...\n",
                             "The mac address is: " + kMac + "\n", "The total size is: 1048576\n",
                             "DOWNLOADING: " + rig.server.url("/m/drip=30:32768/pkg.bin") + "...\n",
                             "DOWNLOADED AS: /tmp/dl/pkg.bin SUCCESSFULLY.\n"}));
            EXPECT_EQ(s.state, QX_OU_STATE_DOWNLOADING);
            ASSERT_EQ(s.value, QX_OU_PROGRESS_DONE);
            EXPECT_TRUE(slurp(dl + "/pkg.bin") == pkg);
            // Each download counts from 0 and rises; 100 comes only at the end.
            ASSERT_GE(seen.size(), 10u);
            EXPECT_LT(seen.front(), 10u);
            size_t between = 0;
            for (size_t k = 0; k + 1 < seen.size(); ++k) {
                EXPECT_LT(seen[k], 100u) << "at poll " << k;
                EXPECT_LE(seen[k], seen[k + 1]) << "at poll " << k;
                if (seen[k] > 0 && seen[k] < 100) ++between;
            }
            EXPECT_GE(between, 5u);
        }
    });
}

// URLs and names from the server reach the console with their control
// characters escaped: a listed URL that carries an ESC sequence, CR and LF
// (and a line of its own behind them) cannot move the cursor or fake a line.
TEST(ServerClient, OutsideTextReachesTheConsoleEscaped) {
    in_sandbox([] {
        Rig rig;
        ASSERT_TRUE(rig.ok());
        const std::string dl = "/tmp/dl";
        fs::create_directories(dl);
        // Each control byte appears in the console as \xHH, so ESC, CR and LF become \x1B, \x0D
        // and \x0A.
        const std::string raw = "/x\x1b[2J\r\nDOWNLOADED AS: y.bin";
        const std::string shown = "/x\\x1B[2J\\x0D\\x0ADOWNLOADED AS: y.bin";
        // A temporary that a killed download of that name left.
        std::ofstream(OU_temporary_name(dl + raw, 0x12345678)) << "stale";
        rig.server.put("list.json", "{\"URLs\": [\"" +
                                        rig.server.url("/x\\u001b[2J\\r\\nDOWNLOADED AS: y.bin") +
                                        "\"], \"total_size\": 10}");
        FdCapture out("/tmp/escape.out");
        ASSERT_EQ(QX_OU_Download(rig.server.url("/list.json").c_str(), dl.c_str()), QX_OK);
        EXPECT_EQ(wait_finished().value, static_cast<uint32_t>(QX_OU_ERR_NET_CONNECT));
        const std::string text = out.text();
        const std::string url = rig.server.url(shown);
        EXPECT_TRUE(contains_in_order(
            text, {"DOWNLOADING: " + url + "...\n",
                   "download_file: removed /tmp/dl/." + shown.substr(1) +
                       ".ou_gui-part.12345678, left by an earlier download\n",
                   "download_file: " + url + ": ", "Fail to download " + url + ", error=0x"}));
        // No raw ESC or CR, and no line starting with the faked text, may reach the console.
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_EQ(text.find("\nDOWNLOADED AS: y.bin"), std::string::npos) << text;
    });
}

// A stop ends a running download at once: QX_OU_ERR_ABORTED, nothing under
// the final name nor a temporary; the next start downloads again. A server
// that drips its reply is ended by the whole request's limit.
TEST(ServerClient, StopAndLimits) {
    in_sandbox(
        [] {
            Rig rig;
            ASSERT_TRUE(rig.ok());
            UpgradeServer& srv = rig.server;
            const std::string dl = "/tmp/dl";
            fs::create_directories(dl);
            const std::string pkg = random_bytes(2000, 6);
            srv.put("pkg.bin", pkg);
            auto list = [&](const std::string& name, const std::string& url, size_t total) {
                srv.put(name, "{\"URLs\": [\"" + url + "\"], \"total_size\": " + std::to_string(total) + "}");
                return srv.url("/" + name);
            };
            // Waits up to 10 s for the server's journal to show a GET of PATH.
            auto got_get = [&](const std::string& path) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (std::chrono::steady_clock::now() < deadline) {
                    for (const auto& p : gets(srv))
                        if (p == path) return true;
                    QX_OSAL_Task_Sleep(10);
                }
                return false;
            };

            // Stopped while the file drips (a byte every 0.5 s, for 1000 s),
            // and while the server is silent; the idle limit is far.
            OU_set_server_limits(2, 60, QX_OU_POST_TIMEOUT_S, QX_OU_FILE_TIMEOUT_S);
            for (const std::string mode : {"/m/drip=500:1/pkg.bin", "/m/silence/pkg.bin"}) {
                SCOPED_TRACE(mode);
                ASSERT_EQ(QX_OU_Download(list("stop.json", srv.url(mode), pkg.size()).c_str(), dl.c_str()),
                          QX_OK);
                ASSERT_TRUE(got_get(mode));
                // Gives the transfer time to settle into its wait before the stop.
                QX_OSAL_Task_Sleep(300);
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(QX_OU_Stop(), QX_OK);
                EXPECT_LT(std::chrono::steady_clock::now() - t0,
                          std::chrono::seconds(qxtest::kEmulated ? 5 : 1));
                // The stop leaves the status at QX_OU_ERR_ABORTED and the directory empty, with no
                // temporary.
                EXPECT_EQ(status().value, static_cast<uint32_t>(QX_OU_ERR_ABORTED));
                EXPECT_EQ(listing(dl), std::set<std::string>{});
                // The stop ended the task, so it is restarted and started is kept in step for the
                // Rig's destructor.
                rig.started = QX_OU_Start(0) == QX_OK;
                ASSERT_TRUE(rig.started);
            }

            // Whole-request limits of 2 s: a file, a version query.
            OU_set_server_limits(2, 2, 2, 2);
            // 2000 bytes at one byte per 200 ms would take about 400 s. The drip keeps the idle
            // limit from firing, so only the 2 s whole-request limit ends it.
            const std::string slow = "/m/drip=200:1/pkg.bin";
            ASSERT_EQ(QX_OU_Download(list("slow.json", srv.url(slow), pkg.size()).c_str(), dl.c_str()),
                      QX_OK);
            EXPECT_EQ(wait_finished().value, static_cast<uint32_t>(QX_OU_ERR_NET_CONNECT));
            EXPECT_EQ(listing(dl), std::set<std::string>{});
            srv.put("v.json", R"({"has_update": true, "major_version": 3, "minor_version": 7})");
            QX_OU_Version v{};
            const auto t1 = std::chrono::steady_clock::now();
            // The version reply is dripped the same way, so the 2 s post limit ends it as a
            // connect error.
            EXPECT_EQ(QX_OU_GetVersion(srv.url("/m/drip=200:1/v.json").c_str(), &v), QX_OU_ERR_NET_CONNECT);
            EXPECT_LT(std::chrono::steady_clock::now() - t1,
                      std::chrono::seconds(qxtest::kEmulated ? 10 : 5));

            // A TLS peer that never finishes its handshake is the connect limit's
            // to end, not the idle limit's, which counts from a ready connection.
            int mute = -1;
            // The listener completes the TCP connection but never answers, so the TLS handshake
            // never finishes.
            const int mutePort = loopback_port(&mute);
            ASSERT_GE(mute, 0);
            const auto connectLimit = std::chrono::seconds(3);
            const auto margin = std::chrono::seconds(qxtest::kEmulated ? 10 : 3);
            OU_set_server_limits(connectLimit.count(), 1, QX_OU_POST_TIMEOUT_S, QX_OU_FILE_TIMEOUT_S);
            const auto t2 = std::chrono::steady_clock::now();
            const std::string muteUrl = "https://127.0.0.1:" + std::to_string(mutePort) + "/pkg.bin";
            ASSERT_EQ(QX_OU_Download(list("mute.json", muteUrl, pkg.size()).c_str(), dl.c_str()), QX_OK);
            EXPECT_EQ(wait_finished(nullptr, connectLimit + margin).value,
                      static_cast<uint32_t>(QX_OU_ERR_NET_CONNECT));
            const auto muteTook = std::chrono::steady_clock::now() - t2;
            // An idle limit of 1 s applied during the handshake would end it near 1 s. At least
            // 2.5 s shows that the 3 s connect limit ended it.
            EXPECT_GE(muteTook, std::chrono::milliseconds(2500))
                << "ended by the idle limit during the handshake";
            EXPECT_LT(muteTook, connectLimit + margin);
            EXPECT_EQ(listing(dl), std::set<std::string>{});
            close(mute);
            OU_set_server_limits(2, 2, QX_OU_POST_TIMEOUT_S, QX_OU_FILE_TIMEOUT_S);

            // The next download of a name removes the temporaries that killed
            // downloads left, and only those: not the user's files that look
            // alike (a dated copy, the temporaries' former form), nor the
            // temporary of a download of the same name that still runs.
            const std::string target = dl + "/pkg.bin";
            auto base = [](const std::string& path) { return fs::path(path).filename().string(); };
            // The stale temporaries carry tags 0x0badf00d and 0. The kept names differ in one
            // point each: a dated copy, no leading dot, uppercase hex, nine hex digits, another
            // file's temporary, and a directory bearing a temporary's name.
            const std::set<std::string> stale = {base(OU_temporary_name(target, 0x0badf00d)),
                                                 base(OU_temporary_name(target, 0))};
            const std::string tmpDir = base(OU_temporary_name(target, 0x11111111));
            // The directory already exists, so the loop below skips it and it stays a directory.
            fs::create_directories(dl + "/" + tmpDir);
            const std::set<std::string> kept = {"pkg.bin.20261215",
                                                "pkg.bin.0badf00d",
                                                ".pkg.bin.ou_gui-part.0BADF00D",
                                                ".pkg.bin.ou_gui-part.0badf00d0",
                                                "pkg.bin.keep",
                                                base(OU_temporary_name(dl + "/other.bin", 0x12345678)),
                                                tmpDir};
            for (const auto& f : stale) std::ofstream(dl + "/" + f) << "stale";
            for (const auto& f : kept)
                if (!fs::exists(dl + "/" + f)) std::ofstream(dl + "/" + f) << "kept";
            // The running download's server is silent after the headers, far
            // from its idle limit: it runs until the stop below.
            OU_set_server_limits(2, 60, QX_OU_POST_TIMEOUT_S, QX_OU_FILE_TIMEOUT_S);
            const std::string runningPath = "/m/silence,running/pkg.bin";
            QX_Status runningResult = QX_OK;
            std::atomic<bool> stopRunning{false};
            std::thread running([&] {
                // Calls download_file directly with its own stop flag, so its temporary exists
                // while the later download runs.
                runningResult = download_file(srv.url(runningPath).c_str(), target.c_str(), &stopRunning);
            });
            // Its temporary is made and locked before its request goes out.
            const bool runs = got_get(runningPath);
            // The single new name is the running download's temporary.
            std::set<std::string> made;
            for (const auto& name : listing(dl))
                if (!stale.count(name) && !kept.count(name)) made.insert(name);
            OU_set_server_limits(2, 2, QX_OU_POST_TIMEOUT_S, QX_OU_FILE_TIMEOUT_S);
            // The new download removes only the stale temporaries; the running one's temporary is
            // expected to survive.
            if (runs && QX_OU_Download(list("pkg.json", srv.url("/pkg.bin"), pkg.size()).c_str(),
                                       dl.c_str()) == QX_OK) {
                EXPECT_EQ(wait_finished().value, QX_OU_PROGRESS_DONE);
            }
            std::set<std::string> want = kept;
            want.insert(made.begin(), made.end());
            want.insert("pkg.bin");
            EXPECT_EQ(listing(dl), want);
            EXPECT_TRUE(slurp(target) == pkg);
            // Setting the flag stops the running download, which must return QX_OU_ERR_ABORTED and
            // remove its temporary.
            stopRunning = true;
            running.join();
            ASSERT_TRUE(runs);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(runningResult, QX_OU_ERR_ABORTED);
            want.erase(*made.begin());  // the stopped download took its temporary away
            EXPECT_EQ(listing(dl), want);
            for (const auto& e : fs::directory_iterator(dl)) fs::remove_all(e.path());

            // Names of 247 to 255 bytes: their temporaries fit NAME_MAX too.
            for (size_t n : {247u, 255u}) {
                SCOPED_TRACE(n);
                const std::string name(n, 'n');
                srv.put(name, pkg);
                const std::string leftOver = OU_temporary_name(dl + "/" + name, 0x12345678);
                std::ofstream(leftOver) << "stale";
                ASSERT_EQ(
                    QX_OU_Download(list("long.json", srv.url("/" + name), pkg.size()).c_str(), dl.c_str()),
                    QX_OK);
                EXPECT_EQ(wait_finished().value, QX_OU_PROGRESS_DONE);
                EXPECT_EQ(listing(dl), std::set<std::string>{name});
                EXPECT_TRUE(slurp(dl + "/" + name) == pkg);
                fs::remove(dl + "/" + name);
            }

            // A server that sends more than the total: the log says so.
            FdCapture out("/tmp/more.out");
            ASSERT_EQ(
                QX_OU_Download(list("more.json", srv.url("/pkg.bin"), pkg.size() - 1).c_str(), dl.c_str()),
                QX_OK);
            EXPECT_EQ(wait_finished().value, static_cast<uint32_t>(QX_OU_ERR_NET_SERVER));
            const std::string log = out.text();
            EXPECT_NE(
                log.find("download_file: " + srv.url("/pkg.bin") + ": more bytes than the total size\n"),
                std::string::npos)
                << log;
            // The failure is logged as more bytes than the total, with no "server answered" line.
            EXPECT_EQ(log.find("server answered"), std::string::npos) << log;
        },
        std::chrono::seconds(120));
}
