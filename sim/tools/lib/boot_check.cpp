#include "sim/tools/lib/boot_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qxsim {

namespace {

bool fail(std::string* err, const std::string& what) {
    if (err) *err = what;
    return false;
}

// The container "uniimg/uniimg.bin" of a package: a 64-byte header (entry
// count at 0x1c), 64-byte entries (name, data size at 0x10, minor at 0x1c,
// major at 0x20), then the entries' data in entry order.
constexpr size_t kHeader = 64, kEntry = 64;
constexpr uint32_t kMaxEntries = 85;  // the rows a version table holds

class Member {
public:
    explicit Member(archive* a) : a_(a) {}
    bool read(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            la_ssize_t got = archive_read_data(a_, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    archive* a_;
};

std::string archive_why(archive* a) {
    const char* why = archive_error_string(a);
    return why ? why : "unreadable";
}

// The code of a boot-loader block: the block without its table area.
std::string code_of(std::string block) {
    if (block.size() >= kVtOffset + kVtArea) block.erase(kVtOffset, kVtArea);
    return block;
}

}  // namespace

bool BootImages::add_package(const std::string& path, uint64_t limit, std::string* err) {
    struct stat st {};
    const std::string file = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path + "/ouimg.bin" : path;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return fail(err, "out of memory");
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(err, "cannot read " + file + ": " + archive_why(a.get()));
    archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return fail(err, file + " has no uniimg/uniimg.bin");
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(err, file + ": " + archive_why(a.get()));
        const char* name = archive_entry_pathname(e);
        if (name && (std::strcmp(name, "uniimg/uniimg.bin") == 0 || std::strcmp(name, "./uniimg/uniimg.bin") == 0))
            break;
    }
    Member m(a.get());
    uint8_t head[kHeader];
    if (!m.read(head, sizeof head)) return fail(err, file + ": short container header");
    const uint32_t count = get32(head + 0x1c);
    if (count > kMaxEntries) return fail(err, file + ": " + std::to_string(count) + " entries");
    struct Entry {
        std::string name;
        uint64_t size, version;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t rec[kEntry];
        if (!m.read(rec, sizeof rec)) return fail(err, file + ": short container entry");
        size_t n = 0;
        while (n < 16 && rec[n]) ++n;
        Entry x{std::string(reinterpret_cast<const char*>(rec), n), get64(rec + 0x10),
                vt_version(get32(rec + 0x20), get32(rec + 0x1c))};
        if (x.size > limit || (total += x.size) > limit)
            return fail(err, file + ": the sub-images up to " + x.name + " are larger than the chip");
        entries.push_back(std::move(x));
    }
    for (const Entry& x : entries) {
        std::string data(x.size, '\0');
        if (!m.read(data.data(), data.size())) return fail(err, file + ": short data of " + x.name);
        if (x.name == "bootloader") code[x.version] = code_of(data);
        images[{x.name, x.version}] = std::move(data);
    }
    return true;
}

namespace {

// The flash as the boot loader meets it: the bytes stored, with the read
// failures and bit flips the chip's fault plan holds (the power aside: the
// loader runs once the board has it).
class LoaderView {
public:
    explicit LoaderView(std::shared_ptr<nand::Chip> chip)
        : chip_(std::move(chip)), g_(chip_->geometry()), es_(g_.erase_size()), plan_(chip_->faults()) {}

    const nand::Geometry& geometry() const { return g_; }

    bool read(uint64_t at, size_t n, std::string* out) const {
        out->assign(n, '\0');
        return chip_->peek_planned(at, out->data(), n, plan_);
    }

    // Boot-loader copy C: its block, with the table it holds. False when the
    // copy does not exist, cannot be read or holds no table.
    bool boot_copy(uint32_t c, std::string* block, VtTable* t) const {
        const int64_t b = vt_copy_block(g_, c);
        std::string why;
        return b >= 0 && es_ >= kVtOffset + kVtArea && read(static_cast<uint64_t>(b) * es_, es_, block) &&
               vt_decode(reinterpret_cast<const uint8_t*>(block->data()) + kVtOffset, t, &why);
    }

