// wpa_supplicant's unsolicited messages: WiFi state, record status, events.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "netmgr/netmgr_wifi.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

using qxtest::DcEvent;

// Record 0 is bound to wlif0 with status 6, then each case sets the WiFi word, feeds one message
// and checks the word, the record status and the events. Per the table, a connection sets status
// 7, a disconnection sets 8, and every other message leaves the status as the previous case left
// it.
TEST(NetMgrWifiEvents, HandlerTable) {
    qxtest::in_sandbox([] {
        // wlif0 must exist so that if_nametoindex gives record 0 a nonzero index.
        ASSERT_EQ(0, system("ip link add wlif0 type veth peer name ap0"));
        qxtest::OsalBoard osal;
        QX_NetMgr_Instance inst;
        inst.callback = qxtest::record_dc_event;
        inst.ifaces[0].name = "wlif0";
        inst.ifaces[0].index = static_cast<int>(if_nametoindex("wlif0"));
        inst.ifaces[0].status = 6;
        qxtest::take_dc_events();
        const std::vector<DcEvent> kConnected{{QX_DC_EVENT_WIFI_CONNECTED, 2, 1}};
        struct {
            std::string text;
            size_t len;  // 0: the whole text
            int wifiBefore, wifiAfter, status;
            std::vector<DcEvent> events;
        } cases[] = {
            {"CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0 id_str=]", 0, 3, 6, 7, kConnected},
            {"CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=3", 0, 6, 6, 8, {}},
            {"WPS-AP-AVAILABLE", 0, 9, 9, 8, {}},
            {"WPS-AP-AVAILABLE-PBC", 0, 9, 9, 8, {}},
            {"WPS-SUCCESS ", 0, 9, 6, 8, kConnected},
            {"CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully", 0, 9, 6, 8, kConnected},
            {"WPA: Key negotiation completed with 00:11:22:33:44:55 [PTK=CCMP GTK=CCMP]", 0, 9, 6, 8, kConnected},
            {"CTRL-EVENT-EAP-FAILURE EAP authentication failed", 0, 9, 9, 8, {}},
            {"CTRL-EVENT-SCAN-RESULTS ", 0, 5, 5, 8, {}},
            {"CTRL-EVENT-CONNECTED - Connection", 10, 3, 3, 8, {}},  // cut short: not a connection
            {"CTRL-EVENT-CONN", 0, 3, 3, 8, {}},
            {"", 0, 3, 3, 8, {}},
            {"CTRL-EVENT-CONNECTED", 0, 3, 6, 7, kConnected},
        };
        for (const auto& c : cases) {
            {
                // The word is written under inst.mutex, the same lock the checks below take.
                std::lock_guard<std::mutex> g(inst.mutex);
                inst.wifi = c.wifiBefore;
            }
            // A nonzero len cuts the text: length 10 leaves "CTRL-EVENT", which must not count as
            // a connection, so the handler matches within len bytes and not up to the terminating
            // NUL.
            netmgr_wifi_event(&inst, c.text.c_str(), c.len ? c.len : c.text.size());
            std::lock_guard<std::mutex> g(inst.mutex);
            EXPECT_EQ(c.wifiAfter, inst.wifi) << c.text;
            EXPECT_EQ(c.status, inst.ifaces[0].status) << c.text;
            EXPECT_EQ(c.events, qxtest::take_dc_events()) << c.text;
        }
        // Without a callback the state stays.
        inst.callback = nullptr;
        // With a callback, WPS-SUCCESS on word 9 moved it to 6. Without one, the word must stay at
        // 9. The length 11 is the text without the trailing space used in the table.
        inst.wifi = 9;
        netmgr_wifi_event(&inst, "WPS-SUCCESS", 11);
        EXPECT_EQ(9, inst.wifi);
    });
}
