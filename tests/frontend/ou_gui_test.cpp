// ou_gui run as a program against a simulated board.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace {

// Frames the banner above and below.
const std::string kLine = "============================================\n";

// The whole standard output of a run that stops after the banner; the directory line differs by
// mode, e.g. "\tImage Dir=/pkg\n".
std::string banner(const std::string& dirLine) { return kLine + " OU GUI (revision 0)\n" + dirLine + kLine; }

// One run of ou_gui on a fresh board; `prepare` may change the board first.
struct GuiRun {
    // Each run gets its own board, so no case sees files another case changed.
    qxtest::TempBoard board{{}, false};
    qxtest::RunResult r;

    // The built program becomes argv[0], the board is found through QX_BOARD, and a run still
    // alive after 20 seconds is reported as timed out rather than hanging the test.
    explicit GuiRun(std::vector<std::string> args, void (*prepare)(const qxtest::TempBoard&) = nullptr) {
        if (prepare) prepare(board);
        args.insert(args.begin(), qxtest::build_path("ou_gui"));
        qxtest::RunOptions opt;
        opt.env = {"QX_BOARD=" + board.dir()};
        opt.timeout = std::chrono::seconds(20);
        r = qxtest::run(args, opt);
    }
    // What the run wrote to the board's console file; empty means nothing reached the board.
    std::string console() const { return qxtest::slurp(board.file("dev/console")); }
};

}  // namespace

TEST(OuGui, HelpAndBadCommandLinesEndBeforeTheBanner) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;  // standard output begins with this
        std::string err;       // standard error contains this
    };
    // The usage names the program by its argv[0], which here is the full build path.
    const std::string usage1 = "Usage 1:\n" + qxtest::build_path("ou_gui") + " -r rootfs_for_ou_dir ou_image_dir\n";
    const Case cases[] = {
        {{"-h"}, 0, usage1, ""},
        {{"--bogus", "/pkg"}, 1, usage1, "unrecognized option '--bogus'"},
        {{}, 1, "Missing online upgrade image directory!\n\n" + usage1, ""},
        {{"-r", "/out"}, 1, "Missing online upgrade image directory!\n\n" + usage1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        GuiRun run(c.args);
        EXPECT_EQ(run.r.status, c.status);
        EXPECT_TRUE(run.r.out.starts_with(c.outStart)) << run.r.out;
        // Every case prints the whole usage, checked by its closing lines.
        EXPECT_TRUE(run.r.out.ends_with("   --diableGUI\n     Note: Can't disable GUI under interactive mode.\n\n"));
        EXPECT_NE(run.r.err.find(c.err), std::string::npos) << run.r.err;
        EXPECT_EQ(run.console(), "");
    }
}

// --reboot resets the board at once, before any banner, whatever follows it.
TEST(OuGui, RebootWritesTheResetRequestAndTheProcessEnds) {
    // The words after --reboot change nothing: each run ends the same way.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--reboot"}, {"--reboot", "-h"}, {"--reboot", "-i"}}) {
        SCOPED_TRACE(args.back());
        GuiRun run(args);
        EXPECT_FALSE(run.r.timedOut);
        EXPECT_EQ(run.r.status, 0);
        EXPECT_EQ(run.r.out, "");
        EXPECT_EQ(run.console(), "");
        // dev/bsm must hold exactly 16 bytes, all zero except 0xff at offset 5.
        std::string bsm = qxtest::slurp(run.board.file("dev/bsm"));
        std::string want(16, '\0');
        want[5] = '\xff';
        EXPECT_EQ(bsm, want);
        // One line in the reset journal means exactly one reset request.
        std::string journal = qxtest::slurp(run.board.file("journal/reset"));
        EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
    }
}

