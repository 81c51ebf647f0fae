// The interactive upgrade end to end: ou_gui -i as a program on a simulated
// board, driven with the remote, media plugged into the sandbox, checked from
// what the TV shows and what the NAND holds at the end.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tools/lib/remote.h"
#include "support/burn_fixture.h"
#include "support/burner_script.h"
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
    // simulated burner, or the burner script BURNER when one is given.
    std::string stick(const std::string& name, uint32_t major, uint32_t minor,
                      const std::string& burner = "") {
        std::string pkg = b.fresh_dir("pkg");
        UniImgSpec desc = b.sample(major, minor);
        make_burn_package(
            pkg, desc, std::to_string(major) + " " + std::to_string(minor),
            burner.empty() ? exec_path("sim/ou_burner") : write_program(pkg + "/burner", burner));
        return make_image("/tmp/" + name + ".img", ImageFs::ext2,
                          {{"online_upgrade_img/ouimg.bin", slurp(pkg + "/ouimg.bin")}}, 24);
    }
    // A stick without a package.
    std::string bare_stick(const std::string& name) {
        return make_image("/tmp/" + name + ".img", ImageFs::ext2, {{"readme.txt", "no package here\n"}}, 24);
    }

    std::unique_ptr<Child> start(const std::string& cwd) {
        return std::make_unique<Child>(
            std::vector<std::string>{build_path("ou_gui"), "-i"},
            std::vector<std::string>{"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()}, cwd,
            b.dir() + "/ou_gui.out");
    }

    // Plugs or pulls the stick DEVICE and waits until its package has been
    // added to, or removed from, the package slots: sticks get their slots in
    // the order of the steps.
    void plug_stick(const std::string& device, const std::string& image) {
        slot_change(device, "adding", [&] { plug(device, image, PlugBus::usb); });
    }
    void pull_stick(const std::string& device) {
        slot_change(device, "removing", [&] { unplug(device); });
    }
    void slot_change(const std::string& device, const std::string& what, const std::function<void()>& act) {
        const std::string line = what + " unified image under /home/plovan/hotplug_dc/usb/" + device + "1/";
        auto count = [&] {
            const std::string text = console();
            size_t n = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
            return n;
        };
        const size_t before = count();
        act();
        EXPECT_TRUE(wait_for([&] { return count() > before; }, kLimit)) << line;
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
    // frames, texts and console, kept at the end under the build tree as
    // test-frames/KEEP_AS.
    std::string keepAs;
    ~Upgrade() { keep_for_a_person(); }
    void keep_for_a_person() {
        if (keepAs.empty() || (!::testing::Test::HasFailure() && !std::getenv("QX_KEEP_FRAMES"))) return;
        std::string to = build_path("test-frames/" + keepAs);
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

// The burners extracted from the package that run (one is left running when
// the front end ends during a burn).
std::vector<pid_t> burner_pids() {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 1) continue;
        std::string cmd = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
        // Under the emulator the extracted burner is our launcher, which has
        // exec'd the emulator with the build's burner.
        const bool burner = cmd.rfind("/tmp/indep_rootfs/OU_tools/OU_Burner", 0) == 0 ||
                            (kEmulated && cmd.find(std::string(1, '\0') + build_path("sim/ou_burner") + '\0') !=
                                              std::string::npos);
        if (burner) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// Kills the burners that run; how many.
int kill_burners() {
    int killed = 0;
    for (pid_t pid : burner_pids()) killed += kill(pid, SIGKILL) == 0;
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
            u.keepAs = "UpgradeChosenWithTheRemote";
            make_screen_pictures(u.pictures);
            const std::string s20 = u.stick("s20", 2, 0), s15 = u.stick("s15", 1, 5),
                              bare = u.bare_stick("bare");
            // What an earlier run left: a link to somebody else's burner. It
            // goes, what it points at stays, and only the package's burner runs.
            fs::create_directories("/tmp/decoy/OU_tools");
            std::ofstream("/tmp/decoy/OU_tools/OU_Burner") << "#!/bin/sh\ntouch /tmp/decoy/ran\n";
            fs::permissions("/tmp/decoy/OU_tools/OU_Burner", fs::perms::owner_all);
            fs::create_directory_symlink("/tmp/decoy", "/tmp/indep_rootfs");
            auto gui = u.start(u.pictures);
            EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return shows_colour(f, 700, 20, "bg.jpg"); }));
            u.snap("1-method");
            u.plug_stick("sda", s20);
            u.plug_stick("sdb", s15);
            u.plug_stick("sdc", bare);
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
            // The stick without a package: the console says why it has no row.
            EXPECT_NE(u.console().find("QX_ouImgMan_GetOUimgDescStr: /home/plovan/hotplug_dc/usb/sdc1/"
                                       "online_upgrade_img is left out of the list: cannot read ouimg.bin "
                                       "(No such file or directory)\n"),
                      std::string::npos)
                << u.console();
        },
        std::chrono::seconds(150));
}

