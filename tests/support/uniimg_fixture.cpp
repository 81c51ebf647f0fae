/*
 * Builds sub-image containers and their burn packages for tests. write_uniimg encodes a 64-byte
 * header, then one 64-byte record per entry, then each entry's data file appended in entry order.
 * uniimg_for_board fills the header from a board directory's NAND geometry and board
 * configuration. sample_uniimg adds one entry per version-table row, with data from SampleStream,
 * so the same name and version always give the same bytes. ddr_byte is shared by the header and
 * the sample boot loader, so the two always agree.
 */
#include "support/uniimg_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/devices/board_conf.h"
#include "sim/devices/nand.h"
#include "sim/tools/lib/nand_board.h"
#include "support/board_fixture.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

// Buffer size (1 MiB) for streaming copies and sample writes, so large data files are never held
// whole in memory.
constexpr size_t kPiece = 1 << 20;

// Little-endian, lowest byte first.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The DDR byte of a container header and of a boot loader.
uint8_t ddr_byte(const UniImgSpec& desc) {
    // Channels go in the high nibble and the type in the low nibble, e.g. ddrChannels 1 and
    // ddrType 2 give 0x12; higher bits of either are dropped.
    return static_cast<uint8_t>((desc.ddrChannels & 0xf) << 4 | (desc.ddrType & 0xf));
}

// An empty path means the entry has no data file, so its size is 0; fs::file_size throws for a
// named file that is missing.
uint64_t file_size(const std::string& path) { return path.empty() ? 0 : fs::file_size(path); }

// xorshift64 over a seed made of the name and the version.
class SampleStream {
public:
    // The version is mixed into the starting constant, then each name byte is folded in. A zero
    // state would keep xorshift at zero forever, hence the reset to 1.
    SampleStream(const std::string& name, uint64_t version) : state_(0x9e3779b97f4a7c15ull ^ version) {
        for (char c : name) state_ = (state_ ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
        if (state_ == 0) state_ = 1;
    }
    void fill(char* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // Each 64-bit step yields 8 bytes, lowest first. state_, word_ and left_ persist
            // across calls, so filling in 1 MiB pieces gives the same bytes as one sample_data
            // call.
            if (left_ == 0) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                word_ = state_;
                left_ = 8;
            }
            out[i] = static_cast<char>(word_ & 0xff);
            word_ >>= 8;
            --left_;
        }
    }

private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

// Called after close() so that a failed final flush is also reported.
void check_written(std::ofstream& out, const std::string& path) {
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Header layout: magic at 0, page size at 0x0c, a zero word at 0x10, pages per block at 0x14,
// blocks at 0x18, entry count at 0x1c, then the DDR and CPU bytes at 0x20 and 0x21.
void write_uniimg(const std::string& path, const UniImgSpec& desc) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint8_t head[64] = {};
    std::memcpy(head, "QXUNIIMG", 8);
    put32(head + 0x0c, desc.pageSize);
    put32(head + 0x10, 0);
    put32(head + 0x14, desc.pagesPerBlock);
    put32(head + 0x18, desc.blocksPerChip);
    // entryCount lets a test write a count that disagrees with the records actually written.
    put32(head + 0x1c, desc.entryCount.value_or(static_cast<uint32_t>(desc.entries.size())));
    head[0x20] = ddr_byte(desc);
    head[0x21] = desc.cpuType;
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    for (const auto& e : desc.entries) {
        // The name field is bytes 0 to 0x0f; a 16-byte name fills it with no terminating zero.
        if (e.name.size() > 16) throw std::runtime_error("sub-image name longer than 16 bytes: " + e.name);
        uint8_t rec[64] = {};
        std::memcpy(rec, e.name.data(), e.name.size());
        // The size field defaults to the data file's size; an override makes it differ from the
        // bytes actually appended.
        put64(rec + 0x10, e.size.value_or(file_size(e.dataFile)));
        put32(rec + 0x1c, e.minor);
        put32(rec + 0x20, e.major);
        put32(rec + 0x24, e.spare);
        put32(rec + 0x28, e.first);
        put32(rec + 0x2c, e.blocks);
        out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    // Data follows the records with no padding, so each entry's data starts at the running sum of
    // earlier file sizes. Entries without a file keep their record but add no bytes.
    std::vector<char> buf(kPiece);
    for (const auto& e : desc.entries) {
        if (e.dataFile.empty()) continue;
        std::ifstream in(e.dataFile, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + e.dataFile);
        // The last short read sets failbit, but gcount still holds its bytes, so they are written
        // before the loop ends.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            out.write(buf.data(), in.gcount());
        }
    }
    out.close();
    check_written(out, path);
}

