// The interactive upgrade end to end: ou_gui -i as a program on a simulated
// board, driven with the remote, media plugged into the sandbox, checked from
// what the TV shows and what the NAND holds at the end.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tools/lib/remote.h"
#include "support/burn_fixture.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/dc_sandbox.h"
#include "support/sandbox.h"
#include "support/screen_pictures.h"
#include "support/subprocess.h"
#include "support/tv_screen.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

constexpr auto kLimit = std::chrono::seconds(40);

uint64_t V(uint32_t major, uint32_t minor) { return qxsim::vt_version(major, minor); }

qxsim::BoardConf process_cpu1() {
    qxsim::BoardConf c;
    c.set("cpu1", "process");
    return c;
}

// A board with its second CPU as a process, the screen pictures and ou_gui -i
// started on it.
struct Upgrade {
    BurnBoard b{process_cpu1()};
    std::string pictures = b.fresh_dir("pictures");
    std::string console() const { return slurp(b.dir() + "/dev/console"); }

    // A stick image holding the package of version MAJOR.MINOR with the
    // simulated burner (none: a stick without a package).
    std::string stick(const std::string& name, int major = -1, int minor = 0) {
        std::map<std::string, std::string> files;
        if (major >= 0) {
            std::string pkg = b.fresh_dir("pkg");
            UniImgSpec desc = b.sample(static_cast<uint32_t>(major), static_cast<uint32_t>(minor));
            make_burn_package(pkg, desc, std::to_string(major) + " " + std::to_string(minor),
                              exec_path("sim/ou_burner"));
            files["online_upgrade_img/ouimg.bin"] = slurp(pkg + "/ouimg.bin");
        } else {
            files["readme.txt"] = "no package here\n";
        }
        return make_image("/tmp/" + name + ".img", ImageFs::ext2, files, 24);
    }

    std::unique_ptr<Child> start(const std::string& cwd) {
        return std::make_unique<Child>(
            std::vector<std::string>{build_path("ou_gui"), "-i"},
            std::vector<std::string>{"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()}, cwd,
            b.dir() + "/ou_gui.out");
    }

    void keys(const std::vector<uint32_t>& codes) {
        std::string err;
        // The FIFO may be full for a moment: the loop takes one key at a time.
        EXPECT_TRUE(wait_for([&] { return qxsim::send_keys(b.dir(), codes, &err); })) << err;
    }
    bool tv(const TvPredicate& pred) { return wait_tv(b.dir(), pred, kLimit); }
    bool tv_text(const std::string& text) {
        return tv([&](const TvFrame&, const std::vector<TvText>& t) { return tv_has_text(t, text); });
    }

    // The frame on the TV now, kept as DIR/frames/NAME.png and .txt.
    void snap(const std::string& name) {
        std::error_code ec;
        fs::create_directories(b.dir() + "/frames", ec);
        fs::copy_file(b.dir() + "/screen/tv.png", b.dir() + "/frames/" + name + ".png",
                      fs::copy_options::overwrite_existing, ec);
        fs::copy_file(b.dir() + "/screen/tv.txt", b.dir() + "/frames/" + name + ".txt",
                      fs::copy_options::overwrite_existing, ec);
    }

    // What a person needs after a failed run (or with QX_KEEP_FRAMES set): the
    // frames, texts and console, under the build tree.
    void keep_for_a_person(const std::string& test) {
        if (!::testing::Test::HasFailure() && !std::getenv("QX_KEEP_FRAMES")) return;
        std::string to = build_path("test-frames/" + test);
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::create_directories(to, ec);
        fs::copy(b.dir() + "/screen", to, fs::copy_options::recursive, ec);
        fs::copy(b.dir() + "/frames", to, fs::copy_options::recursive, ec);
        fs::copy_file(b.dir() + "/dev/console", to + "/console.txt", ec);
        fs::copy_file(b.dir() + "/ou_gui.out", to + "/ou_gui.out", ec);
        std::printf("frames of the failed run kept in %s\n", to.c_str());
    }
};

bool shows_colour(const TvFrame& f, uint32_t x, uint32_t y, const char* file) {
    return near_rgb(f.at(x, y), screen_picture(file).rgb);
}

// Kills the burner extracted from the package (it is left running when the
// front end ends during a burn).
int kill_burners() {
    int killed = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 1) continue;
        std::string cmd = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
        // Under the emulator the extracted burner is our launcher, which has
        // exec'd the emulator with the build's burner.
        const bool burner = cmd.rfind("/tmp/indep_rootfs/OU_tools/OU_Burner", 0) == 0 ||
                            (kEmulated && cmd.find(std::string(1, '\0') + build_path("sim/ou_burner") + '\0') !=
                                              std::string::npos);
        if (burner && kill(pid, SIGKILL) == 0) ++killed;
    }
    closedir(d);
    return killed;
}

}  // namespace

