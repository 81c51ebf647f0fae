// The screens on a simulated board (second CPU in-process): what tv.png and
// tv.txt show for the method screen, the package list and the progress bar,
// and what the pictures leave behind on the second CPU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/burner.h"
#include "frontend/ou_screens.h"
#include "frontend/progress_screen.h"
#include "frontend/uniImage_manager.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/cpu1_fixture.h"
#include "support/fake_mounts.h"
#include "support/screen_pictures.h"
#include "support/tv_screen.h"

namespace fs = std::filesystem;
using qxtest::near_rgb;
using qxtest::screen_colour;
using qxtest::screen_picture;
using qxtest::TvFrame;
using qxtest::TvText;

namespace {

// Colour at a point inside a picture drawn at (x, y) with its own size, away
// from its label.
uint32_t inside(const TvFrame& f, const char* file, uint32_t x, uint32_t y) {
    const auto& p = screen_picture(file);
    return f.at(x + static_cast<uint32_t>(p.width) - 6, y + static_cast<uint32_t>(p.height) - 6);
}

class Screens : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pictures_ = new qxtest::TempDir("screens");
        qxtest::make_screen_pictures(pictures_->path());
    }
    static void TearDownTestSuite() {
        delete pictures_;
        pictures_ = nullptr;
    }

    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
        ASSERT_EQ(chdir(pictures_->path().c_str()), 0);
        setenv("QXGFX_SYS_FONT", qxtest::dejavu_sans().c_str(), 1);
        ASSERT_EQ(QX_ouImgMan_Init(), QX_OK);
        ASSERT_EQ(RefreshImageList(), QX_OK);  // an empty list, whatever an earlier test left
        ouImgMan_SetMountPointLookup(qxtest::fake_mount_point);
        qxtest::clear_fake_mounts();
    }
    void TearDown() override {
        ouImgMan_SetMountPointLookup(nullptr);
        QX_ouImgMan_Deinit();
        if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
    }

    // Packages on devices 0..n-1 mounted at /media/sdX1, versions 2.0, 2.1, ...
    void packages(int n) {
        for (int key = 0; key < n; ++key) packages_add(key);
        ASSERT_EQ(RefreshImageList(), QX_OK);
    }
    // The package of device KEY (version 2.KEY) in the first free slot.
    void packages_add(int key) {
        const std::string mount = "/media/sd" + std::string(1, static_cast<char>('a' + key)) + "1";
        qxtest::set_fake_mount(key, mount);
        QX_OU_Version v{static_cast<uint32_t>(key), 2};
        uint32_t index = 0;
        ASSERT_EQ(QX_ouImgMan_AddOUimg(static_cast<uint32_t>(key),
                                       strdup((mount + "/online_upgrade_img").c_str()), &v, &index),
                  QX_OK);
    }
    static std::string row(int key) {
        return "2-" + std::to_string(key) + ",/sd" + std::string(1, static_cast<char>('a' + key)) + "1";
    }

    const std::string& dir() const { return pictures_->path(); }

    static qxtest::TempDir* pictures_;
    std::string cwd_;
};

qxtest::TempDir* Screens::pictures_ = nullptr;

// Takes the GUI down before the board goes, and waits for the graphics
// server to let the session's ring go (it may take a moment after the close).
struct Gui {
    qxtest::Cpu1Board& board;
    QX_Status started;
    explicit Gui(qxtest::Cpu1Board& b) : board(b), started(InitGUI()) {}
    ~Gui() {
        ReleaseGUI(GetGUIContext(), 1);
        CloseGUIEngine();
        EXPECT_TRUE(qxtest::wait_for([this] { return board.ctl("gfx sessions").empty() && ring_gone(); }));
    }
    bool ring_gone() { return board.ctl("shm blocks").find(" 32800") == std::string::npos; }
};

