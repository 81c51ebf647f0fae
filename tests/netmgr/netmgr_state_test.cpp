// The link state machine on its own (no kernel links): the count of links up
// follows the carrier whatever the WiFi side does with its state word.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "netmgr/netmgr_internal.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"

using qxtest::DcEvent;

namespace {

const unsigned kUpFlags = IFF_UP | IFF_RUNNING | 0x10000;  // with carrier (IFF_LOWER_UP)
const unsigned kNoCarrier = IFF_UP;

}  // namespace

TEST(NetMgrStates, CountFollowsTheCarrier) {
    qxtest::OsalBoard osal;
    QX_NetMgr_Instance inst;  // not published: its configuration tasks end at once
    inst.callback = qxtest::record_dc_event;
    qxtest::take_dc_events();
    struct Step {
        const char* what;
        int setWifi;  // the WiFi side's word before the report (-1: leave)
        const char* name;
        unsigned flags;
        int rc, wifi, wired, overall, linksUp;
        std::vector<DcEvent> events;
    } steps[] = {
        {"wifi comes up at start", -1, "wlif0", kUpFlags, 0, 1, 2, 1, 1, {}},
        {"wired at start, no carrier", -1, "eth0", kNoCarrier, 0, 1, 2, 1, 1, {}},
        {"a scan holds the word; carrier lost", 5, "wlif0", kNoCarrier, 0, 5, 2, 0, 0, {}},
        {"carrier back during the scan", -1, "wlif0", kUpFlags, 0, 5, 2, 1, 1, {}},
        {"again: counted once", -1, "wlif0", kUpFlags, 0, 5, 2, 1, 1, {}},
        {"a WPS session ended by CheckFinished",
         0,
         "wlif0",
         kUpFlags,
         0,
         1,
         2,
         1,
         1,
         {{QX_DC_EVENT_NET_LINK, 2, 1}}},
        {"wired plugged in", -1, "eth0", kUpFlags, 0, 1, 1, 1, 2, {}},
        {"wifi lost", -1, "wlif0", kNoCarrier, 0, 0, 1, 1, 1, {{QX_DC_EVENT_NET_LINK, 2, 0}}},
        {"wifi lost again: nothing", -1, "wlif0", kNoCarrier, 0, 0, 1, 1, 1, {}},
        {"wired out: all links down", -1, "eth0", kNoCarrier, 0, 0, 0, 0, 0, {{QX_DC_EVENT_NET_LINK, 1, 0}}},
        {"up but not running: nothing", -1, "eth0", IFF_UP | 0x10000, 0, 0, 0, 0, 0, {}},
        {"wired back", -1, "eth0", kUpFlags, 0, 0, 1, 1, 1, {{QX_DC_EVENT_NET_LINK, 1, 1}}},
        {"kind 3 is only logged", -1, "mon0", kUpFlags, 1, 0, 1, 1, 1, {}},
        {"other names are ignored", -1, "lo", kUpFlags, 1, 0, 1, 1, 1, {}},
    };
    for (const auto& s : steps) {
        if (s.setWifi >= 0) {
            std::lock_guard<std::mutex> g(inst.mutex);
            inst.wifi = s.setWifi;
        }
        EXPECT_EQ(netmgr_check_link(&inst, s.name, std::string(s.name) == "eth0" ? 2 : 3, s.flags), s.rc)
            << s.what;
        std::lock_guard<std::mutex> g(inst.mutex);
        EXPECT_EQ(inst.wifi, s.wifi) << s.what;
        EXPECT_EQ(inst.wired, s.wired) << s.what;
        EXPECT_EQ(inst.overall, s.overall) << s.what;
        EXPECT_EQ(inst.linksUp, s.linksUp) << s.what;
        EXPECT_EQ(qxtest::take_dc_events(), s.events) << s.what;
    }
    // The internet state fell to 0 with the last link.
    EXPECT_EQ(inst.internet, 0);
    // Records: two, in the order the links came.
    EXPECT_EQ(inst.ifaces[0].name, "wlif0");
    EXPECT_EQ(inst.ifaces[1].name, "eth0");
    EXPECT_TRUE(inst.ifaces[2].name.empty());
    // WiFi's configuration task was joined when its link went down; the
    // wired one's is kept until its link goes down.
    EXPECT_EQ(inst.ifaces[0].task, nullptr);
    ASSERT_NE(inst.ifaces[1].task, nullptr);
    EXPECT_EQ(QX_OSAL_Task_Join(&inst.ifaces[1].task), QX_OK);
}