namespace {

// What the list on the TV highlights.
constexpr int kReturn = -1;  // the return button
constexpr int kNothing = -2;

// One step of a user with two sticks and the remote.
struct ListStep {
    enum Kind { Plug, Pull, Keys, Shows } kind;
    std::string device;             // Plug, Pull: "sda"
    std::string stick;              // Plug: the stick's name
    std::vector<uint32_t> keys;     // Keys
    std::vector<std::string> rows;  // Shows: the rows, in order, and no other
    int highlight = kNothing;       // Shows: a row, kReturn or kNothing
};
ListStep plug_in(const std::string& device, const std::string& stick) {
    return {ListStep::Plug, device, stick, {}, {}};
}
ListStep pull_out(const std::string& device) {
    return {ListStep::Pull, device, "", {}, {}};
}
ListStep press(std::vector<uint32_t> keys) {
    return {ListStep::Keys, "", "", std::move(keys), {}};
}
ListStep shows(std::vector<std::string> rows, int highlight) {
    return {ListStep::Shows, "", "", {}, std::move(rows), highlight};
}

// The highlight of the list in frame F with ROWS rows.
int list_highlight(const TvFrame& f, size_t rows) {
    const auto& ret = screen_picture("return2.png");
    if (near_rgb(
            f.at(300 + static_cast<uint32_t>(ret.width) - 6, 420 + static_cast<uint32_t>(ret.height) - 6),
            ret.rgb))
        return kReturn;
    for (size_t i = 0; i < rows; ++i)
        if (near_rgb(f.at(212, static_cast<uint32_t>(260 + 25 * i + 12)), screen_picture("select.png").rgb,
                     16))
            return static_cast<int>(i);
    return kNothing;
}

// The list showing exactly ROWS in frame F and its texts T.
bool list_rows_are(const TvFrame& f, const std::vector<TvText>& t, const std::vector<std::string>& rows) {
    if (!shows_colour(f, 700, 20, "bg2.jpg")) return false;
    std::vector<std::string> shown(rows.size() + 1);
    for (const auto& text : t) {
        if (text.x != 220 || text.y < 278 || (text.y - 278) % 25 != 0) continue;
        const size_t i = static_cast<size_t>(text.y - 278) / 25;
        if (i >= shown.size()) continue;
        for (char c : text.text)
            if (static_cast<unsigned char>(c) >= 0x20) shown[i] += c;
    }
    shown.pop_back();  // the place after the last row stays empty
    return shown == rows && std::none_of(t.begin(), t.end(), [&](const TvText& text) {
               return text.x == 220 && text.y == 278 + 25 * static_cast<int>(rows.size());
           });
}

// Waits until PRED holds for a frame together with the texts drawn with it
// (the texts read before and after the picture are the same: the server
// writes the picture first).
bool wait_frame(const std::string& dir, const TvPredicate& pred) {
    return wait_for(
        [&] {
            const std::string before = slurp(dir + "/screen/tv.txt");
            TvFrame f;
            if (!tv_frame(dir, &f) || slurp(dir + "/screen/tv.txt") != before) return false;
            return pred(f, tv_texts(dir));
        },
        kLimit);
}

// Waits for the list showing ROWS with HIGHLIGHT; *SEEN is the highlight of
// the last frame with these rows (none when there was no such frame).
bool wait_list(const std::string& dir, const std::vector<std::string>& rows, int highlight,
               std::optional<int>* seen) {
    seen->reset();
    return wait_frame(dir, [&](const TvFrame& f, const std::vector<TvText>& t) {
        if (!list_rows_are(f, t, rows)) return false;
        *seen = list_highlight(f, rows.size());
        return *seen == highlight;
    });
}

// What is wrong with the bar in frame F (texts T) that should show NOTICE:
// "" when the notice is the only text in the bar and all the text's ink lies
// within the bar's rectangle (215, 254, 310, 35) on the 720-pixel layer.
std::string notice_faults(const TvFrame& f, const std::vector<TvText>& t, const std::string& notice) {
    std::string faults;
    if (!tv_has_text(t, notice)) faults += "no notice; ";
    for (const auto& text : t)
        if (text.y >= 254 && text.y < 254 + 35 && !tv_has_text({text}, notice))
            faults += "\"" + text.text + "\" still in the bar; ";
    int ink = 0, outside = 0, right = 0;
    for (uint32_t y = 240; y < 310; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
            const uint32_t p = f.at(x, y);
            if ((p >> 16 & 0xff) >= 0x40 || (p >> 8 & 0xff) >= 0x40 || (p & 0xff) >= 0x40) continue;
            ++ink;
            right = std::max(right, static_cast<int>(x));
            if (x < 215 || x >= 525 || y < 254 || y >= 289) ++outside;
        }
    if (ink < 50) faults += "no text drawn; ";
    if (outside)
        faults +=
            std::to_string(outside) + " pixels of text outside the bar (to x=" + std::to_string(right) + ")";
    return faults;
}

}  // namespace

