// qx-board bus: what the simulated buses hold and received, and fault plans.
#include <gtest/gtest.h>

#include "bus/i2c_api.h"
#include "bus/i2c_internal.h"
#include "bus/spi_api.h"
#include "bus/spi_internal.h"
#include "sim/devices/bus_conf.h"
#include "support/subprocess.h"
#include "tests/bus/bus_support.h"

namespace {

// Runs the qx-board tool's bus command with the given arguments after it.
qxtest::RunResult board(const std::vector<std::string>& args) {
    std::vector<std::string> argv{qxtest::build_path("sim/qx-board"), "bus"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qxtest::run(argv);
}

// The product's bus code writes to the simulated board first; the tool then shows what the board
// files hold.
TEST(QxBoardBus, ShowsDevicesRegistersAndJournal) {
    bustest::BusBoard b;
    qx::i2c::reset_registry();
    qx::spi::reset_registry();
    ASSERT_EQ(I2C_BoardSetup(), 1);
    ASSERT_EQ(SPI_BoardInit(), 1);
    // Expected below as the journal line twsi0 addr 0x18 write 12 5a, and as 5a at offset 0x12 in
    // the regs8 at 0x18.
    ASSERT_EQ(I2C_Write8(2, 0x12, 1, 0x5a), 1);
    const uint8_t data[2] = {0x11, 0x22};
    ASSERT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    // Shown by the tool as 2 bytes programmed on flash cs 0, with 11 22 at offset 0x10 and the
    // byte after them still ff.
    ASSERT_EQ(SPI_WriteCmd(1, 0x02, 0x10, 1, data, 2), 1);
    qx::i2c::reset_registry();
    qx::spi::reset_registry();

    auto r = board({b.dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pieces must appear in this order in the tool's output.
    EXPECT_TRUE(qxtest::contains_in_order(
        r.out,
        {"/dev/twsi0", "regs8 0x20", "regs8 0x18", "0010: 00 00 5a", "regs8 0x11", "/dev/spi1",
         "configuration: mode 3 clock 200 kHz width 8", "flash cs 0", "2 bytes programmed", "0010: 11 22 ff",
         "flash cs 1", "(erased)", "journal/i2c:", "twsi0 addr 0x18 flag 0 write 12 5a read 0 -> 0",
         "journal/spi:", "spi1 cs 0 mode 3 clock 200 width 8 write 02 00 00 10 11 22 read 0 -> 0"}));

    // Fault plans: planned, shown, cleared; bad items are refused.
    EXPECT_EQ(board({b.dir(), "fault", "nack=twsi0:0x20", "hold=spi1:5", "fail=twsi0:2"}).status, 0);
    r = board({b.dir()});
    EXPECT_TRUE(qxtest::contains_in_order(
        r.out, {"/dev/twsi0", "faults: nack 0x20,fail 2", "/dev/spi1", "faults: hold 5"}));
    // Refused items: a nack on an SPI bus, an unknown bus, a count that is not a number, an
    // address above 0x7f, and an unknown kind.
    for (const char* bad : {"nack=spi1:0x20", "hold=twsi9:1", "fail=twsi0:x", "nack=twsi0:0x80", "bogus"}) {
        auto f = board({b.dir(), "fault", bad});
        EXPECT_EQ(f.status, 1) << bad;
        EXPECT_NE(f.err.find("qx-board bus: "), std::string::npos) << bad;
    }
    EXPECT_EQ(board({b.dir(), "fault", "clear"}).status, 0);
    EXPECT_EQ(board({b.dir()}).out.find("faults:"), std::string::npos);
    EXPECT_EQ(board({"/nonexistent"}).status, 1);
}

// In the I2C lists, entries may be split by commas or spaces. 32 and 0x20 are one address, so
// listing both is a duplicate, and an empty list is valid with no devices.
TEST(BusLists, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        size_t count;
    } i2c[] =
        {
            {"", true, 0},
            {"regs8@0x20, regs16@0x50 window@0x30", true, 3},
            {"mux@0x70=0x00, regs8@0x20/3", true, 2},
            {"regs8@0x20/1", false, 0},
            {"regs8@0x80", false, 0},
            {"regs8@0x20, regs8@32", false, 0},
            {"regs8@0x20=1", false, 0},
            {"disk@0x20", false, 0},
            {"regs8", false, 0},
            {"mux@0x70/1", false, 0},
        },
      spi[] = {
          {"flash@0, flash@1", true, 2},  {"reg0@3:0:1000:4", true, 1}, {"reg0@3:4:1000:4", false, 0},
          {"reg0@3:0:1000:17", false, 0}, {"reg0@3:0", false, 0},       {"flash@17", false, 0},
          {"flash@1,flash@1", false, 0},
      };
    for (const auto& c : i2c) {
        std::vector<qxsim::bus::I2cDevice> out;
        std::string err;
        EXPECT_EQ(qxsim::bus::parse_i2c_list(c.text, &out, &err), c.ok) << c.text;
        EXPECT_EQ(out.size(), c.count) << c.text;
        // The error text is set exactly when parsing fails.
        EXPECT_EQ(err.empty(), c.ok) << c.text;
    }
    for (const auto& c : spi) {
        std::vector<qxsim::bus::SpiDevice> out;
        std::string err;
        EXPECT_EQ(qxsim::bus::parse_spi_list(c.text, &out, &err), c.ok) << c.text;
        EXPECT_EQ(out.size(), c.count) << c.text;
    }
    qxsim::bus::FaultPlan plan;
    // A plan formats back to the same text it was parsed from.
    ASSERT_TRUE(qxsim::bus::parse_fault_plan("nack 0x20\nfail 3\nhold 7\n", &plan, nullptr));
    EXPECT_EQ(qxsim::bus::format_fault_plan(plan), "nack 0x20\nfail 3\nhold 7\n");
    EXPECT_FALSE(qxsim::bus::parse_fault_plan("hold\n", &plan, nullptr));
    EXPECT_FALSE(qxsim::bus::parse_fault_plan("fail -1\n", &plan, nullptr));
}

}  // namespace
