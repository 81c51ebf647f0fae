// The simulated I2C buses ("/dev/twsi0".."/dev/twsi3") and SPI masters
// ("/dev/spi0".."/dev/spi3"). Each node decodes the driver's records itself
// (fields little-endian, buffer addresses words of this process's pointer
// width) and reaches the caller's buffers at the addresses given: the model
// runs inside the calling process. Device state, fault plans and journals live
// in the board directory (sim/devices/bus_conf.h), so qx-board and every
// process on the board see the same devices.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "sim/devices/board_conf.h"
#include "sim/devices/bus_conf.h"
#include "sim/devices/devices.h"

namespace qxsim {

namespace {

using namespace qxsim::bus;

// TwsiNode and SpiNode hand any other request to Device::ioctl.
constexpr unsigned long kTwsiTransfer = 0x1619;
constexpr unsigned long kSpiSetConfig = 0x1111;
constexpr unsigned long kSpiGetConfig = 0x1004;
constexpr unsigned long kSpiTransfer = 0x426;

// Limits checked before any buffer is touched: I2C lengths in bytes each way, SPI counts in 32-bit
// words.
constexpr uint32_t kMaxI2cBytes = 65536;
constexpr uint32_t kMaxSpiWords = 1u << 20;
// How long NodeLock keeps polling a lock that is taken before the request fails with EBUSY.
constexpr auto kLockLimit = std::chrono::seconds(10);

// Little-endian field of n bytes.
uint64_t field(const uint8_t* p, size_t n) {
    // n is sizeof(void*) for buffer addresses, so an address takes 4 bytes in a 32-bit process and
    // 8 in a 64-bit one, and each later offset moves with it.
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void put_field(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    if (n == 0) return "-";
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

std::string hex_words(const uint32_t* p, size_t n, int width) {
    // Above width 8, at least four hex digits: 0x12 prints as "0012" at width 16 and as "12" at
    // width 8.
    if (n == 0) return "-";
    std::string s;
    char b[16];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, width > 8 ? "%s%04x" : "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

int node_number(const std::string& boardPath, const char* prefix) {
    // Only one digit 0 to 3 after the prefix names a node: "/dev/twsi2" gives 2, "/dev/twsi10"
    // gives -1.
    std::string rest = boardPath.substr(std::string(prefix).size());
    if (rest.size() != 1 || rest[0] < '0' || rest[0] > '3') return -1;
    return rest[0] - '0';
}

std::vector<uint8_t> read_all(const std::string& path) {
    struct stat st {};
    // A missing or empty file reads as no bytes, which parse_fault_plan takes as an empty plan and
    // window_command as no words.
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return {};
    return load_file(path, static_cast<size_t>(st.st_size));
}

// One transfer at a time per node, across threads and processes: the node's
// lock file, taken for the whole transfer. Finding it taken means a transfer
// started while another was in flight.
class NodeLock {
  public:
    // Each NodeLock opens the file itself, so flock also holds off other threads of this process.
    // A free lock is taken at once; a lock that is taken is tried again each millisecond up to
    // kLockLimit. A failed open leaves both flags false, and the caller answers EBUSY.
    NodeLock(const std::string& path, bool* contended) {
        *contended = false;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        *contended = true;
        auto deadline = std::chrono::steady_clock::now() + kLockLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
        }
    }
    ~NodeLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;
    bool locked() const { return locked_; }

  private:
    int fd_ = -1;
    bool locked_ = false;
};

// Applies the node's fault plan to one transfer: waits the hold time and
// answers whether this is the transfer planned to fail.
bool planned_failure(const std::string& boardDir, bool spi, int node, FaultPlan* plan) {
    // The plan is read afresh for each transfer, and an unreadable one counts as empty. The hold
    // comes first, even on the failing transfer. "fail 3" is rewritten as "fail 2" and then as
    // "fail 1", and the third transfer fails and leaves no fail line. The file is rewritten only
    // while a countdown runs, and callers hold the node lock so that two transfers cannot take the
    // same count.
    std::string path = fault_file(boardDir, spi, node);
    std::vector<uint8_t> text = read_all(path);
    *plan = {};
    if (!parse_fault_plan(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), plan,
                          nullptr))
        *plan = {};
    if (plan->holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan->holdMs));
    if (plan->failIn <= 0) return false;
    bool failNow = plan->failIn == 1;
    plan->failIn -= 1;
    std::string out = format_fault_plan(*plan);
    store_file(path, std::vector<uint8_t>(out.begin(), out.end()));
    return failNow;
}

// ---------------------------------------------------------------------------
// I2C

class TwsiNode : public board::sim::Device {
  public:
    TwsiNode(int fd, std::string dir, int node, std::vector<I2cDevice> devs)
        : Device(fd), dir_(std::move(dir)), node_(node), devs_(std::move(devs)) {}

