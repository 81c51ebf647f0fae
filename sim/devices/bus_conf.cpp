/*
 * Parses the device lists and fault plans of the simulated I2C and SPI nodes, builds the paths of
 * their files under DIR/bus, and reads and writes those files whole. The three parsers share
 * items, cut and number: items splits a list into words, cut peels an optional suffix off at a
 * separator, and number checks a decimal or 0x value against a range. Each parser builds a local
 * result and moves it into *out only when every item passed, so on failure *out is untouched and
 * err, when not null, holds the message for the first bad item.
 */
#include "sim/devices/bus_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace qxsim::bus {

namespace {

// Separators are runs of commas, spaces and tabs, so empty items never appear: "regs8@0x20,
// ,regs8@0x18" gives two items. The views point into text, which must outlive them; an item cannot
// hold a space, so "regs8 @0x20" splits in two.
std::vector<std::string_view> items(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
        size_t b = i;
        while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > b) out.push_back(text.substr(b, i - b));
    }
    return out;
}

// A decimal or 0x number in [lo, hi].
bool number(std::string_view s, long lo, long hi, long* out) {
    // The 0x prefix counts only when digits follow it: "0x" alone stays decimal, from_chars stops
    // at the 'x' and the check below refuses it. The whole text must be used, so "0x20 " or "12k"
    // fail.
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) return false;
    long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Cuts `s` at the first `sep`: the part before stays in s, the rest goes to tail.
bool cut(std::string_view* s, char sep, std::string_view* tail) {
    // When sep is absent, both views keep their values and the part counts as not given. The '='
    // cut runs before the '/' cut, so "regs16@0x50/1" and "mux@0x70=0x00" both leave a bare
    // address in at.
    size_t p = s->find(sep);
    if (p == std::string_view::npos) return false;
    *tail = s->substr(p + 1);
    *s = s->substr(0, p);
    return true;
}

// err may be null, as it is from the openers in buses.cpp; the false return lets a parser fail in
// one statement.
bool fail(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

}  // namespace

bool parse_i2c_list(std::string_view text, std::vector<I2cDevice>* out, std::string* err) {
    std::vector<I2cDevice> devs;
    for (std::string_view item : items(text)) {
        std::string_view kind = item, at, initial, channel;
        if (!cut(&kind, '@', &at)) return fail(err, "'" + std::string(item) + "': KIND@ADDRESS expected");
        bool hasInitial = cut(&at, '=', &initial);
        bool hasChannel = cut(&at, '/', &channel);
        I2cDevice d;
        if (kind == "regs8")
            d.kind = I2cKind::Regs8;
        else if (kind == "regs16")
            d.kind = I2cKind::Regs16;
        else if (kind == "window")
            d.kind = I2cKind::Window;
        else if (kind == "mux")
            d.kind = I2cKind::Mux;
        else
            return fail(err, "'" + std::string(item) + "': unknown I2C device kind");
        long v = 0;
        if (!number(at, 0, 0x7f, &v))
            return fail(err, "'" + std::string(item) + "': address 0..0x7f expected");
        d.address = static_cast<uint8_t>(v);
        if (hasChannel) {
            // A multiplexer cannot sit behind a channel; channels 0 to 3 are the bits of the mux
            // control byte that open them.
            if (d.kind == I2cKind::Mux || !number(channel, 0, 3, &v))
                return fail(err, "'" + std::string(item) + "': channel 0..3 expected");
            d.channel = static_cast<int>(v);
        }
        if (hasInitial) {
            if (d.kind != I2cKind::Mux || !number(initial, 0, 0xff, &v))
                return fail(err, "'" + std::string(item) + "': only a multiplexer takes a control byte");
            d.initial = static_cast<uint8_t>(v);
        }
        // The clash is on the pair of address and channel, so one address may appear on the bus
        // and again behind a channel.
        for (const auto& o : devs)
            if (o.address == d.address && o.channel == d.channel)
                return fail(err, "'" + std::string(item) + "': address used twice");
        devs.push_back(d);
    }
    // Checked after the loop, so the mux may come anywhere in the list, even after the devices
    // behind it.
    bool hasMux = false;
    for (const auto& d : devs) hasMux = hasMux || d.kind == I2cKind::Mux;
    for (const auto& d : devs)
        if (d.channel >= 0 && !hasMux) return fail(err, "a device behind a channel needs a mux on the node");
    if (out) *out = std::move(devs);
    return true;
}