// Two sticks with packages and one without; the user picks the second
// package with the remote; the board is reset with it burnt.
TEST(Interactive, UpgradeChosenWithTheRemote) {
    in_sandbox(
        [] {
            prepare_device_control();
            Upgrade u;
            make_screen_pictures(u.pictures);
            const std::string s20 = u.stick("s20", 2, 0), s15 = u.stick("s15", 1, 5), bare = u.stick("bare");
            // What an earlier run left: a link to somebody else's burner. It
            // goes, what it points at stays, and only the package's burner runs.
            fs::create_directories("/tmp/decoy/OU_tools");
            std::ofstream("/tmp/decoy/OU_tools/OU_Burner") << "#!/bin/sh\ntouch /tmp/decoy/ran\n";
            fs::permissions("/tmp/decoy/OU_tools/OU_Burner", fs::perms::owner_all);
            fs::create_directory_symlink("/tmp/decoy", "/tmp/indep_rootfs");
            auto gui = u.start(u.pictures);
            EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return shows_colour(f, 700, 20, "bg.jpg"); }));
            u.snap("1-method");
            plug("sda", s20, PlugBus::usb);
            plug("sdb", s15, PlugBus::usb);
            plug("sdc", bare, PlugBus::usb);
            u.keys({qxsim::kKeyDown, qxsim::kKeyOk});
            EXPECT_TRUE(u.tv_text("2-0,/sda1"));
            EXPECT_TRUE(u.tv_text("1-5,/sdb1")) << tv_describe(u.b.dir());
            u.snap("2-list");
            u.keys({qxsim::kKeyDown});
            EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return near_rgb(f.at(212, 260 + 25 + 12), 0xf0c000, 16); }));
            u.snap("3-second-row");
            u.keys({qxsim::kKeyOk});
            EXPECT_TRUE(u.tv_text("Wait to reboot...")) << tv_describe(u.b.dir());
            u.snap("4-notice");
            EXPECT_EQ(gui->wait(kLimit), 0) << u.console();
            EXPECT_TRUE(fs::exists(u.b.dir() + "/journal/reset"));
            EXPECT_EQ(u.b.row("rootfs").versionB, V(1, 5));
            EXPECT_TRUE(fs::exists("/tmp/decoy/OU_tools/OU_Burner"));
            EXPECT_FALSE(fs::exists("/tmp/decoy/ran"));
            EXPECT_FALSE(fs::is_symlink("/tmp/indep_rootfs"));
            auto nand = run({build_path("sim/qx-board"), "nand", u.b.dir()});
            EXPECT_NE(nand.out.find("1.5"), std::string::npos) << nand.out;
            EXPECT_TRUE(contains_in_order(u.console(), {"IR key value=0x00004004\n", "rebooting..\n",
                                                        "DrawProgressBarProc,429, reboot system\n"}));
            u.keep_for_a_person("UpgradeChosenWithTheRemote");
        },
        std::chrono::seconds(150));
}

