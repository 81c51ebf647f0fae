// The wpa_supplicant control client against the WiFi model's control socket
// (in the sandbox: the client's sockets live in /etc/tmpfs).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netmgr/netmgr_wpa_ctrl.h"
#include "sim/tools/lib/wifi_model.h"
#include "netmgr/netmgr_support.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

// Each unsolicited message handed to keep_message ends up here, in order; tests clear it before
// the request whose messages they check.
std::vector<std::string> g_messages;
// Copies exactly len bytes, so the message need not end in a NUL.
void keep_message(char* msg, size_t len) { g_messages.emplace_back(msg, len); }

void make_dirs() {
    ASSERT_EQ(0, system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant"));
}

// Lists the client socket files in /etc/tmpfs whose names begin with the 9 characters "wpa_ctrl_";
// tests use the count to check that an open leaves one file and a close or failed open leaves
// none. If the directory cannot be opened, the list is empty.
std::vector<std::string> client_sockets() {
    std::vector<std::string> out;
    if (DIR* d = opendir("/etc/tmpfs")) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "wpa_ctrl_", 9) == 0) out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Sends one command and returns the reply text; size is the buffer given to the client, and len
// goes in as that size and comes back as the reply length. A non-zero result also gives an empty
// string, so callers that must tell an empty reply from a failure pass rc. No message callback is
// given.
std::string ask(wpa_ctrl* c, const std::string& cmd, int* rc = nullptr, size_t size = 2048) {
    std::vector<char> buf(size);
    size_t len = size;
    int r = wpa_ctrl_request(c, cmd.c_str(), cmd.size(), buf.data(), &len, nullptr);
    if (rc) *rc = r;
    return r == 0 ? std::string(buf.data(), len) : std::string();
}

using nmtest::seconds_since;

}  // namespace

