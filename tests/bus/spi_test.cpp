// The SPI manager against the simulated "/dev/spi" masters, and against a
// master of the test's own where the master's answers matter.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/bus_records.h"
#include "bus/spi_api.h"
#include "bus/spi_internal.h"
#include "sim/devices/bus_conf.h"
#include "tests/bus/bus_support.h"

namespace {

using bustest::BusBoard;
using bustest::conf;
using Lines = std::vector<std::string>;

class Spi : public ::testing::Test {
  protected:
    // Every test starts and ends with an empty SPI registry, since ids are handed out from 1 in
    // registration order.
    void SetUp() override { qx::spi::reset_registry(); }
    void TearDown() override { qx::spi::reset_registry(); }
};

// Fills a device configuration from a zeroed record. strncpy copies at most sizeof name - 1 bytes,
// so the last byte stays zero and the name is terminated.
SPI_DeviceConfig config(int32_t cs, int32_t access, int32_t mode, int32_t clock, int32_t width,
                        const char* name) {
    SPI_DeviceConfig c{};
    c.chipSelect = cs;
    c.accessMode = access;
    c.spiMode = mode;
    c.clock = clock;
    c.width = width;
    strncpy(c.name, name, sizeof c.name - 1);
    return c;
}

// A hardware master whose answers the test sets; it counts what it is asked.
struct FakeMaster {
    // Any answer field other than -2 replaces what the matching setter reports back, so a test can
    // make the master confirm a setting other than the one asked for.
    int32_t modeAnswer = -2;  // -2: echo
    int32_t clockAnswer = -2;
    int32_t widthAnswer = -2;
    int32_t csAnswer = -2;
    // The init answer; 0 makes master registration fail with -9.
    int32_t initAnswer = 1;
    // Counters read by the tests: setMode calls and transfers.
    int setModeCalls = 0;
    int transfers = 0;
};
// Global because the master operations are plain function pointers with no context; tests reset it
// with g_fake = {} or by assigning a case's answers.
FakeMaster g_fake;

int32_t fake_init() {
    return g_fake.initAnswer;
}
int32_t fake_mode(int32_t m) {
    ++g_fake.setModeCalls;
    return g_fake.modeAnswer == -2 ? m : g_fake.modeAnswer;
}
int32_t fake_clock(int32_t c) {
    return g_fake.clockAnswer == -2 ? c : g_fake.clockAnswer;
}
int32_t fake_width(int32_t w) {
    return g_fake.widthAnswer == -2 ? w : g_fake.widthAnswer;
}
// The second argument is ignored, and the answer is the chip select asked for unless overridden.
int32_t fake_cs(int32_t cs, int32_t) {
    return g_fake.csAnswer == -2 ? cs : g_fake.csAnswer;
}
int32_t fake_transfer(int32_t, const uint32_t*, int32_t, uint32_t*, int32_t) {
    ++g_fake.transfers;
    return 1;
}

// A hardware master with every operation set, all routed to g_fake.
SPI_MasterOps fake_ops() {
    SPI_MasterOps ops{};
    ops.type = SPI_MASTER_HARDWARE;
    ops.init = fake_init;
    ops.setMode = fake_mode;
    ops.chipSelect = fake_cs;
    ops.setClock = fake_clock;
    ops.setWidth = fake_width;
    ops.transfer = fake_transfer;
    return ops;
}

TEST_F(Spi, InitTwiceKeepsTheRegistry) {
    g_fake = {};
    ASSERT_EQ(SPI_Init(1, 1), 1);
    SPI_MasterOps ops = fake_ops();
    ASSERT_EQ(SPI_RegisterMaster(&ops), 1);
    // A second SPI_Init is refused with -11 but leaves the registry as it was.
    EXPECT_EQ(SPI_Init(4, 4), -11);
    SPI_DeviceConfig c = config(0, 1, 0, 100, 8, "dev"), out{};
    EXPECT_EQ(SPI_OpenDevice(&c, 1, &out), 1) << "the master registered before is still there";
    EXPECT_EQ(SPI_FindDevice("dev"), 1);
    // Unknown names give -3. A 20-character name is still a valid argument, unlike the
    // 21-character one that asserts in ArgumentChecksAssert.
    EXPECT_EQ(SPI_FindDevice("nobody"), -3);
    EXPECT_EQ(SPI_FindDevice("abcdefghijklmnopqrst"), -3);
}

TEST_F(Spi, RegistrationAndConfirmation) {
    ASSERT_EQ(SPI_Init(2, 8), 1);
    g_fake = {};
    g_fake.initAnswer = 0;
    SPI_MasterOps ops = fake_ops();
    // Registration calls the master's init. An answer of 0 gives -9 and takes no slot, so the
    // retry gets id 1.
    EXPECT_EQ(SPI_RegisterMaster(&ops), -9);
    g_fake.initAnswer = 1;
    ASSERT_EQ(SPI_RegisterMaster(&ops), 1);

    struct Case {
        const char* what;
        FakeMaster answers;
        int32_t want;
        int32_t registeredClock;
    } cases[] = {
        {"confirmed", {}, 1, 500},
        {"another mode", {.modeAnswer = 1}, -1, 0},
        {"another chip select", {.csAnswer = 9}, -1, 0},
        {"another width", {.widthAnswer = 16}, -1, 0},
        {"higher clock", {.clockAnswer = 501}, -1, 0},
        {"no clock", {.clockAnswer = 0}, -1, 0},
        {"lower clock taken", {.clockAnswer = 250}, 2, 250},
    };
    // Every row asks for chip select 2, mode 3, clock 500 and width 8, then compares the master's
    // answers. A different mode, chip select or width, a clock above 500 or a clock of 0 is
    // refused with -1, and out.clock reads 0. A lower clock such as 250 is taken, reported in out
    // and registered. Refused rows take no slot, so the lower-clock device becomes id 2.
    for (const auto& c : cases) {
        g_fake = c.answers;
        SPI_DeviceConfig cfg = config(2, 0, 3, 500, 8, c.what), out{};
        out.clock = 0;
        EXPECT_EQ(SPI_OpenDevice(&cfg, 1, &out), c.want) << c.what;
        EXPECT_EQ(out.clock, c.registeredClock) << c.what;
    }
    // The name lookups confirm which rows were kept.
    EXPECT_EQ(SPI_FindDevice("lower clock taken"), 2);
    EXPECT_EQ(SPI_FindDevice("higher clock"), -3);
}

// Argument and state errors stop at the assertion, with its message.
#define EXPECT_ASSERTS(statement) \
    EXPECT_DEATH(                 \
        {                         \
            dup2(2, 1);           \
            statement;            \
        },                        \
        "QX_ASSERT at file .*spi_api.cpp, line [0-9]+")

// Death tests run the statement in a child process, and the threadsafe style re-executes the test
// binary for it. The macro above points stdout at stderr, so anything the assertion prints on
// stdout reaches the stream EXPECT_DEATH matches.
TEST_F(Spi, ArgumentChecksAssert) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_EQ(SPI_Init(1, 2), 1);
    g_fake = {};
    SPI_MasterOps ops = fake_ops();
    ASSERT_EQ(SPI_RegisterMaster(&ops), 1);
    // A width of 3 and a 21-character lookup name both stop at the assertion instead of returning
    // a code.
    SPI_DeviceConfig narrow = config(0, 1, 0, 100, 3, "narrow"), out{};
    EXPECT_ASSERTS(SPI_OpenDevice(&narrow, 1, &out));
    EXPECT_ASSERTS(SPI_FindDevice("abcdefghijklmnopqrstu"));