// The chosen stick is pulled out before OK: nothing is burnt, the list is
// drawn again, and EXIT ends the front end.
TEST(Interactive, StickPulledBeforeOk) {
    in_sandbox(
        [] {
            prepare_device_control();
            Upgrade u;
            make_screen_pictures(u.pictures);
            const std::string s20 = u.stick("s20", 2, 0);
            const qxsim::VtRow before = u.b.row("rootfs");
            auto gui = u.start(u.pictures);
            plug("sda", s20, PlugBus::usb);
            u.keys({qxsim::kKeyDown, qxsim::kKeyOk});
            EXPECT_TRUE(u.tv_text("2-0,/sda1"));
            unplug("sda");
            // OK once the package has lost its slot, whether or not the list
            // has been drawn again since.
            EXPECT_TRUE(wait_for([&] { return u.console().find("removing unified image under") != std::string::npos; },
                                 kLimit));
            u.keys({qxsim::kKeyOk});
            EXPECT_TRUE(u.tv([](const TvFrame& f, const std::vector<TvText>& t) {
                return !tv_has_text(t, "2-0,/sda1") && tv_has_text(t, "Current System Infomation...") &&
                       shows_colour(f, 700, 20, "bg2.jpg");
            }));
            u.keys({qxsim::kKeyExit});
            EXPECT_EQ(gui->wait(kLimit), 0) << u.console();
            EXPECT_FALSE(fs::exists(u.b.dir() + "/journal/reset"));
            EXPECT_FALSE(fs::exists("/tmp/indep_rootfs")) << "the package was extracted";
            EXPECT_EQ(u.b.row("rootfs").versionB, before.versionB);
            u.keep_for_a_person("StickPulledBeforeOk");
        },
        std::chrono::seconds(120));
}

// EXIT during the burn ends the front end at once; the burner, cut
// afterwards, leaves a board that still boots one whole version.
TEST(Interactive, ExitDuringTheBurn) {
    in_sandbox(
        [] {
            prepare_device_control();
            Upgrade u;
            make_screen_pictures(u.pictures);
            const std::string s20 = u.stick("s20", 2, 0);
            BootCheck(u.b).fill_factory_images();
            u.b.fault("slow_erase", "100");  // a burn of a few seconds
            auto gui = u.start(u.pictures);
            plug("sda", s20, PlugBus::usb);
            u.keys({qxsim::kKeyDown, qxsim::kKeyOk});
            EXPECT_TRUE(u.tv_text("2-0,/sda1"));
            u.keys({qxsim::kKeyOk});
            EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return shows_colour(f, 700, 20, "bg3.jpg"); }));
            // The burn is under way: the bar has moved.
            EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return near_rgb(f.at(220, 258), 0xffff00, 16); }));
            u.snap("burning");
            u.keys({qxsim::kKeyExit});
            EXPECT_EQ(gui->wait(std::chrono::seconds(10)), 0) << u.console();
            EXPECT_EQ(kill_burners(), 1) << "the burner had ended before the cut";
            EXPECT_TRUE(contains_in_order(u.console(), {"IR key value=0x00004008\n", "****DrawProgressBarProc quit!\n"}));
            EXPECT_FALSE(fs::exists(u.b.dir() + "/journal/reset"));
            BootCheck boot(u.b);
            boot.know(1, 0);
            boot.know(2, 0);
            EXPECT_EQ(boot.unbootable(), "");
            u.keep_for_a_person("ExitDuringTheBurn");
        },
        std::chrono::seconds(120));
}

// Without its pictures the interactive mode cannot start: the decoder's
// messages, and a failure status. (In the sandbox: -i starts device control,
// which mounts the hot-plug tree under /home.)
TEST(Interactive, WithoutPicturesItEndsWithAFailure) {
    in_sandbox([] {
        BurnBoard b{process_cpu1()};
        TempDir empty("nopictures");
        RunOptions opt;
        opt.env = {"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()};
        opt.cwd = empty.path();
        opt.timeout = std::chrono::seconds(30);
        RunResult r = run({build_path("ou_gui"), "-i"}, opt);
        const std::string console = slurp(b.dir() + "/dev/console");
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains_in_order(console, {"Decode_File: \"" + empty.path() + "\" is current dir!\n",
                                                "Decode_File: \"bg.jpg\" not exist!\n"}))
            << console;
    });
}

