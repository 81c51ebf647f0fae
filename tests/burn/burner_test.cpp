// The burn through the upgrade task (QX_OU_Burn and its status), and the
// burner of simulated boards run by ou_gui as the external burner is.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"
#include "support/burn_fixture.h"
#include "support/capture.h"
#include "support/subprocess.h"
#include "upgrade/online_upgrade.h"

using namespace qxtest;

namespace {

// The status values of the running burn, each once, up to its final value.
std::vector<uint32_t> follow_burn() {
    std::vector<uint32_t> seen;
    for (int i = 0; i < 6000; ++i) {
        QX_OU_Status s{};
        EXPECT_EQ(QX_OU_GetStatus(&s), QX_OK);
        EXPECT_EQ(s.state, QX_OU_STATE_BURNING);
        if (seen.empty() || seen.back() != s.value) seen.push_back(s.value);
        if (s.value >= QX_OU_PROGRESS_DONE) break;
        QX_OSAL_Task_Sleep(5);
    }
    return seen;
}

struct OsLayer {
    OsLayer() { EXPECT_EQ(QX_OSAL_Init(), QX_OK); }
    ~OsLayer() { EXPECT_EQ(QX_OSAL_Exit(), QX_OK); }
};

}  // namespace

TEST(BurnTask, ProgressAndResultThroughTheStatus) {
    BurnBoard b;
    OsLayer os;
    const std::string pkg = b.pack(b.sample(2, 0));
    const std::string older = b.pack(b.sample(1, 5));
    const std::string log = b.fresh_dir("log") + "/out";
    // Slow erases make each step last long enough for the status polls to
    // see it on a loaded machine; at full speed the burn can end between two.
    b.fault("slow_erase", "20");
    std::vector<uint32_t> seen, refused, missing;
    {
        FdCapture quiet(log);
        ASSERT_EQ(QX_OU_Start(1), QX_OK);
        ASSERT_EQ(QX_OU_Burn(pkg.c_str()), QX_OK);
        seen = follow_burn();
        ASSERT_EQ(QX_OU_Stop(), QX_OK);
        // With the version check a package older than the copies is refused.
        ASSERT_EQ(QX_OU_Start(0), QX_OK);
        ASSERT_EQ(QX_OU_Burn(older.c_str()), QX_OK);
        refused = follow_burn();
        ASSERT_EQ(QX_OU_Burn((pkg + "/none").c_str()), QX_OK);
        missing = follow_burn();
        ASSERT_EQ(QX_OU_Stop(), QX_OK);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), QX_OU_PROGRESS_DONE) << slurp(log);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_GT(seen.size(), 2u);  // some steps between the start and the end
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    EXPECT_EQ(refused.back(), static_cast<uint32_t>(QX_OU_ERR_NO_UPDATE));
    EXPECT_EQ(b.row("rootfs").versionA, V(1, 0));
    EXPECT_EQ(missing.back(), static_cast<uint32_t>(QX_OU_ERR_IMAGE_ACCESS));
}

// The README's run: ou_gui on a simulated board with the simulated burner.
TEST(OuBurner, OuGuiUpgradesTheBoard) {
    BurnBoard b;
    const std::string pkg = b.pack(b.sample(2, 0));
    RunOptions opt;
    opt.env = {"QX_BOARD=" + b.dir()};
    opt.timeout = std::chrono::seconds(60);
    RunResult r = run({build_path("ou_gui"), pkg, "--burner", exec_path("sim/ou_burner"), "--disableGUI"}, opt);
    ASSERT_FALSE(r.timedOut);
    const std::string console = slurp(b.dir() + "/dev/console");
    EXPECT_EQ(r.status, 0) << console;
    EXPECT_TRUE(contains_in_order(console, {"upgrading rootfs, from block 16 (4 blks)\n",
                                            "main,1033: Online upgrade succeed!\n"}));
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    EXPECT_EQ(b.row("system").versionB, V(2, 0));
    EXPECT_EQ(b.table().status, qxsim::kVtUpgraded);
    EXPECT_FALSE(std::filesystem::exists(b.dir() + "/journal/reset"));
}

// What the burner reports on its pipe (here its standard output).
TEST(OuBurner, ReportsOnItsPipe) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the program
        int status;
        std::vector<std::string> lines;
    };
    BurnBoard b;
    const std::string pkg = b.pack(b.sample(1, 0));
    const Case cases[] = {
        {"same version with the check", {"--pipe", "1", "--versioncheck", pkg}, 1,
         {"set_progress 0\n", "set_progress 0x81000405\n"}},
        {"same version allowed", {"--pipe", "1", pkg}, 0, {"set_progress 0\n", "set_progress 100\n"}},
        {"no package", {"--pipe", "1", pkg + "/none"}, 1, {"set_progress 0x8100020D\n"}},
        {"no pipe", {pkg}, 2, {}},
        {"a pipe that is not open", {"--pipe", "99", pkg}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {build_path("sim/ou_burner")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions opt;
        opt.env = {"QX_BOARD=" + b.dir()};
        RunResult r = run(argv, opt);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains_in_order(r.out, c.lines));
    }
    EXPECT_EQ(b.row("bootloader").versionA, V(1, 1));  // written once, as 1.0 + 1
}