    // Every read column is empty in every access mode.
    SPI_DeviceConfig flash = config(0, 1, 0, 100, 8, "flash");
    // The flash becomes device 1. The block write with a null buffer and length 4 asserts as well.
    ASSERT_EQ(SPI_OpenDevice(&flash, 1, &out), 1);
    uint8_t b8 = 0;
    uint16_t b16 = 0;
    uint32_t b32 = 0;
    EXPECT_ASSERTS(SPI_Read8(1, 0, 1, &b8));
    EXPECT_ASSERTS(SPI_Read16(1, 0, 1, &b16));
    EXPECT_ASSERTS(SPI_Read32(1, 0, 1, &b32));
    EXPECT_ASSERTS(SPI_ReadBlock(1, 0, 1, &b8, 1));
    EXPECT_ASSERTS(SPI_WriteBlock(1, 0, 1, nullptr, 4));
}

// Board masters and devices of the simulated board used below: the three
// flashes, register devices of modes 0 (widths 8 and 4) and 2.
class SpiBoard : public Spi {
  protected:
    // The colon fields after each chip select are what the simulated device expects, as
    // mode:clock:width; the violation messages in the last test spell them out.
    SpiBoard()
        : board_(conf({{"spi1_devices",
                        "flash@0:3:200:8, flash@1, flash@2, reg0@3:0:1000:8, reg0@4:0:1000:4, reg2@5"}})) {}