// No remote control on the board: the key loop says so and -i fails.
TEST(Interactive, WithoutTheRemoteItEndsWithAFailure) {
    in_sandbox([] {
        prepare_device_control();
        BurnBoard b{process_cpu1()};
        TempDir pictures("pictures");
        make_screen_pictures(pictures.path());
        fs::remove(b.dir() + "/dev/tovi");
        RunOptions opt;
        opt.env = {"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()};
        opt.cwd = pictures.path();
        opt.timeout = std::chrono::seconds(30);
        RunResult r = run({build_path("ou_gui"), "-i"}, opt);
        const std::string console = slurp(b.dir() + "/dev/console");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(console.find("IRKeyLoop: no remote control"), std::string::npos) << console;
    });
}

// A burner run refused after the GUI has started (no burner, or one that
// cannot be executed) says why and takes the GUI down cleanly.
TEST(GuiBurnerRun, RefusedBurnerEndsAfterTheScreen) {
    BurnBoard b{process_cpu1()};
    const std::string pictures = b.fresh_dir("pictures");
    make_screen_pictures(pictures);
    const std::string pkg = b.fresh_dir("pkg");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{pkg}, "Need to the specify the path to OU_Burner.\n"},
        {{"--burner", pictures + "/bg.jpg", pkg}, pictures + "/bg.jpg should be executable.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {build_path("ou_gui")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions opt;
        opt.env = {"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()};
        opt.cwd = pictures;
        opt.timeout = std::chrono::seconds(30);
        std::ofstream(b.dir() + "/dev/console", std::ios::trunc).flush();
        RunResult r = run(argv, opt);
        const std::string console = slurp(b.dir() + "/dev/console");
        EXPECT_EQ(r.status, 1) << console << r.err;
        EXPECT_TRUE(contains_in_order(console, {"file display implemented", c.message})) << console;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    }
}

// The burner run with the GUI: the bar grows with the burner's progress, then
// "Wait to reboot..." and the reset, with the package burnt.
TEST(GuiBurnerRun, BarGrowsThenTheBoardIsReset) {
    BurnBoard b{process_cpu1()};
    const std::string pictures = b.fresh_dir("pictures");
    make_screen_pictures(pictures);
    const std::string pkg = b.pack(b.sample(2, 0));
    Child gui({build_path("ou_gui"), "--burner", exec_path("sim/ou_burner"), pkg},
              {"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()}, pictures, b.dir() + "/ou_gui.out");
    // The bar's right end in each frame seen, until the notice.
    std::vector<uint32_t> ends;
    bool notice = false;
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!notice && std::chrono::steady_clock::now() < deadline) {
        TvFrame f;
        if (tv_frame(b.dir(), &f) && near_rgb(f.at(700, 20), screen_picture("bg3.jpg").rgb)) {
            uint32_t end = 215;
            while (end < 530 && near_rgb(f.at(end + 1, 258), 0xffff00, 16)) ++end;
            if (ends.empty() || ends.back() != end) ends.push_back(end);
        }
        notice = tv_has_text(tv_texts(b.dir()), "Wait to reboot...");
        usleep(5000);
    }
    const std::string console = slurp(b.dir() + "/dev/console");
    EXPECT_TRUE(notice) << tv_describe(b.dir()) << console << slurp(b.dir() + "/ou_gui.out");
    ASSERT_FALSE(ends.empty());
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end())) << "the bar went back";
    EXPECT_GE(ends.back(), 523u);
    EXPECT_EQ(gui.wait(std::chrono::seconds(20)), 0) << console;
    EXPECT_TRUE(fs::exists(b.dir() + "/journal/reset"));
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    EXPECT_TRUE(contains_in_order(console, {"DrawProgressBarProc,374: Online Upgrade percentage: 100\n",
                                            "rebooting..\n", "DrawProgressBarProc,429, reboot system\n"}));
}