    // Record, with P as sizeof(void*): bus 0, slave 4, flag 8, read length 12, read buffer 16,
    // write length 16+P, write buffer 20+P. The whole record is checked before locking: this
    // node's bus, a 7-bit address, flag 0 or 1, lengths up to 64 KiB with a buffer when not zero,
    // and at least one direction.
    int ioctl(unsigned long request, void* arg) override {
        if (request != kTwsiTransfer) return Device::ioctl(request, arg);
        if (!arg) return fail(EFAULT);
        constexpr size_t ptr = sizeof(void*);
        const uint8_t* rec = static_cast<const uint8_t*>(arg);
        uint32_t bus = static_cast<uint32_t>(field(rec, 4));
        uint32_t slave = static_cast<uint32_t>(field(rec + 4, 4));
        uint32_t flag = static_cast<uint32_t>(field(rec + 8, 4));
        uint32_t rlen = static_cast<uint32_t>(field(rec + 12, 4));
        uintptr_t raddr = static_cast<uintptr_t>(field(rec + 16, ptr));
        uint32_t wlen = static_cast<uint32_t>(field(rec + 16 + ptr, 4));
        uintptr_t waddr = static_cast<uintptr_t>(field(rec + 20 + ptr, ptr));
        if (bus != static_cast<uint32_t>(node_) || slave > 0x7f || flag > 1 || rlen > kMaxI2cBytes ||
            wlen > kMaxI2cBytes || (rlen && !raddr) || (wlen && !waddr) || (!rlen && !wlen)) {
            journal("violation " + node_name(false, node_) + " bad record");
            return fail(EINVAL);
        }
        const uint8_t* w = reinterpret_cast<const uint8_t*>(waddr);
        uint8_t* r = reinterpret_cast<uint8_t*>(raddr);

        bool contended = false;
        // The lock comes before any state file is read; a wait is journaled as an overlap even
        // when the lock is then taken.
        NodeLock lock(state_dir(dir_) + "/" + node_name(false, node_) + ".lock", &contended);
        if (contended) journal("violation " + node_name(false, node_) + " overlap");
        if (!lock.locked()) return fail(EBUSY);

        char addr[48];
        snprintf(addr, sizeof addr, " addr 0x%02x flag %u write ", slave, flag);
        const std::string head =
            node_name(false, node_) + addr + hex_bytes(w, wlen) + " read " + std::to_string(rlen) + " -> ";
        FaultPlan plan;
        // The planned failure is decided before the address lookup, so it uses up its count even
        // on an address that nothing answers.
        if (planned_failure(dir_, false, node_, &plan)) {
            journal(head + "EIO");
            return fail(EIO);
        }
        const I2cDevice* dev = answering(static_cast<uint8_t>(slave));
        // An address on the plan's nack list fails as an absent device does, with ENXIO and no
        // change of state.
        if (!dev || std::find(plan.nack.begin(), plan.nack.end(), slave) != plan.nack.end()) {
            journal(head + "ENXIO");
            return fail(ENXIO);
        }
        run(*dev, w, wlen, r, rlen);
        journal(head + "0" + (rlen ? " got " + hex_bytes(r, rlen) : std::string()));
        return 0;
    }

