// Joining scanned networks: the commands wpa_supplicant gets (the WiFi model
// keeps them), the mirror of its networks and the password rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netmgr/netmgr_wifi.h"
#include "sim/tools/lib/wifi_model.h"
#include "netmgr/netmgr_support.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

using V = std::vector<std::string>;

namespace {

using nmtest::kFallback;

// Builds one key=value scan block. n becomes the last digit of the BSSID, so n from 1 to 9 gives
// distinct BSSIDs.
std::string bss(int n, const std::string& ssid, const std::string& flags) {
    return "bssid=00:11:22:33:44:0" + std::to_string(n) + "\nfreq=2437\nqual=0\nnoise=-92\nlevel=-60\nflags=" + flags +
           "\nssid=" + ssid + "\n";
}

// The commands since the last call.
struct Journal {
    // The journal is sliced from seen to its end, so this relies on the model's journal only
    // growing.
    qxsim::WifiModel& model;
    size_t seen = 0;
    V take() {
        V all = model.journal();
        V out(all.begin() + static_cast<long>(seen), all.end());
        // After this, a take with no new commands returns an empty list.
        seen = all.size();
        return out;
    }
};

// The destructor body runs netmgr_wifi_stop before any member is destroyed. The model is declared
// first, so it is destroyed last and is still up while the WiFi side stops.
struct Board {
    qxsim::WifiModel model{QX_WPA_CTRL_PATH};
    qxtest::OsalBoard osal;
    QX_NetMgr_Instance inst;
    Journal journal{model};
    Board() {
        // The -p flag keeps this at 0 when the directories already exist.
        EXPECT_EQ(0, system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant /home/plovan_rwdata/network"));
        EXPECT_TRUE(model.start());
        // Networks given no user key are sent the fallback secret as psk, as the kinds table
        // expects.
        netmgr_wifi_set_secrets(kFallback, "99999");
    }
    ~Board() { netmgr_wifi_stop(&inst); }
    // Each call parses one block and appends one network. The indices later passed to enable and
    // password are 1-based positions in scan order.
    void scan(int n, const std::string& ssid, const std::string& flags) {
        std::string t = bss(n, ssid, flags);
        EXPECT_EQ(0, netmgr_wifi_parse(&inst, t.data(), t.size()));
    }
};

// The leading space lets kGroup be appended straight to "SET_NETWORK 4", while substr(1) drops the
// space for the table entries.
const std::string kGroup = " group TKIP CCMP WEP104 WEP40";

}  // namespace

TEST(NetMgrWifiNet, JoinByKind) {
    qxtest::in_sandbox([] {
        Board b;
        struct {
            const char* flags;
            V settings;  // after ssid, before select ("%" is the id)
        } kinds[] = {
            {"[ESS]", {"key_mgmt NONE"}},
            {"[WEP][ESS]", {"key_mgmt NONE", "auth_alg SHARED"}},
            {"[WPA-PSK-TKIP][ESS]",
             {"key_mgmt WPA-PSK", "proto WPA", "pairwise CCMP TKIP", kGroup.substr(1),
              std::string("psk \"") + kFallback + "\""}},
            {"[WPA-EAP-TKIP][ESS]",
             {"key_mgmt WPA-EAP", "proto WPA", "pairwise CCMP TKIP", kGroup.substr(1),
              std::string("psk \"") + kFallback + "\""}},
            {"[WPA2-PSK-CCMP][ESS]",
             {"key_mgmt WPA-PSK", "proto WPA2", "pairwise CCMP TKIP", kGroup.substr(1),
              std::string("psk \"") + kFallback + "\""}},
            {"[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]",
             {"key_mgmt WPA-PSK", "proto WPA2", "pairwise CCMP TKIP", kGroup.substr(1),
              std::string("psk \"") + kFallback + "\""}},
        };
        // n is the scan index, the BSSID digit and the suffix of the SSID. The model starts empty,
        // so the n-th ADD_NETWORK gets id n-1, for example Net3 gets id 2.
        int n = 0;
        for (const auto& k : kinds) {
            ++n;
            std::string ssid = "Net" + std::to_string(n);
            b.scan(n, ssid, k.flags);
            // This discards anything sent while parsing, so only the commands caused by enable are
            // compared.
            b.journal.take();
            ASSERT_EQ(0, netmgr_wifi_enable(&b.inst, n)) << k.flags;
            std::string id = std::to_string(n - 1);
            // A new network is sent as LIST_NETWORKS, ADD_NETWORK, the quoted ssid, the settings
            // of its kind, and then SELECT_NETWORK with a trailing newline.
            V want{"LIST_NETWORKS", "ADD_NETWORK", "SET_NETWORK " + id + " ssid \"" + ssid + "\""};
            for (const auto& s : k.settings) want.push_back("SET_NETWORK " + id + " " + s);
            want.push_back("SELECT_NETWORK " + id + "\n");
            EXPECT_EQ(want, b.journal.take()) << k.flags;
            {
                std::lock_guard<std::mutex> g(b.inst.mutex);
                EXPECT_EQ(3, b.inst.wifi);
            }
            // selected holds the 1-based scan index, not the wpa_supplicant id.
            EXPECT_EQ(n, netmgr_wifi_side(&b.inst)->selected);
            EXPECT_EQ("ESSID: " + ssid + "\n", qxtest::slurp(QX_NETMGR_ESSID_FILE));
        }
        // Enabling a known network again rewrites it; the WPA2 one keeps its
        // fallback passphrase.
        ASSERT_EQ(0, netmgr_wifi_enable(&b.inst, 5));
        // A network already in the mirror gets no ADD_NETWORK. Its settings come in another order
        // (proto before key_mgmt) under id 4, the id it got as the fifth network.
        EXPECT_EQ((V{"LIST_NETWORKS", "SET_NETWORK 4 ssid \"Net5\"", "SET_NETWORK 4 proto WPA2",
                     "SET_NETWORK 4 key_mgmt WPA-PSK", "SET_NETWORK 4 pairwise CCMP TKIP", "SET_NETWORK 4" + kGroup,
                     std::string("SET_NETWORK 4 psk \"") + kFallback + "\"", "SELECT_NETWORK 4\n"}),
                  b.journal.take());
        // Unknown index, refused ADD_NETWORK (not network 0).
        EXPECT_EQ(1, netmgr_wifi_enable(&b.inst, 42));
        // Refused is the seventh scanned network, which is why enable gets index 7 even though its
        // BSSID digit is 9.
        b.scan(9, "Refused", "[ESS]");
        b.model.reply("ADD_NETWORK", "FAIL\n");
        b.journal.take();
        EXPECT_EQ(1, netmgr_wifi_enable(&b.inst, 7));
        // After the FAIL reply, nothing further is sent, so no SET_NETWORK reaches id 0.
        EXPECT_EQ((V{"LIST_NETWORKS", "ADD_NETWORK"}), b.journal.take());
        // The six successful adds are mirrored. The re-enable of Net5 added no entry and the
        // refused one left none.
        EXPECT_EQ(6u, netmgr_wifi_side(&b.inst)->wpaCache.size());
    });
}

TEST(NetMgrWifiNet, FetchedNetworksAndExactNames) {
    qxtest::in_sandbox([] {
        Board b;
        // Network 0 has no pairwise entry, so the model answers its GET_NETWORK with FAIL.
        b.model.configure(0, {{"ssid", "\"Home-5G\""}, {"proto", "WPA2"}, {"key_mgmt", "WPA-PSK"}});
        b.model.configure(1, {{"ssid", "\"Home\""}, {"proto", "WPA2"}, {"key_mgmt", "WPA-PSK"},
                              {"pairwise", "CCMP"}});
        ASSERT_EQ(0, netmgr_wifi_fetch(&b.inst));
        // The fetch lists the networks and then asks proto, key_mgmt and pairwise for each one, in
        // id order.
        EXPECT_EQ((V{"LIST_NETWORKS", "GET_NETWORK 0 proto", "GET_NETWORK 0 key_mgmt", "GET_NETWORK 0 pairwise",
                     "GET_NETWORK 1 proto", "GET_NETWORK 1 key_mgmt", "GET_NETWORK 1 pairwise"}),
                  b.journal.take());
        auto& cache = netmgr_wifi_side(&b.inst)->wpaCache;
        ASSERT_EQ(2u, cache.size());
        EXPECT_EQ("Home-5G", *cache.front().ssid);
        EXPECT_FALSE(cache.front().pairwise) << "FAIL leaves it unset";
        EXPECT_EQ("CCMP", *cache.back().pairwise);

        // "Home" is scanned as WPA: the stored "WPA2" stays; the user's key
        // goes to "Home", not to "Home-5G".
        b.scan(1, "Home", "[WPA-PSK-TKIP][ESS]");
        b.journal.take();
        // 63 characters is the longest WPA key the PasswordRules table accepts.
        std::string key(63, 'k');
        EXPECT_EQ(0, netmgr_wifi_password(&b.inst, 1, key.c_str()));
        V sent = b.journal.take();
        EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "SET_NETWORK 1 proto WPA2"));
        EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "SET_NETWORK 1 psk \"" + key + "\""));
        EXPECT_EQ("SELECT_NETWORK 1\n", sent.back());
        // An exact name match means no command may touch network 0, whose SSID only starts with
        // "Home".
        for (const auto& s : sent) EXPECT_EQ(std::string::npos, s.find("SET_NETWORK 0")) << s;
    });
}

