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
#include <vector>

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
    BootCheck boot{b};

    void know(uint32_t major, uint32_t minor) { boot.know(major, minor); }
    void fill_factory_images() { boot.fill_factory_images(); }
    bool whole_boot_code(uint32_t c) { return boot.whole_boot_code(c); }
    std::string unbootable() { return boot.unbootable(); }

    void save() {
        for (const char* f : kNandFiles)
            fs::copy_file(b.dir() + "/nand/" + f, saved + "/" + f, fs::copy_options::overwrite_existing);
    }
    void restore() {
        for (const char* f : kNandFiles)
            fs::copy_file(saved + "/" + f, b.dir() + "/nand/" + f, fs::copy_options::overwrite_existing);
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

// The copies written hold a block marked bad before the burn (rootfs B 16-19)
// and one that fails to be written during it (system B 26-31): whatever the
// cut, the burn and the boot loader pass over both alike.
TEST(BurnPowerCut, FirstUpgradePassesOverBadBlocks) {
    Sweep s;
    s.fill_factory_images();
    s.know(2, 0);
    s.b.fault("bad", "17");
    s.b.fault("write_fail", "28");
    const auto figures = s.run(s.b.pack(s.b.sample(2, 0)), 2, 0);
    report("first upgrade over bad blocks", figures);
    EXPECT_GT(figures.first, 100);
    EXPECT_EQ(figures.second, 0);
    EXPECT_EQ(s.b.chip()->bad_blocks(), (std::vector<uint32_t>{17, 28}));
}