// The list keeps what the user highlighted while sticks come and go, and OK
// takes exactly the package highlighted on the TV: the return button stays
// the return button when a package comes; a highlighted package that goes
// gives the highlight to the return button, never to another package; a
// highlighted package whose row moves stays highlighted, and OK burns it.
TEST(Interactive, ListKeepsTheChoiceWhileSticksComeAndGo) {
    using qxsim::kKeyDown;
    using qxsim::kKeyOk;
    struct Case {
        const char* name;
        std::vector<ListStep> steps;  // before the last OK
        std::optional<std::pair<uint32_t, uint32_t>>
            burnt;  // none: back on the method screen, NAND untouched
    };
    const std::vector<Case> cases = {
        {"return button highlighted, a second stick comes",
         {plug_in("sda", "s20"), press({kKeyDown, kKeyOk}), shows({"2-0,/sda1"}, 0), press({kKeyDown}),
          shows({"2-0,/sda1"}, kReturn), plug_in("sdb", "s15"), shows({"2-0,/sda1", "1-5,/sdb1"}, kReturn)},
         std::nullopt},
        {"the highlighted package's stick goes",
         {plug_in("sda", "s20"), plug_in("sdb", "s15"), press({kKeyDown, kKeyOk}),
          shows({"2-0,/sda1", "1-5,/sdb1"}, 0), pull_out("sda"), shows({"1-5,/sdb1"}, kReturn)},
         std::nullopt},
        {"the highlighted package's row moves down",
         {plug_in("sda", "s20"), plug_in("sdb", "s15"), press({kKeyDown, kKeyOk}),
          shows({"2-0,/sda1", "1-5,/sdb1"}, 0), press({kKeyDown}), shows({"2-0,/sda1", "1-5,/sdb1"}, 1),
          pull_out("sda"), shows({"1-5,/sdb1"}, 0), plug_in("sdc", "s30"),
          shows({"3-0,/sdc1", "1-5,/sdb1"}, 1)},
         std::make_pair(1u, 5u)},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        in_sandbox(
            [&c, n] {
                prepare_device_control();
                Upgrade u;
                u.keepAs = "ListKeepsTheChoice-" + std::to_string(n);
                make_screen_pictures(u.pictures);
                std::map<std::string, std::string> sticks = {{"s20", u.stick("s20", 2, 0)},
                                                             {"s15", u.stick("s15", 1, 5)},
                                                             {"s30", u.stick("s30", 3, 0)}};
                const qxsim::VtRow before = u.b.row("rootfs");
                auto gui = u.start(u.pictures);
                int frame = 0;
                for (const auto& step : c.steps) {
                    switch (step.kind) {
                        case ListStep::Plug:
                            u.plug_stick(step.device, sticks.at(step.stick));
                            break;
                        case ListStep::Pull:
                            u.pull_stick(step.device);
                            break;
                        case ListStep::Keys:
                            u.keys(step.keys);
                            break;
                        case ListStep::Shows: {
                            std::optional<int> seen;
                            const bool shown = wait_list(u.b.dir(), step.rows, step.highlight, &seen);
                            u.snap(std::to_string(++frame) + "-list");
                            ASSERT_TRUE(seen) << "rows " << ::testing::PrintToString(step.rows) << "\n"
                                              << tv_describe(u.b.dir());
                            // A wrong highlight goes on to OK: what it takes shows at the end.
                            EXPECT_TRUE(shown) << "rows " << ::testing::PrintToString(step.rows)
                                               << " highlighted " << step.highlight << ", seen " << *seen;
                            break;
                        }
                    }
                }
                u.keys({kKeyOk});
                // Either the method screen or the burn comes: which one is the test.
                ASSERT_TRUE(u.tv([](const TvFrame& f, auto&) {
                    return shows_colour(f, 700, 20, "bg.jpg") || shows_colour(f, 700, 20, "bg3.jpg");
                }));
                if (c.burnt) {
                    EXPECT_EQ(gui->wait(kLimit), 0) << u.console();
                    EXPECT_TRUE(fs::exists(u.b.dir() + "/journal/reset"));
                    EXPECT_EQ(u.b.row("rootfs").versionB, V(c.burnt->first, c.burnt->second));
                } else {
                    EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) {
                        return shows_colour(f, 700, 20, "bg.jpg");
                    })) << "not back on the method screen";
                    u.keys({qxsim::kKeyExit});
                    EXPECT_EQ(gui->wait(kLimit), 0) << u.console();
                    EXPECT_FALSE(fs::exists(u.b.dir() + "/journal/reset"));
                    EXPECT_FALSE(fs::exists("/tmp/indep_rootfs")) << "a package was extracted";
                    EXPECT_EQ(u.b.row("rootfs").versionB, before.versionB);
                }
            },
            std::chrono::seconds(150));
    }
}

