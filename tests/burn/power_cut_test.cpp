// Power cuts during a burn: the power goes after N flash operations, for
// every N from the first operation to the end of a small burn. After each cut
// the board must still boot: at least one boot-loader copy holds a valid
// version table and complete boot-loader code, and in every valid table each
// sub-image with two copies has its boot choice (the copy with the greater
// version, A on a tie) holding the complete data of the version the table
// gives it. After the power is back the same package burns to its end.
//
// The flash is read here through the board tools, not through the product.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/burn_fixture.h"
#include "upgrade/ou_types.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

const char* const kNandFiles[] = {"chip.bin", "bbt", "power", "faults"};

struct Sweep {
    BurnBoard b;
    std::string saved = b.fresh_dir("saved");
    // The complete content of each sub-image per version, as the copies must hold it.
    std::map<std::pair<std::string, uint64_t>, std::string> images;

    // The boot-loader code of each version, outside the table area.
    std::vector<std::string> bootCode;
    std::shared_ptr<qxsim::nand::Chip> chip = b.chip();

    void know(uint32_t major, uint32_t minor) {
        for (const char* name : {"bootloader", "rootfs", "system"})
            images[{name, qxsim::vt_version(major, minor)}] = b.sample_bytes(name, major, minor);
        bootCode.push_back(b.sample_bytes("bootloader", major, minor).erase(qxsim::kVtOffset, qxsim::kVtArea));
    }

    std::string read(uint32_t first, size_t bytes) {
        std::string s(bytes, '\0');
        chip->peek(uint64_t{first} * chip->geometry().erase_size(), s.data(), s.size());
        return s;
    }

    // Every copy holds the data of the version its row gives it (the factory
    // table says 1.0 everywhere).
    void fill_factory_images() {
        know(1, 0);
        const uint32_t es = b.erase_size();
        for (uint32_t c = 0; c < qxsim::kBootCopies; ++c) {
            std::string block = images[{"bootloader", qxsim::vt_version(1, 0)}];
            std::string stored = b.read(c, es);
            block.replace(qxsim::kVtOffset, qxsim::kVtArea, stored, qxsim::kVtOffset, qxsim::kVtArea);
            chip->poke(uint64_t{c} * es, block.data(), block.size());
        }
        for (const char* name : {"rootfs", "system"}) {
            const auto r = b.row(name);
            const std::string& data = images[{name, qxsim::vt_version(1, 0)}];
            for (uint32_t first : {r.firstA, r.firstB}) chip->poke(uint64_t{first} * es, data.data(), data.size());
        }
    }

    void save() {
        for (const char* f : kNandFiles)
            fs::copy_file(b.dir() + "/nand/" + f, saved + "/" + f, fs::copy_options::overwrite_existing);
    }
    void restore() {
        for (const char* f : kNandFiles)
            fs::copy_file(saved + "/" + f, b.dir() + "/nand/" + f, fs::copy_options::overwrite_existing);
    }

    // Copy C holds a table and boot-loader code of a known version.
    bool whole_boot_code(uint32_t c) {
        qxsim::VtTable t;
        std::string why;
        if (!qxsim::vt_read(b.dir(), c, &t, &why)) return false;
        const std::string code = read(c, chip->geometry().erase_size()).erase(qxsim::kVtOffset, qxsim::kVtArea);
        return std::find(bootCode.begin(), bootCode.end(), code) != bootCode.end();
    }

    // "" when the board can boot; else what is wrong.
    std::string unbootable() {
        bool tableFound = false, codeFound = false;
        for (uint32_t c = 0; c < qxsim::kBootCopies; ++c) {
            qxsim::VtTable t;
            std::string why;
            if (!qxsim::vt_read(b.dir(), c, &t, &why)) continue;
            tableFound = true;
            codeFound = codeFound || whole_boot_code(c);
            for (const auto& r : t.rows) {
                if (r.firstA == r.firstB) continue;
                const bool useB = r.versionB > r.versionA;
                const uint64_t v = useB ? r.versionB : r.versionA;
                auto it = images.find({r.name, v});
                if (it == images.end()) return "copy " + std::to_string(c) + ": " + r.name + " has an unknown version";
                if (read(useB ? r.firstB : r.firstA, it->second.size()) != it->second)
                    return "copy " + std::to_string(c) + ": " + r.name + " boots copy " + (useB ? "B" : "A") +
                           ", which is not complete";
            }
        }
        if (!tableFound) return "no boot-loader copy holds a valid table";
        if (!codeFound) return "no boot-loader copy holds complete code";
        return "";
    }