TEST_F(Screens, MethodScreenShowsThePicturesOfTheChosenMethod) {
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    const std::string& board = b.board().dir();
    auto method = [](const char* first, const char* second) {
        return [=](const TvFrame& f, const std::vector<TvText>&) {
            return near_rgb(f.at(700, 20), screen_colour("bg.jpg")) &&
                   near_rgb(inside(f, first, 250, 225), screen_colour(first)) &&
                   near_rgb(inside(f, second, 250, 300), screen_colour(second)) &&
                   near_rgb(f.at(250 + 225, 250), screen_colour("bg.jpg"));  // right of the picture: its own size
        };
    };
    EXPECT_TRUE(qxtest::wait_tv(board, method("img2.png", "img3.png")));
    OU_ScreenState st;
    GetScreenState(&st);
    EXPECT_EQ(st.screen, QX_OU_SCREEN_METHOD);
    EXPECT_EQ(st.method, 0);

    ASSERT_EQ(DrawMethodScreen(GetGUIContext(), QX_OU_SCREEN_DOWN), QX_OK);
    EXPECT_TRUE(qxtest::wait_tv(board, method("img1.png", "img4.png")));
    ASSERT_EQ(DrawMethodScreen(GetGUIContext(), QX_OU_SCREEN_ENTER), QX_OK);
    GetScreenState(&st);
    EXPECT_EQ(st.method, 1);
    ASSERT_EQ(DrawMethodScreen(GetGUIContext(), QX_OU_SCREEN_UP), QX_OK);
    EXPECT_TRUE(qxtest::wait_tv(board, method("img2.png", "img3.png")));

    // The graphics server's journal: each picture drawn at its rectangle,
    // the background without one.
    const std::string gfx = qxtest::slurp(board + "/journal/gfx.log");
    for (const char* dst : {"dst 250,225 220x60]", "dst 250,300 220x60]", "dst 0,0 0x0]"})
        EXPECT_NE(gfx.find(dst), std::string::npos) << dst;
}

// Rows, the selection bar and the return button for lists of several sizes
// and key sequences.
TEST_F(Screens, PackageListRowsSelectionAndReturnButton) {
    struct Case {
        int packages;
        std::vector<uint32_t> actions;  // after the first drawing
        uint32_t selection;
        bool returnHighlighted;
    };
    const uint32_t U = QX_OU_SCREEN_UP, D = QX_OU_SCREEN_DOWN, E = QX_OU_SCREEN_ENTER;
    const Case cases[] = {
        {0, {}, 0, false},          {0, {D}, 1, true},          {0, {D, U}, 0, false},
        {1, {}, 0, false},          {1, {D}, 1, true},          {1, {D, D, D}, 1, true},
        {3, {D, D}, 2, false},      {3, {D, D, D, E}, 3, true},  // a redraw keeps the return button
        {4, {D, D, D, D}, 4, true}, {4, {U, U}, 0, false},      {6, {D, D, D}, 3, false},
    };
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    const std::string& board = b.board().dir();
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("packages " + std::to_string(c.packages) + ", " + std::to_string(c.actions.size()) +
                     " keys");
        if (c.packages != made) {
            QX_ouImgMan_Deinit();
            ASSERT_EQ(QX_ouImgMan_Init(), QX_OK);
            packages(c.packages);
            made = c.packages;
        }
        // Back to a fresh list: the selection starts at 0.
        ASSERT_EQ(DrawMethodScreen(GetGUIContext(), QX_OU_SCREEN_ENTER), QX_OK);
        ASSERT_EQ(DrawImageListScreen(GetGUIContext(), QX_OU_SCREEN_UP), QX_OK);
        for (int i = 0; i < 4; ++i) DrawImageListScreen(GetGUIContext(), QX_OU_SCREEN_UP);
        for (uint32_t a : c.actions) ASSERT_EQ(DrawImageListScreen(GetGUIContext(), a), QX_OK);
        OU_ScreenState st;
        GetScreenState(&st);
        const int rows = std::min(c.packages, 4);
        EXPECT_EQ(st.screen, QX_OU_SCREEN_IMAGE_LIST);
        EXPECT_EQ(st.rows, rows);
        EXPECT_EQ(st.selection, c.selection);

        const uint32_t ret = screen_colour(c.returnHighlighted ? "return2.png" : "return1.png");
        const bool bar = rows != 0 && c.selection != static_cast<uint32_t>(rows);
        const uint32_t barY = 260 + 25 * c.selection;
        bool shown = qxtest::wait_tv(board, [&](const TvFrame& f, const std::vector<TvText>& t) {
            if (!near_rgb(inside(f, "return1.png", 300, 420), ret)) return false;
            if (!qxtest::tv_has_text(t, "Current System Infomation...")) return false;
            for (int k = 0; k < 6; ++k)
                if (qxtest::tv_has_text(t, row(k)) != (k < rows)) return false;
            // The frame of select.png: its left edge in the row's band, nowhere else.
            for (uint32_t s = 0; s <= 4; ++s) {
                bool here = near_rgb(f.at(212, 260 + 25 * s + 12), screen_colour("select.png"), 16);
                if (here != (bar && 260 + 25 * s == barY)) return false;
            }
            return true;
        });
        EXPECT_TRUE(shown) << qxtest::tv_describe(board);
    }
}