  private:
    static int fail(int e) {
        errno = e;
        return -1;
    }

    void journal(const std::string& line) const { append_line(dir_ + "/journal/i2c", line); }

    // The device that acknowledges this address now: on the bus itself, or
    // behind the multiplexer channel that is selected.
    const I2cDevice* answering(uint8_t address) const {
        // Only the first mux in the list is used. Its control byte comes from its regs file, or is
        // its initial byte while that file is missing; bit n opens channel n. With control 0x04,
        // window@0x30/2 answers and regs16@0x50/1 does not. Devices on the bus itself always
        // answer.
        const I2cDevice* mux = nullptr;
        for (const auto& d : devs_)
            if (d.kind == I2cKind::Mux) {
                mux = &d;
                break;
            }
        for (const auto& d : devs_) {
            if (d.address != address) continue;
            if (d.channel < 0) return &d;
            if (!mux) continue;
            uint8_t control =
                load_file(i2c_state_file(dir_, node_, mux->address, "regs"), 1, mux->initial)[0];
            if (control & (1u << d.channel)) return &d;
        }
        return nullptr;
    }

    void run(const I2cDevice& d, const uint8_t* w, uint32_t wlen, uint8_t* r, uint32_t rlen) const {
        std::string path = i2c_state_file(dir_, node_, d.address, "regs");
        // The last byte written becomes the control byte, so writing 0x05 opens channels 0 and 2;
        // reads return it, and only a write stores it.
        if (d.kind == I2cKind::Mux) {
            std::vector<uint8_t> control = load_file(path, 1, d.initial);
            if (wlen) control[0] = w[wlen - 1];
            for (uint32_t i = 0; i < rlen; ++i) r[i] = control[0];
            if (wlen) store_file(path, control);
            return;
        }
        const size_t size = i2c_register_bytes(d.kind);
        // After the registers, the file keeps the pointer as 2 bytes, little-endian, so one
        // transfer can set it and a later one read from there.
        std::vector<uint8_t> regs = load_file(path, size + 2);
        size_t ptr = (regs[size] | regs[size + 1] << 8) % size;
        // The first byte, or for regs16 the first two with the high byte first, set the pointer,
        // and a shorter write changes nothing: for regs16, writing 01 23 aa puts 0xaa in register
        // 0x123 and leaves the pointer at 0x124.
        const uint32_t sub = d.kind == I2cKind::Regs16 ? 2 : 1;
        if (wlen >= sub) {
            // The window pointer runs over 0 to 255, not over 10: bytes past register 9 are
            // dropped but still move it.
            ptr = (sub == 2 ? (w[0] << 8 | w[1]) : w[0]) % (d.kind == I2cKind::Window ? 256 : size);
            for (uint32_t i = sub; i < wlen; ++i) {
                if (d.kind == I2cKind::Window) {
                    if (ptr < size) regs[ptr] = w[i];
                    // The command runs after its byte is stored, so value bytes written earlier in
                    // the same transfer are in place for a write command.
                    if (ptr == 8) window_command(d, &regs);
                    ptr = (ptr + 1) % 256;
                } else {
                    regs[ptr] = w[i];
                    ptr = (ptr + 1) % size;
                }
            }
        }
        for (uint32_t i = 0; i < rlen; ++i) {
            if (d.kind == I2cKind::Window) {
                // Each window read returns the value byte picked by the low two bits of register 9
                // and leaves the pointer where it is.
                r[i] = regs[4 + (regs[9] & 3)];
            } else {
                r[i] = regs[ptr];
                ptr = (ptr + 1) % size;
            }
        }
        // Folded back into the 10 registers before it is stored: 200 becomes 0.
        if (d.kind == I2cKind::Window) ptr %= size;
        regs[size] = static_cast<uint8_t>(ptr);
        regs[size + 1] = static_cast<uint8_t>(ptr >> 8);
        store_file(path, regs);
    }

