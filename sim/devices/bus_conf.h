// The simulated I2C and SPI buses of a board directory: which devices sit on
// which node, where their state lives, and the fault plan of each node.
//
// board.conf lists the devices per node:
//   twsi0_devices = regs8@0x20, regs8@0x18, regs8@0x11
//   twsi1_devices = mux@0x70=0x00, regs16@0x50/1, window@0x30/2
//   spi1_devices  = flash@0, flash@1, flash@2, reg0@3:0:1000:8
// I2C items are KIND@ADDRESS[/CHANNEL][=INITIAL]: regs8 and regs16 register
// files with 8- and 16-bit sub-address, window (indirect register window),
// mux (channel multiplexer, INITIAL its control byte at power-on); /CHANNEL
// puts a device behind channel 0..3 of the node's multiplexer. SPI items are
// KIND@CHIPSELECT[:MODE:CLOCK_KHZ:WIDTH]: flash (serial flash), reg0 and reg2
// (register devices of access modes 0 and 2); the numbers are the SPI mode,
// highest clock and word width the device expects.
//
// State lives in DIR/bus/ (register files, flash contents, the SPI
// configuration of each node, the fault plans); every transfer goes to
// DIR/journal/i2c or DIR/journal/spi as one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qxsim::bus {

enum class I2cKind { Regs8, Regs16, Window, Mux };
enum class SpiKind { Flash, Reg0, Reg2 };

struct I2cDevice {
    I2cKind kind = I2cKind::Regs8;
    uint8_t address = 0;
    int channel = -1;     // behind this multiplexer channel (-1: on the bus itself)
    uint8_t initial = 0;  // multiplexer: control byte at power-on
};

struct SpiDevice {
    SpiKind kind = SpiKind::Flash;
    int chipSelect = 0;
    int mode = 0;
    int clockLimit = 0;  // kHz
    int width = 8;
};

// Faults planned for one node.
struct FaultPlan {
    std::vector<uint8_t> nack;  // I2C addresses that do not acknowledge
    int failIn = 0;             // the failIn-th transfer from now fails (0: none)
    int holdMs = 0;             // every transfer takes this long
    bool empty() const { return nack.empty() && failIn == 0 && holdMs == 0; }
};

inline constexpr int kNodes = 4;
inline constexpr uint32_t kFlashSize = 512 * 1024;  // 4 Mbit

// Parsers of the board.conf lists and of the fault plan file; false with a
// message for text they do not take.
bool parse_i2c_list(std::string_view text, std::vector<I2cDevice>* out, std::string* err);
bool parse_spi_list(std::string_view text, std::vector<SpiDevice>* out, std::string* err);
bool parse_fault_plan(std::string_view text, FaultPlan* out, std::string* err);
std::string format_fault_plan(const FaultPlan& plan);

const char* kind_name(I2cKind k);
const char* kind_name(SpiKind k);

// "twsi0", "spi1"; the board.conf key of a node's list ("twsi0_devices").
std::string node_name(bool spi, int node);
std::string list_key(bool spi, int node);

// Files of DIR/bus/.
std::string state_dir(const std::string& boardDir);
std::string i2c_state_file(const std::string& boardDir, int node, uint8_t address, const char* ext);
std::string spi_state_file(const std::string& boardDir, int node, int chipSelect, const char* ext);
std::string fault_file(const std::string& boardDir, bool spi, int node);
std::string spi_config_file(const std::string& boardDir, int node);

// Size of a register file of this kind (the register pointer follows it).
size_t i2c_register_bytes(I2cKind k);

// Whole-file helpers: a missing file reads as `size` bytes of `fill`.
std::vector<uint8_t> load_file(const std::string& path, size_t size, uint8_t fill = 0);
bool store_file(const std::string& path, const std::vector<uint8_t>& data);
void append_line(const std::string& path, const std::string& line);

}  // namespace qxsim::bus
