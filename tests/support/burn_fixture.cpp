/*
 * Burns upgrade packages in this process on a simulated small-NAND board and lets tests inspect
 * the outcome. BurnBoard keeps a TempBoard built from small_nand_conf with the caller's overrides
 * on top, plus a work directory from which fresh_dir hands out numbered subdirectories.
 * burn_package runs the upgrade library's sysinfo, open, burn and close steps while MemCapture
 * holds the output. BootCheck records the sample images of known versions and asks the boot
 * checker whether the board would boot.
 */
#include "support/burn_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdexcept>

#include <gtest/gtest.h>

#include "upgrade/getsysinfo.h"
#include "upgrade/uniImage.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// Sends standard output and error into memory while it lives: the log's
// writes are synced one by one, which costs on a disk file.
class MemCapture {
public:
    // Stdio buffers are flushed first so earlier output still reaches the real streams; each of
    // descriptors 1 and 2 is saved as a close-on-exec copy numbered 3 or higher, then pointed at
    // the memfd.
    MemCapture() : mem_(memfd_create("burn-log", MFD_CLOEXEC)) {
        fflush(nullptr);
        for (int i = 0; i < 2; ++i) {
            saved_[i] = fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
            if (mem_ < 0 || saved_[i] < 0 || dup2(mem_, i + 1) < 0) throw std::runtime_error("cannot capture output");
        }
    }
    ~MemCapture() {
        restore();
        if (mem_ >= 0) close(mem_);
    }
    MemCapture(const MemCapture&) = delete;
    MemCapture& operator=(const MemCapture&) = delete;

    // Restores the streams before reading, so later output goes to the real streams again; pread
    // starts at offset 0 because the memfd's own offset sits at its end, and a second call returns
    // the same text.
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(mem_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        fflush(nullptr);
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] < 0) continue;
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            saved_[i] = -1;
        }
    }
    int mem_;
    int saved_[2] = {-1, -1};
};

// Each override key is set over the small-chip defaults, so an override of mtdparts replaces the
// whole layout.
qxsim::BoardConf with_small_nand(const qxsim::BoardConf& overrides) {
    qxsim::BoardConf c = small_nand_conf();
    for (const auto& [k, v] : overrides.values) c.set(k, v);
    return c;
}

}  // namespace

qxsim::BoardConf small_nand_conf() {
    qxsim::BoardConf c;
    c.set("nand_page_size", "2048");
    c.set("nand_pages_per_block", "8");
    c.set("nand_chip_size", "0x100000");
    c.set("mtdparts",
          "qx_nand:128K(bootloader),64K(sysconf),64K(rootfs_a),64K(rootfs_b),96K(system_a),96K(system_b),-(data)");
    return c;
}

BurnBoard::BurnBoard(const qxsim::BoardConf& overrides) : board_(with_small_nand(overrides)) {}

std::shared_ptr<qxsim::nand::Chip> BurnBoard::chip() const {
    std::string err;
    auto c = qxsim::nand::Chip::open(dir(), &err);
    if (!c) throw std::runtime_error(err);
    return c;
}

uint32_t BurnBoard::erase_size() const { return chip()->geometry().erase_size(); }

// One character per block, 'B' for bad and '.' for good, so two states compare equal only when
// bytes, marks and operation counts all match.
ChipState BurnBoard::state() const {
    auto c = chip();
    ChipState s;
    s.bytes.resize(c->geometry().chip_size());
    c->peek(0, s.bytes.data(), s.bytes.size());
    for (uint32_t b = 0; b < c->geometry().blocks; ++b) s.bbt += c->bad(b) ? 'B' : '.';
    s.ops = c->power().ops;
    return s;
}

// FIRST is a block number, widened to 64 bits before multiplying by the erase size: with 16 KiB
// blocks, read(12, 4) starts at byte 196608.
std::string BurnBoard::read(uint32_t first, uint64_t bytes) const {
    auto c = chip();
    std::string s(bytes, '\0');
    if (!c->peek(uint64_t{first} * c->geometry().erase_size(), s.data(), s.size()))
        throw std::runtime_error("read past the chip");
    return s;
}

qxsim::VtTable BurnBoard::table(uint32_t copy) const {
    qxsim::VtTable t;
    std::string why;
    EXPECT_TRUE(qxsim::vt_read(dir(), copy, &t, &why)) << "copy " << copy << ": " << why;
    return t;
}

qxsim::VtRow BurnBoard::row(const std::string& name) const {
    qxsim::VtTable t;
    std::string why;
    // The loop has no body: its condition tries copies 0, 1 and onward below kBootCopies and stops
    // at the first whose table vt_read accepts, leaving that table in t.
    for (uint32_t c = 0; c < qxsim::kBootCopies && !qxsim::vt_read(dir(), c, &t, &why); ++c) {
    }
    for (const auto& r : t.rows)
        if (r.name == name) return r;
    ADD_FAILURE() << "no row " << name;
    return {};
}

