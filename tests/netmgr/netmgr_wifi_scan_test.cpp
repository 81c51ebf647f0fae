// Scan results from BSS texts: the cache, report indexes and report lines.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "netmgr/netmgr_wifi.h"
#include "sim/tools/lib/wifi_model.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

namespace {

// Builds one BSS description in the key=value form the parser reads. Frequency, beacon interval,
// capabilities and tsf are fixed; qual defaults to "0" and noise to "-92".
std::string bss(const std::string& bssid, const std::string& ssid, const std::string& flags, const std::string& level,
                const std::string& qual = "0", const std::string& noise = "-92") {
    std::string t = "id=3\nbssid=" + bssid + "\nfreq=2437\nbeacon_int=100\ncapabilities=0x0411\nqual=" + qual +
                    "\nnoise=" + noise + "\nlevel=" + level + "\ntsf=0000000000000000\n";
    // An empty flags argument drops the flags line entirely. The "a value runs to its line end"
    // step relies on this and expects encrypttype NONE.
    if (!flags.empty()) t += "flags=" + flags + "\n";
    // ssid is written last, so an SSID such as "a=b" is still read up to its own newline.
    return t + "ssid=" + ssid + "\n";
}

// The report lines sent since the last call (read from the buffer now).
std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Drains every recorded event, so each call returns only what was sent since the previous one.
    for (const auto& e : qxtest::take_dc_events()) {
        EXPECT_EQ(QX_DC_EVENT_WIFI_SCAN_ENTRY, e.code);
        // p1 and p2 are a pointer and a length into the manager's report buffer. The text is
        // copied at once because that buffer is reused (see ReportBufferRewinds).
        out.emplace_back(reinterpret_cast<const char*>(e.p1), static_cast<size_t>(e.p2));
    }
    return out;
}

// A failed ASSERT here only leaves this helper, not the test that called it.
void prepare(qxsim::WifiModel& model) {
    ASSERT_EQ(0, system("mkdir -p /etc/tmpfs /home/plovan/root/wpa_supplicant"));
    ASSERT_TRUE(model.start());
}

}  // namespace

// Signal rows: a nonzero qual is the result whatever the level (70 for levels -60 and 200, and -5
// stays -5). With qual 0 the level decides, e.g. -60 gives 100 and 200 gives 56.
TEST(NetMgrWifiScan, SignalAndKind) {
    struct {
        int qual, level, signal;
    } signals[] = {{0, 200, 56}, {0, -60, 100}, {70, -60, 70}, {70, 200, 70}, {0, 157, 1},
                   {0, 233, 98}, {0, 234, 100}, {0, 156, 0},   {0, 0, 0},     {-5, 200, -5}};
    for (const auto& s : signals) EXPECT_EQ(s.signal, netmgr_wifi_signal(s.qual, s.level)) << s.qual << " " << s.level;
    struct {
        const char* flags;
        int previous, kind, wps;
    } kinds[] = {
        {nullptr, 6, 0, 0},
        {"[WPA-EAP-CCMP][ESS]", 0, 5, 0},
        {"[WPA-EAP-CCMP][WPA2-EAP-CCMP][ESS]", 0, 9, 0},
        {"[WPA-PSK-TKIP][ESS]", 0, 4, 0},
        {"[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]", 0, 8, 0},
        {"[WPA2-EAP-CCMP][ESS]", 0, 7, 0},
        {"[WPA2-EAP-CCMP][WPA-EAP-TKIP]", 0, 9, 0},
        {"[WPA2-PSK-CCMP][ESS]", 0, 6, 0},
        {"[WPA2-PSK-CCMP][WPA-PSK-TKIP][ESS]", 0, 8, 0},
        {"[WEP][ESS]", 0, 1, 0},
        {"[WPS][ESS]", 0, 0, 1},
        {"[WPS][ESS]", 6, 6, 1},
        {"[ESS]", 6, 0, 0},
        {"", 6, 0, 0},
    };
    // Kind rows: a flags text with only WPS keeps the previous kind (6 stays 6) and sets wps.
    // Null, empty and "[ESS]" give 0 even when the previous kind was 6.
    for (const auto& k : kinds) {
        // Reset for each row, so a row whose flags set no WPS bit is checked against 0.
        int wps = 0;
        EXPECT_EQ(k.kind, netmgr_wifi_auth(k.flags, k.previous, &wps)) << (k.flags ? k.flags : "none");
        EXPECT_EQ(k.wps, wps) << (k.flags ? k.flags : "none");
    }
}

