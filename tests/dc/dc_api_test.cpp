// Start and stop of device control in the sandbox: one set of monitors however
// often it is started, none left after the stop, and a clean start again.
#include "dc/DC_Api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_sata.h"
#include "dc/dev_manager.h"
#include "sim/tools/lib/sata_board.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"
#include "support/threads.h"

namespace fs = std::filesystem;
using qxtest::ImageFs;
using qxtest::PlugBus;

namespace {

using qxtest::dc_events;
using qxtest::DcEvent;
using qxtest::is_mount;
using qxtest::take_dc_events;
using qxtest::wait_dc_events;

void plug_stick(const char* disk) {
    qxtest::plug(disk, qxtest::make_image(std::string("/tmp/") + disk + ".img", ImageFs::ext2), PlugBus::usb);
}

const char kUsb[] = "/home/plovan/hotplug_dc/usb/";

// How many mounts sit at this directory.
int mounts_at(const std::string& dir) {
    std::ifstream in("/proc/self/mounts");
    std::string dev, at, rest;
    int n = 0;
    while (in >> dev >> at && std::getline(in, rest)) n += at == dir;
    return n;
}

// The local storage's directory is made in the working directory.
void enter_fresh_dir(const std::string& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

}  // namespace

TEST(DcApi, StartStopAndStartAgain) {
    qxtest::in_sandbox([] {
        qxtest::prepare_device_control();
        qxtest::OsalBoard osal;
        enter_fresh_dir("/tmp/work");
        std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
        const size_t threadsBefore = qxtest::settled_thread_count();

        // A second start while started does nothing.
        EXPECT_EQ(QX_DC_Init(qxtest::record_dc_event), 0);
        {
            qxtest::FdCapture out("/tmp/init2.txt");
            EXPECT_EQ(QX_DC_Init(qxtest::record_dc_event), 0);
            EXPECT_NE(out.text().find("DC already be initialized!"), std::string::npos);
        }
        plug_stick("sda");
        ASSERT_TRUE(wait_dc_events(1));
        plug_stick("sdb");
        ASSERT_TRUE(wait_dc_events(2));
        EXPECT_EQ(take_dc_events(),
                  (std::vector<DcEvent>{{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0},
                                        {QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 1}}));

        // The stop joins every monitor thread and unmounts the table.
        EXPECT_EQ(QX_DC_Shutdown(), 0);
        EXPECT_TRUE(qxtest::thread_count_becomes(threadsBefore)) << qxtest::thread_count() << " threads";
        EXPECT_FALSE(is_mount(std::string(kUsb) + "sda1"));
        EXPECT_EQ(DevMgr_FindByName("/dev/sda1"), -1);

        // Media change while stopped: nothing is reported.
        qxtest::unplug("sda");
        qxtest::unplug("sdb");
        plug_stick("sdc");
        EXPECT_EQ(dc_events().size(), 0u);

        // Started again: the scan finds the stick that came meanwhile, the
        // watch the next one; each once.
        EXPECT_EQ(QX_DC_Init(qxtest::record_dc_event), 0);
        ASSERT_TRUE(wait_dc_events(1));
        plug_stick("sdd");
        ASSERT_TRUE(wait_dc_events(2));
        EXPECT_EQ(take_dc_events(),
                  (std::vector<DcEvent>{{QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 0},
                                        {QX_DC_EVENT_DEVICE_MOUNTED, QX_DC_DEVCLASS_USB, 1}}));
        EXPECT_TRUE(is_mount(std::string(kUsb) + "sdc1"));
        EXPECT_TRUE(is_mount(std::string(kUsb) + "sdd1"));
        EXPECT_EQ(mounts_at("/home/plovan/hotplug_dc"), 1) << "the tree is mounted once however often it starts";
        EXPECT_EQ(QX_DC_Shutdown(), 0);
        EXPECT_TRUE(qxtest::thread_count_becomes(threadsBefore)) << qxtest::thread_count() << " threads";
        EXPECT_EQ(dc_events().size(), 0u);
    });
}

// A media server and a SATA report reach the client through the monitors that
// QX_DC_Init starts, once each; after a stop and a new start, once again.
TEST(DcApi, MediaServerAndSataReportsOncePerStart) {
    qxtest::in_sandbox([] {
        qxtest::prepare_device_control();
        qxtest::OsalBoard osal;
        enter_fresh_dir("/tmp/work");
        const std::vector<DcEvent> expected = {{QX_DC_EVENT_DMS_ADDED, 0, 0}, {QX_DC_EVENT_SATA_RESET, 0, 0}};
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            take_dc_events();
            ASSERT_EQ(QX_DC_Init(qxtest::record_dc_event), 0);
            std::ofstream("/dev/dlna_a") << "";
            ASSERT_TRUE(wait_dc_events(1));
            std::string err;
            ASSERT_TRUE(qxsim::sata_status(osal.board().dir(), 0x0005, &err)) << err;
            ASSERT_TRUE(wait_dc_events(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may come
            EXPECT_EQ(take_dc_events(), expected);
            // The default board boots from NAND but has no local-storage partition.
            EXPECT_EQ(QX_DC_localstorage_mounted(), 2);
            EXPECT_TRUE(fs::is_directory("/tmp/work/BDlocalstorage"));
            EXPECT_EQ(QX_DC_Shutdown(), 0);
            fs::remove("/dev/dlna_a");
            EXPECT_EQ(QX_DC_localstorage_mounted(), 0);
        }
        EXPECT_EQ(dc_events().size(), 0u);
        EXPECT_EQ(qxtest::slurp(osal.board().file("journal/sata")),
                  "ready\nstatus 0x0005\nready\nstatus 0x0005\n");
    });
}
