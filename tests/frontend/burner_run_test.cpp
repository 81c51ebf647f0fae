// ou_gui PKG --burner B --disableGUI on a simulated board, with fixture burners.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/burner_script.h"
#include "support/capture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace {

// One whole run of the ou_gui program: the burner script, the process status, and what must appear
// on the simulated board's console.
struct RunCase {
    const char* name;
    std::string script;
    int status;
    std::vector<std::string> console;  // pieces of the console output, in this order ("BURNER": its path)
    std::string consoleEnd;            // the last of them: how the run ended
};

// Lets gtest name a parameter by its case name when a check fails, instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Console ending of each run whose burner stops without a result: the same code appears as text
// and again in main's error line.
const std::string kAborted =
    "Online Upgrade error code = 0x81000404\nmain: online upgrade encountered an error 0x81000404\n";

// The status is 0 only when the burner reaches 100. A result code, an exit at 30 and a missing
// interpreter all give 1. The ui_print case writes 1500 lines of 60 characters before its 100,
// well over 64 KiB.
const RunCase kCases[] = {
    {"ZeroFiftyHundred",
     qxtest::burner_script("say set_progress 0; sleep 0.2; say set_progress 50; sleep 0.2\n"
                           "say set_progress 100"),
     0,
     {"main,1037: Online Upgrade percentage: "},
     "main,1033: Online upgrade succeed!\n"},
    {"ResultCode", qxtest::burner_script("say set_progress 20; sleep 0.1; say set_progress 0x81000302"), 1,
     {},
     "Online Upgrade command error\nmain: online upgrade encountered an error 0x81000302\n"},
    {"ExitsAtThirty", qxtest::burner_script("say set_progress 30; sleep 0.1; exit 4"), 1,
     {"DrawProgressBarProc: BURNER ended without a result (exit status 4)\n"}, kAborted},
    {"CannotBeRun", "#!/nonexistent/interpreter\n", 1,
     {"Fail to run BURNER (No such file or directory)\n",
      "DrawProgressBarProc: BURNER ended without a result (exit status 255)\n"},
     kAborted},
    {"ManyUiPrintLines",
     qxtest::burner_script("for ((i = 0; i < 1500; i++)); do say ui_print " + std::string(60, 'u') +
                           "; done\nsay set_progress 100"),
     0, {}, "main,1033: Online upgrade succeed!\n"},
};

class OuGuiBurnerRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(OuGuiBurnerRun, FollowsTheBurnerWithoutReset) {
    const RunCase& c = GetParam();
    qxtest::TempBoard board{{}, false};
    qxtest::TempDir tmp("burner");
    std::string pkg = tmp.file("pkg");
    fs::create_directory(pkg);
    std::string burner = qxtest::write_program(tmp.file("OU_Burner"), c.script);

    qxtest::RunOptions opt;
    // The board directory is passed in QX_BOARD, and its dev/console file is read back below.
    opt.env = {"QX_BOARD=" + board.dir()};
    opt.timeout = std::chrono::seconds(30);
    qxtest::RunResult r =
        qxtest::run({qxtest::build_path("ou_gui"), pkg, "--burner", burner, "--disableGUI"}, opt);
    // The 30 s timeout makes a hung run fail here instead of blocking the suite.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    // The program echoes the package directory it was given on standard output.
    EXPECT_TRUE(r.out.find("\tImage Dir=" + pkg + "\n") != std::string::npos) << r.out;

    std::string console = qxtest::slurp(board.file("dev/console"));
    std::vector<std::string> pieces = c.console;
    pieces.push_back(c.consoleEnd);
    // The expected pieces write BURNER where the burner's path goes, since that path is known only
    // at run time; this pair supplies it.
    EXPECT_TRUE(qxtest::contains_in_order(console, pieces, {"BURNER", burner}));
    // With --disableGUI no case may write a reset journal entry, whatever the outcome.
    EXPECT_FALSE(fs::exists(board.file("journal/reset")));
}

// Each case becomes its own test, named after its name field.
INSTANTIATE_TEST_SUITE_P(Burners, OuGuiBurnerRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

}  // namespace