    // Command register of the window: 0 reads the word at the address into
    // the value registers, 1 writes the value registers to it. The words live
    // in a .mem file of {address, value} pairs, little-endian.
    void window_command(const I2cDevice& d, std::vector<uint8_t>* regs) const {
        // The .mem file is a run of 8-byte records, and a partial one at the end is dropped; the
        // search keeps the last record for the address. Command 0 loads 0 for an address never
        // written; command 1 adds a record for a new address; other command bytes do nothing.
        std::string path = i2c_state_file(dir_, node_, d.address, "mem");
        std::vector<uint8_t> mem = read_all(path);
        mem.resize(mem.size() / 8 * 8);
        uint32_t address = static_cast<uint32_t>(field(regs->data(), 4));
        size_t at = mem.size();
        for (size_t i = 0; i < mem.size(); i += 8)
            if (field(&mem[i], 4) == address) at = i;
        if ((*regs)[8] == 0) {
            uint32_t v = at < mem.size() ? static_cast<uint32_t>(field(&mem[at + 4], 4)) : 0;
            put_field(regs->data() + 4, v);
        } else if ((*regs)[8] == 1) {
            if (at == mem.size()) {
                mem.resize(mem.size() + 8);
                put_field(&mem[at], address);
            }
            for (int i = 0; i < 4; ++i) mem[at + 4 + i] = (*regs)[4 + i];
            store_file(path, mem);
        }
    }

    std::string dir_;
    int node_;
    std::vector<I2cDevice> devs_;
};

// ---------------------------------------------------------------------------
// SPI

struct NodeConfig {
    // Words 1 and 2 of the 24-byte record are stored and given back but not read here.
    uint32_t words[6];
    uint32_t mode() const { return words[3]; }
    uint32_t clock() const { return words[4]; }
    uint32_t width() const { return words[5]; }
};

class SpiNode : public board::sim::Device {
  public:
    SpiNode(int fd, std::string dir, int node, std::vector<SpiDevice> devs)
        : Device(fd), dir_(std::move(dir)), node_(node), devs_(std::move(devs)) {}

    // Each request has the node in its first word, checked before locking. Set stores the record
    // unchecked, since settings are held against each device only at transfer time; Get writes 24
    // bytes back into the caller's record.
    int ioctl(unsigned long request, void* arg) override {
        if (request != kSpiSetConfig && request != kSpiGetConfig && request != kSpiTransfer)
            return Device::ioctl(request, arg);
        if (!arg) return fail(EFAULT);
        uint8_t* rec = static_cast<uint8_t*>(arg);
        if (static_cast<uint32_t>(field(rec, 4)) != static_cast<uint32_t>(node_)) {
            journal("violation " + node_name(true, node_) + " bad record");
            return fail(EINVAL);
        }
        bool contended = false;
        NodeLock lock(state_dir(dir_) + "/" + node_name(true, node_) + ".lock", &contended);
        if (contended) journal("violation " + node_name(true, node_) + " overlap");
        if (!lock.locked()) return fail(EBUSY);
        if (request == kSpiGetConfig) {
            NodeConfig c = config();
            for (int i = 0; i < 6; ++i) put_field(rec + 4 * i, c.words[i]);
            return 0;
        }
        if (request == kSpiSetConfig) {
            std::vector<uint8_t> bytes(rec, rec + 24);
            store_file(spi_config_file(dir_, node_), bytes);
            NodeConfig c = config();
            journal(node_name(true, node_) + " config mode " + std::to_string(c.mode()) + " clock " +
                    std::to_string(c.clock()) + " width " + std::to_string(c.width()));
            return 0;
        }
        return transfer(rec);
    }

  private:
    static int fail(int e) {
        errno = e;
        return -1;
    }

    void journal(const std::string& line) const { append_line(dir_ + "/journal/spi", line); }

    // A node that was never configured reads as mode 0, clock 0, width 0; word 0 always reports
    // this node.
    NodeConfig config() const {
        std::vector<uint8_t> b = load_file(spi_config_file(dir_, node_), 24);
        NodeConfig c{};
        for (int i = 0; i < 6; ++i) c.words[i] = static_cast<uint32_t>(field(&b[4 * i], 4));
        c.words[0] = static_cast<uint32_t>(node_);
        return c;
    }

