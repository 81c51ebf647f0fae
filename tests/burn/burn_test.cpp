// The burn of a sub-image container into the simulated chip: which copies
// get written and with which versions, bad blocks and failing blocks, the
// refusals that must leave the chip untouched, and a failing sub-image.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/burn_fixture.h"
#include "support/capture.h"
#include "upgrade/uniImage.h"

using namespace qxtest;

namespace {

uint64_t V(uint32_t major, uint32_t minor) { return qxsim::vt_version(major, minor); }

SubImageSpec& entry(UniImgSpec& spec, const std::string& name) {
    for (auto& e : spec.entries)
        if (e.name == name) return e;
    throw std::runtime_error("no entry " + name);
}

// Only the named entries of SPEC, in that order.
UniImgSpec only(UniImgSpec spec, const std::vector<std::string>& names) {
    UniImgSpec out = spec;
    out.entries.clear();
    for (const auto& n : names) out.entries.push_back(entry(spec, n));
    return out;
}

// The whole boot-loader copy COPY outside its version-table area.
std::string boot_code(const BurnBoard& b, uint32_t copy) {
    std::string s = b.read(copy, b.erase_size());
    return s.erase(qxsim::kVtOffset, qxsim::kVtArea);
}

std::string without_table(std::string s) { return s.erase(qxsim::kVtOffset, qxsim::kVtArea); }

}  // namespace

TEST(Burn, SampleGoesToTheOtherCopiesAndTheTableFollows) {
    BurnBoard b;
    const uint32_t es = b.erase_size();
    std::string log;
    ASSERT_EQ(b.burn(b.sample(2, 0), 1, &log), QX_OK) << log;

    // Every copy of the boot loader holds the new code and the same table.
    const qxsim::VtTable t = b.table();
    EXPECT_EQ(t.status, qxsim::kVtUpgraded);
    for (uint32_t c = 0; c < qxsim::kBootCopies; ++c) {
        EXPECT_TRUE(same_bytes(boot_code(b, c), without_table(b.sample_bytes("bootloader", 2, 0)))) << "copy " << c;
        EXPECT_EQ(b.table(c).rows.size(), t.rows.size());
        EXPECT_EQ(b.table(c).status, qxsim::kVtUpgraded);
    }
    // Single copies get the new version; with A = B the B copy is written.
    const auto boot = b.row("bootloader"), sys = b.row("sysconf"), root = b.row("rootfs"), system = b.row("system");
    EXPECT_EQ(boot.versionA, V(2, 0));
    EXPECT_EQ(sys.versionA, V(2, 0));
    EXPECT_EQ(root.versionA, V(1, 0));
    EXPECT_EQ(root.versionB, V(2, 0));
    EXPECT_EQ(system.versionB, V(2, 0));
    // "sysconf" lands in the upper half of its blocks.
    EXPECT_EQ(b.read(sys.firstA + sys.blocksA / 2, b.sample_bytes("sysconf", 2, 0).size()),
              b.sample_bytes("sysconf", 2, 0));
    EXPECT_TRUE(same_bytes(b.read(root.firstB, b.sample_bytes("rootfs", 2, 0).size()), b.sample_bytes("rootfs", 2, 0)));
    EXPECT_TRUE(same_bytes(b.read(system.firstB, b.sample_bytes("system", 2, 0).size()), b.sample_bytes("system", 2, 0)));
    EXPECT_EQ(b.read(root.firstA, es), std::string(es, '\xff'));  // the running copy is left alone
    // init was told before "rootfs" and "system", on the board only.
    const std::string signals = slurp(b.dir() + "/journal/signals");
    EXPECT_TRUE(contains_in_order(signals, {"kill 1 30 from ", "kill 1 30 from "})) << signals;
    EXPECT_TRUE(contains_in_order(log, {"upgrading bootloader, from block 0 (8 blks)",
                                        "\terasing bootloader copy 7...", "\tupdating bootloader copy 0 ...",
                                        "upgrading sysconf, from block 8 (4 blks)", "\terasing...", "\twriting...",
                                        "upgrading rootfs, from block 16 (4 blks)",
                                        "upgrading system, from block 26 (6 blks)"}));

    // The next package goes to the copies that are not in use now.
    ASSERT_EQ(b.burn(only(b.sample(3, 1), {"rootfs", "system"}), 0, &log), QX_OK) << log;
    EXPECT_EQ(b.row("rootfs").versionA, V(3, 1));
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    EXPECT_TRUE(same_bytes(b.read(root.firstA, b.sample_bytes("rootfs", 3, 1).size()), b.sample_bytes("rootfs", 3, 1)));
    EXPECT_TRUE(same_bytes(b.read(root.firstB, b.sample_bytes("rootfs", 2, 0).size()), b.sample_bytes("rootfs", 2, 0)));
}