TEST(NetMgrWifiScan, CacheIndexesAndReportLines) {
    qxtest::in_sandbox([] {
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        prepare(model);
        qxtest::OsalBoard osal;
        QX_NetMgr_Instance inst;
        inst.callback = qxtest::record_dc_event;
        // Clears events left over from setup, so the first step sees only its own report line.
        qxtest::take_dc_events();
        using V = std::vector<std::string>;
        struct Step {
            const char* what;
            std::string text;
            int rc;
            V lines;
        } steps[] = {
            {"first network", bss("00:11:22:33:44:01", "Home", "[WPA2-PSK-CCMP][ESS]", "-60"), 0,
             V{"index=1,ssid=\"Home\",encrypttype=\"WPA2\",signal_strength=100\n"}},
            {"same BSSID again: kept once, not reported", bss("00:11:22:33:44:01", "Home", "[WPA2-PSK-CCMP]", "-60"),
             0, V{}},
            {"level 200", bss("00:11:22:33:44:02", "Cafe", "[ESS]", "200"), 0,
             V{"index=2,ssid=\"Cafe\",encrypttype=\"NONE\",signal_strength=56\n"}},
            {"qual wins, mixed PSK", bss("00:11:22:33:44:03", "Work", "[WPA2-PSK-CCMP][WPA-PSK-TKIP][ESS]", "200", "70"),
             0, V{"index=3,ssid=\"Work\",encrypttype=\"WPA/WPA2\",signal_strength=70\n"}},
            {"WEP", bss("00:11:22:33:44:04", "Old", "[WEP][ESS]", "157"), 0,
             V{"index=4,ssid=\"Old\",encrypttype=\"WEP\",signal_strength=1\n"}},
            {"noise 0 and a one-letter SSID are values", bss("00:11:22:33:44:05", "Z", "[WPA-EAP-CCMP]", "-70", "0", "0"),
             0, V{"index=5,ssid=\"Z\",encrypttype=\"WPA\",signal_strength=100\n"}},
            {"a value runs to its line end", bss("00:11:22:33:44:06", "a=b", "", "-70"), 0,
             V{"index=6,ssid=\"a=b\",encrypttype=\"NONE\",signal_strength=100\n"}},
            {"no level", "bssid=00:11:22:33:44:07\nfreq=2412\nnoise=-92\nssid=X\n", 1, V{}},
            {"level without value", "bssid=00:11:22:33:44:07\nfreq=2412\nnoise=-92\nlevel=\nssid=X\n", 1, V{}},
            {"a short key", "bssid=00:11:22:33:44:07\nfreq=2412\nnoise=-92\nlevel=1\nssid=X\nx=1\n", 1, V{}},
            {"an empty text", "", 1, V{}},
            {"carriage returns; missing flags and a bare key are warnings",
             "bssid=00:11:22:33:44:08\r\nfreq=2412\r\nnoise=-92\r\nlevel=-50\r\nage\r\nssid=CR\r\n", 0,
             V{"index=7,ssid=\"CR\",encrypttype=\"NONE\",signal_strength=100\n"}},
            {"known network, new SSID, reported again under its index",
             bss("00:11:22:33:44:01", "Home2", "[WPA2-PSK-CCMP]", "200"), 0,
             V{"index=1,ssid=\"Home2\",encrypttype=\"WPA2\",signal_strength=56\n"}},
            {"a new one after the reordered rescan takes a free index",
             bss("00:11:22:33:44:09", "New", "[WPA-PSK-TKIP]", "200"), 0,
             V{"index=8,ssid=\"New\",encrypttype=\"WPA\",signal_strength=56\n"}},
            {"WPS only keeps the stored kind", bss("00:11:22:33:44:03", "Work", "[WPS][ESS]", "200"), 0,
             V{"index=3,ssid=\"Work\",encrypttype=\"WPA/WPA2\",signal_strength=56\n"}},
        };
        // The steps share one cache, so indexes depend on order. Rejected texts (rc 1) take no
        // index, which makes the CR network 7. A known BSSID keeps its index (1) under a new SSID,
        // and the WPS-only flags keep WPA/WPA2 for index 3.
        for (const auto& s : steps) {
            EXPECT_EQ(s.rc, netmgr_wifi_parse(&inst, s.text.data(), s.text.size())) << s.what;
            EXPECT_EQ(s.lines, lines()) << s.what;
        }
        auto* side = netmgr_wifi_side(&inst);
        std::set<int> indexes;
        for (const auto& e : side->cache) indexes.insert(e.index);
        // Eight BSSIDs were accepted (..01 to ..06, ..08 and ..09), and each must hold its own
        // index.
        EXPECT_EQ(side->cache.size(), indexes.size()) << "indexes stay distinct";
        EXPECT_EQ(8u, side->cache.size());
        netmgr_wifi_stop(&inst);
    });
}

