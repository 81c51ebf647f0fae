/*
 * Tests the burner runner inside this process. RunBurner starts the burner script with the write
 * end of a pipe. DrawProgressBarProc reads that pipe, and BurnerStatusLoop or RunBurnerAndWait
 * waits for the result. g_ouSettings selects the burner and GUI mode, g_burnerRunTimes holds the
 * time limits, and the fixture shortens those limits and restores both globals after each test.
 * Runs with the GUI reset the board and end the process, so they run in death tests with standard
 * output sent to a file.
 */
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/burner.h"
#include "frontend/burner_pipe.h"
#include "frontend/settings.h"
#include "support/board_fixture.h"
#include "support/burner_script.h"
#include "support/capture.h"
#include "support/osal_fixture.h"
#include "upgrade/ou_types.h"

namespace fs = std::filesystem;

namespace {

// The values are in milliseconds: burnerExit 3000 shows up as "did not end within 3000 ms", and a
// burnerSilence of 2000 as "sent nothing for 2 s".
BurnerRunTimes fast_times() {
    BurnerRunTimes t;
    t.rebootNotice = 100;
    t.rebootDelay = 100;
    t.burnerExit = 3000;
    t.statusPoll = 50;
    t.burnerSilence = 30000;  // a loaded machine may delay a burner's first line for a while
    t.burnerStop = 500;
    return t;
}

// Builds a bash loop that sends LINE COUNT times; a count of 3 gives "for ((i = 0; i < 3; i++));
// do say LINE; done" and a newline.
std::string repeat_lines(int count, const std::string& line) {
    return "for ((i = 0; i < " + std::to_string(count) + "; i++)); do say " + line + "; done\n";
}

struct Outcome {
    int32_t status = 0;
    std::string out;
};

// One burner run without the GUI, as main runs it.
Outcome run_without_gui(const std::string& burner, const std::string& pkg, const std::string& outFile) {
    // Settings go back to their defaults so no field from an earlier case carries over. burnerPath
    // points into BURNER's buffer, which stays alive for the whole call.
    g_ouSettings = OU_Settings{};
    g_ouSettings.disableGUI = 1;
    g_ouSettings.burnerPath = burner.c_str();
    Outcome o;
    qxtest::FdCapture cap(outFile);
    // The run's output goes through the capture on OUT_FILE and is read back once RunBurnerAndWait
    // has returned.
    o.status = RunBurnerAndWait(pkg.c_str());
    o.out = cap.text();
    return o;
}

class BurnerRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from the short limits. TearDown puts back the defaults of both
        // globals, which other tests in the binary share.
        g_burnerRunTimes = fast_times();
        pkg_ = dir_.file("pkg");
        fs::create_directory(pkg_);
    }
    void TearDown() override {
        g_burnerRunTimes = BurnerRunTimes{};
        g_ouSettings = OU_Settings{};
    }
    std::string burner(const std::string& text) {
        // Each call rewrites the same burner.sh, so a case's script replaces the one before it.
        return qxtest::write_program(dir_.file("burner.sh"), text);
    }

    qxtest::TempDir dir_;
    std::string pkg_;
};

struct NoGuiCase {
    const char* name;
    std::string script;
    int32_t status;
    std::vector<std::string> expected;  // pieces of the output, in this order ("BURNER": its path)
    std::vector<std::string> absent;
    bool done = false;  // the burner's last step, touching $pkg/done, must have run
};