    // Record, with P as sizeof(void*): node 0, chip select 4, read count 8, read buffer 12, write
    // count 12+P, write buffer 16+P. Counts are of 32-bit words, so both buffers must be 4-byte
    // aligned.
    int transfer(const uint8_t* rec) {
        constexpr size_t ptr = sizeof(void*);
        uint32_t cs = static_cast<uint32_t>(field(rec + 4, 4));
        uint32_t rcount = static_cast<uint32_t>(field(rec + 8, 4));
        uintptr_t raddr = static_cast<uintptr_t>(field(rec + 12, ptr));
        uint32_t wcount = static_cast<uint32_t>(field(rec + 12 + ptr, 4));
        uintptr_t waddr = static_cast<uintptr_t>(field(rec + 16 + ptr, ptr));
        if (rcount > kMaxSpiWords || wcount > kMaxSpiWords || (rcount && !raddr) || (wcount && !waddr) ||
            (!rcount && !wcount) || (raddr % alignof(uint32_t)) || (waddr % alignof(uint32_t))) {
            journal("violation " + node_name(true, node_) + " bad record");
            return fail(EINVAL);
        }
        const uint32_t* w = reinterpret_cast<const uint32_t*>(waddr);
        uint32_t* r = reinterpret_cast<uint32_t*>(raddr);
        NodeConfig c = config();
        // Clamped so that the mask shift and reg0's bit loop stay defined; a width of 0 acts as 1.
        const int width = static_cast<int>(std::clamp<uint32_t>(c.width(), 1, 32));
        char settings[96];
        snprintf(settings, sizeof settings, " cs %u mode %u clock %u width %u write ", cs, c.mode(),
                 c.clock(), c.width());
        const std::string head = node_name(true, node_) + settings + hex_words(w, wcount, width) + " read " +
                                 std::to_string(rcount) + " -> ";
        FaultPlan plan;
        if (planned_failure(dir_, true, node_, &plan)) {
            journal(head + "EIO");
            return fail(EIO);
        }
        const SpiDevice* dev = nullptr;
        for (const auto& d : devs_)
            if (static_cast<uint32_t>(d.chipSelect) == cs) dev = &d;
        // Width 8 gives 0xff, width 32 all ones.
        const uint32_t mask = width >= 32 ? 0xffffffffu : (1u << width) - 1;
        if (!dev) {
            for (uint32_t i = 0; i < rcount; ++i) r[i] = mask;  // nothing drives the data line
            journal(head + "0 no device");
            return 0;
        }
        // A mismatch only adds a violation line and the transfer still runs; clock 0, as on a node
        // never configured, is always a mismatch.
        if (c.mode() != static_cast<uint32_t>(dev->mode) || c.clock() == 0 ||
            c.clock() > static_cast<uint32_t>(dev->clockLimit) ||
            c.width() != static_cast<uint32_t>(dev->width)) {
            char v[160];
            snprintf(
                v, sizeof v,
                "violation %s cs %u settings mode %u clock %u width %u expects mode %d clock <= %d width %d",
                node_name(true, node_).c_str(), cs, c.mode(), c.clock(), c.width(), dev->mode,
                dev->clockLimit, dev->width);
            journal(v);
        }
        // Cleared first, so reg0 and reg2, which never fill it, read zeros.
        for (uint32_t i = 0; i < rcount; ++i) r[i] = 0;
        switch (dev->kind) {
            case SpiKind::Flash:
                flash(*dev, w, wcount, r, rcount);
                break;
            case SpiKind::Reg0:
                reg0(*dev, w, wcount, width);
                break;
            case SpiKind::Reg2:
                reg2(*dev, w, wcount);
                break;
        }
        // At width 4, the flash ID byte 0x20 reads as 0.
        for (uint32_t i = 0; i < rcount; ++i) r[i] &= mask;
        journal(head + "0" + (rcount ? " got " + hex_words(r, rcount, width) : std::string()));
        return 0;
    }

