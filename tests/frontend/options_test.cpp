#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/entry.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/ou_log.h"

namespace {

const char kUsage[] =
    "Usage 1:\nou_gui -r rootfs_for_ou_dir ou_image_dir\n   Extract root file system for online upgrade to\n"
    "    rootfs_for_ou_dir from image under ou_image_dir\n    and exit!\n\n"
    "Usage 2:\nou_gui ou_image_dir\n   Burn online upgrade image under ou_image_dir\n"
    "    (also known as non-interactive mode) and exit.\n\n"
    "Usage 3:\nou_gui -i\n   Interactive online upgrade.\n   User could select OU method and image.\n\n"
    "Usage 4:\nou_gui --reboot\n   Reboot the system.\n\n"
    "Usage 5:\nou_gui -h\n   Print this message and exit.\n\n"
    "Extra flags that can be combined with above usages:\n   --log LOGPATH\n"
    "     Keep online upgrade log as a file LOGPATH.\n   --versioncheck\n"
    "     Don't burn the image with a lower version.\n      By default, any image could be upgraded.\n"
    "   --diableGUI\n     Note: Can't disable GUI under interactive mode.\n\n";
const std::string kMissing = std::string("Missing online upgrade image directory!\n\n") + kUsage;

std::string str(const char* s) { return s ? s : "<none>"; }

struct Expect {
    int status = OU_OPTIONS_CONTINUE;
    std::string out;
    int interactive = 0;
    std::string extractDir = "<none>";
    std::string imageDir = "<none>";
    int disableGUI = 0;
    std::string burnerPath = "<none>";
    int allowAnyVersion = 1;
};

struct Case {
    std::vector<std::string> argv;
    Expect want;
};

}  // namespace

// argv -> settings, result and printed texts.
TEST(ParseOptions, CommandLines) {
    const Case cases[] = {
        {{"/pkg"}, {.imageDir = "/pkg"}},
        {{"/pkg", "/other"}, {.imageDir = "/pkg"}},
        {{"-i"}, {.interactive = 1}},
        {{"-i", "/pkg"}, {.interactive = 1}},  // the operand stays unread
        {{"-r", "/out", "/pkg"}, {.extractDir = "/out", .imageDir = "/pkg"}},
        {{"-r/out", "/pkg"}, {.extractDir = "/out", .imageDir = "/pkg"}},
        {{"-r", "/out", "-i"}, {.interactive = 1, .extractDir = "/out"}},
        {{"/pkg", "--versioncheck", "--disableGUI", "--burner", "/b/OU_Burner"},
         {.imageDir = "/pkg", .disableGUI = 1, .burnerPath = "/b/OU_Burner", .allowAnyVersion = 0}},
        {{"--burner=/b", "/pkg"}, {.imageDir = "/pkg", .burnerPath = "/b"}},
        {{"--burner", "/first", "--burner", "/second", "/pkg"}, {.imageDir = "/pkg", .burnerPath = "/second"}},
        {{"-h"}, {.status = 0, .out = kUsage}},
        {{"/pkg", "-h", "--bogus"}, {.status = 0, .out = kUsage}},
        {{"--bogus", "/pkg"}, {.status = 1, .out = kUsage}},
        {{"-x", "/pkg"}, {.status = 1, .out = kUsage}},
        {{"--diableGUI", "/pkg"}, {.status = 1, .out = kUsage}},  // the usage text's spelling is not an option
        {{"/pkg", "-r"}, {.status = 1, .out = kUsage}},
        {{"/pkg", "--burner"}, {.status = 1, .out = kUsage}},
        {{"/pkg", "--log"}, {.status = 1, .out = kUsage}},
        {{}, {.status = 1, .out = kMissing}},
        {{"-r", "/out"}, {.status = 1, .out = kMissing}},
        {{"--disableGUI", "--versioncheck"}, {.status = 1, .out = kMissing}},
    };
    qxtest::TempDir tmp("options");
    for (const auto& c : cases) {
        std::vector<std::string> words{"ou_gui"};
        words.insert(words.end(), c.argv.begin(), c.argv.end());
        std::string trace;
        for (const auto& w : words) trace += w + " ";
        SCOPED_TRACE(trace);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        OU_Settings s;
        qxtest::FdCapture out(tmp.file("stdout"));
        qxtest::FdCapture err(tmp.file("stderr"), 2);
        int status = ParseOptions(static_cast<int>(words.size()), argv.data(), &s);
        err.text();
        EXPECT_EQ(status, c.want.status);
        EXPECT_EQ(out.text(), c.want.out);
        if (status != OU_OPTIONS_CONTINUE) continue;
        EXPECT_EQ(s.interactive, c.want.interactive);
        EXPECT_EQ(str(s.extractDir), c.want.extractDir);
        EXPECT_EQ(str(s.imageDir), c.want.imageDir);
        EXPECT_EQ(s.disableGUI, c.want.disableGUI);
        EXPECT_EQ(str(s.burnerPath), c.want.burnerPath);
        EXPECT_EQ(s.allowAnyVersion, c.want.allowAnyVersion);
    }
}

// --log opens the file while the options are read; a later --log replaces it.
TEST(ParseOptions, LogFilesOpenInOrder) {
    qxtest::TempDir tmp("options");
    std::string first = tmp.file("first.log"), second = tmp.file("second.log");
    std::vector<std::string> words{"ou_gui", "--log", first, "--log=" + second, "/pkg"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    OU_Settings s;
    qxtest::FdCapture out(tmp.file("stdout"));
    ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &s), OU_OPTIONS_CONTINUE);
    OU_Log(QX_OU_LOG_PROGRESS, "after the options\n");
    OU_CloseLogFile();
    EXPECT_EQ(out.text(), "after the options\n");
    EXPECT_EQ(qxtest::slurp(first), "");
    EXPECT_EQ(qxtest::slurp(second), "after the options\n");
}
