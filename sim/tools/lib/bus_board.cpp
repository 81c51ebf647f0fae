/*
 * Renders a board's simulated I2C (twsi) and SPI nodes as text, and edits each node's fault plan.
 * bus_describe reads each node's device list from board.conf and then the device state files for
 * that node. Its hex dumps show only the rows that differ from a blank byte, and it ends with the
 * tails of journal/i2c and journal/spi. bus_fault parses one KEY=NODE[:VALUE] item, merges it into
 * the node's existing plan through the plan parser and writes the whole plan back. Both refuse a
 * directory that has no board.conf.
 */
#include "sim/tools/lib/bus_board.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim/devices/board_conf.h"
#include "sim/devices/bus_conf.h"

namespace qxsim {

namespace {

using namespace qxsim::bus;

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// A missing or unreadable file gives an empty string, which callers treat as an empty plan.
std::string read_text(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Rows of 16 bytes that hold something other than `blank`.
void dump(std::string* out, const std::vector<uint8_t>& data, size_t size, uint8_t blank,
          const char* indent) {
    char buf[64];
    bool any = false;
    // Rows are 16 bytes, labelled by their hex offset; with size 20 there are rows 0000 and 0010,
    // and the second row holds only 4 bytes.
    for (size_t row = 0; row < size; row += 16) {
        bool used = false;
        for (size_t i = row; i < row + 16 && i < size; ++i) used = used || data[i] != blank;
        if (!used) continue;
        any = true;
        snprintf(buf, sizeof buf, "%s%04zx:", indent, row);
        *out += buf;
        for (size_t i = row; i < row + 16 && i < size; ++i) {
            snprintf(buf, sizeof buf, " %02x", data[i]);
            *out += buf;
        }
        *out += "\n";
    }
    // When no row was printed, one line names what the blank byte means: 0xff reads as erased,
    // anything else as all zero.
    if (!any) *out += std::string(indent) + (blank == 0xff ? "(erased)\n" : "(all zero)\n");
}

void tail(std::string* out, const std::string& path, size_t n) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    size_t from = lines.size() > n ? lines.size() - n : 0;
    for (size_t i = from; i < lines.size(); ++i) *out += "  " + lines[i] + "\n";
    if (lines.empty()) *out += "  (empty)\n";
}

void describe_i2c(std::string* out, const std::string& dir, int node, const std::vector<I2cDevice>& devs) {
    char buf[96];
    for (const auto& d : devs) {
        snprintf(buf, sizeof buf, "  %s 0x%02x", kind_name(d.kind), d.address);
        *out += buf;
        if (d.channel >= 0) *out += " behind channel " + std::to_string(d.channel);
        *out += "\n";
        std::string path = i2c_state_file(dir, node, d.address, "regs");
        size_t size = i2c_register_bytes(d.kind);
        // A mux shows only its first byte, as the control value; the fill passed to load_file for
        // a mux is the device's initial value.
        std::vector<uint8_t> regs = load_file(path, size + 2, d.kind == I2cKind::Mux ? d.initial : 0);
        if (d.kind == I2cKind::Mux) {
            snprintf(buf, sizeof buf, "    control 0x%02x\n", regs[0]);
            *out += buf;
            continue;
        }
        dump(out, regs, size, 0, "    ");
        if (d.kind == I2cKind::Window) {
            std::vector<uint8_t> mem;
            struct stat st {};
            std::string memPath = i2c_state_file(dir, node, d.address, "mem");
            if (::stat(memPath.c_str(), &st) == 0)
                mem = load_file(memPath, static_cast<size_t>(st.st_size) / 8 * 8);
            for (size_t i = 0; i + 8 <= mem.size(); i += 8) {
                uint32_t a =
                    mem[i] | mem[i + 1] << 8 | mem[i + 2] << 16 | static_cast<uint32_t>(mem[i + 3]) << 24;
                uint32_t v =
                    mem[i + 4] | mem[i + 5] << 8 | mem[i + 6] << 16 | static_cast<uint32_t>(mem[i + 7]) << 24;
                snprintf(buf, sizeof buf, "    [0x%08x] = 0x%08x\n", a, v);
                *out += buf;
            }
        }
    }
}

void describe_spi(std::string* out, const std::string& dir, int node, const std::vector<SpiDevice>& devs) {
    char buf[128];
    std::string cfgPath = spi_config_file(dir, node);
    if (exists(cfgPath)) {
        // The configuration file is read as six little-endian 32-bit words; words 3, 4 and 5 are
        // printed as mode, clock and width.
        std::vector<uint8_t> c = load_file(cfgPath, 24);
        auto word = [&](int i) {
            return c[4 * i] | c[4 * i + 1] << 8 | c[4 * i + 2] << 16 | c[4 * i + 3] << 24;
        };
        snprintf(buf, sizeof buf, "  configuration: mode %d clock %d kHz width %d\n", word(3), word(4),
                 word(5));
        *out += buf;
    }
    for (const auto& d : devs) {
        snprintf(buf, sizeof buf, "  %s cs %d (mode %d, clock <= %d kHz, width %d)\n", kind_name(d.kind),
                 d.chipSelect, d.mode, d.clockLimit, d.width);
        *out += buf;
        if (d.kind == SpiKind::Flash) {
            std::string path = spi_state_file(dir, node, d.chipSelect, "flash");
            if (!exists(path)) {
                *out += "    (erased)\n";
                continue;
            }
            // The programmed count covers the whole kFlashSize image, but only its first 256 bytes
            // are dumped.
            std::vector<uint8_t> data = load_file(path, kFlashSize, 0xff);
            size_t programmed = 0;
            for (uint8_t b : data) programmed += b != 0xff;
            *out += "    " + std::to_string(programmed) + " bytes programmed\n";
            dump(out, data, 256, 0xff, "    ");
        } else {
            // Devices other than flash show 256 register bytes, with zero as the blank byte.
            dump(out, load_file(spi_state_file(dir, node, d.chipSelect, "regs"), 256), 256, 0, "    ");
        }
    }
}

// Accepts the prefix "twsi" or "spi" followed by exactly one digit from 0 to 3: "spi2" gives SPI
// node 2, while "twsi10" and "spi" are refused.
bool parse_node(const std::string& s, bool* spi, int* node) {
    std::string n;
    if (s.rfind("twsi", 0) == 0) {
        *spi = false;
        n = s.substr(4);
    } else if (s.rfind("spi", 0) == 0) {
        *spi = true;
        n = s.substr(3);
    } else {
        return false;
    }
    if (n.size() != 1 || n[0] < '0' || n[0] > '3') return false;
    *node = n[0] - '0';
    return true;
}

}  // namespace

// I2C nodes are described first, then SPI nodes, each from 0 to kNodes-1. A node with an empty
// list is skipped, and a list that does not parse is reported in the text without failing the
// call.
bool bus_describe(const std::string& dir, size_t journalTail, std::string* out, std::string* err) {
    if (!exists(dir + "/board.conf")) {
        if (err) *err = dir + ": not a board directory";
        return false;
    }
    BoardConf conf = BoardConf::load(dir);
    for (bool spi : {false, true})
        for (int node = 0; node < kNodes; ++node) {
            std::string list = conf.get(list_key(spi, node));
            std::string perr;
            std::vector<I2cDevice> i2c;
            std::vector<SpiDevice> spis;
            bool ok = spi ? parse_spi_list(list, &spis, &perr) : parse_i2c_list(list, &i2c, &perr);
            if (!ok) {
                *out += "/dev/" + node_name(spi, node) + ": bad device list: " + perr + "\n";
                continue;
            }
            if (i2c.empty() && spis.empty()) continue;
            *out += "/dev/" + node_name(spi, node) + "\n";
            if (spi)
                describe_spi(out, dir, node, spis);
            else
                describe_i2c(out, dir, node, i2c);
            std::string plan = read_text(fault_file(dir, spi, node));
            if (!plan.empty()) {
                while (!plan.empty() && plan.back() == '\n') plan.pop_back();
                for (char& c : plan)
                    if (c == '\n') c = ',';
                *out += "  faults: " + plan + "\n";
            }
        }
    *out += "journal/i2c:\n";
    tail(out, dir + "/journal/i2c", journalTail);
    *out += "journal/spi:\n";
    tail(out, dir + "/journal/spi", journalTail);
    return true;
}

bool bus_fault(const std::string& dir, const std::string& item, std::string* err) {
    auto fail = [&](const std::string& m) {
        if (err) *err = m;
        return false;
    };
    if (!exists(dir + "/board.conf")) return fail(dir + ": not a board directory");
    if (item == "clear") {
        for (bool spi : {false, true})
            for (int n = 0; n < kNodes; ++n) ::remove(fault_file(dir, spi, n).c_str());
        return true;
    }
    size_t eq = item.find('=');
    if (eq == std::string::npos) return fail("'" + item + "': KEY=NODE[:VALUE] expected");
    // "hold=spi1:250" splits into the key "hold", the node "spi1" and the value "250"; without a
    // colon the value stays empty.
    std::string key = item.substr(0, eq), rest = item.substr(eq + 1), value;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        value = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    bool spi = false;
    int node = 0;
    if (!parse_node(rest, &spi, &node)) return fail("'" + rest + "': twsi0..twsi3 or spi0..spi3 expected");
    std::string path = fault_file(dir, spi, node);
    FaultPlan plan;
    // "clear=NODE" is handled only after the node has parsed, so it needs a valid node; any value
    // given with it is ignored.
    if (key == "clear") {
        ::remove(path.c_str());
        return true;
    }
    // The node's current plan is loaded first so the new item merges into it: nack adds an
    // address, while fail and hold replace the earlier setting.
    if (!parse_fault_plan(read_text(path), &plan, err)) return false;
    // The value goes through the plan's own parser.
    FaultPlan one;
    std::string line;
    // nack is allowed on I2C nodes only; "nack=spi0:..." falls through to the usage error.
    if (key == "nack" && !spi)
        line = "nack " + value;
    else if (key == "fail")
        line = "fail " + value;
    else if (key == "hold")
        line = "hold " + value;
    else
        return fail("'" + item + "': nack=twsiN:ADDR, fail=NODE:N, hold=NODE:MS or clear[=NODE] expected");
    if (value.empty() || !parse_fault_plan(line, &one, err)) return fail("'" + item + "': bad value");
    if (key == "nack") plan.nack.push_back(one.nack[0]);
    if (key == "fail") plan.failIn = one.failIn;
    if (key == "hold") plan.holdMs = one.holdMs;
    // The merged plan is formatted and the node's file is rewritten whole.
    std::string text = format_fault_plan(plan);
    if (!store_file(path, std::vector<uint8_t>(text.begin(), text.end())))
        return fail(path + ": cannot write");
    return true;
}

}  // namespace qxsim