// The list's highlight stays on what the user highlighted while packages come
// and go: on a package wherever its row moves, on the return button; a
// highlighted package that goes leaves the return button highlighted.
TEST_F(Screens, ListChangesKeepTheHighlightedItem) {
    constexpr int kReturn = -1;
    struct Case {
        const char* what;
        std::vector<int> before;  // packages added (key) or removed (-1 - key), in order
        std::vector<uint32_t> keys;
        std::vector<int> change;           // then, before the redraw
        int highlight;                     // the key of the package highlighted, or kReturn
        std::vector<uint32_t> after = {};  // keys after the redraw
        int afterHighlight = kReturn;
    };
    const uint32_t U = QX_OU_SCREEN_UP, D = QX_OU_SCREEN_DOWN;
    const Case cases[] = {
        {"a row comes before the highlighted one", {0, 1, -1 - 0}, {}, {2}, 1, {U}, 2},
        {"a row before the highlighted one goes", {0, 1}, {D}, {-1 - 0}, 1, {D}, kReturn},
        {"the highlighted package goes", {0, 1}, {}, {-1 - 0}, kReturn, {U}, 1},
        {"the only, highlighted package goes", {0}, {}, {-1 - 0}, kReturn, {U, D}, kReturn},
        {"the return button, a package comes", {0}, {D}, {1}, kReturn, {U}, 1},
        {"the return button, the list shrinks", {0, 1, 2}, {D, D, D}, {-2, -3}, kReturn, {D, D}, kReturn},
        {"the return button on an empty list, a package comes", {}, {D}, {0}, kReturn, {U}, 0},
        {"nothing on an empty list, a package comes: its row", {}, {}, {0}, 0, {D}, kReturn},
    };
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    QX_PE_Context ctx = GetGUIContext();
    auto apply = [this](const std::vector<int>& ops) {
        for (int op : ops) {
            if (op >= 0) {
                packages_add(op);
            } else {
                ASSERT_EQ(QX_ouImgMan_RemoveOUimg(static_cast<uint32_t>(-1 - op)), QX_OK);
            }
        }
        ASSERT_EQ(RefreshImageList(), QX_OK);
    };
    // The key of the package highlighted now (kReturn, or -2 for nothing).
    auto highlighted = [] {
        OU_ScreenState st;
        GetScreenState(&st);
        if (st.selection >= static_cast<uint32_t>(st.rows)) return st.selection != 0 ? kReturn : -2;
        OU_ImageListView v{};
        GetImageListView(&v);
        for (int key = 0; key < 6; ++key)
            if (std::string(v.rows[st.selection]) == row(key) + "\n") return key;
        return -3;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QX_ouImgMan_Deinit();
        ASSERT_EQ(QX_ouImgMan_Init(), QX_OK);
        apply(c.before);
        ASSERT_EQ(DrawMethodScreen(ctx, QX_OU_SCREEN_ENTER), QX_OK);
        ASSERT_EQ(DrawImageListScreen(ctx, QX_OU_SCREEN_ENTER), QX_OK);
        for (uint32_t k : c.keys) ASSERT_EQ(DrawImageListScreen(ctx, k), QX_OK);
        apply(c.change);
        ASSERT_EQ(DrawImageListScreen(ctx, QX_OU_SCREEN_ENTER), QX_OK);  // the refresher's redraw
        EXPECT_EQ(highlighted(), c.highlight);
        for (uint32_t k : c.after) ASSERT_EQ(DrawImageListScreen(ctx, k), QX_OK);
        EXPECT_EQ(highlighted(), c.afterHighlight) << "after the keys";
    }
    // What the TV shows for the last case: the row drawn, its frame, the
    // return button not highlighted.
    EXPECT_TRUE(qxtest::wait_tv(b.board().dir(), [](const TvFrame& f, const std::vector<TvText>& t) {
        return qxtest::tv_has_text(t, row(0)) &&
               near_rgb(inside(f, "return2.png", 300, 420), screen_colour("return2.png")) &&
               !near_rgb(f.at(212, 260 + 12), screen_colour("select.png"), 16);
    })) << qxtest::tv_describe(b.board().dir());
}