    void SetUp() override {
        Spi::SetUp();
        // Four masters and eight devices. The five configurations below take ids 1 to 5, and
        // flash@2 stays unregistered.
        ASSERT_EQ(SPI_Init(4, 8), 1);
        SPI_MasterOps ops{};
        // SPI_DevNodeMasterOps fills a master record for the spi1 node and reports success as
        // true.
        ASSERT_TRUE(SPI_DevNodeMasterOps(1, &ops));
        ASSERT_EQ(SPI_RegisterMaster(&ops), 1);
        const SPI_DeviceConfig cfgs[] = {
            config(0, 1, 3, 200, 8, "M25P40a"), config(1, 1, 3, 200, 8, "M25P40b"),
            config(3, 0, 0, 1000, 8, "reg8"),   config(4, 0, 0, 1000, 4, "reg4"),
            config(5, 2, 0, 1000, 8, "reg2"),
        };
        for (const auto& c : cfgs) {
            SPI_DeviceConfig out{};
            ASSERT_GT(SPI_OpenDevice(&c, 1, &out), 0) << c.name;
        }
        // Registration itself programs the node, so the journal is drained to leave each test with
        // only its own accesses.
        board_.fresh("spi");
    }

    BusBoard board_;
};

TEST_F(SpiBoard, BoardInitRegistersTheFlashes) {
    // Dropping SetUp's rows lets board init register the three flashes as ids 1 to 3 on its own; a
    // second call still reports 1.
    qx::spi::reset_registry();
    EXPECT_EQ(SPI_BoardInit(), 1);
    EXPECT_EQ(SPI_FindDevice("M25P40a"), 1);
    EXPECT_EQ(SPI_FindDevice("M25P40c"), 3);
    EXPECT_EQ(SPI_BoardInit(), 1);
    uint8_t id[3] = {};
    // Address -1 sends only the command with no address bytes, then three bytes are read; the test
    // pins the first and last.
    EXPECT_EQ(SPI_ReadCmd(3, 0x9f, -1, 1, id, 3), 1);
    EXPECT_EQ(id[0], 0x20);
    EXPECT_EQ(id[2], 0x13);
}

TEST_F(SpiBoard, FirstAccessProgramsTheSettings) {
    uint8_t st = 0;
    // The first access sets mode, clock and width one at a time, and each setting writes a whole
    // configuration to the node. After the mode, the node still holds clock 1000 from the last
    // registered device; the clock and then the width follow, each journaled.
    EXPECT_EQ(SPI_ReadCmd(1, 0x05, -1, 1, &st, 1), 1);
    // The node still runs with the settings the last registration confirmed.
    EXPECT_EQ(board_.fresh("spi"),
              (Lines{"spi1 config mode 3 clock 1000 width 8", "spi1 config mode 3 clock 200 width 8",
                     "spi1 config mode 3 clock 200 width 8",
                     "spi1 cs 0 mode 3 clock 200 width 8 write 05 read 1 -> 0 got 00"}));
    // The settings are remembered, so a second access to the same chip select programs nothing.
    EXPECT_EQ(SPI_ReadCmd(1, 0x05, -1, 1, &st, 1), 1);
    EXPECT_EQ(board_.fresh("spi"), Lines{"spi1 cs 0 mode 3 clock 200 width 8 write 05 read 1 -> 0 got 00"});
}

TEST_F(SpiBoard, ModeZeroFrames) {
    // In access mode 0 the register goes out shifted left by one, 0x12 as 0x24, followed by the
    // value. With width 4 every byte is split into two 4-bit words, high first, so 24 34 becomes
    // 02 04 03 04.
    EXPECT_EQ(SPI_Write16(3, 0x12, 1, 0x34), 1);
    EXPECT_EQ(SPI_Write16(4, 0x12, 1, 0x34), 1);
    Lines j = board_.fresh("spi");
    EXPECT_EQ(bustest::count_containing(j, "spi1 cs 3 mode 0 clock 1000 width 8 write 24 34 read 0 -> 0"),
              1u);
    EXPECT_EQ(
        bustest::count_containing(j, "spi1 cs 4 mode 0 clock 1000 width 4 write 02 04 03 04 read 0 -> 0"),
        1u);
    EXPECT_EQ(bustest::count_containing(j, "violation"), 0u);
    // Both devices took register 0x12 = 0x34.
    for (int cs : {3, 4}) {
        // The simulated device's register state file holds 256 bytes, with register r's value at
        // offset 2*r.
        std::string regs = qxtest::slurp(qxsim::bus::spi_state_file(board_.dir(), 1, cs, "regs"));
        ASSERT_EQ(regs.size(), 256u);
        EXPECT_EQ(static_cast<uint8_t>(regs[2 * 0x12]), 0x34) << cs;
    }
}