// Per the table, a WPA key must have 8 to 63 characters. A WEP key of 5 or 13 characters is sent
// quoted, while 10 or 26 characters are sent bare. Open networks and unknown indices are refused.
TEST(NetMgrWifiNet, PasswordRules) {
    qxtest::in_sandbox([] {
        Board b;
        b.scan(1, "Wpa", "[WPA2-PSK-CCMP][ESS]");
        b.scan(2, "Wep", "[WEP][ESS]");
        b.scan(3, "Open", "[ESS]");
        ASSERT_EQ(0, netmgr_wifi_enable(&b.inst, 1));
        ASSERT_EQ(0, netmgr_wifi_enable(&b.inst, 2));
        ASSERT_EQ(0, netmgr_wifi_enable(&b.inst, 3));
        struct {
            int index;
            std::string key;
            int rc;
            std::string command;  // "" when no key command is sent
        } cases[] = {
            {1, std::string(63, 'p'), 0, "SET_NETWORK 0 psk \"" + std::string(63, 'p') + "\""},
            {1, std::string(8, 'p'), 0, "SET_NETWORK 0 psk \"pppppppp\""},
            {1, std::string(64, 'q'), 1, ""},
            {1, std::string(7, 'q'), 1, ""},
            {2, "abcde", 0, "SET_NETWORK 1 wep_key0 \"abcde\""},
            {2, "abcdefghijklm", 0, "SET_NETWORK 1 wep_key0 \"abcdefghijklm\""},
            {2, "0123456789", 0, "SET_NETWORK 1 wep_key0 0123456789"},
            {2, std::string(26, 'a'), 0, "SET_NETWORK 1 wep_key0 " + std::string(26, 'a')},
            {2, "abcdefg", 1, ""},
            {3, "abcde", 1, ""},  // an open network has no key
            {9, "abcde", 1, ""},
        };
        std::string log;
        {
            // Capturing descriptor 2 collects whatever the calls print to stderr, so the log can
            // be searched for key text.
            qxtest::FdCapture err("/tmp/wifi-net-stderr", 2);
            for (const auto& c : cases) {
                b.journal.take();
                EXPECT_EQ(c.rc, netmgr_wifi_password(&b.inst, c.index, c.key.c_str())) << c.key;
                V sent = b.journal.take();
                bool keySent = false;
                // A refused key must not appear in any command, not only in the key command.
                for (const auto& s : sent) keySent |= s.find(c.key) != std::string::npos;
                if (c.command.empty()) {
                    EXPECT_FALSE(keySent) << c.key;
                } else {
                    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), c.command)) << c.key;
                    // Each accepted key ends with SELECT_NETWORK for id index-1, for example index
                    // 2 gives id 1.
                    EXPECT_EQ("SELECT_NETWORK " + std::to_string(c.index - 1) + "\n", sent.back());
                }
            }
            log = err.text();
        }
        // No key from any case reaches the log, whether it was accepted or refused.
        for (const auto& c : cases) EXPECT_EQ(std::string::npos, log.find(c.key)) << c.key;
        EXPECT_EQ(std::string::npos, log.find(kFallback));
        // The psk command itself is still logged, with its key text left out.
        EXPECT_NE(std::string::npos, log.find("SET_NETWORK 0 psk"));
    });
}