// A system manager that cannot be written ends the run with an error instead
// of waiting for a reset that never comes.
TEST(OuGui, RebootWithoutAWritableSystemManagerFails) {
    struct Case {
        const char* name;
        void (*spoil)(const qxtest::TempBoard&);
        std::string err;
        std::string code;
    };
    // Each spoil makes a different step fail: a missing file or a directory fails at open, a FIFO
    // at lseek, and /dev/full at write; the code printed follows the failing step.
    const Case cases[] = {
        {"missing", [](const qxtest::TempBoard& b) { fs::remove(b.file("dev/bsm")); }, "open SM error\n", "80007068"},
        {"directory",
         [](const qxtest::TempBoard& b) {
             fs::remove(b.file("dev/bsm"));
             fs::create_directory(b.file("dev/bsm"));
         },
         "open SM error\n", "80007068"},
        {"fifo",
         [](const qxtest::TempBoard& b) {
             fs::remove(b.file("dev/bsm"));
             mkfifo(b.file("dev/bsm").c_str(), 0644);
         },
         "lseek SM error\n", "80004005"},
        {"full",
         [](const qxtest::TempBoard& b) {
             fs::remove(b.file("dev/bsm"));
             // /dev/full opens and seeks normally but every write to it fails for lack of space.
             fs::create_symlink("/dev/full", b.file("dev/bsm"));
         },
         "write SM error\n", "80004005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuiRun run({"--reboot", "/pkg"}, c.spoil);
        EXPECT_FALSE(run.r.timedOut);
        EXPECT_EQ(run.r.status, 1);
        EXPECT_EQ(run.r.err, c.err);
        EXPECT_EQ(run.r.out, "Cannot reset the board (0x" + c.code + ")\n");
        // A failed request must leave no reset in the journal.
        EXPECT_FALSE(fs::exists(run.board.file("journal/reset")));
    }
}

// With -h, the second log already holds all the output and the first stays empty, so the switch
// happens before the usage is printed.
TEST(OuGui, SecondLogFileTakesOver) {
    qxtest::TempDir tmp("ougui");
    GuiRun run({"--log", tmp.file("a.log"), "--log", tmp.file("b.log"), "-h"});
    EXPECT_EQ(run.r.status, 0);
    EXPECT_EQ(qxtest::slurp(tmp.file("a.log")), "");
    EXPECT_EQ(qxtest::slurp(tmp.file("b.log")), run.r.out);
    EXPECT_TRUE(run.r.out.starts_with("Usage 1:\n"));
}

// After the banner the console of the board carries the output (the OS layer
// prints there too); modes refused by their checks end non-zero.
TEST(OuGui, RefusedModesEndWithTheirMessage) {
    qxtest::TempDir tmp("ougui");
    std::string plain = tmp.file("not_executable");
    // The file exists with a script header but mode 0644 leaves it not executable.
    std::ofstream(plain) << "#!/bin/sh\n";
    chmod(plain.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        std::string dirLine;
        std::string console;  // a line of the console begins with this
        void (*prepare)(const qxtest::TempBoard&) = nullptr;
    };
    // Without dev/pftimer the OS layer's initialisation fails, which the last case expects on the
    // console.
    auto noTimer = [](const qxtest::TempBoard& b) { std::filesystem::remove(b.file("dev/pftimer")); };
    const Case cases[] = {
        {{"-i", "--disableGUI"}, "\tImage Dir is for user to select\n", "Under interactive mode, can't disable GUI\n"},
        {{"--disableGUI", "/pkg"}, "\tImage Dir=/pkg\n", "Need to the specify the path to OU_Burner.\n"},
        {{"--disableGUI", "--burner", plain, "/pkg"}, "\tImage Dir=/pkg\n", plain + " should be executable.\n"},
        {{"--burner", tmp.file("absent"), "--disableGUI", "/pkg"}, "\tImage Dir=/pkg\n",
         tmp.file("absent") + " should be executable.\n"},
        {{"-i", "--disableGUI"}, "\tImage Dir is for user to select\n", "QX_OSAL_Init failed: 0x", noTimer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console);
        GuiRun run(c.args, c.prepare);
        EXPECT_EQ(run.r.status, 1);
        EXPECT_EQ(run.r.out, banner(c.dirLine));
        // A newline in front of both sides makes find match only at the start of a console line,
        // the first line included.
        EXPECT_NE(("\n" + run.console()).find("\n" + c.console), std::string::npos) << run.console();
    }
}