TEST_F(BurnerRun, WithoutGuiTheStatusLoopFollowsTheReader) {
    qxtest::OsalBoard osal;  // the reader runs as a task
    const std::string aborted =
        "Online Upgrade error code = 0x81000404\nmain: online upgrade encountered an error 0x81000404\n";
    // The status is 100 on success, the code itself for a result code, and QX_OU_ERR_ABORTED
    // whenever the burner exits or dies without a final value. In "writes on after 100" the reader
    // must go on draining after the final value: 1500 lines of over 60 characters exceed 64 KiB,
    // so an undrained pipe would block the burner before it touches done.
    const NoGuiCase cases[] = {
        {"0, 50, 100",
         qxtest::burner_script("echo \"$1 $3\" > \"$pkg/args\"\n"
                               "say set_progress 0; sleep 0.1; say set_progress 50; sleep 0.1\n"
                               "say set_progress 100; touch \"$pkg/done\""),
         100,
         {"main,1037: Online Upgrade percentage: ", "main,1033: Online upgrade succeed!\n"},
         {"DrawProgressBarProc", "ended without a result"},
         true},
        {"result code", qxtest::burner_script("say set_progress 10; say set_progress 0x8100050c"),
         static_cast<int32_t>(0x8100050c),
         {"Online Upgrade image and target platform mismatch\n"
          "main: online upgrade encountered an error 0x8100050C\n"},
         {"succeed"}},
        {"exits at 30", qxtest::burner_script("say set_progress 30; exit 3"), QX_OU_ERR_ABORTED,
         {"DrawProgressBarProc: BURNER ended without a result (exit status 3)\n", aborted},
         {}},
        {"killed", qxtest::burner_script("say set_progress 30; kill -9 $$"), QX_OU_ERR_ABORTED,
         {"DrawProgressBarProc: BURNER ended without a result (signal 9)\n", aborted},
         {}},
        {"cannot be run", "#!/nonexistent/interpreter\n", QX_OU_ERR_ABORTED,
         {"Fail to run BURNER (No such file or directory)\n",
          "DrawProgressBarProc: BURNER ended without a result (exit status 255)\n", aborted},
         {}},
        {"more than 64 KiB of ui_print",
         qxtest::burner_script(repeat_lines(1500, std::string(60, 'u')) + "say set_progress 100"),
         100,
         {"main,1033: Online upgrade succeed!\n"},
         {}},
        {"writes on after 100",
         qxtest::burner_script("say set_progress 100\n" +
                               repeat_lines(1500, "ui_print " + std::string(60, 'v')) +
                               "touch \"$pkg/done\""),
         100,
         {"main,1033: Online upgrade succeed!\n"},
         {"did not end"},
         true},
        {"unknown words and a long line",
         qxtest::burner_script("say bogus y\nsay '" + qxtest::long_ui_print_line() +
                               "'\nsay set_progress\nsay ui_print\nsay"),
         QX_OU_ERR_ABORTED,
         {"DrawProgressBarProc: unkown command from pipe [bogus]\n",
          "DrawProgressBarProc: line of more than 1023 characters from pipe dropped\n",
          "DrawProgressBarProc: BURNER ended without a result (exit status 0)\n", aborted},
         {"succeed"}},
    };
    for (const NoGuiCase& c : cases) {
        SCOPED_TRACE(c.name);
        // done is removed first, so each case proves that its own burner reached its last step.
        fs::remove(pkg_ + "/done");
        std::string path = burner(c.script);
        Outcome o = run_without_gui(path, pkg_, dir_.file("out"));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(fs::exists(pkg_ + "/done"), c.done);
        EXPECT_TRUE(qxtest::contains_in_order(o.out, c.expected, {"BURNER", path}));
        // The reader task must have started in every case, the failing ones included.
        EXPECT_EQ(o.out.find("cannot start the reader task"), std::string::npos);
        for (const std::string& piece : c.absent) EXPECT_EQ(o.out.find(piece), std::string::npos) << piece;
    }
    // Only the first case writes args: its burner was given "--pipe" as $1 and the package
    // directory as $3.
    EXPECT_EQ(qxtest::slurp(pkg_ + "/args"), "--pipe " + pkg_ + "\n");
}

// kill with signal 0 only checks for the process. Any error other than ESRCH, such as EPERM, still
// means a process with that id exists. An empty read counts as not alive.
bool alive(const std::string& pidFile) {
    const std::string text = qxtest::slurp(pidFile);
    if (text.empty()) return false;
    return kill(std::stoi(text), 0) == 0 || errno != ESRCH;
}