    // Serial flash, common command set. Programming only clears bits; the
    // write-enable latch is bit 1 of the status register.
    void flash(const SpiDevice& d, const uint32_t* w, uint32_t wcount, uint32_t* r, uint32_t rcount) const {
        // A flash file that is missing or of another size is rewritten as 512 KiB of 0xff. Command
        // and address are the low bytes of the first four words, with the address big-endian: 03
        // 01 00 10 reads from 0x010010. Words not written count as 0, and a transfer that writes
        // nothing acts as command 0xff.
        std::string path = spi_state_file(dir_, node_, d.chipSelect, "flash");
        std::string statusPath = spi_state_file(dir_, node_, d.chipSelect, "status");
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_size != kFlashSize)
            store_file(path, std::vector<uint8_t>(kFlashSize, 0xff));
        std::vector<uint8_t> status = load_file(statusPath, 1);
        auto byte = [&](uint32_t i) -> uint32_t { return i < wcount ? (w[i] & 0xff) : 0; };
        const uint32_t cmd = wcount ? byte(0) : 0xff;
        const uint32_t address = (byte(1) << 16 | byte(2) << 8 | byte(3)) % kFlashSize;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        auto at = [&](uint32_t a, uint8_t* b) { return ::pread(fd, b, 1, a % kFlashSize) == 1; };
        auto put = [&](uint32_t a, uint8_t b) { return ::pwrite(fd, &b, 1, a % kFlashSize) == 1; };
        bool wel = status[0] & 0x02;
        switch (cmd) {
            case 0x03:  // READ
                // One byte per read word, from the address on, wrapping at the chip end.
                for (uint32_t i = 0; i < rcount; ++i) {
                    uint8_t b = 0xff;
                    at(address + i, &b);
                    r[i] = b;
                }
                break;
            case 0x05:  // RDSR
                // This is the status stored before this transfer, so a WREN shows from the next
                // transfer on.
                for (uint32_t i = 0; i < rcount; ++i) r[i] = status[0];
                break;
            case 0x06:
                wel = true;
                break;  // WREN
            case 0x04:
                wel = false;
                break;  // WRDI
            case 0x02:  // PP: within one 256-byte page
                // Data starts at the fifth word and wraps within the 256-byte page: from 0x0000fe,
                // four bytes land at 0xfe, 0xff, 0x00 and 0x01. Each byte is ANDed into the old
                // one, and the latch clears either way.
                if (wel && wcount > 4)
                    for (uint32_t i = 4; i < wcount; ++i) {
                        uint32_t a = (address & ~0xffu) | ((address + i - 4) & 0xffu);
                        uint8_t b = 0xff;
                        at(a, &b);
                        put(a, static_cast<uint8_t>(b & byte(i)));
                    }
                wel = false;
                break;
            case 0xd8:  // SE: 64 KiB sector
                // Needs the latch and a full address, then sets the whole 64 KiB sector holding
                // the address to 0xff.
                if (wel && wcount >= 4) {
                    std::vector<uint8_t> ones(65536, 0xff);
                    ssize_t n = ::pwrite(fd, ones.data(), ones.size(), address & ~0xffffu);
                    (void)n;
                }
                wel = false;
                break;
            case 0xc7:  // BE
                if (wel) {
                    std::vector<uint8_t> ones(kFlashSize, 0xff);
                    ssize_t n = ::pwrite(fd, ones.data(), ones.size(), 0);
                    (void)n;
                }
                wel = false;
                break;
            case 0x9f: {  // RDID
                const uint8_t id[3] = {0x20, 0x20, 0x13};
                for (uint32_t i = 0; i < rcount; ++i) r[i] = i < 3 ? id[i] : 0;
                break;
            }
            default:
                for (uint32_t i = 0; i < rcount; ++i) r[i] = 0xff;
                break;
        }
        ::close(fd);
        // Only the latch bit is kept between transfers.
        status[0] = static_cast<uint8_t>(wel ? 0x02 : 0x00);
        store_file(statusPath, status);
    }