void BurnBoard::fault(const std::string& key, const std::string& value) const {
    std::string err;
    if (!qxsim::nand_fault(dir(), key, value, &err)) throw std::runtime_error(err);
}

std::string BurnBoard::fresh_dir(const std::string& tag) {
    // The counter is shared by all tags, so a first fresh_dir("pkg") gives pkg1 and a following
    // fresh_dir("data") gives data2.
    std::string d = work_.file(tag + std::to_string(++dirs_));
    fs::create_directories(d);
    return d;
}

UniImgSpec BurnBoard::sample(uint32_t major, uint32_t minor) {
    return sample_uniimg(dir(), major, minor, fresh_dir("data"));
}

std::string BurnBoard::sample_bytes(const std::string& name, uint32_t major, uint32_t minor) const {
    if (name == "bootloader") return sample_bootloader(uniimg_for_board(dir()), qxsim::vt_version(major, minor));
    const qxsim::VtRow r = row(name);
    return sample_data(name, qxsim::vt_version(major, minor),
                       sample_size(name, r.blocksA, r.firstA != r.firstB, erase_size()));
}

QX_Status BurnBoard::burn(const UniImgSpec& desc, uint8_t allow, std::string* log) {
    return burn_package(pack(desc), allow, log);
}

std::string BurnBoard::pack(const UniImgSpec& desc) {
    const std::string pkg = fresh_dir("pkg");
    make_burn_package(pkg, desc);
    return pkg;
}

QX_Status BurnBoard::burn_package(const std::string& pkgDir, uint8_t allow, std::string* log) {
    // The capture spans the whole burn. Each step runs only when the previous one returned QX_OK,
    // the container is closed only when it was opened, and the first failure or the burn's result
    // is returned.
    MemCapture capture;
    QX_OU_SysInfo info;
    QX_Status st = OU_get_sysinfo(&info);
    QX_OU_UniImg* img = nullptr;
    if (st == QX_OK) st = OU_open_uniImg(&info, &img, (pkgDir + "/ouimg.bin").c_str(), QX_OU_UNIIMG_MEMBER);
    if (st == QX_OK) {
        st = OU_burn_uniImg_allow(&info, img, allow);
        OU_close_uniImg(&info, img);
    }
    if (log) *log = capture.text();
    return st;
}

BootCheck::BootCheck(BurnBoard& b) : b_(b), chip_(b.chip()) {}

void BootCheck::know(uint32_t major, uint32_t minor) {
    const uint64_t v = qxsim::vt_version(major, minor);
    for (const char* name : {"bootloader", "rootfs", "system"})
        known_.images[{name, v}] = b_.sample_bytes(name, major, minor);
    // The version's code is its boot-loader image with the kVtArea bytes at kVtOffset cut out, so
    // it does not depend on the stored table.
    known_.code[v] = b_.sample_bytes("bootloader", major, minor).erase(qxsim::kVtOffset, qxsim::kVtArea);
}

// Copy c lives in block c; it gets the 1.0 boot-loader image with the table bytes already stored
// in that block spliced back in. Rootfs and system data go to the first block of both their A and
// B copies.
void BootCheck::fill_factory_images() {
    know(1, 0);
    const uint32_t es = b_.erase_size();
    for (uint32_t c = 0; c < qxsim::kBootCopies; ++c) {
        std::string block = known_.images[{"bootloader", qxsim::vt_version(1, 0)}];
        std::string stored = b_.read(c, es);
        block.replace(qxsim::kVtOffset, qxsim::kVtArea, stored, qxsim::kVtOffset, qxsim::kVtArea);
        chip_->poke(uint64_t{c} * es, block.data(), block.size());
    }
    for (const char* name : {"rootfs", "system"}) {
        const auto r = b_.row(name);
        const std::string& data = known_.images[{name, qxsim::vt_version(1, 0)}];
        for (uint32_t first : {r.firstA, r.firstB}) chip_->poke(uint64_t{first} * es, data.data(), data.size());
    }
}

bool BootCheck::whole_boot_code(uint32_t c) { return qxsim::boot_code_whole(b_.dir(), c, known_); }

std::string BootCheck::unbootable() { return qxsim::boot_view(b_.dir(), known_).fault; }

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    // Sizes are compared first so mismatch never reads past WANT; a failure names the first
    // differing offset in hex.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " expected";
    auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin());
    if (a == got.end()) return ::testing::AssertionSuccess();
    char line[96];
    std::snprintf(line, sizeof line, "byte 0x%zx is 0x%02x, 0x%02x expected", static_cast<size_t>(a - got.begin()),
                  static_cast<uint8_t>(*a), static_cast<uint8_t>(*b));
    return ::testing::AssertionFailure() << line;
}

}  // namespace qxtest