// A burner that hangs, ends while a child of its own keeps the pipe open, or
// reports 100 and runs on does not hold the run: it is stopped and reaped,
// within the limits.
TEST_F(BurnerRun, BurnersThatDoNotEndAreStopped) {
    qxtest::OsalBoard osal;
    // Two seconds of silence, matching "sent nothing for 2 s" below, keeps these cases short.
    g_burnerRunTimes.burnerSilence = 2000;
    const std::string aborted =
        "Online Upgrade error code = 0x81000404\nmain: online upgrade encountered an error 0x81000404\n";
    const std::string pidFile = pkg_ + "/pid";
    // A burner that ignores SIGTERM is stopped with signal 9 instead of 15. In the child case the
    // burner exits 0, but the background sleep keeps the write end open, so the reader must stop
    // reading without seeing end-of-file.
    const NoGuiCase cases[] = {
        {"silent after 30",
         qxtest::burner_script("echo $$ > \"$pkg/pid\"; say set_progress 30; exec sleep 300"),
         QX_OU_ERR_ABORTED,
         {"DrawProgressBarProc: BURNER sent nothing for 2 s, it is stopped\n",
          "DrawProgressBarProc: BURNER ended without a result (signal 15)\n", aborted},
         {}},
        {"silent and deaf to SIGTERM",
         qxtest::burner_script("trap '' TERM; echo $$ > \"$pkg/pid\"; say set_progress 30; exec sleep 300"),
         QX_OU_ERR_ABORTED,
         {"sent nothing for 2 s, it is stopped\n", "DrawProgressBarProc: BURNER ended without a result (signal 9)\n",
          aborted},
         {}},
        {"ends while its child holds the pipe",
         qxtest::burner_script("( exec sleep 300 ) & echo $! > \"$pkg/pid\"; say set_progress 30; exit 0"),
         QX_OU_ERR_ABORTED,
         {"DrawProgressBarProc: BURNER has ended, its pipe stays open; reading stops\n",
          "DrawProgressBarProc: BURNER ended without a result (exit status 0)\n", aborted},
         {}},
        {"runs on after 100",
         qxtest::burner_script("echo $$ > \"$pkg/pid\"; say set_progress 100; exec sleep 300"),
         100,
         {"main,1033: Online upgrade succeed!\n", "DrawProgressBarProc: BURNER did not end within 3000 ms\n"},
         {}},
    };
    for (const NoGuiCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pidFile);
        std::string path = burner(c.script);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = run_without_gui(path, pkg_, dir_.file("out"));
        // Every script would sleep for 300 s, so ending within 20 s shows that the limits stopped
        // it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(o.status, c.status);
        EXPECT_TRUE(qxtest::contains_in_order(o.out, c.expected, {"BURNER", path})) << o.out;
        if (c.name == std::string("ends while its child holds the pipe")) {
            // Not the burner's: this test's leftover, ended here.
            const std::string bg = qxtest::slurp(pidFile);
            if (!bg.empty()) kill(std::stoi(bg), SIGKILL);
        } else {
            // Here the pid file holds the burner itself, because exec keeps the shell's pid for
            // sleep, so that process must be gone.
            EXPECT_FALSE(alive(pidFile)) << "the burner still runs";
        }
    }
}

// Descriptors of process PID that are the pipe whose link text is LINK.
std::vector<int> fds_on(const std::string& pid, const std::string& link) {
    // Compares each /proc/PID/fd link, such as "pipe:[1234]", with LINK. A link that cannot be
    // read gives an empty path and does not match a non-empty LINK.
    std::vector<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() == link) fds.push_back(std::stoi(e.path().filename()));
    }
    return fds;
}