TEST_F(SpiBoard, FlashCommands) {
    const uint8_t data[5] = {0xaa, 0xbb, 0xcc, 0x0f, 0xf0};
    // Program without the write-enable latch: nothing changes.
    EXPECT_EQ(SPI_WriteCmd(1, 0x02, 0x12345, 1, data, 3), 1);
    // With address -1 and no data, only the command byte is sent.
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    EXPECT_EQ(SPI_WriteCmd(1, 0x02, 0x12345, 1, data, 5), 1) << "9 words: the heap array";
    uint8_t back[3] = {};
    EXPECT_EQ(SPI_ReadCmd(1, 0x03, 0x12345, 1, back, 3), 1);
    EXPECT_EQ(memcmp(back, data, 3), 0);
    Lines j = board_.fresh("spi");
    // The first three journal lines are the settings programmed by the first access. The 24-bit
    // address 0x12345 goes out as 01 23 45 after the command.
    ASSERT_EQ(j.size(), 7u);
    EXPECT_EQ(j[3], "spi1 cs 0 mode 3 clock 200 width 8 write 02 01 23 45 aa bb cc read 0 -> 0");
    EXPECT_EQ(j[4], "spi1 cs 0 mode 3 clock 200 width 8 write 06 read 0 -> 0");
    EXPECT_EQ(j[5], "spi1 cs 0 mode 3 clock 200 width 8 write 02 01 23 45 aa bb cc 0f f0 read 0 -> 0");
    EXPECT_EQ(j[6], "spi1 cs 0 mode 3 clock 200 width 8 write 03 01 23 45 read 3 -> 0 got aa bb cc");

    // Programming only clears bits; a sector erase sets them again.
    const uint8_t over[1] = {0x55};
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    EXPECT_EQ(SPI_WriteCmd(1, 0x02, 0x12345, 1, over, 1), 1);
    EXPECT_EQ(SPI_ReadCmd(1, 0x03, 0x12345, 1, back, 1), 1);
    // 0xaa & 0x55 is 0x00, so every bit of the earlier byte is cleared.
    EXPECT_EQ(back[0], 0xaa & 0x55);
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    // After the erase at 0x10000, all six bytes at 0x12345 read back as 0xff.
    EXPECT_EQ(SPI_WriteCmd(1, 0xd8, 0x10000, 1, nullptr, 0), 1);
    uint8_t many[6] = {};
    EXPECT_EQ(SPI_ReadCmd(1, 0x03, 0x12345, 1, many, 6), 1) << "6 words: the heap array";
    for (uint8_t b : many) EXPECT_EQ(b, 0xff);
    // The second flash is a store of its own.
    EXPECT_EQ(SPI_ReadCmd(2, 0x03, 0x12345, 1, back, 1), 1);
    EXPECT_EQ(back[0], 0xff);
    EXPECT_EQ(bustest::count_containing(board_.lines("spi"), "violation"), 0u);
}

