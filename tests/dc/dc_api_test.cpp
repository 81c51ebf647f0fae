// Start and stop of device control in the sandbox: one set of monitors however
// often it is started, none left after the stop, and a clean start again.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc/DC_Api.h"
#include "dc/dev_manager.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using qxtest::ImageFs;
using qxtest::PlugBus;

namespace {

struct Ev {
    uint32_t code;
    uintptr_t cls;
    intptr_t slot;
    bool operator==(const Ev& o) const { return code == o.code && cls == o.cls && slot == o.slot; }
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << std::hex << "{0x" << e.code << std::dec << ", " << e.cls << ", " << e.slot << "}";
}

std::mutex g_m;
std::vector<Ev> g_events;

void on_event(uint32_t code, uintptr_t p1, uintptr_t p2) {
    std::lock_guard<std::mutex> lk(g_m);
    g_events.push_back({code, p1, static_cast<intptr_t>(p2)});
}

std::vector<Ev> take_events() {
    std::lock_guard<std::mutex> lk(g_m);
    std::vector<Ev> out;
    out.swap(g_events);
    return out;
}

size_t event_count() {
    std::lock_guard<std::mutex> lk(g_m);
    return g_events.size();
}

size_t thread_count() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

bool is_mount(const std::string& dir) {
    std::ifstream f("/proc/mounts");
    std::string src, mp, rest;
    while (f >> src >> mp && std::getline(f, rest))
        if (mp == dir) return true;
    return false;
}

void plug_stick(const char* disk) {
    qxtest::plug(disk, qxtest::make_image(std::string("/tmp/") + disk + ".img", ImageFs::ext2), PlugBus::usb);
}

const char kUsb[] = "/home/plovan/hotplug_dc/usb/";

}  // namespace

TEST(DcApi, StartStopAndStartAgain) {
    qxtest::in_sandbox([] {
        qxtest::prepare_device_control();
        const size_t threadsBefore = thread_count();

        // A second start while started does nothing.
        EXPECT_EQ(QX_DC_Init(on_event), 0);
        {
            qxtest::FdCapture out("/tmp/init2.txt");
            EXPECT_EQ(QX_DC_Init(on_event), 0);
            EXPECT_NE(out.text().find("DC already be initialized!"), std::string::npos);
        }
        plug_stick("sda");
        ASSERT_TRUE(qxtest::wait_for([] { return event_count() >= 1; }));
        plug_stick("sdb");
        ASSERT_TRUE(qxtest::wait_for([] { return event_count() >= 2; }));
        EXPECT_EQ(take_events(), (std::vector<Ev>{{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0},
                                                  {QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 1}}));

        // The stop joins every monitor thread and unmounts the table.
        EXPECT_EQ(QX_DC_Shutdown(), 0);
        EXPECT_EQ(thread_count(), threadsBefore);
        EXPECT_FALSE(is_mount(std::string(kUsb) + "sda1"));
        EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), -1);

        // Media change while stopped: nothing is reported.
        qxtest::unplug("sda");
        qxtest::unplug("sdb");
        plug_stick("sdc");
        EXPECT_EQ(event_count(), 0u);

        // Started again: the scan finds the stick that came meanwhile, the
        // watch the next one; each once.
        EXPECT_EQ(QX_DC_Init(on_event), 0);
        ASSERT_TRUE(qxtest::wait_for([] { return event_count() >= 1; }));
        plug_stick("sdd");
        ASSERT_TRUE(qxtest::wait_for([] { return event_count() >= 2; }));
        EXPECT_EQ(take_events(), (std::vector<Ev>{{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0},
                                                  {QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 1}}));
        EXPECT_TRUE(is_mount(std::string(kUsb) + "sdc1"));
        EXPECT_TRUE(is_mount(std::string(kUsb) + "sdd1"));
        EXPECT_EQ(QX_DC_Shutdown(), 0);
        EXPECT_EQ(thread_count(), threadsBefore);
        EXPECT_EQ(event_count(), 0u);
    });
}
