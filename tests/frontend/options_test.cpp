/*
 * Runs ParseOptions over a table of command lines, each prefixed with the program name, and checks
 * the returned status, the exact standard output and, when parsing says to go on, a one-line
 * rendering of the resulting OU_Settings. Standard output and standard error go to files in a
 * temporary directory, so the printed usage can be compared byte for byte. A second test checks
 * that --log opens its file while the options are read, and that a later --log takes over from the
 * earlier one as the place log lines go.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/entry.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/ou_log.h"

namespace {

// The exact text ParseOptions prints for -h and for every option or missing argument it refuses.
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
// Printed with status 1 when the options leave neither a package directory nor interactive mode,
// for example a bare -r /out.
const std::string kMissing = std::string("Missing online upgrade image directory!\n\n") + kUsage;

// An unset pointer shows as "-", so a null field differs from one set to a string.
std::string str(const char* s) { return s ? s : "-"; }

// The settings in one line: interactive, extraction dir, package dir, GUI
// disabled, burner path, allow any version.
std::string describe(const OU_Settings& s) {
    // Settings from "/pkg" alone render as "i=0 r=- dir=/pkg nogui=0 burner=- any=1".
    return "i=" + std::to_string(s.interactive) + " r=" + str(s.extractDir) + " dir=" + str(s.imageDir) +
           " nogui=" + std::to_string(s.disableGUI) + " burner=" + str(s.burnerPath) +
           " any=" + std::to_string(s.allowAnyVersion);
}

const std::string kRun = "";  // no text: the run goes on

// Status is ParseOptions' return value; settings is only compared when that value is
// OU_OPTIONS_CONTINUE.
struct OptionsCase {
    std::vector<std::string> argv;
    int status;
    std::string out;       // standard output
    std::string settings;  // describe() when the run goes on
};

}  // namespace

// argv -> settings, result and printed texts.
TEST(ParseOptions, CommandLines) {
    const int go = OU_OPTIONS_CONTINUE;
    // From the table: -h wins with status 0 even after an operand or before a bad option, a later
    // --burner replaces an earlier one, --versioncheck clears allowAnyVersion, and only the first
    // operand becomes the package directory.
    const OptionsCase cases[] = {
        {{"/pkg"}, go, kRun, "i=0 r=- dir=/pkg nogui=0 burner=- any=1"},
        {{"/pkg", "/other"}, go, kRun, "i=0 r=- dir=/pkg nogui=0 burner=- any=1"},
        {{"-i"}, go, kRun, "i=1 r=- dir=- nogui=0 burner=- any=1"},
        {{"-i", "/pkg"}, go, kRun, "i=1 r=- dir=- nogui=0 burner=- any=1"},  // the operand stays unread
        {{"-r", "/out", "/pkg"}, go, kRun, "i=0 r=/out dir=/pkg nogui=0 burner=- any=1"},
        {{"-r/out", "/pkg"}, go, kRun, "i=0 r=/out dir=/pkg nogui=0 burner=- any=1"},
        {{"-r", "/out", "-i"}, go, kRun, "i=1 r=/out dir=- nogui=0 burner=- any=1"},
        {{"/pkg", "--versioncheck", "--disableGUI", "--burner", "/b/OU_Burner"}, go, kRun,
         "i=0 r=- dir=/pkg nogui=1 burner=/b/OU_Burner any=0"},
        {{"--burner=/b", "/pkg"}, go, kRun, "i=0 r=- dir=/pkg nogui=0 burner=/b any=1"},
        {{"--burner", "/first", "--burner", "/second", "/pkg"}, go, kRun,
         "i=0 r=- dir=/pkg nogui=0 burner=/second any=1"},
        {{"-h"}, 0, kUsage, ""},
        {{"/pkg", "-h", "--bogus"}, 0, kUsage, ""},
        {{"--bogus", "/pkg"}, 1, kUsage, ""},
        {{"-x", "/pkg"}, 1, kUsage, ""},
        {{"--diableGUI", "/pkg"}, 1, kUsage, ""},  // the usage text's spelling is not an option
        {{"/pkg", "-r"}, 1, kUsage, ""},
        {{"/pkg", "--burner"}, 1, kUsage, ""},
        {{"/pkg", "--log"}, 1, kUsage, ""},
        {{}, 1, kMissing, ""},
        {{"-r", "/out"}, 1, kMissing, ""},
        {{"--disableGUI", "--versioncheck"}, 1, kMissing, ""},
    };
    qxtest::TempDir tmp("options");
    for (const auto& c : cases) {
        // The program name goes first, as in a real argv, and is counted in argc.
        std::vector<std::string> words{"ou_gui"};
        words.insert(words.end(), c.argv.begin(), c.argv.end());
        std::string trace;
        for (const auto& w : words) trace += w + " ";
        SCOPED_TRACE(trace);
        std::vector<char*> argv;
        // ParseOptions takes char**, so the strings' own buffers are passed; words must outlive
        // the call.
        for (auto& w : words) argv.push_back(w.data());
        // A null entry ends argv as it does for main; it is not counted in argc.
        argv.push_back(nullptr);

        OU_Settings s;
        qxtest::FdCapture out(tmp.file("stdout"));
        qxtest::FdCapture err(tmp.file("stderr"), 2);
        int status = ParseOptions(static_cast<int>(words.size()), argv.data(), &s);
        err.text();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out.text(), c.out);
        // On any other status the settings may be partly filled, so they are not compared.
        if (status == OU_OPTIONS_CONTINUE) {
            EXPECT_EQ(describe(s), c.settings);
        }
    }
}

// --log opens the file while the options are read; a later --log replaces it.
TEST(ParseOptions, LogFilesOpenInOrder) {
    qxtest::TempDir tmp("options");
    std::string first = tmp.file("first.log"), second = tmp.file("second.log");
    // Mixes the separate-argument and "=" forms of --log.
    std::vector<std::string> words{"ou_gui", "--log", first, "--log=" + second, "/pkg"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    OU_Settings s;
    qxtest::FdCapture out(tmp.file("stdout"));
    ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &s), OU_OPTIONS_CONTINUE);
    // Written after parsing, so it reaches only the log file open at that point, and standard
    // output as well.
    OU_Log(QX_OU_LOG_PROGRESS, "after the options\n");
    // Closes the log before the files are read back.
    OU_CloseLogFile();
    EXPECT_EQ(out.text(), "after the options\n");
    EXPECT_EQ(qxtest::slurp(first), "");
    EXPECT_EQ(qxtest::slurp(second), "after the options\n");
}