// The notice that ends a burner run stands alone in the bar, the percentage
// it replaces cleared, within the bar's rectangle; a key that redraws the
// progress screen draws the notice again. The list shows versions unsigned.
TEST(Interactive, NoticeInTheBarAlsoAfterAKey) {
    struct Case {
        const char* name;
        std::string burner;
        const char* notice;
        bool reset;
    };
    // The burners report 42 %, then wait (30 s at most) for the test to have
    // seen it before they end.
    const std::string seen =
        "say set_progress 42\n"
        "for ((i = 0; i < 300; i++)); do [ -e /tmp/bar-seen ] && break; sleep 0.1; done\n";
    const Case cases[] = {
        {"the burner ends without a result", seen + "exit 3", "Online Upgrade error code = 0x81000404",
         false},
        {"the burner is done", seen + "say set_progress 100", "Wait to reboot...", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_sandbox(
            [&c] {
                prepare_device_control();
                Upgrade u;
                u.keepAs = std::string("Notice-") + (c.reset ? "done" : "no-result");
                make_screen_pictures(u.pictures);
                const std::string s20 = u.stick("s20", 2, 0, burner_script(c.burner));
                const std::string top = u.stick("top", 4294967295u, 4294967295u);
                const qxsim::VtRow before = u.b.row("rootfs");
                auto gui = u.start(u.pictures);
                u.plug_stick("sda", s20);
                u.plug_stick("sdb", top);
                u.keys({qxsim::kKeyDown, qxsim::kKeyOk});
                std::optional<int> seen;
                ASSERT_TRUE(wait_list(u.b.dir(), {"2-0,/sda1", "4294967295-4294967295,/sdb1"}, 0, &seen))
                    << tv_describe(u.b.dir());
                u.snap("1-list");
                u.keys({qxsim::kKeyOk});
                EXPECT_TRUE(u.tv_text("42%")) << tv_describe(u.b.dir());
                u.snap("2-bar");
                std::ofstream("/tmp/bar-seen").flush();
                std::string faults;
                EXPECT_TRUE(wait_frame(u.b.dir(), [&](const TvFrame& f, const std::vector<TvText>& t) {
                    if (!tv_has_text(t, c.notice)) return false;
                    faults = notice_faults(f, t, c.notice);
                    return true;
                })) << tv_describe(u.b.dir());
                EXPECT_EQ(faults, "");
                u.snap("3-notice");
                u.keys({qxsim::kKeyDown});  // moves the cancel highlight: the screen is drawn again
                const auto& cancel = screen_picture("cancel2.png");
                EXPECT_TRUE(wait_frame(u.b.dir(), [&](const TvFrame& f, const std::vector<TvText>& t) {
                    if (!shows_colour(f, 300 + static_cast<uint32_t>(cancel.width) - 6,
                                      420 + static_cast<uint32_t>(cancel.height) - 6, "cancel2.png"))
                        return false;
                    faults = notice_faults(f, t, c.notice);
                    return true;
                })) << tv_describe(u.b.dir());
                EXPECT_EQ(faults, "") << "after the key";
                u.snap("4-after-key");
                if (!c.reset) u.keys({qxsim::kKeyExit});
                EXPECT_EQ(gui->wait(kLimit), 0) << u.console();
                EXPECT_EQ(fs::exists(u.b.dir() + "/journal/reset"), c.reset);
                EXPECT_EQ(u.b.row("rootfs").versionB, before.versionB);
            },
            std::chrono::seconds(120));
    }
}

namespace {

// ou_gui -i on U's board, the package 2.0 on a stick burnt from the list, its
// burn under way (the bar has moved) and slow enough to be met there: erases
// of 300 ms, longer than a loaded machine takes to send a key.
std::unique_ptr<Child> burn_under_way(Upgrade& u) {
    make_screen_pictures(u.pictures);
    const std::string s20 = u.stick("s20", 2, 0);
    BootCheck(u.b).fill_factory_images();
    u.b.fault("slow_erase", "300");
    auto gui = u.start(u.pictures);
    plug("sda", s20, PlugBus::usb);
    u.keys({qxsim::kKeyDown, qxsim::kKeyOk});
    EXPECT_TRUE(u.tv_text("2-0,/sda1"));
    u.keys({qxsim::kKeyOk});
    EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return shows_colour(f, 700, 20, "bg3.jpg"); }));
    EXPECT_TRUE(u.tv([](const TvFrame& f, auto&) { return near_rgb(f.at(220, 258), 0xffff00, 16); }));
    return gui;
}

}  // namespace