TEST_F(SpiBoard, ModeTwoWrites) {
    // Access mode 2 sends the register unshifted, then the data: 10 ab.
    EXPECT_EQ(SPI_Write8(5, 0x10, 1, 0xab), 1);
    uint8_t block[20];
    for (int i = 0; i < 20; ++i) block[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(SPI_WriteBlock(5, 0x20, 1, block, 20), 1) << "21 words: the heap array";
    EXPECT_EQ(SPI_WriteBlock(5, 0x40, 1, block, 2), 1);
    Lines j = board_.fresh("spi");
    EXPECT_EQ(bustest::count_containing(j, "spi1 cs 5 mode 0 clock 1000 width 8 write 10 ab read 0 -> 0"),
              1u);
    EXPECT_EQ(bustest::count_containing(
                  j, "write 20 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 read 0"),
              1u);
    EXPECT_EQ(bustest::count_containing(j, "write 40 01 02 read 0"), 1u);
    // Here the state file is indexed by register directly. 0x10 holds 0xab, the 20-byte block from
    // 0x20 ends with 20 at 0x33, and the two-byte block at 0x40 puts 2 at 0x41.
    std::string regs = qxtest::slurp(qxsim::bus::spi_state_file(board_.dir(), 1, 5, "regs"));
    ASSERT_EQ(regs.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(regs[0x10]), 0xab);
    EXPECT_EQ(static_cast<uint8_t>(regs[0x33]), 20);
    EXPECT_EQ(static_cast<uint8_t>(regs[0x41]), 2);
}

TEST_F(SpiBoard, AlternatingChipSelectsReprogram) {
    uint8_t st = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SPI_ReadCmd(1, 0x05, -1, 1, &st, 1), 1);
        EXPECT_EQ(SPI_Write16(3, 0x01, 1, 0x02), 1);
    }
    // Six accesses alternate chip selects 0 and 3. The first programs three settings, and each of
    // the other five programs two, since both devices use width 8: 3 + 5 * 2 = 13 config lines.
    Lines j = board_.fresh("spi");
    // Mode, clock and width at first; then mode and clock at every change of chip select.
    EXPECT_EQ(bustest::count_containing(j, "spi1 config"), 3u + 5u * 2u);
    EXPECT_EQ(bustest::count_containing(j, "spi1 cs 0 mode 3 clock 200 width 8 write 05 read 1"), 3u);
    EXPECT_EQ(bustest::count_containing(j, "spi1 cs 3 mode 0 clock 1000 width 8 write 02 02 read 0"), 3u);
    EXPECT_EQ(bustest::count_containing(j, "violation"), 0u);

    // Registering a device programs the master: the next access programs its own settings again.
    SPI_DeviceConfig other = config(1, 2, 2, 300, 16, "other"), out{};
    // Device 6 still fits the eight slots. Its registration reprograms the node, so the next
    // access to device 3 must restore its own settings without a violation.
    ASSERT_EQ(SPI_OpenDevice(&other, 1, &out), 6);
    EXPECT_EQ(SPI_Write16(3, 0x01, 1, 0x02), 1);
    EXPECT_EQ(bustest::count_containing(board_.lines("spi"), "violation"), 0u);
}

TEST_F(SpiBoard, BusyAndFailedTransfers) {
    // The hold fault keeps the holder's transfer on spi1, so accesses with 0 as third argument
    // answer -6 rather than waiting. The loop retries because the holder may not own the bus yet.
    board_.fault("hold=spi1:300");
    std::atomic<bool> started{false};
    std::thread holder([&] {
        started = true;
        EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t r = SPI_Write16(3, 1, 0, 2);
    for (int i = 0; i < 100 && r != -6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r = SPI_Write16(3, 1, 0, 2);
    }
    EXPECT_EQ(r, -6);
    holder.join();

    board_.fault("clear=spi1");
    // With this fault, the first command gives -8 and the repeat succeeds.
    board_.fault("fail=spi1:1");
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), -8);
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    uint32_t w[1] = {0}, rd[1] = {0};
    EXPECT_EQ(SPI_BitBangExchange(1, 0, w, rd, 1), -5) << "the device node has no exchange operation";
}

TEST_F(Spi, UnconfirmedSettingIsNotRemembered) {
    ASSERT_EQ(SPI_Init(1, 1), 1);
    g_fake = {};
    SPI_MasterOps ops = fake_ops();
    ASSERT_EQ(SPI_RegisterMaster(&ops), 1);
    // Mode 1 is confirmed at registration.
    SPI_DeviceConfig c = config(0, 1, 1, 100, 8, "dev"), out{};
    ASSERT_EQ(SPI_OpenDevice(&c, 1, &out), 1);
    // setModeCalls restarts at 0 so that only calls from the accesses below count.
    g_fake.modeAnswer = -1;
    g_fake.setModeCalls = 0;
    // A mode answer of -1 ends the access with -1 before any transfer.
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), -1);
    EXPECT_EQ(g_fake.transfers, 0);
    g_fake.modeAnswer = -2;
    // The failed mode was not remembered, so this access sets it again. The third access finds it
    // programmed and calls setMode no more.
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    EXPECT_EQ(g_fake.setModeCalls, 2) << "the mode is programmed again";
    EXPECT_EQ(g_fake.transfers, 1);
    EXPECT_EQ(SPI_WriteCmd(1, 0x06, -1, 1, nullptr, 0), 1);
    EXPECT_EQ(g_fake.setModeCalls, 2);
}

