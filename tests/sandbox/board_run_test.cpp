// A board as qx-board run gives it to a program: its environment, its resets,
// what the program leaves running, and sticks pulled from it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tools/lib/remote.h"
#include "support/board_fixture.h"
#include "support/child_process.h"
#include "support/png_frame.h"
#include "support/sandbox.h"
#include "support/screen_pictures.h"
#include "support/subprocess.h"
#include "support/tv_screen.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

const std::string kQxBoard = build_path("sim/qx-board");
const std::string kJoin = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf,0x20:0x7f";

// A board made by qx-board up (its second CPU a process of its own).
struct UpBoard {
    TempDir tmp{"qxrun"};
    std::string dir = tmp.file("board");
    explicit UpBoard(const std::vector<std::string>& conf = {}) {
        std::vector<std::string> argv = {kQxBoard, "up", dir};
        argv.insert(argv.end(), conf.begin(), conf.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ~UpBoard() { run({kQxBoard, "down", dir}); }
    std::string cpu1(const std::string& command) {
        std::vector<std::string> argv = {kQxBoard, "cpu1", dir};
        std::istringstream words(command);
        for (std::string w; words >> w;) argv.push_back(w);
        return run(argv).out;
    }
    std::string file(const std::string& rel) const { return dir + "/" + rel; }
};

// The glyphs of Debian's Droid fallback font.
long droid_glyphs() {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    long n = -1;
    if (FT_Init_FreeType(&lib) == 0 &&
        FT_New_Face(lib, "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", 0, &face) == 0) {
        n = face->num_glyphs;
        FT_Done_Face(face);
    }
    if (lib) FT_Done_FreeType(lib);
    return n;
}

// The PID namespace of a process ("" when it is gone).
std::string pid_namespace(pid_t pid) {
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
    return ec ? std::string() : target.string();
}

// Processes that run (not zombies) in PID namespace `ns`, or as `pid`.
std::vector<pid_t> running(const std::string& ns, pid_t pid = 0) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t p = std::stoi(name);
        const std::string stat = slurp("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        if (p == pid || (!ns.empty() && pid_namespace(p) == ns)) found.push_back(p);
    }
    return found;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
    return n;
}

}  // namespace

