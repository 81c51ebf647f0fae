/*
 * Keeps the simulated optical drive's state in the board's drive directory: key=value files named
 * state and faults, a variable block and numbered firmware blocks. It also reads the
 * flashless_data partition of the board's NAND. Each change first makes the drive directory when
 * it is missing, then, while holding drive::Lock, loads a file, edits its keys and saves it whole.
 * flashless_decode checks one record laid out as two magic words, a type, a length, an erase size,
 * reserved zero bytes, the data and two trailing magic words. flashless_report runs it over the
 * partition's first 32 blocks.
 */
#include "sim/tools/lib/drive_board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/devices/bus_conf.h"
#include "sim/devices/drive.h"
#include "sim/devices/nand.h"

namespace qxsim {

namespace {

bool fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
}

std::string state_path(const std::string& dir) { return drive::drive_dir(dir) + "/state"; }
std::string fault_path(const std::string& dir) { return drive::drive_dir(dir) + "/faults"; }

// Little-endian fields of a record, read on their own.
uint32_t le32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Marks both ends of a flashless record: it appears twice before the header fields and twice after
// the data.
constexpr uint32_t kMagic = 0xd2ada3f1u;

}  // namespace

bool drive_make(const std::string& dir, std::string* err) {
    const std::string d = drive::drive_dir(dir);
    // When the drive already exists nothing is touched, so every command below can call this
    // first. A new drive starts with the tray closed, no disc and the tray unlocked.
    if (drive::exists(dir)) return true;
    if (::mkdir(d.c_str(), 0755) != 0) return fail(err, "cannot make " + d);
    drive::KeyValues st{{"tray", "closed"}, {"disc", "0"}, {"locked", "0"}};
    if (!drive::save(state_path(dir), st)) return fail(err, "cannot write " + state_path(dir));
    return true;
}