    // Cuts the power after 0, 1, 2, ... operations of burning PKG until a
    // burn runs to its end. Returns {cut points tried, broken ones}.
    std::pair<int, int> run(const std::string& pkg, uint32_t major, uint32_t minor) {
        save();
        int tried = 0, broken = 0;
        for (int n = 0; n < 100000; ++n) {
            restore();
            b.fault("power_cut", std::to_string(n));
            std::string log;
            QX_Status st = b.burn_package(pkg, 0, &log);
            const bool cut = b.chip()->power().off;
            b.fault("reset");
            if (!cut) {
                EXPECT_EQ(st, QX_OK) << log;
                EXPECT_EQ(unbootable(), "");
                break;
            }
            ++tried;
            EXPECT_NE(st, QX_OK) << "cut after " << n << " operations";
            std::string why = unbootable();
            if (!why.empty()) {
                ++broken;
                ADD_FAILURE() << "cut after " << n << " operations: " << why << "\n" << log;
                continue;
            }
            // With the power back the same package burns to its end (or finds
            // that it has got there).
            st = b.burn_package(pkg, 0, &log);
            EXPECT_TRUE(st == QX_OK || st == QX_OU_ERR_NO_UPDATE)
                << "burn after the cut after " << n << " operations\n" << log;
            EXPECT_EQ(b.row("rootfs").versionA == qxsim::vt_version(major, minor) ||
                          b.row("rootfs").versionB == qxsim::vt_version(major, minor),
                      true)
                << "after the cut after " << n << " operations";
            EXPECT_EQ(unbootable(), "") << "after the cut after " << n << " operations";
            // A burn that wrote its table again left no copy damaged: none was
            // copied over the others, the damaged one was written anew.
            for (uint32_t c = 0; c < qxsim::kBootCopies && st == QX_OK; ++c)
                EXPECT_TRUE(whole_boot_code(c)) << "copy " << c << " after the cut after " << n << " operations, " << st;
        }
        return {tried, broken};
    }
};

void report(const char* what, std::pair<int, int> figures) {
    std::cout << what << ": " << figures.first << " cut points tried, " << figures.second << " broken\n";
    ::testing::Test::RecordProperty("cut_points", figures.first);
    ::testing::Test::RecordProperty("broken", figures.second);
}

}  // namespace

TEST(BurnPowerCut, FirstUpgradeWritesCopyB) {
    Sweep s;
    s.fill_factory_images();
    s.know(2, 0);
    const auto figures = s.run(s.b.pack(s.b.sample(2, 0)), 2, 0);
    report("first upgrade", figures);
    EXPECT_GT(figures.first, 100);
    EXPECT_EQ(figures.second, 0);
}

TEST(BurnPowerCut, SecondUpgradeWritesCopyAAndKeepsTheBootLoader) {
    Sweep s;
    s.fill_factory_images();
    s.know(2, 0);
    ASSERT_EQ(s.b.burn(s.b.sample(2, 0), 0), QX_OK);
    s.know(3, 0);
    // Without a boot loader of its own the package only rewrites the tables,
    // so a damaged copy must not be copied over the others.
    UniImgSpec desc = s.b.sample(3, 0);
    std::erase_if(desc.entries, [](const SubImageSpec& e) { return e.name == "bootloader"; });
    const auto figures = s.run(s.b.pack(desc), 3, 0);
    report("second upgrade", figures);
    EXPECT_GT(figures.first, 100);
    EXPECT_EQ(figures.second, 0);
}