// The program gets the board's system font at its default path and the join
// of DejaVu's Latin letters; a variable the user sets wins.
TEST(QxBoardRun, TheBoardsEnvironment) {
    UpBoard b;
    const std::string script =
        "printf '%s\\n' \"$QXGFX_SYS_FONT_JOIN\"\n"
        "readlink /usr/share/fonts/truetype/DroidSansFallback.ttf\n"
        "cmp /usr/share/fonts/truetype/DroidSansFallback.ttf "
        "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf && echo same\n";
    RunResult r = run({kQxBoard, "run", b.dir, "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kJoin + "\ndroid/DroidSansFallbackFull.ttf\nsame\n");
    RunOptions mine;
    mine.env = {"QXGFX_SYS_FONT_JOIN=mine"};
    r = run({kQxBoard, "run", b.dir, "--", "/bin/sh", "-c", "printf '%s\\n' \"$QXGFX_SYS_FONT_JOIN\""}, mine);
    EXPECT_EQ(r.out, "mine\n");
}

// ou_gui -i on the board, with nothing set by the user, shows its texts; a
// board reset (by qx-board, or by the system manager) ends the run, and the
// second CPU starts afresh: no session, no system font, no engine client, a
// blank TV whose frame number has grown.
TEST(QxBoardRun, AResetStartsTheSecondCpuAfresh) {
    UpBoard b;
    const std::string pictures = b.tmp.file("pictures");
    make_screen_pictures(pictures);
    struct Resetter {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::string> env;
    };
    const Resetter resetters[] = {
        {"qx-board fault reset", {kQxBoard, "fault", b.dir, "reset"}, {}},
        {"ou_gui --reboot", {build_path("ou_gui"), "--reboot"}, {"QX_BOARD=" + b.dir}},
    };
    int n = 0;
    for (const Resetter& r : resetters) {
        SCOPED_TRACE(r.what);
        const std::string said = b.tmp.file("run" + std::to_string(n++) + ".out");
        Child gui({kQxBoard, "run", b.dir, "--", exec_path("ou_gui"), "-i"}, {}, pictures, said);
        // The list screen's title, once the system font (the Droid font and
        // DejaVu's Latin letters joined) is loaded.
        EXPECT_TRUE(wait_tv(b.dir, [](const TvFrame& f, auto&) { return near_rgb(f.at(700, 20), 0x204060, 16); }));
        EXPECT_TRUE(wait_for([&] { return b.cpu1("gfx sysfont") != "none\n"; }, std::chrono::seconds(30)));
        std::string err;
        EXPECT_TRUE(wait_for([&] { return qxsim::send_keys(b.dir, {qxsim::kKeyDown, qxsim::kKeyOk}, &err); })) << err;
        EXPECT_TRUE(wait_tv(b.dir, [](const TvFrame&, const std::vector<TvText>& t) {
            return tv_has_text(t, "Current System Infomation...");
        })) << tv_describe(b.dir);
        // The Droid font alone has no Latin letters: the joined one has them.
        const std::string font = b.cpu1("gfx sysfont");
        const size_t at = font.find(" glyphs ");
        ASSERT_NE(at, std::string::npos) << font;
        EXPECT_GT(std::stol(font.substr(at + 8)), droid_glyphs()) << font;
        EXPECT_NE(b.cpu1("gfx sessions"), "");
        const long before = std::stol(b.cpu1("gfx frame"));

        RunOptions opt;
        opt.env = r.env;
        EXPECT_EQ(run(r.argv, opt).status, 0);
        EXPECT_EQ(gui.wait(std::chrono::seconds(20)), 0) << slurp(said);
        EXPECT_EQ(b.cpu1("gfx sessions"), "");
        EXPECT_EQ(b.cpu1("gfx sysfont"), "none\n");
        EXPECT_EQ(b.cpu1("pe clients"), "");
        EXPECT_EQ(b.cpu1("shm live"), "0\n");
        const std::string shown = slurp(b.file("screen/tv.txt"));
        const long after = std::stol(shown.substr(6));
        EXPECT_GT(after, before);
        EXPECT_EQ(shown, "frame " + std::to_string(after) + "\n");
        Frame f;
        ASSERT_TRUE(read_png(b.file("screen/tv.png"), &f));
        EXPECT_EQ(f.count(0, 0, f.w, f.h, [](uint32_t p) { return p != 0; }), 0);
    }
    EXPECT_EQ(count_of(slurp(b.file("journal/reset")), "\n"), 2u);
    EXPECT_EQ(b.cpu1("violations"), "");
}

// What the command leaves running goes on after it: qx-board run waits for it
// (and says so once), until it ends, the board resets or run_linger seconds
// have passed. The command's status is the run's.
TEST(QxBoardRun, WaitsForWhatTheCommandLeftRunning) {
    // The left process waits for the command's end, says so in "waiting",
    // then waits for "go" (or for 30 s).
    const std::string script =
        "body=$$\n"
        "( i=0; while kill -0 $body 2>/dev/null; do i=$((i+1)); [ $i -gt 3000 ] && exit; sleep 0.01; done\n"
        "  touch \"$QX_BOARD/waiting\"\n"
        "  i=0; while [ ! -e \"$QX_BOARD/go\" ]; do i=$((i+1)); [ $i -gt 3000 ] && exit; sleep 0.01; done\n"
        "  echo done > \"$QX_BOARD/left\" ) &\n"
        "exit 3\n";
    struct Case {
        const char* what;
        std::vector<std::string> conf;
        std::vector<std::string> end;  // what ends the wait: a command, or "go"
        bool leftEnds;
        const char* says;
    };
    const Case cases[] = {
        {"it ends", {}, {"go"}, true, nullptr},
        {"a board reset", {}, {kQxBoard, "fault", "DIR", "reset"}, false, nullptr},
        {"the limit", {"run_linger=1"}, {}, false, "qx-board run: the time is up; ending what is still running\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpBoard b(c.conf);
        Child runner({kQxBoard, "run", b.dir, "--", "/bin/sh", "-c", script}, {}, "", b.tmp.file("run.out"));
        ASSERT_TRUE(wait_for([&] { return fs::exists(b.file("waiting")); }, std::chrono::seconds(20)))
            << slurp(b.tmp.file("run.out"));
        if (c.end == std::vector<std::string>{"go"}) {
            std::ofstream(b.file("go")).flush();
        } else if (!c.end.empty()) {
            std::vector<std::string> argv = c.end;
            std::replace(argv.begin(), argv.end(), std::string("DIR"), b.dir);
            EXPECT_EQ(run(argv).status, 0);
        }
        EXPECT_EQ(runner.wait(std::chrono::seconds(20)), 3);
        const std::string said = slurp(b.tmp.file("run.out"));
        EXPECT_EQ(count_of(said, "qx-board run: waiting for what the command left running ("), 1u) << said;
        if (c.says) {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        EXPECT_EQ(slurp(b.file("left")), c.leftEnds ? "done\n" : "");
        EXPECT_FALSE(fs::exists(b.file("sandbox.pid")));
    }
}

// qx-board down while a run runs: first everything in the run's sandbox ends
// (what its command left running too), and the second CPU, then the board's
// directory goes.
TEST(QxBoardRun, DownEndsEverythingOnTheBoard) {
    UpBoard b;
    const std::string script = "(sleep 600) & touch \"$QX_BOARD/started\"; sleep 600\n";
    Child runner({kQxBoard, "run", b.dir, "--", "/bin/sh", "-c", script}, {}, "", b.tmp.file("run.out"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(b.file("started")) && fs::exists(b.file("sandbox.pid")); },
                         std::chrono::seconds(20)))
        << slurp(b.tmp.file("run.out"));
    const std::string sandbox = pid_namespace(std::stoi(slurp(b.file("sandbox.pid"))));
    const pid_t cpu1 = std::stoi(slurp(b.file("cpu1.pid")));
    ASSERT_FALSE(sandbox.empty());
    ASSERT_GE(running(sandbox).size(), 3u) << "PID 1, the command and what it left running";
    ASSERT_EQ(running("", cpu1).size(), 1u);

    const RunResult down = run({kQxBoard, "down", b.dir});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(running(sandbox).empty());
    EXPECT_TRUE(running("", cpu1).empty());
    EXPECT_FALSE(fs::exists(b.dir));
    EXPECT_EQ(runner.wait(std::chrono::seconds(20)), 128 + SIGKILL) << slurp(b.tmp.file("run.out"));
}

// A pulled stick's device itself, read through a descriptor opened before
// the pull (of the disk or of its partition): every read fails with EIO, of
// sectors read before or not.
TEST(Sandbox, APulledSticksDeviceFailsEveryRead) {
    in_sandbox([] {
        const auto img = make_image("/tmp/raw.img", ImageFs::blank);
        std::ofstream(img, std::ios::in | std::ios::out | std::ios::binary) << std::string(4096, 's');
        plug("sda", img, PlugBus::usb);
        std::vector<int> fds;
        char buf[4096];
        for (const char* node : {"/dev/sda", "/dev/sda1"}) {
            fds.push_back(open(node, O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fds.back(), 0) << node;
            ASSERT_EQ(pread(fds.back(), buf, sizeof buf, 0), static_cast<ssize_t>(sizeof buf));
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(4096, 's'));
        }
        unplug("sda");
        for (int fd : fds) {
            for (off_t at : {off_t{0}, off_t{1} << 20, (off_t{8} << 20) - 4096}) {
                SCOPED_TRACE(at);
                errno = 0;
                EXPECT_EQ(pread(fd, buf, sizeof buf, at), -1);
                EXPECT_EQ(errno, EIO);
            }
            close(fd);
        }
    });
}

// A pulled stick: every later read of it fails with EIO, of data read before
// or not, through a descriptor opened before or after; the mount still goes.
// no_emulation: qemu-arm does not pass the file-system shutdown request (FS_IOC_SHUTDOWN) on to the kernel, so data read before the pull still reads.
TEST(Sandbox, APulledStickFailsEveryRead) {
    in_sandbox([] {
        auto img = make_image("/tmp/stick.img", ImageFs::ext2,
                              {{"read.txt", "read before the pull"}, {"unread.txt", std::string(100000, 'u')}});
        plug("sda", img, PlugBus::usb);
        fs::create_directories("/tmp/m");
        ASSERT_EQ(mount("/dev/sda1", "/tmp/m", "ext2", 0, nullptr), 0);
        EXPECT_EQ(slurp("/tmp/m/read.txt"), "read before the pull");
        const int held = open("/tmp/m/unread.txt", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        unplug("sda");
        char buf[64];
        errno = 0;
        EXPECT_EQ(read(held, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EIO);
        close(held);
        for (const char* file : {"/tmp/m/read.txt", "/tmp/m/unread.txt"}) {
            SCOPED_TRACE(file);
            errno = 0;
            const int fd = open(file, O_RDONLY | O_CLOEXEC);
            const ssize_t got = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
            EXPECT_EQ(got, -1);
            EXPECT_EQ(errno, EIO);
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(umount("/tmp/m"), 0);
    });
}