    // Access mode 0: 16-bit frames, register in bits 15-9 and value in bits
    // 8-0, shifted in most significant bit first in words of `width` bits.
    void reg0(const SpiDevice& d, const uint32_t* w, uint32_t wcount, int width) const {
        // Bits run most significant first across words, so a frame may span words, and a last
        // frame short of 16 bits is dropped. At width 8, words 03 2a make 0x032a: register 1,
        // value 0x12a, at bytes 2 and 3.
        std::string path = spi_state_file(dir_, node_, d.chipSelect, "regs");
        std::vector<uint8_t> regs = load_file(path, 256);
        uint32_t frame = 0;
        int bits = 0;
        for (uint32_t i = 0; i < wcount; ++i)
            for (int b = width - 1; b >= 0; --b) {
                frame = (frame << 1) | ((w[i] >> b) & 1u);
                if (++bits == 16) {
                    uint32_t reg = (frame >> 9) & 0x7f, value = frame & 0x1ff;
                    regs[2 * reg] = static_cast<uint8_t>(value);
                    regs[2 * reg + 1] = static_cast<uint8_t>(value >> 8);
                    frame = 0;
                    bits = 0;
                }
            }
        store_file(path, regs);
    }

    // Access mode 2: a register number, then bytes for it and the registers after it.
    void reg2(const SpiDevice& d, const uint32_t* w, uint32_t wcount) const {
        // Low bytes only: 10 aa bb puts 0xaa in register 0x10 and 0xbb in 0x11, wrapping after
        // 0xff.
        if (wcount == 0) return;
        std::string path = spi_state_file(dir_, node_, d.chipSelect, "regs");
        std::vector<uint8_t> regs = load_file(path, 256);
        uint32_t reg = w[0] & 0xff;
        for (uint32_t i = 1; i < wcount; ++i) regs[(reg + i - 1) & 0xff] = static_cast<uint8_t>(w[i]);
        store_file(path, regs);
    }

    std::string dir_;
    int node_;
    std::vector<SpiDevice> devs_;
};

// The node's own descriptor: a file in DIR/bus that nothing reads.
int node_fd(const std::string& boardDir, const std::string& name) {
    ::mkdir(state_dir(boardDir).c_str(), 0755);
    ::mkdir((boardDir + "/journal").c_str(), 0755);
    // The descriptor handed to Device; the node's state is kept in the other files of DIR/bus.
    return ::open((state_dir(boardDir) + "/" + name + ".node").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

// The list is read once, at open, so a changed list counts only for later opens. A path that names
// no node 0..3, or a list that does not parse, gives ENODEV; an empty list opens a node on which
// no address answers.
std::unique_ptr<board::sim::Device> open_twsi(const std::string& boardPath, const std::string&, int) {
    int node = node_number(boardPath, "/dev/twsi");
    std::string dir = board::dir();
    std::vector<I2cDevice> devs;
    if (node < 0 || !parse_i2c_list(BoardConf::load(dir).get(list_key(false, node)), &devs, nullptr)) {
        errno = ENODEV;
        return nullptr;
    }
    int fd = node_fd(dir, node_name(false, node));
    if (fd < 0) return nullptr;
    return std::make_unique<TwsiNode>(fd, dir, node, std::move(devs));
}

std::unique_ptr<board::sim::Device> open_spi(const std::string& boardPath, const std::string&, int) {
    int node = node_number(boardPath, "/dev/spi");
    std::string dir = board::dir();
    std::vector<SpiDevice> devs;
    if (node < 0 || !parse_spi_list(BoardConf::load(dir).get(list_key(true, node)), &devs, nullptr)) {
        errno = ENODEV;
        return nullptr;
    }
    int fd = node_fd(dir, node_name(true, node));
    if (fd < 0) return nullptr;
    return std::make_unique<SpiNode>(fd, dir, node, std::move(devs));
}

}  // namespace qxsim