// The bar's right end for each value, the value kept within 0..100, and its text.
TEST_F(Screens, ProgressBarEndsWhereTheValueSays) {
    struct Case {
        int32_t value;
        uint32_t right;  // first column past the bar
        const char* text;
    };
    const Case cases[] = {
        {0, 215, "0%"}, {50, 370, "50%"}, {100, 525, "100%"}, {-1, 215, "0%"}, {101, 525, "100%"}};
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    ASSERT_EQ(DrawProgressScreen(GetGUIContext(), QX_OU_SCREEN_ENTER), QX_OK);
    ASSERT_TRUE(ProgressScreenShown());
    const uint32_t yellow = 0xffff00;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        DrawProgressBar(c.value);
        bool shown = qxtest::wait_tv(b.board().dir(), [&](const TvFrame& f, const std::vector<TvText>& t) {
            if (!qxtest::tv_has_text(t, c.text)) return false;
            const uint32_t y = 258;  // above the text
            for (uint32_t x = 217; x < 525; x += 3) {
                bool filled = near_rgb(f.at(x, y), yellow, 16);
                if (x + 2 < c.right && !filled) return false;
                if (x > c.right + 1 && filled) return false;
            }
            return near_rgb(f.at(520, 252), screen_colour("bg3.jpg")) &&
                   near_rgb(inside(f, "cancel1.png", 300, 420), screen_colour("cancel1.png"));
        });
        EXPECT_TRUE(shown) << qxtest::tv_describe(b.board().dir());
    }
    DrawProgressNotice("Wait to reboot...", false);
    EXPECT_TRUE(qxtest::wait_tv(b.board().dir(), [](const TvFrame&, const std::vector<TvText>& t) {
        return qxtest::tv_has_text(t, "Wait to reboot...");
    }));
    ASSERT_EQ(DrawProgressScreen(GetGUIContext(), QX_OU_SCREEN_DOWN), QX_OK);
    EXPECT_TRUE(qxtest::wait_tv(b.board().dir(), [](const TvFrame& f, const std::vector<TvText>&) {
        return near_rgb(inside(f, "cancel2.png", 300, 420), screen_colour("cancel2.png"));
    }));
}

// A picture that is missing ends the screen without a new frame.
TEST_F(Screens, MissingPictureFailsWithoutAFrame) {
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    const std::string& board = b.board().dir();
    ASSERT_TRUE(qxtest::wait_tv(board, [](const TvFrame& f, const std::vector<TvText>&) {
        return near_rgb(inside(f, "img3.png", 250, 300), screen_colour("img3.png"));
    }));
    const std::string before = qxtest::tv_png_bytes(board);
    fs::rename("img1.png", "img1.png.away");
    std::string out;
    {
        qxtest::FdCapture cap(dir() + "/out", 1);
        EXPECT_EQ(DrawMethodScreen(GetGUIContext(), QX_OU_SCREEN_DOWN), QX_ERR_FAILED);
        out = cap.text();
    }
    fs::rename("img1.png.away", "img1.png");
    EXPECT_TRUE(qxtest::contains_in_order(
        out, {"Decode_File: \"" + dir() + "\" is current dir!\n", "Decode_File: \"img1.png\" not exist!\n"}));
    usleep(300000);
    EXPECT_EQ(qxtest::tv_png_bytes(board), before);
}