TEST(SpiRecord, Layouts) {
    // Six fields: four 4-byte integers and two pointers. With 4-byte pointers the record is 24
    // bytes and each pointer keeps its low half. With 8-byte pointers it is 32 bytes, with the
    // pointers at offsets 12..19 and 24..31 and the length 4 at 20 between them.
    qx::bus::SpiTransfer t{1, 2,
                           3, static_cast<uintptr_t>(0x1122334455667788ull),
                           4, static_cast<uintptr_t>(0x99aabbccddeeff00ull)};
    uint8_t out[qx::bus::kMaxRecordSize] = {};
    ASSERT_EQ(qx::bus::encode_spi_transfer(t, 4, out), 24u);
    const uint8_t board[24] = {1,    0,    0,    0,    2, 0, 0, 0, 3,    0,    0,    0,
                               0x88, 0x77, 0x66, 0x55, 4, 0, 0, 0, 0x00, 0xff, 0xee, 0xdd};
    EXPECT_EQ(memcmp(out, board, 24), 0);
    if (sizeof(uintptr_t) == 8) {
        ASSERT_EQ(qx::bus::encode_spi_transfer(t, 8, out), 32u);
        EXPECT_EQ(out[12], 0x88);
        EXPECT_EQ(out[19], 0x11);
        EXPECT_EQ(out[20], 4);
        EXPECT_EQ(out[24], 0x00);
        EXPECT_EQ(out[31], 0x99);
    }
    // The configuration record is six 4-byte little-endian fields, 24 bytes in all, and decoding
    // gives the fields back.
    qx::bus::SpiConfig c{1, 0, 1, 3, 200, 8};
    uint8_t rec[qx::bus::kSpiConfigRecordSize];
    qx::bus::encode_spi_config(c, rec);
    const uint8_t want[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 200, 0, 0, 0, 8, 0, 0, 0};
    EXPECT_EQ(memcmp(rec, want, 24), 0);
    qx::bus::SpiConfig d = qx::bus::decode_spi_config(rec);
    EXPECT_EQ(d.clock, 200u);
    EXPECT_EQ(d.width, 8u);
}

}  // namespace

namespace {

// A device driven with settings it does not expect: the bus records it.
TEST_F(Spi, SettingsTheDeviceDoesNotExpectAreAViolation) {
    // Chip select 0 expects mode 0, a clock of at most 1000 and width 8; chip select 1 expects
    // mode 1 and a clock of at most 500. Registering width 16 and clock 800 is accepted and both
    // writes return 1; only the bus journal records the mismatch.
    BusBoard b(conf({{"spi0_devices", "reg2@0:0:1000:8, reg2@1:1:500:8"}}));
    ASSERT_EQ(SPI_Init(1, 2), 1);
    SPI_MasterOps ops{};
    ASSERT_TRUE(SPI_DevNodeMasterOps(0, &ops));
    ASSERT_EQ(SPI_RegisterMaster(&ops), 1);
    SPI_DeviceConfig wide = config(0, 2, 0, 1000, 16, "wide"), fast = config(1, 2, 1, 800, 8, "fast"), out{};
    ASSERT_EQ(SPI_OpenDevice(&wide, 1, &out), 1);
    ASSERT_EQ(SPI_OpenDevice(&fast, 1, &out), 2);
    EXPECT_EQ(SPI_Write8(1, 0x10, 1, 0x01), 1);
    EXPECT_EQ(SPI_Write8(2, 0x10, 1, 0x01), 1);
    Lines v;
    // rfind(..., 0) == 0 keeps only the lines that start with "violation".
    for (const auto& l : b.lines("spi"))
        if (l.rfind("violation", 0) == 0) v.push_back(l);
    EXPECT_EQ(
        v,
        (Lines{"violation spi0 cs 0 settings mode 0 clock 1000 width 16 expects mode 0 clock <= 1000 width 8",
               "violation spi0 cs 1 settings mode 1 clock 800 width 8 expects mode 1 clock <= 500 width 8"}));
}

}  // namespace