TEST(NetMgrWpaCtrl, RequestsRepliesAndMessages) {
    qxtest::in_sandbox([] {
        make_dirs();
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(model.start());
        // A path with no daemon socket behind it must fail and leave no client socket file behind.
        EXPECT_EQ(nullptr, wpa_ctrl_open("/home/plovan/root/wpa_supplicant/none"));
        EXPECT_TRUE(client_sockets().empty()) << "a failed open leaves no socket file";
        // A path of 120 characters is longer than the sun_path field of sockaddr_un (108 bytes on
        // Linux), so the open must fail rather than cut the path.
        std::string longPath(120, 'x');
        EXPECT_EQ(nullptr, wpa_ctrl_open(longPath.c_str()));
        // Another user's socket at the daemon's path is not talked to.
        ASSERT_EQ(0, lchown(QX_WPA_CTRL_PATH, 4321, 4321));
        EXPECT_EQ(nullptr, wpa_ctrl_open(QX_WPA_CTRL_PATH));
        EXPECT_TRUE(client_sockets().empty());
        // Ownership goes back to this user so the opens below reach the model.
        ASSERT_EQ(0, lchown(QX_WPA_CTRL_PATH, geteuid(), getegid()));

        wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, c);
        // One open, one socket file.
        EXPECT_EQ(1u, client_sockets().size());
        EXPECT_EQ("PONG\n", ask(c, "PING"));

        // Unsolicited messages ahead of the reply: dropped, or handed over
        // from after the first '>'; the reply still comes back.
        model.messages_before_reply(3);
        // Three messages are queued before the reply; with no callback they are not returned, and
        // the reply still is.
        EXPECT_EQ("PONG\n", ask(c, "PING"));
        g_messages.clear();
        char buf[2048];
        size_t len = sizeof buf;
        // With a callback, the same three messages arrive in order, each as the text after its
        // first '>', and the reply follows.
        ASSERT_EQ(0, wpa_ctrl_request(c, "PING", 4, buf, &len, keep_message));
        EXPECT_EQ("PONG\n", std::string(buf, len));
        EXPECT_EQ((std::vector<std::string>{"CTRL-EVENT-BSS-ADDED 0", "CTRL-EVENT-BSS-ADDED 1",
                                            "CTRL-EVENT-BSS-ADDED 2"}),
                  g_messages);
        // Back to zero so later requests see no extra messages.
        model.messages_before_reply(0);

        // A reply longer than the buffer is cut to its size less one.
        model.reply("LONG", std::string(3000, 'r'));
        // rc starts non-zero so the check below shows ask really wrote 0.
        int rc = 1;
        // 3000 bytes into a 100-byte buffer: 99 bytes come back, one less than the buffer, and the
        // call still succeeds.
        EXPECT_EQ(std::string(99, 'r'), ask(c, "LONG", &rc, 100));
        EXPECT_EQ(0, rc);
        // An empty datagram is an empty reply (no network at that index).
        EXPECT_EQ("", ask(c, "BSS 7", &rc));
        EXPECT_EQ(0, rc);

        // Attach: exactly "OK\n" confirms.
        struct {
            const char* reply;
            int rc;
        } attach[] = {{nullptr, 0}, {"FAIL\n", 1}, {"OK", 1}, {"OK\nX", 1}};
        // A null reply keeps the model's default ATTACH answer, which must give 0; "FAIL\n", "OK"
        // with no newline, and "OK\n" followed by more text must each give 1.
        for (const auto& a : attach) {
            if (a.reply) model.reply("ATTACH", a.reply);
            EXPECT_EQ(a.rc, wpa_ctrl_attach(c)) << (a.reply ? a.reply : "default");
        }
        // After detach nothing is waiting on the socket.
        EXPECT_EQ(0, wpa_ctrl_detach(c));
        EXPECT_EQ(0, wpa_ctrl_pending(c));

        // Command wrappers.
        size_t before = model.journal().size();
        // A null connection, the command "OK" and a null command are each refused with 1.
        EXPECT_EQ(1, wpa_ctrl_command(nullptr, "PING"));
        EXPECT_EQ(1, wpa_ctrl_command(c, "OK"));
        EXPECT_EQ(1, wpa_ctrl_command(c, nullptr));
        EXPECT_EQ(before, model.journal().size()) << "refused commands are not sent";
        // SAVE_CONFIG counts as success, while PING, although it is answered, and an unknown
        // command both give 1.
        EXPECT_EQ(0, wpa_ctrl_command(c, "SAVE_CONFIG"));
        EXPECT_EQ(1, wpa_ctrl_command(c, "PING"));
        EXPECT_EQ(1, wpa_ctrl_command(c, "NO_SUCH_THING"));
        // Null buffer and length are accepted; the reply is then not handed back.
        EXPECT_EQ(0, wpa_ctrl_command_reply(c, "SAVE_CONFIG", nullptr, nullptr));
        EXPECT_EQ(1, wpa_ctrl_command_reply(nullptr, "PING", nullptr, nullptr));
        char small[8];
        size_t smallLen = sizeof small;
        // The 8-byte buffer holds "0\n", the id of the first network added.
        EXPECT_EQ(0, wpa_ctrl_command_reply(c, "ADD_NETWORK", small, &smallLen));
        EXPECT_EQ("0\n", std::string(small, smallLen));
        smallLen = sizeof small;
        // The 3000-byte LONG reply set earlier is cut to the caller's 8 bytes less one, so
        // smallLen comes back as 7.
        EXPECT_EQ(0, wpa_ctrl_command_reply(c, "LONG", small, &smallLen)) << "the caller's size is used";
        EXPECT_EQ(7u, smallLen);

        // Events reach an attached client, read without a wait.
        model.reply("ATTACH", "OK\n");
        ASSERT_EQ(0, wpa_ctrl_attach(c));
        model.event("CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed");
        // The event arrives asynchronously, so the test waits until pending reports it.
        ASSERT_TRUE(qxtest::wait_for([&] { return wpa_ctrl_pending(c) == 1; }));
        len = sizeof buf;
        ASSERT_EQ(0, wpa_ctrl_recv(c, buf, &len));
        // Unlike the request callback, recv returns the event whole, with its "<2>" prefix.
        EXPECT_EQ("<2>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed", std::string(buf, len));
        len = sizeof buf;
        // With nothing left, recv returns a negative value at once instead of waiting.
        EXPECT_LT(wpa_ctrl_recv(c, buf, &len), 0);

        wpa_ctrl_close(c);
        // Closing removes the client's socket file.
        EXPECT_TRUE(client_sockets().empty());
    });
}