// "reg0@3:0:1000:8" gives a mode-0 register device on chip select 3 with a 1000 kHz limit and
// 8-bit words; "0:1000" as settings fails at the second cut, as all three numbers are needed.
bool parse_spi_list(std::string_view text, std::vector<SpiDevice>* out, std::string* err) {
    std::vector<SpiDevice> devs;
    for (std::string_view item : items(text)) {
        std::string_view kind = item, at, settings;
        if (!cut(&kind, '@', &at)) return fail(err, "'" + std::string(item) + "': KIND@CHIPSELECT expected");
        bool hasSettings = cut(&at, ':', &settings);
        SpiDevice d;
        // Defaults in field order kind, chip select, mode, clock limit in kHz, width: flash is
        // mode 3 up to 25000 kHz, both register kinds mode 0 up to 1000 kHz, all of them 8-bit.
        if (kind == "flash")
            d = {SpiKind::Flash, 0, 3, 25000, 8};
        else if (kind == "reg0")
            d = {SpiKind::Reg0, 0, 0, 1000, 8};
        else if (kind == "reg2")
            d = {SpiKind::Reg2, 0, 0, 1000, 8};
        else
            return fail(err, "'" + std::string(item) + "': unknown SPI device kind");
        long v = 0;
        if (!number(at, 0, 16, &v))
            return fail(err, "'" + std::string(item) + "': chip select 0..16 expected");
        d.chipSelect = static_cast<int>(v);
        if (hasSettings) {
            std::string_view mode = settings, clock, width;
            long m = 0, c = 0, w = 0;
            if (!cut(&mode, ':', &clock) || !cut(&clock, ':', &width) || !number(mode, 0, 3, &m) ||
                !number(clock, 1, 1000000, &c) || !number(width, 4, 16, &w))
                return fail(err, "'" + std::string(item) + "': MODE:CLOCK:WIDTH expected (0..3, kHz, 4..16)");
            d.mode = static_cast<int>(m);
            d.clockLimit = static_cast<int>(c);
            d.width = static_cast<int>(w);
        }
        for (const auto& o : devs)
            if (o.chipSelect == d.chipSelect)
                return fail(err, "'" + std::string(item) + "': chip select used twice");
        devs.push_back(d);
    }
    if (out) *out = std::move(devs);
    return true;
}

// One directive per line, with words split as in the lists. Blank lines are skipped, nack lines
// add up, a later fail or hold line overrides an earlier one, and one line it cannot read refuses
// the whole plan.
bool parse_fault_plan(std::string_view text, FaultPlan* out, std::string* err) {
    FaultPlan plan;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        std::vector<std::string_view> w = items(line);
        if (w.empty()) continue;
        long v = 0;
        if (w.size() == 2 && w[0] == "nack" && number(w[1], 0, 0x7f, &v)) {
            plan.nack.push_back(static_cast<uint8_t>(v));
        } else if (w.size() == 2 && w[0] == "fail" && number(w[1], 0, 1000000, &v)) {
            plan.failIn = static_cast<int>(v);
        } else if (w.size() == 2 && w[0] == "hold" && number(w[1], 0, 60000, &v)) {
            plan.holdMs = static_cast<int>(v);
        } else {
            return fail(err, "fault plan: '" + std::string(line) + "' not understood");
        }
    }
    if (out) *out = std::move(plan);
    return true;
}