    // Whether the copy of sub-image NAME at blocks FIRST+BLOCKS holds DATA,
    // read as the boot loader reads it and as the burn wrote it: one erase
    // block of the data after the other, each into the next block of the
    // copy's range that is not marked bad. "sysconf" takes the upper half of
    // its copy (the half's blocks from FIRST + BLOCKS / 2 on).
    bool copy_holds(const std::string& name, uint32_t first, uint32_t blocks, const std::string& data) const {
        uint64_t b = first, end = uint64_t{first} + blocks;
        if (name == "sysconf") {
            b = uint64_t{first} + blocks / 2;
            end = b + blocks / 2;
        }
        std::string chunk;
        for (size_t done = 0; done < data.size(); ++b) {
            if (b >= end || b >= g_.blocks) return false;
            if (chip_->bad(static_cast<uint32_t>(b))) continue;
            const size_t n = std::min<size_t>(es_, data.size() - done);
            if (!read(b * es_, n, &chunk) || data.compare(done, n, chunk) != 0) return false;
            done += n;
        }
        return true;
    }

private:
    std::shared_ptr<nand::Chip> chip_;
    const nand::Geometry& g_;
    const uint32_t es_;
    const nand::FaultPlan plan_;
};

bool known_code(const BootImages& known, const std::string& block) {
    const std::string code = code_of(block);
    return std::any_of(known.code.begin(), known.code.end(), [&](const auto& k) { return k.second == code; });
}

}  // namespace

BootView boot_view(const std::string& dir, const BootImages& known) {
    BootView v;
    std::string err;
    auto chip = nand::Chip::open(dir, &err);
    if (!chip) {
        v.fault = err;
        return v;
    }
    const LoaderView flash(chip);
    bool tableFound = false, codeFound = false;
    for (uint32_t c = 0; c < kBootCopies; ++c) {
        const int64_t block = vt_copy_block(flash.geometry(), c);
        std::string stored;
        VtTable t;
        if (block < 0 || chip->bad(static_cast<uint32_t>(block)) || !flash.boot_copy(c, &stored, &t)) continue;
        const bool taken = !tableFound;
        tableFound = true;
        if (taken) {
            v.copy = static_cast<int>(c);
            v.status = t.status;
        }
        // Its code: known, or of a version not known.
        bool whole = known_code(known, stored);
        bool unknown = !known.unknownFails;
        for (const auto& r : t.rows)
            if (r.name == "bootloader" && known.code.count(r.versionA)) unknown = false;
        codeFound = codeFound || whole || unknown;
        if (taken) v.codeChecked = whole || !unknown;
        for (const auto& r : t.rows) {
            BootChoice ch;
            ch.name = r.name;
            ch.twoCopies = r.firstA != r.firstB;
            ch.useB = ch.twoCopies && r.versionB > r.versionA;
            ch.version = ch.useB ? r.versionB : r.versionA;
            ch.first = ch.useB ? r.firstB : r.firstA;
            ch.blocks = ch.useB ? r.blocksB : r.blocksA;
            if (ch.twoCopies) {
                auto it = known.images.find({r.name, ch.version});
                if (it == known.images.end()) {
                    if (known.unknownFails && v.fault.empty())
                        v.fault = "copy " + std::to_string(c) + ": " + r.name + " has an unknown version";
                } else if (flash.copy_holds(r.name, ch.first, ch.blocks, it->second)) {
                    ch.data = BootChoice::Data::complete;
                } else {
                    ch.data = BootChoice::Data::incomplete;
                    if (v.fault.empty())
                        v.fault = "copy " + std::to_string(c) + ": " + r.name + " boots copy " + (ch.useB ? "B" : "A") +
                                  ", which is not complete";
                }
            }
            if (taken) v.choices.push_back(ch);
        }
    }
    if (!tableFound) v.fault = "no boot-loader copy holds a valid table";
    else if (!codeFound && v.fault.empty()) v.fault = "no boot-loader copy holds complete code";
    return v;
}

std::string BootView::verdict() const {
    if (!fault.empty()) return "does not boot: " + fault;
    std::string all, each;
    bool same = true;
    for (const auto& ch : choices) {
        const std::string ver = version_text(ch.version);
        same = same && (all.empty() || all == ver);
        all = ver;
        each += (each.empty() ? "" : ", ") + ch.name + " " + ver;
    }
    if (choices.empty()) return "boots (its table names no sub-image)";
    return "boots " + (same ? all : each);
}

bool boot_code_whole(const std::string& dir, uint32_t c, const BootImages& known) {
    std::string why, block;
    VtTable t;
    auto chip = nand::Chip::open(dir, &why);
    return chip && LoaderView(chip).boot_copy(c, &block, &t) && known_code(known, block);
}

}  // namespace qxsim
