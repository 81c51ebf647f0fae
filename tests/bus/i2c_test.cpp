// The I2C manager against the simulated "/dev/twsi" buses.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/bus_records.h"
#include "bus/i2c_api.h"
#include "bus/i2c_internal.h"
#include "tests/bus/bus_support.h"

namespace {

using bustest::BusBoard;
using bustest::conf;
using Lines = std::vector<std::string>;

// Every test starts from a process without a registry.
class I2c : public ::testing::Test {
  protected:
    void SetUp() override { qx::i2c::reset_registry(); }
    // Clearing again after each test leaves no buses or devices behind for whatever runs next in
    // the same process, including the record tests below that use no fixture.
    void TearDown() override { qx::i2c::reset_registry(); }
};

// Builds a device-node bus record for /dev/twsi<n> by picking open and transfer from two parallel
// tables, so n must lie in 0..3. The record starts zeroed, which leaves init and every line
// operation null.
I2C_BusOps node_ops(int n) {
    static const I2C_InitFn opens[] = {I2C_Twsi0_Open, I2C_Twsi1_Open, I2C_Twsi2_Open, I2C_Twsi3_Open};
    static const I2C_TransferFn transfers[] = {I2C_Twsi0_Transfer, I2C_Twsi1_Transfer, I2C_Twsi2_Transfer,
                                               I2C_Twsi3_Transfer};
    I2C_BusOps ops{};
    ops.kind = I2C_BUS_DEVNODE;
    ops.open = opens[n];
    ops.transfer = transfers[n];
    return ops;
}

// Builds a device descriptor whose kind follows the access type: I2C_ACCESS_MUX gives a
// multiplexer and any other type a plain device, so tests that need a mismatch overwrite kind
// afterwards. The defaults, multiplexer 0 and channel -1, are what every registration here uses
// for a device with no multiplexer in front.
I2C_DeviceDesc device(const char* name, int32_t type, uint32_t address, int32_t mux = 0,
                      int32_t channel = -1) {
    I2C_DeviceDesc d{};
    d.kind = type == I2C_ACCESS_MUX ? I2C_KIND_MUX : I2C_KIND_DEVICE;
    d.accessType = type;
    d.slaveAddress = address;
    d.muxDeviceId = mux;
    d.channel = channel;
    // Copies at most sizeof name - 1 bytes, so the last byte keeps the zero from d{} and the name
    // is always terminated; longer names are cut.
    memcpy(d.name, name, strnlen(name, sizeof d.name - 1));
    return d;
}

// Stub line operations: registration refuses a bit-banged record with any line hook null, and each
// line reads back as 1.
void line_noop() {}
int32_t line_get() {
    return 1;
}
// Serves as an init or open hook that answers 0, which registration reports as -10.
int32_t answer0() {
    return 0;
}

// A bit-banged record with every line operation set and init left null; the "bit-banged, default
// timing" row shows that a null init is accepted.
I2C_BusOps bitbang_ops() {
    I2C_BusOps ops{};
    ops.kind = I2C_BUS_BITBANG;
    ops.sda_high = ops.sda_low = ops.sda_release = ops.scl_high = ops.scl_low = line_noop;
    ops.sda_get = ops.scl_get = line_get;
    return ops;
}

TEST_F(I2c, BusRegistrationCodes) {
    BusBoard b;
    I2C_BusOps node0 = node_ops(0);
    // Before I2C_Init every call reports -5. I2C_Init takes a bus count and a device count,
    // rejects zero buses with -1, and answers a second call with -14.
    EXPECT_EQ(I2C_RegisterBus(&node0, 0, nullptr), -5);
    EXPECT_EQ(I2C_FindDeviceByName("x"), -5);
    EXPECT_EQ(I2C_Init(0, 3), -1);
    ASSERT_EQ(I2C_Init(2, 2), 1);
    EXPECT_EQ(I2C_Init(2, 2), -14);

    // Each variant below changes one field of an otherwise valid record, so every row fails on
    // exactly that field.
    I2C_BusOps badKind = node0;
    badKind.kind = 3;
    I2C_BusOps noLine = bitbang_ops();
    noLine.scl_get = nullptr;
    I2C_BusOps noTransfer = node0;
    noTransfer.transfer = nullptr;
    I2C_BusOps initFails = bitbang_ops();
    initFails.init = answer0;
    I2C_BusOps openFails = node0;
    openFails.open = answer0;
    I2C_BusOps bb = bitbang_ops();
    struct Case {
        const char* what;
        const I2C_BusOps* ops;
        int32_t speed;
        int32_t want;
    } cases[] = {
        {"null record", nullptr, 1, -1},
        {"kind 3", &badKind, 1, -1},
        {"line operation missing", &noLine, 1, -1},
        {"speed 3", &bb, 3, -1},
        {"speed 0", &bb, 0, -1},
        {"no transfer", &noTransfer, 0, -1},
        {"init answers 0", &initFails, 1, -10},
        {"open answers 0", &openFails, 0, -10},
        {"device node", &node0, 0, 1},
        {"node already open", &node0, 0, -10},
        {"bit-banged, default timing", &bb, 2, 2},
        {"full", &bb, 1, -4},
    };
    // Rows run in order against the shared registry. The eight rejections take no slot, so the
    // device node becomes bus 1. Reopening the same node then fails with -10 because it is already
    // open, and the bit-banged bus becomes bus 2. A third bus exceeds the capacity of 2 given to
    // I2C_Init and gets -4. Speed 0 is refused for a bit-banged bus but is the speed device-node
    // buses are registered with.
    for (const auto& c : cases) EXPECT_EQ(I2C_RegisterBus(c.ops, c.speed, nullptr), c.want) << c.what;

    I2C_BusInfo info{};
    // Bus 2 was registered with a null timing argument, so its record carries default timing; the
    // test pins two of those fields and the speed mode passed at registration.
    ASSERT_EQ(I2C_GetBusInfo(2, &info), 1);
    EXPECT_EQ(info.speedMode, 2);
    EXPECT_EQ(info.timing.clockLow, 1300);
    EXPECT_EQ(info.timing.reserved, 1000000);
    EXPECT_EQ(info.ops.kind, I2C_BUS_BITBANG);
    // A bus id beyond the registered count and a null output both answer -1.
    EXPECT_EQ(I2C_GetBusInfo(3, &info), -1);
    EXPECT_EQ(I2C_GetBusInfo(1, nullptr), -1);
}

TEST_F(I2c, DeviceRegistrationCodes) {
    // The simulated twsi1 bus holds a multiplexer at 0x70 whose register starts at 0x01.
    // Registering a multiplexer reads that register, so the bus it sits on must answer.
    BusBoard b(conf({{"twsi1_devices", "mux@0x70=0x01"}}));
    // Capacity is two buses and four devices, so after mux and plain only two more rows fit.
    ASSERT_EQ(I2C_Init(2, 4), 1);
    I2C_BusOps n0 = node_ops(0), n1 = node_ops(1);
    ASSERT_EQ(I2C_RegisterBus(&n0, 0, nullptr), 1);
    ASSERT_EQ(I2C_RegisterBus(&n1, 0, nullptr), 2);
    I2C_DeviceDesc mux = device("mux", I2C_ACCESS_MUX, 0x70);
    ASSERT_EQ(I2C_RegisterDevice(&mux, 2), 1);
    I2C_DeviceDesc plain = device("plain", 2, 0x20);
    ASSERT_EQ(I2C_RegisterDevice(&plain, 1), 2);

    // Each descriptor below breaks one rule. All of them are rejected with -1 before taking a
    // slot, which is why the 19-character name still gets id 3.
    I2C_DeviceDesc noNul = device("x", 2, 0x20);
    // Overwriting every byte of the name removes the terminator.
    memset(noNul.name, 'a', sizeof noNul.name);
    // Kind and access type disagree here: a multiplexer kind with access type 2.
    I2C_DeviceDesc muxWrongType = device("m2", 2, 0x71);
    muxWrongType.kind = I2C_KIND_MUX;
    I2C_DeviceDesc type6 = device("t6", 6, 0x20);
    I2C_DeviceDesc kind2 = device("k2", 2, 0x20);
    kind2.kind = 2;
    // Device 2 is plain. Device 1 is a multiplexer, but it sits on bus 2 while these descriptors
    // target bus 1. Device 9 does not exist.
    I2C_DeviceDesc behindNonMux = device("bn", 2, 0x21, 2, 0);
    I2C_DeviceDesc behindOtherBus = device("bo", 2, 0x21, 1, 0);
    I2C_DeviceDesc behindMissing = device("bm", 2, 0x21, 9, 0);
    I2C_DeviceDesc empty = device("", 2, 0x20);
    I2C_DeviceDesc name19 = device("abcdefghijklmnopqrs", 2, 0x21);
    I2C_DeviceDesc another = device("another", 2, 0x22);
    struct Case {
        const char* what;
        const I2C_DeviceDesc* desc;
        int32_t bus;
        int32_t want;
    } cases[] = {
        {"null", nullptr, 1, -1},
        {"empty name", &empty, 1, -1},
        {"name without NUL", &noNul, 1, -1},
        {"bus 0", &plain, 0, -1},
        {"bus 3", &plain, 3, -1},
        {"mux of access type 2", &muxWrongType, 1, -1},
        {"access type 6", &type6, 1, -1},
        {"kind 2", &kind2, 1, -1},
        {"behind a device that is no mux", &behindNonMux, 1, -1},
        {"behind a mux on another bus", &behindOtherBus, 1, -1},
        {"behind an unknown device", &behindMissing, 1, -1},
        {"name of 19 characters", &name19, 1, 3},
        {"next", &another, 1, 4},
        {"full", &another, 1, -4},
    };
    // The two accepted rows fill the table of four, so the repeated "another" gets -4.
    for (const auto& c : cases) EXPECT_EQ(I2C_RegisterDevice(c.desc, c.bus), c.want) << c.what;

    // A 21-character name is refused as an argument with -1. A 20-character name is merely not
    // found (-4), like an unknown name. A null name gives -1.
    EXPECT_EQ(I2C_FindDeviceByName("abcdefghijklmnopqrs"), 3);
    EXPECT_EQ(I2C_FindDeviceByName("plain"), 2);
    EXPECT_EQ(I2C_FindDeviceByName("abcdefghijklmnopqrstu"), -1);
    EXPECT_EQ(I2C_FindDeviceByName("abcdefghijklmnopqrst"), -4);
    EXPECT_EQ(I2C_FindDeviceByName("nobody"), -4);
    EXPECT_EQ(I2C_FindDeviceByName(nullptr), -1);
}

TEST_F(I2c, BoardSetupRegistersTheBoardOnce) {
    BusBoard b;
    // Board setup registers one device-node bus and three named devices with ids 1 to 3, and no
    // second bus.
    ASSERT_EQ(I2C_BoardSetup(), 1);
    EXPECT_EQ(I2C_FindDeviceByName("THS8200a"), 1);
    EXPECT_EQ(I2C_FindDeviceByName("CS4382Aa"), 2);
    EXPECT_EQ(I2C_FindDeviceByName("CS4392a"), 3);
    I2C_BusInfo info{};
    EXPECT_EQ(I2C_GetBusInfo(1, &info), 1);
    EXPECT_EQ(info.ops.kind, I2C_BUS_DEVNODE);
    EXPECT_EQ(I2C_GetBusInfo(2, &info), -1);

    // Nothing sits in front of the first device: its access is its own transfer.
    uint8_t v = 0;
    // Device 1 sits at 0x20 on twsi0. A read sends the one-byte sub-address and reads one byte in
    // a single combined transfer.
    EXPECT_EQ(I2C_Read8(1, 0x10, 1, &v), 1);
    EXPECT_EQ(b.fresh("i2c"), Lines{"twsi0 addr 0x20 flag 0 write 10 read 1 -> 0 got 00"});

    // A second setup still reports 1 and adds neither a bus nor device rows.
    EXPECT_EQ(I2C_BoardSetup(), 1);
    EXPECT_EQ(I2C_GetBusInfo(2, &info), -1);
    I2C_DeviceDesc extra = device("extra", 2, 0x30);
    EXPECT_EQ(I2C_RegisterDevice(&extra, 1), -4) << "the device table still holds exactly the three rows";
}

TEST_F(I2c, SetupFailsWithoutTheNode) {
    // No device on /dev/twsi0 of this board: the node cannot be opened.
    BusBoard b(conf({{"twsi0_devices", "regs8@0x20/1"}}));
    // Board setup passes the node's open failure on as -10, the same code registration gives when
    // open answers 0.
    EXPECT_EQ(I2C_BoardSetup(), -10);
}

// Access types 0..5 and a multiplexer, by entry point.
TEST_F(I2c, AccessTable) {
    // Each address 0x40+t holds the simulated device for access type t: a window at 0x41 for type
    // 1 and a 16-bit register device at 0x44 for type 4. The multiplexer sits at 0x70.
    BusBoard b(conf({{"twsi0_devices",
                      "regs8@0x40, window@0x41, regs8@0x42, regs8@0x43, regs16@0x44, regs8@0x45, "
                      "mux@0x70=0x01"}}));
    // One bus and eight device slots: the loop fills ids 1 to 6 and the multiplexer takes 7.
    ASSERT_EQ(I2C_Init(1, 8), 1);
    I2C_BusOps n0 = node_ops(0);
    ASSERT_EQ(I2C_RegisterBus(&n0, 0, nullptr), 1);
    for (int32_t t = 0; t <= 5; ++t) {
        I2C_DeviceDesc d = device(("type" + std::to_string(t)).c_str(), t, 0x40 + static_cast<uint32_t>(t));
        ASSERT_EQ(I2C_RegisterDevice(&d, 1), t + 1);
    }
    I2C_DeviceDesc mux = device("mux", I2C_ACCESS_MUX, 0x70);
    ASSERT_EQ(I2C_RegisterDevice(&mux, 1), 7);

    // Expected result per device row and entry-point column. -6 marks an entry point the access
    // type does not offer, 1 a completed access, and -8 a transfer that failed on the bus. No type
    // serves 16-bit accesses, type 1 serves only 32-bit ones, type 0 only blocks, and a
    // multiplexer serves none. Type 5 takes reads, which then fail, while it refuses its writes.
    const int32_t want[7][8] = {
        // r8  r16 r32 rblk w8  w16 w32 wblk
        {-6, -6, -6, 1, -6, -6, -6, 1},    // 0
        {-6, -6, 1, -6, -6, -6, 1, -6},    // 1
        {1, -6, -6, 1, 1, -6, -6, 1},      // 2
        {1, -6, -6, -6, 1, -6, -6, -6},    // 3
        {1, -6, -6, 1, 1, -6, -6, 1},      // 4
        {-8, -6, -6, -8, -6, -6, -6, -6},  // 5
        {-6, -6, -6, -6, -6, -6, -6, -6},  // multiplexer
    };
    for (int32_t dev = 1; dev <= 7; ++dev) {
        // Fresh buffers for each device; blk is both read into and written from, so the block
        // write sends whatever the block read left.
        uint8_t b8 = 0, blk[3] = {1, 2, 3};
        uint16_t b16 = 0;
        uint32_t b32 = 0;
        const int32_t got[8] = {
            I2C_Read8(dev, 1, 1, &b8),        I2C_Read16(dev, 1, 1, &b16),       I2C_Read32(dev, 1, 1, &b32),
            I2C_ReadBlock(dev, 1, 1, blk, 3), I2C_Write8(dev, 1, 1, 7),          I2C_Write16(dev, 1, 1, 7),
            I2C_Write32(dev, 1, 1, 7),        I2C_WriteBlock(dev, 1, 1, blk, 3),
        };
        for (int s = 0; s < 8; ++s) EXPECT_EQ(got[s], want[dev - 1][s]) << "device " << dev << " slot " << s;
    }

    // Argument checks answer -1 for an unknown device 9, a null output, a zero block length and a
    // null block buffer.
    uint8_t v = 0, blk[2] = {};
    EXPECT_EQ(I2C_Read8(9, 0, 1, &v), -1);
    EXPECT_EQ(I2C_Read8(3, 0, 1, nullptr), -1);
    EXPECT_EQ(I2C_ReadBlock(3, 0, 1, blk, 0), -1);
    EXPECT_EQ(I2C_WriteBlock(3, 0, 1, nullptr, 2), -1);
    // Device 5 is access type 4, which puts two sub-address bytes before the data (the 12 34
    // prefix in TransferBytes). Device 3 is type 2 with one such byte. In both cases INT32_MAX
    // plus that prefix overflows int32 and is refused.
    EXPECT_EQ(I2C_WriteBlock(5, 0, 1, blk, INT32_MAX), -1) << "length + 2 does not fit";
    EXPECT_EQ(I2C_WriteBlock(3, 0, 1, blk, INT32_MAX), -1) << "length + 1 does not fit";
}

TEST_F(I2c, TransferBytes) {
    // The regs16 device at 0x50 is registered twice, as type 4 (id 3) and type 0 (id 4), so data
    // written through one can be read through the other.
    BusBoard b(conf({{"twsi0_devices", "regs8@0x20, window@0x30, regs16@0x50"}}));
    ASSERT_EQ(I2C_Init(1, 4), 1);
    I2C_BusOps n0 = node_ops(0);
    ASSERT_EQ(I2C_RegisterBus(&n0, 0, nullptr), 1);
    I2C_DeviceDesc r8 = device("r8", 2, 0x20), win = device("win", 1, 0x30), r16 = device("r16", 4, 0x50),
                   t0 = device("t0", 0, 0x50);
    ASSERT_EQ(I2C_RegisterDevice(&r8, 1), 1);
    ASSERT_EQ(I2C_RegisterDevice(&win, 1), 2);
    ASSERT_EQ(I2C_RegisterDevice(&r16, 1), 3);
    ASSERT_EQ(I2C_RegisterDevice(&t0, 1), 4);

    // 8-bit sub-address: write, read back.
    EXPECT_EQ(I2C_Write8(1, 0x05, 1, 0x7f), 1);
    uint8_t v = 0;
    EXPECT_EQ(I2C_Read8(1, 0x05, 1, &v), 1);
    EXPECT_EQ(v, 0x7f);
    // A write is one transfer carrying sub-address then data. A read writes the sub-address and
    // reads in the same transfer. Both use flag 0.
    EXPECT_EQ(b.fresh("i2c"), (Lines{"twsi0 addr 0x20 flag 0 write 05 7f read 0 -> 0",
                                     "twsi0 addr 0x20 flag 0 write 05 read 1 -> 0 got 7f"}));

    // 16-bit sub-address block write (flag 1 on access type 0), read back through type 4.
    const uint8_t data[3] = {0xa1, 0xa2, 0xa3};
    // The 16-bit sub-address goes out high byte first: 0x1234 becomes 12 34.
    EXPECT_EQ(I2C_WriteBlock(4, 0x1234, 1, data, 3), 1);
    uint8_t back[3] = {};
    EXPECT_EQ(I2C_ReadBlock(3, 0x1234, 1, back, 3), 1);
    EXPECT_EQ(memcmp(back, data, 3), 0);
    EXPECT_EQ(b.fresh("i2c"), (Lines{"twsi0 addr 0x50 flag 1 write 12 34 a1 a2 a3 read 0 -> 0",
                                     "twsi0 addr 0x50 flag 0 write 12 34 read 3 -> 0 got a1 a2 a3"}));

    // The indirect window: write 0xdeadbeef at 0x1234, read it back.
    EXPECT_EQ(I2C_Write32(2, 0x1234, 1, 0xdeadbeef), 1);
    // Write32 through the window is nine single-register writes with flag 1. Registers 0 to 3 take
    // the address little-endian (0x1234 gives 34 12 00 00). Registers 4 to 7 take the value
    // little-endian (0xdeadbeef gives ef be ad de). Register 8 then gets 01.
    EXPECT_EQ(b.fresh("i2c"), (Lines{
                                  "twsi0 addr 0x30 flag 1 write 00 34 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 01 12 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 02 00 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 03 00 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 04 ef read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 05 be read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 06 ad read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 07 de read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 08 01 read 0 -> 0",
                              }));
    uint32_t w = 0;
    EXPECT_EQ(I2C_Read32(2, 0x1234, 1, &w), 1);
    EXPECT_EQ(w, 0xdeadbeefu);
    // The read first sets registers 0 to 3 to the address and writes 00 to registers 8 and 9. It
    // then reads four single bytes with no sub-address, writing 1, 2 and 3 to register 9 before
    // the second, third and fourth. The bytes ef be ad de assemble little-endian into 0xdeadbeef.
    EXPECT_EQ(b.fresh("i2c"), (Lines{
                                  "twsi0 addr 0x30 flag 1 write 00 34 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 01 12 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 02 00 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 03 00 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 08 00 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write 09 00 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write - read 1 -> 0 got ef",
                                  "twsi0 addr 0x30 flag 1 write 09 01 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write - read 1 -> 0 got be",
                                  "twsi0 addr 0x30 flag 1 write 09 02 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write - read 1 -> 0 got ad",
                                  "twsi0 addr 0x30 flag 1 write 09 03 read 0 -> 0",
                                  "twsi0 addr 0x30 flag 1 write - read 1 -> 0 got de",
                              }));

    // A failing step ends the indirect read with -8.
    b.fault("fail=twsi0:3");
    // With the fault set, the read gives -8 and only three transfers reach the journal, so the
    // remaining steps of the sequence are not attempted.
    EXPECT_EQ(I2C_Read32(2, 0x1234, 1, &w), -8);
    EXPECT_EQ(b.fresh("i2c").size(), 3u);
}

TEST_F(I2c, AbsentAddressAndNoAcknowledge) {
    BusBoard b;
    ASSERT_EQ(I2C_BoardSetup(), 1);
    uint8_t v = 0;
    // Device 2 of the board sits at 0x18 on twsi0. A missing acknowledge shows as ENXIO in the
    // journal and as -8 to the caller; clearing the fault lets the same read succeed.
    b.fault("nack=twsi0:0x18");
    EXPECT_EQ(I2C_Read8(2, 0, 1, &v), -8);
    EXPECT_EQ(b.fresh("i2c"), Lines{"twsi0 addr 0x18 flag 0 write 00 read 1 -> ENXIO"});
    b.fault("clear=twsi0");
    EXPECT_EQ(I2C_Read8(2, 0, 1, &v), 1);
}

TEST_F(I2c, Multiplexer) {
    // Each bus has a multiplexer at 0x70 with its own starting register: 0x02, 0x00 and 0x03. The
    // traces below show channel n selected by register bit n, so 0x01 is channel 0, 0x02 channel 1
    // and 0x04 channel 2.
    BusBoard b(conf({{"twsi1_devices", "mux@0x70=0x02, regs8@0x20/1, regs8@0x21/2, regs8@0x22/0"},
                     {"twsi2_devices", "mux@0x70=0x00, regs8@0x20/0"},
                     {"twsi3_devices", "mux@0x70=0x03, regs8@0x20/2"}}));
    ASSERT_EQ(I2C_Init(3, 10), 1);
    I2C_BusOps n1 = node_ops(1), n2 = node_ops(2), n3 = node_ops(3);
    ASSERT_EQ(I2C_RegisterBus(&n1, 0, nullptr), 1);
    ASSERT_EQ(I2C_RegisterBus(&n2, 0, nullptr), 2);
    ASSERT_EQ(I2C_RegisterBus(&n3, 0, nullptr), 3);
    I2C_DeviceDesc mux = device("mux1", I2C_ACCESS_MUX, 0x70);
    ASSERT_EQ(I2C_RegisterDevice(&mux, 1), 1);
    // Registering a multiplexer reads its register once with no sub-address (got 02, channel 1)
    // and remembers that channel.
    EXPECT_EQ(b.fresh("i2c"), Lines{"twsi1 addr 0x70 flag 0 write - read 1 -> 0 got 02"});
    // Device a sits behind multiplexer 1 on channel 1 and c on channel 2, both on bus 1.
    I2C_DeviceDesc a = device("a", 2, 0x20, 1, 1), c = device("c", 2, 0x21, 1, 2);
    ASSERT_EQ(I2C_RegisterDevice(&a, 1), 2);
    ASSERT_EQ(I2C_RegisterDevice(&c, 1), 3);

    uint8_t v = 0;
    EXPECT_EQ(I2C_Read8(2, 0, 1, &v), 1);
    EXPECT_EQ(b.fresh("i2c"), Lines{"twsi1 addr 0x20 flag 0 write 00 read 1 -> 0 got 00"})
        << "already on channel 1";
    // Device c needs channel 2, so the multiplexer is written 04 before c's own transfer.
    EXPECT_EQ(I2C_Read8(3, 0, 1, &v), 1);
    EXPECT_EQ(b.fresh("i2c"), (Lines{"twsi1 addr 0x70 flag 0 write 04 read 0 -> 0",
                                     "twsi1 addr 0x21 flag 0 write 00 read 1 -> 0 got 00"}));
    // Switching fails: no acknowledge from the multiplexer; its channel stays.
    b.fault("nack=twsi1:0x70");
    // A refused selection ends the access with -8, and a's own transfer is never sent.
    EXPECT_EQ(I2C_Read8(2, 0, 1, &v), -8);
    EXPECT_EQ(b.fresh("i2c"), Lines{"twsi1 addr 0x70 flag 0 write 02 read 0 -> ENXIO"});
    b.fault("clear=twsi1");
    // The remembered channel is still 2 after the failed switch, so this access writes 02 again
    // before a's transfer.
    EXPECT_EQ(I2C_Read8(2, 0, 1, &v), 1);
    EXPECT_EQ(b.fresh("i2c"), (Lines{"twsi1 addr 0x70 flag 0 write 02 read 0 -> 0",
                                     "twsi1 addr 0x20 flag 0 write 00 read 1 -> 0 got 00"}));

    // A multiplexer with no channel (0x00) or an invalid pattern (0x03)
    // registers with -12 or -13 as its channel; the first access selects.
    I2C_DeviceDesc mux2 = device("mux2", I2C_ACCESS_MUX, 0x70), mux3 = device("mux3", I2C_ACCESS_MUX, 0x70);
    ASSERT_EQ(I2C_RegisterDevice(&mux2, 2), 4);
    ASSERT_EQ(I2C_RegisterDevice(&mux3, 3), 5);
    I2C_DeviceDesc d2 = device("d2", 2, 0x20, 4, 0), d3 = device("d3", 2, 0x20, 5, 2);
    ASSERT_EQ(I2C_RegisterDevice(&d2, 2), 6);
    ASSERT_EQ(I2C_RegisterDevice(&d3, 3), 7);
    b.fresh("i2c");
    // I2C_Mux_GetChannel reads the register over the bus on each call, which produces the first
    // two bare reads of the next journal. 0x00 has no bit set and gives -12; 0x03 has two and
    // gives -13.
    EXPECT_EQ(I2C_Mux_GetChannel(2, 0x70), -12);
    EXPECT_EQ(I2C_Mux_GetChannel(3, 0x70), -13);
    // Neither multiplexer holds a valid channel, so the first access writes the needed bit: 01 for
    // channel 0 on twsi2 and 04 for channel 2 on twsi3.
    EXPECT_EQ(I2C_Read8(6, 0, 1, &v), 1);
    EXPECT_EQ(I2C_Read8(7, 0, 1, &v), 1);
    EXPECT_EQ(b.fresh("i2c"), (Lines{"twsi2 addr 0x70 flag 0 write - read 1 -> 0 got 00",
                                     "twsi3 addr 0x70 flag 0 write - read 1 -> 0 got 03",
                                     "twsi2 addr 0x70 flag 0 write 01 read 0 -> 0",
                                     "twsi2 addr 0x20 flag 0 write 00 read 1 -> 0 got 00",
                                     "twsi3 addr 0x70 flag 0 write 04 read 0 -> 0",
                                     "twsi3 addr 0x20 flag 0 write 00 read 1 -> 0 got 00"}));
    // Channel 4 is out of range and gives -1, while -1 is accepted. Device 6 is plain, so
    // selecting through it fails.
    EXPECT_EQ(I2C_Mux_SetChannel(2, 0x70, 4), -1);
    EXPECT_EQ(I2C_Mux_SetChannel(2, 0x70, -1), 1);
    EXPECT_EQ(I2C_SelectMuxChannel(6, 0), -1) << "not a multiplexer";
}

TEST_F(I2c, BusTransferArguments) {
    BusBoard b;
    // Bus 1 is the twsi0 node and bus 2 a bit-banged bus, which I2C_BusTransfer does not drive
    // (-6).
    ASSERT_EQ(I2C_Init(2, 1), 1);
    I2C_BusOps n0 = node_ops(0), bb = bitbang_ops();
    ASSERT_EQ(I2C_RegisterBus(&n0, 0, nullptr), 1);
    ASSERT_EQ(I2C_RegisterBus(&bb, 1, nullptr), 2);
    uint8_t w[2] = {0, 1}, r[2] = {};
    struct Case {
        const char* what;
        int32_t bus;
        uint32_t slave;
        int32_t flag;
        const uint8_t* w;
        int32_t wlen;
        uint8_t* r;
        int32_t rlen;
        int32_t want;
    } cases[] = {
        {"bus 0", 0, 0x20, 0, w, 2, nullptr, 0, -1},           {"bus 3", 3, 0x20, 0, w, 2, nullptr, 0, -1},
        {"no buffer", 1, 0x20, 0, nullptr, 2, nullptr, 2, -1}, {"write length 0", 1, 0x20, 0, w, 0, r, 1, -1},
        {"read length 0", 1, 0x20, 0, w, 1, r, 0, -1},         {"flag 2", 1, 0x20, 2, w, 1, nullptr, 0, -1},
        {"bit-banged bus", 2, 0x20, 0, w, 1, nullptr, 0, -6},  {"write then read", 1, 0x20, 1, w, 1, r, 2, 1},
        {"absent address", 1, 0x21, 0, w, 1, nullptr, 0, -1},
    };
    // Only the "write then read" and "absent address" rows reach the bus, as the journal shows. A
    // length of 0 with its buffer given is refused, and flag 2 is refused. An absent address shows
    // as ENXIO on the bus but comes back as -1 from this call, where device accesses give -8.
    for (const auto& c : cases)
        EXPECT_EQ(I2C_BusTransfer(c.bus, c.slave, c.flag, c.w, c.wlen, c.r, c.rlen), c.want) << c.what;
    EXPECT_EQ(b.fresh("i2c"), (Lines{"twsi0 addr 0x20 flag 1 write 00 read 2 -> 0 got 00 00",
                                     "twsi0 addr 0x21 flag 0 write 00 read 0 -> ENXIO"}));
    // Direct node calls: node 4 does not exist, node 0 is already held by bus 1, and node 2 was
    // never opened. After node 0 is closed its transfers fail, and closing node 5 fails.
    EXPECT_EQ(I2C_TwsiOpen(4), -1);
    EXPECT_EQ(I2C_TwsiOpen(0), -1) << "already open";
    EXPECT_EQ(I2C_TwsiTransfer(2, 0x20, 0, w, 1, nullptr, 0), -1) << "not open";
    EXPECT_EQ(I2C_TwsiClose(0), 1);
    EXPECT_EQ(I2C_TwsiTransfer(0, 0x20, 0, w, 1, nullptr, 0), -1);
    EXPECT_EQ(I2C_TwsiClose(5), -1);
}

TEST_F(I2c, BusyAndSerialised) {
    BusBoard b;
    ASSERT_EQ(I2C_BoardSetup(), 1);
    // The hold fault keeps each twsi0 transfer on the bus for a while, so the holder thread keeps
    // the bus long enough for the attempts below.
    b.fault("hold=twsi0:300");
    std::atomic<bool> started{false};
    std::thread holder([&] {
        uint8_t v = 0;
        started = true;
        EXPECT_EQ(I2C_Read8(1, 0, 1, &v), 1);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint8_t v = 0;
    // With 0 as third argument the access does not wait for a held bus and answers -7. The loop
    // retries because the holder may not have taken the bus yet.
    int32_t r = I2C_Read8(2, 0, 0, &v);
    for (int i = 0; i < 100 && r != -7; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r = I2C_Read8(2, 0, 0, &v);
    }
    EXPECT_EQ(r, -7);
    holder.join();

    // Two threads waiting for the bus never overlap on it.
    b.fault("hold=twsi0:2");
    // With 1 the accesses wait for each other. Devices 1 and 3 share twsi0, and the simulated bus
    // journals a violation whenever two transfers overlap.
    auto worker = [](int32_t dev) {
        for (int i = 0; i < 10; ++i) {
            uint8_t x = 0;
            EXPECT_EQ(I2C_Read8(dev, static_cast<uint32_t>(i), 1, &x), 1);
        }
    };
    std::thread t1(worker, 1), t2(worker, 3);
    t1.join();
    t2.join();
    EXPECT_EQ(bustest::count_containing(b.lines("i2c"), "violation"), 0u);
}

TEST_F(I2c, OverlapOnTheBusIsAViolation) {
    // Transfers that bypass the bus lock overlap, and the bus says so.
    BusBoard b;
    // I2C_TwsiOpen and I2C_TwsiTransfer work on the node directly, outside the registry's bus
    // lock, so the two transfers below run at the same time and both still report 1.
    ASSERT_EQ(I2C_TwsiOpen(0), 1);
    b.fault("hold=twsi0:200");
    uint8_t w = 0;
    std::thread t([&] { EXPECT_EQ(I2C_TwsiTransfer(0, 0x20, 0, &w, 1, nullptr, 0), 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(I2C_TwsiTransfer(0, 0x18, 0, &w, 1, nullptr, 0), 1);
    t.join();
    EXPECT_EQ(bustest::count_containing(b.lines("i2c"), "violation twsi0 overlap"), 1u);
}

TEST(I2cRecord, TransferRecordLayout) {
    qx::bus::TwsiTransfer t{3,
                            0x50,
                            1,
                            0x0102,
                            static_cast<uintptr_t>(0x1122334455667788ull),
                            0x0304,
                            static_cast<uintptr_t>(0x99aabbccddeeff00ull)};
    uint8_t out[qx::bus::kMaxRecordSize] = {};
    // With 4-byte pointers the record is 28 bytes. It holds five 4-byte little-endian integer
    // fields (the 0x0102 length takes 02 01 00 00) plus each pointer cut to its low 4 bytes, 88 77
    // 66 55 and 00 ff ee dd.
    ASSERT_EQ(qx::bus::encode_twsi_transfer(t, 4, out), 28u);
    const uint8_t board[28] = {3, 0, 0,    0,    0x50, 0,    0,    0,    1, 0, 0,    0,    0x02, 0x01,
                               0, 0, 0x88, 0x77, 0x66, 0x55, 0x04, 0x03, 0, 0, 0x00, 0xff, 0xee, 0xdd};
    EXPECT_EQ(memcmp(out, board, 28), 0);
    // On 64-bit hosts the same record with 8-byte pointers is 36 bytes: 20 bytes of integers and
    // both pointers whole.
    if (sizeof(uintptr_t) == 8) {
        ASSERT_EQ(qx::bus::encode_twsi_transfer(t, 8, out), 36u);
        const uint8_t host[36] = {3,    0,    0, 0, 0x50, 0,    0,    0,    1,    0,    0,    0,
                                  0x02, 0x01, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                  0x04, 0x03, 0, 0, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99};
        EXPECT_EQ(memcmp(out, host, 36), 0);
    }
    // A pointer size of 2 encodes nothing and returns 0.
    EXPECT_EQ(qx::bus::encode_twsi_transfer(t, 2, out), 0u);
}

}  // namespace

namespace {

// A reader on another thread finds a device only once its row is whole.
TEST_F(I2c, RowsArePublishedWhole) {
    BusBoard b;
    // One bus and forty device slots, one for each name the reader looks for.
    ASSERT_EQ(I2C_Init(1, 40), 1);
    I2C_BusOps n0 = node_ops(0);
    ASSERT_EQ(I2C_RegisterBus(&n0, 0, nullptr), 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // The reader checks every name while rows are being added, and any id it finds must
        // already be the row's final id i+1. The round limit bounds the loop should done never be
        // seen.
        for (int round = 0; round < 100000 && !done; ++round) {
            for (int i = 0; i < 40; ++i) {
                int32_t id = I2C_FindDeviceByName(("dev" + std::to_string(i)).c_str());
                if (id > 0) {
                    EXPECT_EQ(id, i + 1);
                }
            }
        }
    });
    for (int i = 0; i < 40; ++i) {
        I2C_DeviceDesc d = device(("dev" + std::to_string(i)).c_str(), 2, 0x20);
        ASSERT_EQ(I2C_RegisterDevice(&d, 1), i + 1);
    }
    done = true;
    reader.join();
}

}  // namespace