bool drive_insert(const std::string& dir, const std::string& image, const std::vector<std::string>& options,
                  std::string* err) {
    if (!drive_make(dir, err)) return false;
    std::error_code ec;
    // The image path is stored as an absolute path, so the state file does not depend on the
    // working directory of whoever reads it.
    const auto abs = std::filesystem::absolute(image, ec);
    struct stat s {};
    if (ec || ::stat(abs.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return fail(err, "no image file " + image);
    // The lock is held from loading the state until saving it, so each edit runs as one
    // read-modify-write under it.
    drive::Lock l(dir);
    drive::KeyValues st = drive::load(state_path(dir));
    // A new disc: its own kind, nothing of the previous one.
    for (const char* k : {"profile", "cd", "blank", "blocklen", "book", "layers", "bdtype", "audio_tracks"}) st.erase(k);
    st["image"] = abs.string();
    st["disc"] = "1";
    st["tray"] = "closed";
    // "blank" on its own sets blank=1. Other options must be KEY=VALUE: profile must be cd, dvd,
    // bd or begin with 0x, cd must be one of the listed kinds, and other keys are taken unchecked.
    // A bad option returns before saving, so the state file stays as it was.
    for (const auto& o : options) {
        if (o == "blank") {
            st["blank"] = "1";
            continue;
        }
        size_t eq = o.find('=');
        if (eq == std::string::npos || eq == 0) return fail(err, "bad option '" + o + "'");
        const std::string key = o.substr(0, eq), value = o.substr(eq + 1);
        if (key == "profile" && value != "cd" && value != "dvd" && value != "bd" && value.rfind("0x", 0) != 0)
            return fail(err, "bad profile '" + value + "'");
        if (key == "cd" && value != "audio" && value != "data1" && value != "data2" && value != "xa1" &&
            value != "xa2" && value != "mixed")
            return fail(err, "bad cd kind '" + value + "'");
        st[key] = value;
    }
    if (!drive::save(state_path(dir), st)) return fail(err, "cannot write " + state_path(dir));
    return true;
}

bool drive_eject(const std::string& dir, std::string* err) {
    if (!drive_make(dir, err)) return false;
    drive::Lock l(dir);
    drive::KeyValues st = drive::load(state_path(dir));
    // Ejecting clears disc and opens the tray but keeps the image key and the disc's other keys;
    // closing the tray again does not set disc back to 1.
    st["tray"] = "open";
    st["disc"] = "0";
    return drive::save(state_path(dir), st) || fail(err, "cannot write " + state_path(dir));
}

bool drive_close(const std::string& dir, std::string* err) {
    if (!drive_make(dir, err)) return false;
    drive::Lock l(dir);
    drive::KeyValues st = drive::load(state_path(dir));
    st["tray"] = "closed";
    return drive::save(state_path(dir), st) || fail(err, "cannot write " + state_path(dir));
}

std::string drive_state_text(const std::string& dir) {
    std::string t;
    // State lines come first, then each fault line with the prefix "fault ".
    for (const auto& [k, v] : drive::load(state_path(dir))) t += k + "=" + v + "\n";
    for (const auto& [k, v] : drive::load(fault_path(dir))) t += "fault " + k + "=" + v + "\n";
    return t;
}

bool drive_fault(const std::string& dir, const std::vector<std::string>& items, std::string* err) {
    if (!drive_make(dir, err)) return false;
    static const char* const kKeys[] = {"notready", "attention", "bad", "ioctl_fail", "slow_ms", "door_bit_wrong",
                                        "check_eio", "fail_op"};
    drive::Lock l(dir);
    drive::KeyValues f = drive::load(fault_path(dir));
    // "clear" empties what is set so far, including items earlier in the same call:
    // {"bad=1","clear","slow_ms=50"} leaves only slow_ms=50. A known key with no '=' is still
    // refused, and an error returns before anything is saved.
    for (const auto& item : items) {
        if (item == "clear") {
            f.clear();
            continue;
        }
        size_t eq = item.find('=');
        const std::string key = eq == std::string::npos ? item : item.substr(0, eq);
        if (eq == std::string::npos || std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            return fail(err, "unknown fault '" + item + "'");
        f[key] = item.substr(eq + 1);
    }
    return drive::save(fault_path(dir), f) || fail(err, "cannot write " + fault_path(dir));
}

bool drive_variable(const std::string& dir, const std::string& file, std::string* err) {
    if (!drive_make(dir, err)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(err, "cannot read " + file);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The variable block is limited to 16384 bytes less 4, that is at most 16380 bytes of data.
    if (data.size() > 16384 - 4) return fail(err, "a variable block holds at most 16380 bytes");
    drive::Lock l(dir);
    return bus::store_file(drive::drive_dir(dir) + "/variable", data) || fail(err, "cannot write the variable block");
}

std::vector<std::vector<uint8_t>> drive_firmware_blocks(const std::string& dir) {
    std::vector<std::vector<uint8_t>> out;
    // Blocks are read as 000.bin, 001.bin and so on, stopping at the first number with no file, so
    // a gap hides every block after it.
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/firmware/%03d.bin", i);
        const std::string p = drive::drive_dir(dir) + name;
        struct stat s {};
        if (::stat(p.c_str(), &s) != 0) break;
        out.push_back(bus::load_file(p, static_cast<size_t>(s.st_size)));
    }
    return out;
}

std::string drive_journal(const std::string& dir) {
    std::ifstream in(dir + "/journal/drive");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool drive_clear_journal(const std::string& dir) {
    drive::Lock l(dir);
    // A journal that was already missing counts as removed. The drive's generation is advanced
    // whenever the drive exists, even when the unlink failed.
    const bool gone = ::unlink((dir + "/journal/drive").c_str()) == 0 || errno == ENOENT;
    if (drive::exists(dir)) drive::Generation(drive::drive_dir(dir)).advance();
    return gone;
}

bool flashless_decode(const uint8_t* part, size_t partSize, uint32_t eraseSize, uint32_t block, uint32_t maxBlocks,
                      FlashlessRecord* out, std::string* err) {
    // A record needs at least 40 bytes of framing: 32 bytes of header and 8 bytes of trailer.
    if (!part || eraseSize < 40 || maxBlocks == 0) return fail(err, "no partition");
    const uint64_t start = static_cast<uint64_t>(block) * eraseSize;
    if (start + eraseSize > partSize) return fail(err, "block past the partition");
    const uint8_t* r = part + start;
    if (le32(r) != kMagic || le32(r + 4) != kMagic) return fail(err, "no magic");
    const uint32_t type = le32(r + 8), length = le32(r + 12), es = le32(r + 16);
    if (type != 1 && type != 2) return fail(err, "unknown type " + std::to_string(type));
    for (int i = 20; i < 32; ++i)
        if (r[i]) return fail(err, "reserved bytes not zero");
    // A record may reach over maxBlocks erase blocks, clipped at the end of the partition. With an
    // erase size of 4096, a 5000-byte record needs 5040 bytes, so maxBlocks must be at least 2.
    const uint64_t span = std::min<uint64_t>(static_cast<uint64_t>(maxBlocks) * eraseSize, partSize - start);
    if (static_cast<uint64_t>(length) + 40 > span) return fail(err, "length past the blocks");
    if (le32(r + 32 + length) != kMagic || le32(r + 36 + length) != kMagic) return fail(err, "no trailer");
    out->block = block;
    out->type = type;
    out->eraseSize = es;
    out->data.assign(r + 32, r + 32 + length);
    // The rest of the last block the record reaches, clipped where the partition ends short of a whole block.
    const uint64_t end = std::min<uint64_t>(
        ((static_cast<uint64_t>(length) + 40 + eraseSize - 1) / eraseSize) * eraseSize, span);
    out->restZero = std::all_of(r + 40 + length, r + end, [](uint8_t b) { return b == 0; });
    return true;
}

bool flashless_read_partition(const std::string& dir, std::vector<uint8_t>* bytes, uint32_t* eraseSize,
                              std::string* err) {
    auto chip = nand::Chip::open(dir, err);
    if (!chip) return false;
    nand::Geometry g;
    // The chip's geometry is loaded separately to find where the flashless_data partition lies.
    if (!nand::Chip::load_geometry(dir, &g, err)) return false;
    for (const auto& p : g.parts) {
        if (p.name != "flashless_data") continue;
        bytes->assign(p.size, 0);
        if (!chip->peek(p.offset, bytes->data(), p.size)) return fail(err, "cannot read the chip");
        *eraseSize = g.erase_size();
        return true;
    }
    return fail(err, "no partition flashless_data");
}

std::string flashless_report(const std::string& dir, std::string* err) {
    std::vector<uint8_t> bytes;
    uint32_t es = 0;
    if (!flashless_read_partition(dir, &bytes, &es, err)) return "";
    std::string t;
    // At most 32 blocks are checked, fewer when the partition is shorter. A record starting in
    // blocks 0 to 15 may fill only its own block, while one starting at block b of 16 or more may
    // reach to block 31: block 20 gets 12 blocks.
    for (uint32_t b = 0; b < 32 && static_cast<uint64_t>(b + 1) * es <= bytes.size(); ++b) {
        FlashlessRecord r;
        std::string why;
        char line[128];
        if (flashless_decode(bytes.data(), bytes.size(), es, b, b < 16 ? 1 : 32 - b, &r, &why))
            std::snprintf(line, sizeof line, "block %u: %s record, %zu bytes%s\n", b,
                          r.type == 1 ? "image" : "variable", r.data.size(), r.restZero ? "" : ", rest not zero");
        else
            std::snprintf(line, sizeof line, "block %u: -\n", b);
        t += line;
    }
    return t;
}

}  // namespace qxsim