TEST(NetMgrWifiScan, ReportBufferRewinds) {
    qxtest::in_sandbox([] {
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        prepare(model);
        qxtest::OsalBoard osal;
        QX_NetMgr_Instance inst;
        inst.callback = qxtest::record_dc_event;
        qxtest::take_dc_events();
        // Lines of 755 bytes: five fit, the sixth would end past byte 4,095
        // and is not sent; the seventh starts at the beginning again.
        std::string ssid(700, 's');
        std::vector<qxtest::DcEvent> sent;
        for (int i = 1; i <= 7; ++i) {
            // The BSSIDs ..45:01 to ..45:07 differ, so every text is a new network whose index
            // equals i.
            std::string text = bss("00:11:22:33:45:0" + std::to_string(i), ssid, "", "-50");
            EXPECT_EQ(0, netmgr_wifi_parse(&inst, text.data(), text.size()));
            auto ev = qxtest::take_dc_events();
            EXPECT_EQ(i == 6 ? 0u : 1u, ev.size()) << i;
            if (!ev.empty()) sent.push_back(ev[0]);
        }
        ASSERT_EQ(6u, sent.size());
        EXPECT_EQ(755, sent[0].p2);
        // Lines one to five sit back to back: line i starts 755 × i bytes after the first.
        for (int i = 1; i < 5; ++i) EXPECT_EQ(sent[0].p1 + 755u * static_cast<unsigned>(i), sent[i].p1);
        // The seventh line starts where the first did. The unsent sixth still took index 6, so
        // this line carries index 7.
        EXPECT_EQ(sent[0].p1, sent[5].p1);
        EXPECT_EQ("index=7,ssid=\"" + ssid + "\",encrypttype=\"NONE\",signal_strength=100\n",
                  std::string(reinterpret_cast<const char*>(sent[5].p1), 755));
        netmgr_wifi_stop(&inst);
    });
}

TEST(NetMgrWifiScan, ScanAndReadResults) {
    qxtest::in_sandbox([] {
        qxsim::WifiModel model(QX_WPA_CTRL_PATH);
        prepare(model);
        qxtest::OsalBoard osal;
        QX_NetMgr_Instance inst;
        inst.callback = qxtest::record_dc_event;
        inst.ifaces[0].name = "wlif0";
        qxtest::take_dc_events();
        // 40 bytes is below the length the reader accepts, while the 41-byte text on the next line
        // is counted.
        model.add_bss(std::string(40, 'x'));  // too short: skipped
        model.add_bss("bssid=00:11:22:33:44:99\nfreq=2412\nlevel=1");  // 41 bytes, no SSID: counted, not reported
        // Twelve networks, Net10 to Net21, of which only the first nine are reported.
        for (int i = 10; i < 22; ++i)
            model.add_bss(bss("00:11:22:33:46:" + std::to_string(i), "Net" + std::to_string(i), "[ESS]", "-50"));
        // The scan request alone sets the WiFi state to 5 and sends nothing but "SCAN" to the
        // daemon.
        ASSERT_EQ(0, netmgr_wifi_scan(&inst));
        {
            std::lock_guard<std::mutex> g(inst.mutex);
            EXPECT_EQ(5, inst.wifi);
        }
        EXPECT_EQ(std::vector<std::string>{"SCAN"}, model.journal());
        wpa_ctrl* mon = wpa_ctrl_open(QX_WPA_CTRL_PATH);
        ASSERT_NE(nullptr, mon);
        // The reader returns 10: nine entry events plus the scan-done event, matching the event
        // count below.
        EXPECT_EQ(10, netmgr_wifi_read_scan(&inst, mon));
        auto ev = qxtest::take_dc_events();
        ASSERT_EQ(10u, ev.size());  // BSS 2..10: nine networks, then scan done
        EXPECT_EQ((qxtest::DcEvent{QX_DC_EVENT_WIFI_SCAN_DONE, 3, 1}), ev.back());
        // The short text and the SSID-less one take no index, so Net10 becomes index 1 and the
        // ninth entry, Net18, index 9.
        EXPECT_EQ("index=9,ssid=\"Net18\",encrypttype=\"NONE\",signal_strength=100\n",
                  std::string(reinterpret_cast<const char*>(ev[8].p1), static_cast<size_t>(ev[8].p2)));
        {
            std::lock_guard<std::mutex> g(inst.mutex);
            // Reading the results moves both the WiFi state and the interface's status to 6.
            EXPECT_EQ(6, inst.wifi);
            EXPECT_EQ(6, inst.ifaces[0].status);
        }
        auto journal = model.journal();
        EXPECT_EQ("BSS 10", journal.back()) << "eleven descriptions at most";
        wpa_ctrl_close(mon);
        // The stop runs while the sandbox still exists, so the manager's WiFi side is torn down
        // before the sandbox goes.
        netmgr_wifi_stop(&inst);
    });
}