// Only what is set is written, so an empty plan gives "" and failIn 2 with a nack at 0x50 gives
// "nack 0x50\nfail 2\n", which parse_fault_plan reads back to the same plan.
std::string format_fault_plan(const FaultPlan& plan) {
    std::string s;
    char buf[32];
    for (uint8_t a : plan.nack) {
        snprintf(buf, sizeof buf, "nack 0x%02x\n", a);
        s += buf;
    }
    if (plan.failIn) s += "fail " + std::to_string(plan.failIn) + "\n";
    if (plan.holdMs) s += "hold " + std::to_string(plan.holdMs) + "\n";
    return s;
}

const char* kind_name(I2cKind k) {
    switch (k) {
        case I2cKind::Regs8:
            return "regs8";
        case I2cKind::Regs16:
            return "regs16";
        case I2cKind::Window:
            return "window";
        case I2cKind::Mux:
            return "mux";
    }
    return "?";
}

const char* kind_name(SpiKind k) {
    switch (k) {
        case SpiKind::Flash:
            return "flash";
        case SpiKind::Reg0:
            return "reg0";
        case SpiKind::Reg2:
            return "reg2";
    }
    return "?";
}

std::string node_name(bool spi, int node) {
    return (spi ? "spi" : "twsi") + std::to_string(node);
}
std::string list_key(bool spi, int node) {
    return node_name(spi, node) + "_devices";
}

std::string state_dir(const std::string& boardDir) {
    return boardDir + "/bus";
}

// Node 1, address 0x50 and ext "regs" give DIR/bus/twsi1-0x50.regs.
std::string i2c_state_file(const std::string& boardDir, int node, uint8_t address, const char* ext) {
    char buf[48];
    snprintf(buf, sizeof buf, "/twsi%d-0x%02x.%s", node, address, ext);
    return state_dir(boardDir) + buf;
}

// Node 1, chip select 0 and ext "flash" give DIR/bus/spi1-cs0.flash.
std::string spi_state_file(const std::string& boardDir, int node, int chipSelect, const char* ext) {
    return state_dir(boardDir) + "/spi" + std::to_string(node) + "-cs" + std::to_string(chipSelect) + "." +
           ext;
}

std::string fault_file(const std::string& boardDir, bool spi, int node) {
    return state_dir(boardDir) + "/" + node_name(spi, node) + ".faults";
}

std::string spi_config_file(const std::string& boardDir, int node) {
    return state_dir(boardDir) + "/spi" + std::to_string(node) + ".config";
}

// buses.cpp stores a 2-byte register pointer after these bytes. The window's 10 are its address,
// value, command and byte-select registers.
size_t i2c_register_bytes(I2cKind k) {
    switch (k) {
        case I2cKind::Regs8:
            return 256;
        case I2cKind::Regs16:
            return 65536;
        case I2cKind::Window:
            return 10;
        case I2cKind::Mux:
            return 1;
    }
    return 0;
}

// The buffer starts as size bytes of fill, so a short file leaves fill in the rest and a longer
// one is read only up to size. A read cut off by a signal is retried; an error or end of file
// keeps what was read.
std::vector<uint8_t> load_file(const std::string& path, size_t size, uint8_t fill) {
    std::vector<uint8_t> data(size, fill);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return data;
}

// Only the last directory of the path is created, and a failure there is ignored. True only when
// every byte was written.
bool store_file(const std::string& path, const std::vector<uint8_t>& data) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t put = 0;
    while (put < data.size()) {
        ssize_t n = ::write(fd, data.data() + put, data.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    ::close(fd);
    return put == data.size();
}

// Errors are ignored, so a journal line can be lost but no transfer fails because of it. With
// O_APPEND each write lands at the current end, even when several processes write one journal.
void append_line(const std::string& path, const std::string& line) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

}  // namespace qxsim::bus