// EXIT during the burn ends the front end at once; the burner, cut
// afterwards, leaves a board that still boots one whole version.
TEST(Interactive, ExitDuringTheBurn) {
    in_sandbox(
        [] {
            prepare_device_control();
            Upgrade u;
            u.keepAs = "ExitDuringTheBurn";
            auto gui = burn_under_way(u);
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
        },
        std::chrono::seconds(120));
}

// A burn left running after EXIT holds the chip: a second interactive
// upgrade writes nothing (not even the extracted tree the running burner
// comes from), its bar says that the upgrade is busy, and the board ends with
// the first burn's version.
TEST(Interactive, ASecondUpgradeWhileABurnRunsWritesNothing) {
    in_sandbox(
        [] {
            prepare_device_control();
            Upgrade u;
            u.keepAs = "ASecondUpgradeWhileABurnRuns";
            auto first = burn_under_way(u);
            // Its burner is held there, the chip its.
            std::vector<pid_t> burners = burner_pids();
            ASSERT_EQ(burners.size(), 1u);
            ASSERT_EQ(kill(burners[0], SIGSTOP), 0);
            u.keys({qxsim::kKeyExit});
            EXPECT_EQ(first->wait(kLimit), 0) << u.console();
            std::ofstream("/tmp/indep_rootfs/still-here").flush();

            // Another stick, another package: OK on the list's first row.
            const std::string s25 = u.stick("s25", 2, 5);
            auto second = u.start(u.pictures);
            u.keys({qxsim::kKeyDown, qxsim::kKeyOk});
            plug("sdb", s25, PlugBus::usb);
            EXPECT_TRUE(u.tv_text("2-5,/sdb1")) << tv_describe(u.b.dir());
            u.keys({qxsim::kKeyOk});
            std::string faults;
            EXPECT_TRUE(wait_frame(u.b.dir(), [&](const TvFrame& f, const std::vector<TvText>& t) {
                if (!tv_has_text(t, "Online Upgrade is busy")) return false;
                faults = notice_faults(f, t, "Online Upgrade is busy");
                return true;
            })) << tv_describe(u.b.dir());
            EXPECT_EQ(faults, "");
            u.snap("busy");
            EXPECT_TRUE(fs::exists("/tmp/indep_rootfs/still-here"));
            EXPECT_EQ(burner_pids(), burners) << "a second burner was started";
            u.keys({qxsim::kKeyExit});
            EXPECT_EQ(second->wait(kLimit), 0) << u.console();
            EXPECT_TRUE(contains_in_order(u.console(), {"OU_take_burn_lock: a burn is already running, nothing is written\n"}));

            // The first burn goes on to its end.
            u.b.fault("slow_erase", "0");
            ASSERT_EQ(kill(burners[0], SIGCONT), 0);
            EXPECT_TRUE(wait_for([&] { return burner_pids().empty(); }, kLimit));
            BootCheck boot(u.b);
            boot.know(1, 0);
            boot.know(2, 0);
            boot.know(2, 5);
            EXPECT_EQ(boot.unbootable(), "");
            EXPECT_EQ(u.b.row("rootfs").versionB, V(2, 0));
        },
        std::chrono::seconds(150));
}