// Releasing the current picture twice, and everything at the end, leaves
// nothing of the pictures on the second CPU. (The system font the graphics
// client loads once per process stays: the baseline is taken after a first
// start and release.)
TEST_F(Screens, ReleaseLeavesNothingBehind) {
    qxtest::Cpu1Board b;
    auto cycle = [&b](bool twice) {
        Gui gui(b);
        ASSERT_EQ(gui.started, QX_OK);
        QX_PE_Context ctx = GetGUIContext();
        EXPECT_EQ(ReleaseGUI(ctx, 0), QX_OK);
        if (twice) {
            EXPECT_EQ(ReleaseGUI(ctx, 0), QX_OK);
        }
        ASSERT_EQ(DrawMethodScreen(ctx, QX_OU_SCREEN_DOWN), QX_OK);  // a picture stays current
    };
    cycle(false);
    EXPECT_FALSE(GUIShown());
    const std::string baseline = b.ctl("shm live");
    cycle(true);
    EXPECT_FALSE(GUIShown());
    // The graphics server frees a session's ring after the close's reply.
    EXPECT_TRUE(qxtest::wait_for([&] { return b.ctl("shm live") == baseline; })) << b.ctl("shm blocks");
}

// The feed fails on a file that cannot be read.
TEST_F(Screens, FeedFailsOnAReadError) {
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    QX_PE_Context ctx = GetGUIContext();
    ASSERT_EQ(ReleaseGUI(ctx, 0), QX_OK);
    fs::create_directory("unreadable.png");
    ASSERT_EQ(CreatePictureDecoder(ctx, QX_OU_PICTURE_PNG, 4096), QX_OK);
    uint16_t w = 1, h = 1;
    EXPECT_EQ(FeedPictureFile(ctx, "unreadable.png", &w, &h), QX_ERR_FAILED);
    EXPECT_EQ(FeedPictureFile(ctx, "absent.png", &w, &h), QX_ERR_FAILED);
    fs::remove("unreadable.png");
    EXPECT_EQ(ReleaseGUI(ctx, 0), QX_OK);
}

}  // namespace

namespace {

// A decoder that takes no data holds the feed only for its limit.
TEST_F(Screens, FeedGivesUpOnADecoderThatStopsReading) {
    qxtest::Cpu1Board b;
    Gui gui(b);
    ASSERT_EQ(gui.started, QX_OK);
    QX_PE_Context ctx = GetGUIContext();
    ASSERT_EQ(ReleaseGUI(ctx, 0), QX_OK);
    // More than the 1 MiB buffer holds; the engine's decoder never starts reading.
    {
        std::ofstream big("big.bin", std::ios::binary | std::ios::trunc);
        std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 24; ++i) big << chunk;
    }
    ASSERT_EQ(b.ctl("pe script 266 0"), "ok");
    ASSERT_EQ(CreatePictureDecoder(ctx, QX_OU_PICTURE_JPEG, 24 * 64 * 1024), QX_OK);
    const GuiTimes saved = g_guiTimes;
    g_guiTimes.feedStall = 300;
    uint16_t w = 1, h = 1;
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(FeedPictureFile(ctx, "big.bin", &w, &h), QX_ERR_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - t;
    g_guiTimes = saved;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
    OU_FeedStats st;
    GetLastFeedStats(&st);
    EXPECT_GT(st.bytes, 1000000u) << "the buffer was filled first";
    EXPECT_LT(st.bytes, 1u << 20);
    b.ctl("pe script clear");
    fs::remove("big.bin");
    EXPECT_EQ(ReleaseGUI(ctx, 0), QX_OK);
}

}  // namespace