std::string make_burn_package(const std::string& pkgDir, const UniImgSpec& desc, const std::string& version,
                              const std::string& burner) {
    TempDir stage("qxuniimg");
    const std::string container = stage.file("uniimg.bin");
    write_uniimg(container, desc);
    PackageSpec pkg;
    pkg.version = version;
    pkg.copies = {{"uniimg/uniimg.bin", container}};
    // With no burner given, the default burner_file() goes into the package; otherwise the given
    // program is placed at that same path.
    if (burner.empty())
        pkg.files = {burner_file()};
    else
        pkg.copies.push_back({burner_file().path, burner});  // keeps the program's mode
    return make_package(pkgDir, pkg);
}

UniImgSpec uniimg_for_board(const std::string& boardDir) {
    qxsim::nand::Geometry g;
    std::string err;
    // A geometry that fails to load throws with the loader's own message.
    if (!qxsim::nand::Chip::load_geometry(boardDir, &g, &err)) throw std::runtime_error(err);
    qxsim::BoardConf conf = qxsim::BoardConf::load(boardDir);
    UniImgSpec desc;
    desc.pageSize = g.pageSize;
    desc.pagesPerBlock = g.pagesPerBlock;
    desc.blocksPerChip = g.blocks;
    // Missing keys give 0, and each value is truncated to 8 bits.
    desc.ddrType = static_cast<uint8_t>(conf.get_int("ddr_type", 0));
    desc.ddrChannels = static_cast<uint8_t>(conf.get_int("ddr_channels", 0));
    desc.cpuType = static_cast<uint8_t>(conf.get_int("cpu_type", 0));
    return desc;
}

std::string sample_data(const std::string& name, uint64_t version, uint64_t size) {
    std::string s(size, '\0');
    SampleStream(name, version).fill(s.data(), s.size());
    return s;
}

void write_sample_file(const std::string& path, const std::string& name, uint64_t version, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    SampleStream gen(name, version);
    std::vector<char> buf(kPiece);
    for (uint64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        gen.fill(buf.data(), n);
        out.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out.close();
    check_written(out, path);
}

uint64_t sample_size(const std::string& name, uint32_t blocks, bool twoCopies, uint32_t es) {
    // The boot loader is always one erase block. sysconf is floor(blocks/2) blocks less half a
    // block, e.g. 4 blocks at 131072 bytes give 196608, and 0 or 1 block give 0.
    if (name == "bootloader") return es;
    if (name == "sysconf") return blocks / 2 ? uint64_t{blocks / 2} * es - es / 2 : 0;
    // Two copies reserve one spare block: 3 blocks at 3000 bytes give 2*3000 - 1000 = 5000.
    if (twoCopies && blocks >= 2) return uint64_t{blocks - 1} * es - es / 3;
    return uint64_t{blocks} * es - es / 3;
}

std::string sample_bootloader(const UniImgSpec& desc, uint64_t version) {
    // replace() swaps kVtArea bytes for kVtArea 0xff bytes, so the block keeps its erase-size
    // length.
    std::string block = sample_data("bootloader", version, desc.erase_size());
    block[qxsim::kDdrOffset] = static_cast<char>(ddr_byte(desc));
    block[qxsim::kDdrOffset + 1] = static_cast<char>(desc.cpuType);
    block.replace(qxsim::kVtOffset, qxsim::kVtArea, qxsim::kVtArea, '\xff');
    return block;
}

UniImgSpec sample_uniimg(const std::string& boardDir, uint32_t major, uint32_t minor, const std::string& stage) {
    UniImgSpec desc = uniimg_for_board(boardDir);
    qxsim::VtTable table;
    std::string why;
    // Copy 0 is the first boot loader's table; a read failure throws.
    if (!qxsim::vt_read(boardDir, 0, &table, &why)) throw std::runtime_error("version table: " + why);
    const uint32_t es = desc.erase_size();
    const uint64_t version = qxsim::vt_version(major, minor);
    fs::create_directories(stage);
    for (const auto& row : table.rows) {
        // A row has two copies when its A and B ranges start apart. Only then, and with at least 2
        // blocks, is one block marked spare, matching the block that sample_size leaves out.
        const bool two = row.firstA != row.firstB;
        SubImageSpec e;
        e.name = row.name;
        e.major = major;
        e.minor = minor;
        e.first = row.firstA;
        e.blocks = row.blocksA;
        e.spare = two && row.blocksA >= 2 ? 1 : 0;
        e.dataFile = (fs::path(stage) / (row.name + ".bin")).string();
        const uint64_t size = sample_size(row.name, row.blocksA, two, es);
        // The boot loader is one block built in memory; other sub-images may be large and are
        // streamed.
        if (row.name == "bootloader") {
            std::ofstream out(e.dataFile, std::ios::binary | std::ios::trunc);
            out << sample_bootloader(desc, version);
            out.close();
            check_written(out, e.dataFile);
        } else {
            write_sample_file(e.dataFile, row.name, version, size);
        }
        desc.entries.push_back(e);
    }
    return desc;
}

}  // namespace qxtest