// An open must still succeed when the socket file name it would use next is already taken by a
// leftover file.
TEST(NetMgrWpaCtrl, StaleSocketFileIsReplaced) {
    qxtest::in_sandbox([] {
        make_dirs();
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(model.start());
        wpa_ctrl* first = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, first);
        auto names = client_sockets();
        ASSERT_EQ(1u, names.size());
        int pid = 0, n = 0;
        // Client socket names have the form wpa_ctrl_<pid>-<counter>, and the pid must be this
        // process's.
        ASSERT_EQ(2, std::sscanf(names[0].c_str(), "wpa_ctrl_%d-%d", &pid, &n));
        EXPECT_EQ(getpid(), pid);
        // The next name, held by a socket file an earlier process left.
        std::string stale = "/etc/tmpfs/wpa_ctrl_" + std::to_string(pid) + "-" + std::to_string(n + 1);
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, stale.c_str());
        // bind creates the file at that path, and close leaves it there, like a file from a
        // process that ended.
        ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        close(s);
        // The second open, which would take counter n+1, must still connect and get its own reply.
        wpa_ctrl* second = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, second);
        EXPECT_EQ("PONG\n", ask(second, "PING"));
        wpa_ctrl_close(second);
        wpa_ctrl_close(first);
        // Both closes must leave no files, so the stale name is gone as well.
        EXPECT_TRUE(client_sockets().empty());
    });
}

TEST(NetMgrWpaCtrl, ConcurrentOpensAndRequests) {
    qxtest::in_sandbox([] {
        make_dirs();
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(model.start());
        // Adds network 0 with ssid "Home" on its own connection, so the shared-connection readers
        // below have a known value to check.
        ASSERT_EQ("0\n", [&] {
            wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
            std::string r = ask(c, "ADD_NETWORK");
            ask(c, "SET_NETWORK 0 ssid \"Home\"");
            wpa_ctrl_close(c);
            return r;
        }());
        // Many opens at once: every connection has a name of its own, and
        // every one gets its own replies.
        std::vector<std::thread> threads;
        // Failures from all threads are counted here and checked once after every join.
        std::atomic<int> bad{0};
        // 8 threads each open, ping and close 10 times, 80 connections in all; a clash of names or
        // a crossed reply counts as bad.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) {
                    wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
                    if (!c || ask(c, "PING") != "PONG\n") ++bad;
                    wpa_ctrl_close(c);
                }
            });
        }
        // Two callers on one connection: one request at a time.
        wpa_ctrl* shared = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, shared);
        // Two threads send 50 requests each on one connection; a reply delivered to the wrong
        // caller would show up as the other command's text.
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    std::string r = t ? ask(shared, "PING") : ask(shared, "GET_NETWORK 0 ssid");
                    if (r != (t ? "PONG\n" : "\"Home\"")) ++bad;
                }
            });
        }
        for (auto& th : threads) th.join();
        wpa_ctrl_close(shared);
        EXPECT_EQ(0, bad.load());
        // Every connection's socket file is gone after all the closes.
        EXPECT_TRUE(client_sockets().empty());
    });
}

TEST(NetMgrWpaCtrl, LateReplyIsNotTakenForTheNextOne) {
    qxtest::in_sandbox([] {
        make_dirs();
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(model.start());
        wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, c);
        // The model holds back its reply to this command for 4300 ms.
        model.delay_next("SET_NETWORK 0 ssid \"x\"", 4300);
        auto t0 = std::chrono::steady_clock::now();
        // -2 is the timeout result; an elapsed time between 3.9 and 4.3 s shows the client gives
        // up after about 4 s, before the delayed reply.
        EXPECT_EQ(-2, wpa_ctrl_command(c, "SET_NETWORK 0 ssid \"x\""));
        EXPECT_GE(seconds_since(t0), 3.9);
        EXPECT_LT(seconds_since(t0), 4.3);
        // The late reply then arrives and is reported as pending.
        ASSERT_TRUE(qxtest::wait_for([&] { return wpa_ctrl_pending(c) == 1; }, std::chrono::seconds(3)));
        // The late "OK\n" is waiting; the next request gets its own reply.
        EXPECT_EQ("0\n", ask(c, "ADD_NETWORK"));
        EXPECT_EQ("PONG\n", ask(c, "PING"));
        wpa_ctrl_close(c);
    }, std::chrono::seconds(30));
}