TEST_F(BurnerRun, OnlyTheWriteEndGoesToTheBurner) {
    // The burner records its pid and the descriptor number it was given in $fd. It then waits up
    // to about 5 s (100 × 0.05 s) for the go file, so its descriptors can be inspected while it
    // still runs. The rename keeps the pid file from being read half-written.
    std::string path = burner(qxtest::burner_script(
        "echo \"$$ $fd\" > \"$pkg/pid.tmp\"; mv \"$pkg/pid.tmp\" \"$pkg/pid\"\n"
        "for ((i = 0; i < 100; i++)); do [ -e \"$pkg/go\" ] && break; sleep 0.05; done\n"
        "say set_progress 100"));
    g_ouSettings.disableGUI = 1;
    g_ouSettings.burnerPath = path.c_str();
    ASSERT_EQ(RunBurner(pkg_.c_str()), QX_OK);
    // The reader runs on a plain thread with the quit flag cleared, while this thread runs the
    // status loop.
    SetProgressQuit(false);
    std::thread reader(DrawProgressBarProc, nullptr);

    // Waits up to about 2 s (200 × 10 ms) for the burner's pid file.
    for (int i = 0; i < 200 && !fs::exists(pkg_ + "/pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string pid, fd;
    std::istringstream(qxtest::slurp(pkg_ + "/pid")) >> pid >> fd;
    ASSERT_FALSE(fd.empty());
    std::string pipe = fs::read_symlink("/proc/" + pid + "/fd/" + fd).string();
    EXPECT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    // Exactly one of the burner's descriptors refers to the pipe, the write end it was handed; a
    // second one would be the read end.
    EXPECT_EQ(fds_on(pid, pipe).size(), 1u) << "the burner holds the read end too";
    std::vector<int> mine = fds_on("self", pipe);
    ASSERT_EQ(mine.size(), 1u) << "this process still holds the write end";
    // The write end left in this process is close-on-exec, so programs started later do not
    // inherit it.
    EXPECT_TRUE(fcntl(mine[0], F_GETFD) & FD_CLOEXEC);

    // An empty go file releases the burner, which sends 100, and the status loop returns that
    // value.
    qxtest::write_program(pkg_ + "/go", "");
    EXPECT_EQ(BurnerStatusLoop(), 100);
    reader.join();
}

// In the child of a death test: standard output to OUT_FILE, BURNER as the
// burner of a run with or without the GUI.
void child_setup(const std::string& outFile, const std::string& burner, bool disableGUI) {
    // The file is opened close-on-exec, but the descriptor made by dup2 does not carry that flag,
    // so descriptor 1 stays open across a later exec.
    int out = open(outFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    dup2(out, 1);
    g_ouSettings.disableGUI = disableGUI ? 1 : 0;
    // burnerPath points into BURNER, which the caller keeps alive until the child exits.
    g_ouSettings.burnerPath = burner.c_str();
}

struct GuiCase {
    const char* name;
    std::string body;
    bool reset;
    std::vector<std::string> expected;  // pieces of the output, in this order
    bool quit = false;
};

// With the GUI the reader resets the board at the burner's final value (the
// simulated board ends the process then) and only then.
TEST_F(BurnerRun, WithGuiTheReaderResetsAtTheFinalValue) {
    // A child that returns from the reader exits with 42, and a reset ends it with 0, so the exit
    // code tells whether the board was reset.
    const int kReturned = 42;
    // Only a final value resets: 100, in decimal or as 0x64, or a result code such as -1. The 100
    // inside the long line is dropped with that line, and the quit case stops after reporting 10,
    // so neither resets.
    const GuiCase cases[] = {
        {"100 after the burner has ended",
         "say set_progress 50; say set_progress 100; sleep 0.4; DONE",
         true,
         {"DrawProgressBarProc,374: Online Upgrade percentage: 50\n"
          "DrawProgressBarProc,374: Online Upgrade percentage: 100\nrebooting..\n",
          "DrawProgressBarProc,427: Online upgrade succeed!\nDrawProgressBarProc,429, reboot system\n"}},
        {"hexadecimal 100", "say set_progress 0x64; DONE", true, {"rebooting..\n"}},
        {"result code",
         "say set_progress -1; sleep 0.4; DONE",
         true,
         {"Online Upgrade error code = 0xFFFFFFFF\n"
          "DrawProgressBarProc: online upgrade encountered an error 0xFFFFFFFF\n"}},
        {"100 in the tail of a long line", "say '" + qxtest::long_ui_print_line() + "'; DONE", false,
         {"dropped\n", "ended without a result (exit status 0)\n",
          "Online Upgrade error code = 0x81000404\n"
          "DrawProgressBarProc: online upgrade encountered an error 0x81000404\n"}},
        {"exits at 30", "say set_progress 30; DONE; exit 1", false,
         {"DrawProgressBarProc,374: Online Upgrade percentage: 30\n", "(exit status 1)\n"}},
        {"100 from a burner that runs on", "echo $$ > \"$pkg/pid\"; say set_progress 100; DONE; exec sleep 300", true,
         {"rebooting..\n", "DrawProgressBarProc: ", " did not end within 3000 ms\n",
          "DrawProgressBarProc,429, reboot system\n"}},
        {"quit flag", "say set_progress 10; sleep 0.2; say set_progress 20; DONE", false,
         {"DrawProgressBarProc,374: Online Upgrade percentage: 10\n****DrawProgressBarProc quit!\n"},
         true},
    };
    qxtest::TempBoard board;
    const std::string journal = board.file("journal/reset");
    for (const GuiCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(journal);
        fs::remove(pkg_ + "/done");
        // The burner's last step: done, unless the board was reset before.
        std::string body = c.body;
        // DONE becomes a step that touches done only while no reset journal exists, so done proves
        // that the burner finished before the reset.
        body.replace(body.find("DONE"), 4, "[ -e '" + journal + "' ] || touch \"$pkg/done\"");
        std::string path = burner(qxtest::burner_script(body));
        std::string outFile = dir_.file("out");
        // Each run is a death test because a reset ends the whole process.
        EXPECT_EXIT(
            {
                child_setup(outFile, path, false);
                if (RunBurner(pkg_.c_str()) == QX_OK) {
                    SetProgressQuit(c.quit);
                    DrawProgressBarProc(nullptr);
                }
                fflush(stdout);
                _exit(kReturned);
            },
            ::testing::ExitedWithCode(c.reset ? 0 : kReturned), "");
        EXPECT_EQ(fs::exists(journal), c.reset);
        EXPECT_TRUE(fs::exists(pkg_ + "/done")) << "the reset came before the burner had ended";
        EXPECT_FALSE(alive(pkg_ + "/pid")) << "the burner was left running";
        fs::remove(pkg_ + "/pid");
        EXPECT_TRUE(qxtest::contains_in_order(qxtest::slurp(outFile), c.expected));
    }
}

// Without a pipe no burner is started and no reader waits: the run ends with
// the error at once.
TEST_F(BurnerRun, AFailedPipeEndsTheRunAtOnce) {
    // The started file would appear if the burner ever ran.
    std::string path = burner(qxtest::burner_script("touch \"$pkg/started\"; say set_progress 100"));
    std::string outFile = dir_.file("out");
    // With RLIMIT_NOFILE at 0 the pipe cannot be made ("Too many open files"). The child can only
    // report through its exit code, so QX_OU_ERR_SYSTEM maps to 3 and any other status to 4.
    EXPECT_EXIT(
        {
            child_setup(outFile, path, true);
            rlimit none{};
            getrlimit(RLIMIT_NOFILE, &none);
            none.rlim_cur = 0;  // no descriptor can be made any more
            setrlimit(RLIMIT_NOFILE, &none);
            int32_t status = RunBurnerAndWait(pkg_.c_str());
            fflush(stdout);
            _exit(status == QX_OU_ERR_SYSTEM ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    // The pipe failure is reported with the system's error text, followed by the run's end as a
    // system error.
    EXPECT_TRUE(qxtest::contains_in_order(qxtest::slurp(outFile),
                                          {"RunBurner: fail to create the burner pipe (Too many open files)\n",
                                           "Online Upgrade system error\n"
                                           "main: online upgrade encountered an error 0x81000301\n"}));
    EXPECT_FALSE(fs::exists(pkg_ + "/started"));
}

}  // namespace