// The interactive mode cannot start without its pictures (the decoder's
// messages) or without a remote control on the board (the key loop says so):
// a failure status either way. (In the sandbox: -i starts device control,
// which mounts the hot-plug tree under /home.)
TEST(Interactive, WithoutPicturesOrRemoteItEndsWithAFailure) {
    struct Case {
        const char* what;
        bool pictures;  // the screens' pictures in the working directory
        bool remote;    // "/dev/tovi" on the board
        // What the console says, in this order, for the working directory CWD.
        std::function<std::vector<std::string>(const std::string& cwd)> console;
    };
    const Case cases[] = {
        {"no pictures", false, true,
         [](const std::string& cwd) {
             return std::vector<std::string>{"Decode_File: \"" + cwd + "\" is current dir!\n",
                                             "Decode_File: \"bg.jpg\" not exist!\n"};
         }},
        {"no remote control", true, false,
         [](const std::string&) { return std::vector<std::string>{"IRKeyLoop: no remote control"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_sandbox([&c] {
            prepare_device_control();
            BurnBoard b{process_cpu1()};
            TempDir cwd("cwd");
            if (c.pictures) make_screen_pictures(cwd.path());
            if (!c.remote) fs::remove(b.dir() + "/dev/tovi");
            RunOptions opt;
            opt.env = {"QX_BOARD=" + b.dir(), "QXGFX_SYS_FONT=" + dejavu_sans()};
            opt.cwd = cwd.path();
            opt.timeout = std::chrono::seconds(30);
            RunResult r = run({build_path("ou_gui"), "-i"}, opt);
            const std::string console = slurp(b.dir() + "/dev/console");
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains_in_order(console, c.console(cwd.path()))) << console;
        });
    }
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