TEST(NetMgrWpaCtrl, EventFloodDoesNotHoldTheCaller) {
    qxtest::in_sandbox([] {
        make_dirs();
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(model.start());
        wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ("PONG\n", ask(c, "PING"));
        // The model stops answering and keeps sending messages, so this request can only end by
        // timing out.
        model.silent(true);
        model.flood(500);
        auto t0 = std::chrono::steady_clock::now();
        g_messages.clear();
        char buf[2048];
        size_t len = sizeof buf;
        EXPECT_EQ(-2, wpa_ctrl_request(c, "PING", 4, buf, &len, keep_message));
        double took = seconds_since(t0);
        // -2 after 9.5 to 11 s shows the stream of messages does not stretch the wait without end,
        // and at least 15 messages reach the callback in that time.
        EXPECT_GE(took, 9.5);
        EXPECT_LT(took, 11.0);
        EXPECT_GE(g_messages.size(), 15u);
        // With the flood stopped and replies back on, a single PING shows the connection still
        // works.
        model.flood(0);
        model.silent(false);
        EXPECT_EQ("PONG\n", ask(c, "PING")) << "the connection stays usable";
        wpa_ctrl_close(c);
    }, std::chrono::seconds(40));
}

TEST(NetMgrWpaCtrl, NoSecretInTheLog) {
    struct {
        const char* cmd;
        const char* shown;
    } cases[] = {
        {"PING", "PING"},
        {"SET_NETWORK 0 ssid \"Home\"", "SET_NETWORK 0 ssid \"Home\""},
        {"SET_NETWORK 0 psk \"secret-pass\"", "SET_NETWORK 0 psk"},
        {"SET_NETWORK 12 wep_key0 0123456789", "SET_NETWORK 12 wep_key0"},
        {"SET_NETWORK 1 wep_key3 \"abcde\"", "SET_NETWORK 1 wep_key3"},
        {"SET_NETWORK 1 password \"eap-pass\"", "SET_NETWORK 1 password"},
        {"SET_NETWORK 1 key_mgmt WPA-PSK", "SET_NETWORK 1 key_mgmt WPA-PSK"},
        {"WPS_REG 00:11:22:33:44:55 12345670", "WPS_REG 00:11:22:33:44:55"},
        {"WPS_PIN any", "WPS_PIN any"},
        {"WPS_PIN any 12345670", "WPS_PIN any"},
        {"SET_NETWORK 0 psk", "SET_NETWORK 0 psk"},
        // The fields as wpa_supplicant takes them, empty ones too.
        {"WPS_REG  87654321", "WPS_REG "},
        {"WPS_PIN  12345670", "WPS_PIN "},
        {"SET_NETWORK 0  psk \"secret-pass\"", "SET_NETWORK 0 "},
        {"SET_NETWORK 0 psk  \"secret-pass\"", "SET_NETWORK 0 psk"},
        {"CTRL-RSP-PASSWORD-1:eap-pass", "CTRL-RSP-PASSWORD-1"},
    };
    // Each case gives the logged form of a command: the text after a password-like key, after the
    // PIN field of WPS_REG or WPS_PIN, or after the CTRL-RSP field is dropped. Fields split at
    // single spaces, so an empty field counts too: in "WPS_REG  87654321" the empty address field
    // is kept and the PIN dropped.
    for (const auto& k : cases) {
        char out[256];
        EXPECT_STREQ(k.shown, netmgr_wpa_loggable(k.cmd, std::strlen(k.cmd), out, sizeof out)) << k.cmd;
    }
    qxtest::in_sandbox([] {
        make_dirs();
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        ASSERT_TRUE(model.start());
        wpa_ctrl* c = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, c);
        model.configure(0, {});
        std::string log;
        {
            // While err exists, what is written to descriptor 2 is captured, and err.text()
            // returns it.
            qxtest::FdCapture err("/tmp/wpa-ctrl-stderr", 2);
            EXPECT_EQ(0, wpa_ctrl_command(c, "SET_NETWORK 0 psk \"secret-pass\""));
            model.silent(true);
            model.delay_next("x", 0);
            // The command is refused for the null connection, and the log line it writes must not
            // show the key either.
            EXPECT_EQ(1, wpa_ctrl_command(nullptr, "SET_NETWORK 0 wep_key0 \"abcde\""));
            log = err.text();
        }
        EXPECT_NE(std::string::npos, log.find("SET_NETWORK 0 psk")) << log;
        EXPECT_EQ(std::string::npos, log.find("secret-pass")) << log;
        EXPECT_EQ(std::string::npos, log.find("abcde")) << log;
        // The model received the psk command exactly as sent, while the log showed only its name.
        EXPECT_EQ(1u, model.journal().size());
        EXPECT_EQ("SET_NETWORK 0 psk \"secret-pass\"", model.journal()[0]);
        wpa_ctrl_close(c);
    });
}
