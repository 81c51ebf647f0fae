// The remote-control key loop on a simulated board (second CPU in-process),
// pressed through the board's FIFO as qx-board key does.
#include "frontend/ir_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/ou_screens.h"
#include "frontend/uniImage_manager.h"
#include "sim/tools/lib/remote.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/cpu1_fixture.h"
#include "support/fake_mounts.h"
#include "support/screen_pictures.h"
#include "support/tv_screen.h"

using qxtest::near_rgb;
using qxtest::screen_colour;
using qxtest::screen_picture;
using qxtest::TvFrame;
using qxtest::TvText;

namespace {

void redraw_list(void*) {
    DrawImageListScreen(GetGUIContext(), QX_OU_SCREEN_ENTER);
}

OU_ScreenState state() {
    OU_ScreenState s;
    GetScreenState(&s);
    return s;
}

class KeyLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pictures_ = new qxtest::TempDir("keyloop");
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
        g_keyLoopTimes.pass = 20;
        g_keyLoopTimes.wakeup = 100;
        ASSERT_EQ(QX_ouImgMan_Init(), QX_OK);
        ASSERT_EQ(RefreshImageList(), QX_OK);  // an empty list, whatever an earlier test left
        ouImgMan_SetMountPointLookup(qxtest::fake_mount_point);
        SetImageListDraw(redraw_list);
        board_ = std::make_unique<qxtest::Cpu1Board>();
        ASSERT_EQ(InitGUI(), QX_OK);
        ASSERT_EQ(OpenIR(), QX_OK);
    }
    void TearDown() override {
        StopLoop();
        StopRefreshImageList();
        CloseIR();
        ReleaseGUI(GetGUIContext(), 1);
        CloseGUIEngine();
        // The graphics server lets the session's ring go a moment after the close.
        EXPECT_TRUE(qxtest::wait_for(
            [this] { return board_->ctl("shm blocks").find(" 32800") == std::string::npos; }));
        board_.reset();
        SetImageListDraw(nullptr);
        ouImgMan_SetMountPointLookup(nullptr);
        QX_ouImgMan_Deinit();
        g_keyLoopTimes = {};
        if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
    }

    void package(int key, uint32_t minor) {
        const std::string mount = "/media/sd" + std::string(1, static_cast<char>('a' + key)) + "1";
        qxtest::set_fake_mount(key, mount);
        QX_OU_Version v{minor, 2};
        uint32_t index = 0;
        ASSERT_EQ(QX_ouImgMan_AddOUimg(static_cast<uint32_t>(key),
                                       strdup((mount + "/online_upgrade_img").c_str()), &v, &index),
                  QX_OK);
    }

    void StartLoop() {
        loop_ = std::async(std::launch::async, [] { return IRKeyLoop(); });
    }
    // The loop's result once EXIT has been pressed (it must end within the limit).
    QX_Status ExitLoop() {
        Keys({qxsim::kKeyExit});
        if (loop_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the key loop did not end after EXIT";
            StopIRKeyLoop();
        }
        return loop_.get();
    }
    void StopLoop() {
        if (!loop_.valid()) return;
        StopIRKeyLoop();
        loop_.wait();
        loop_.get();
    }
    void Keys(const std::vector<uint32_t>& codes) {
        std::string err;
        ASSERT_TRUE(qxsim::send_keys(board_->board().dir(), codes, &err)) << err;
    }
    bool Tv(const qxtest::TvPredicate& pred) { return qxtest::wait_tv(board_->board().dir(), pred); }

    static qxtest::TempDir* pictures_;
    std::string cwd_;
    std::unique_ptr<qxtest::Cpu1Board> board_;
    std::future<QX_Status> loop_;
};

qxtest::TempDir* KeyLoop::pictures_ = nullptr;

bool shows(const TvFrame& f, const char* file, uint32_t x, uint32_t y) {
    const auto& p = screen_picture(file);
    return near_rgb(f.at(x + static_cast<uint32_t>(p.width) - 6, y + static_cast<uint32_t>(p.height) - 6),
                    p.rgb);
}

// Method screen: OK on the first method does nothing, an unknown key is only
// printed; DOWN and OK lead to the package list, whose refresher keeps it
// current; OK on its return button goes back.
TEST_F(KeyLoop, MethodScreenToTheListAndBack) {
    const std::string out = pictures_->file("out");
    qxtest::FdCapture cap(out, 1);
    StartLoop();
    Keys({qxsim::kKeyOk, 0x4002});
    ASSERT_TRUE(qxtest::wait_for(
        [&] { return qxtest::slurp(out).find("IR key value=0x00004002\n") != std::string::npos; }));
    EXPECT_EQ(state().screen, QX_OU_SCREEN_METHOD);
    EXPECT_EQ(state().method, 0);

    Keys({qxsim::kKeyDown});
    EXPECT_TRUE(Tv([](const TvFrame& f, auto&) {
        return shows(f, "img1.png", 250, 225) && shows(f, "img4.png", 250, 300);
    }));
    package(0, 0);
    Keys({qxsim::kKeyOk});
    EXPECT_TRUE(Tv([](const TvFrame& f, const std::vector<TvText>& t) {
        return near_rgb(f.at(700, 20), screen_colour("bg2.jpg")) && qxtest::tv_has_text(t, "2-0,/sda1");
    }));
    package(1, 5);  // the refresher redraws the list with the new row
    EXPECT_TRUE(
        Tv([](const TvFrame&, const std::vector<TvText>& t) { return qxtest::tv_has_text(t, "2-5,/sdb1"); }));
    EXPECT_EQ(state().rows, 2);

    Keys({qxsim::kKeyDown, qxsim::kKeyDown, qxsim::kKeyOk});
    EXPECT_TRUE(Tv([](const TvFrame& f, auto&) { return near_rgb(f.at(700, 20), screen_colour("bg.jpg")); }));
    EXPECT_TRUE(qxtest::wait_for([] { return state().screen == QX_OU_SCREEN_METHOD; }));
    EXPECT_EQ(ExitLoop(), QX_OK);
    EXPECT_TRUE(
        qxtest::contains_in_order(cap.text(), {"IR key value=0x00004004\n", "IR key value=0x00004002\n",
                                               "IR key value=0x00004001\n", "IR key value=0x00004008\n"}));
}

// OK on a row whose package has gone since the row was drawn (its stick
// pulled, or another stick in its place with the same directory) takes no
// package: the list is drawn again, the return button highlighted.
TEST_F(KeyLoop, OkOnARowWhosePackageHasGone) {
    struct Case {
        const char* what;
        bool replaced;
        const char* row;  // on the list drawn again ("" none)
    };
    const Case cases[] = {{"its stick pulled", false, ""}, {"another stick in its place", true, "2-9,/sda1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QX_ouImgMan_Deinit();
        ASSERT_EQ(QX_ouImgMan_Init(), QX_OK);
        package(0, 0);
        ASSERT_EQ(DrawMethodScreen(GetGUIContext(), QX_OU_SCREEN_DOWN), QX_OK);
        StartLoop();
        Keys({qxsim::kKeyOk});
        ASSERT_TRUE(Tv([](const TvFrame& f, const std::vector<TvText>& t) {
            return qxtest::tv_has_text(t, "2-0,/sda1") &&
                   near_rgb(f.at(212, 260 + 12), screen_colour("select.png"), 16);
        }));
        // The refresher takes the change, but the TV keeps the row for now.
        SetImageListDraw(nullptr);
        ASSERT_EQ(QX_ouImgMan_RemoveOUimg(0), QX_OK);
        if (c.replaced) package(0, 9);
        ASSERT_TRUE(qxtest::wait_for([&] {
            OU_ImageListView v{};
            GetImageListView(&v);
            return c.replaced ? std::string(v.rows[0]) == std::string(c.row) + "\n" : v.count == 0;
        }));
        const std::string said = "IRKeyLoop: the package of row 0 has gone; list redrawn\n";
        std::string out;
        {
            qxtest::FdCapture cap(pictures_->file("out"), 1);
            Keys({qxsim::kKeyOk});
            qxtest::wait_for([&] {
                return qxtest::slurp(pictures_->file("out")).find(said) != std::string::npos ||
                       loop_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            out = cap.text();
        }
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_TRUE(Tv([&](const TvFrame& f, const std::vector<TvText>& t) {
            return !qxtest::tv_has_text(t, "2-0,/sda1") && (!*c.row || qxtest::tv_has_text(t, c.row)) &&
                   shows(f, "return2.png", 300, 420);
        })) << qxtest::tv_describe(board_->board().dir());
        EXPECT_EQ(state().screen, QX_OU_SCREEN_IMAGE_LIST);
        SetImageListDraw(redraw_list);
        EXPECT_EQ(ExitLoop(), QX_OK) << "the loop went on";
        StopRefreshImageList();
    }
}

// OK on an empty list with the selection on row 0 does nothing; EXIT leaves
// the loop on every screen.
TEST_F(KeyLoop, ExitOnEachScreen) {
    StartLoop();
    EXPECT_EQ(ExitLoop(), QX_OK);

    StartLoop();
    Keys({qxsim::kKeyDown, qxsim::kKeyOk, qxsim::kKeyOk});
    EXPECT_TRUE(qxtest::wait_for([] { return state().screen == QX_OU_SCREEN_IMAGE_LIST; }));
    EXPECT_TRUE(Tv([](const TvFrame& f, auto&) { return shows(f, "return1.png", 300, 420); }));
    EXPECT_EQ(ExitLoop(), QX_OK);
    EXPECT_EQ(state().screen, QX_OU_SCREEN_IMAGE_LIST);

    ASSERT_EQ(DrawProgressScreen(GetGUIContext(), QX_OU_SCREEN_ENTER), QX_OK);
    StartLoop();
    EXPECT_EQ(ExitLoop(), QX_OK);
}

// UP and DOWN on the progress screen move the cancel highlight; UP while it
// is already off draws nothing.
TEST_F(KeyLoop, ProgressScreenHighlight) {
    ASSERT_EQ(DrawProgressScreen(GetGUIContext(), QX_OU_SCREEN_ENTER), QX_OK);
    ASSERT_TRUE(Tv([](const TvFrame& f, auto&) { return shows(f, "cancel1.png", 300, 420); }));
    const std::string before = qxtest::tv_png_bytes(board_->board().dir());
    StartLoop();
    Keys({qxsim::kKeyUp});
    usleep(300000);
    EXPECT_EQ(qxtest::tv_png_bytes(board_->board().dir()), before);
    Keys({qxsim::kKeyDown});
    EXPECT_TRUE(Tv([](const TvFrame& f, auto&) { return shows(f, "cancel2.png", 300, 420); }));
    EXPECT_EQ(state().cancel, 1);
    Keys({qxsim::kKeyUp});
    EXPECT_TRUE(Tv([](const TvFrame& f, auto&) { return shows(f, "cancel1.png", 300, 420); }));
    EXPECT_EQ(ExitLoop(), QX_OK);
}

// Without the remote's device the loop says so and fails at once.
TEST_F(KeyLoop, NoRemoteControl) {
    CloseIR();
    const std::string out = pictures_->file("out");
    qxtest::FdCapture cap(out, 1);
    EXPECT_EQ(IRKeyLoop(), QX_ERR_DEVICE_OPEN);
    EXPECT_NE(cap.text().find("no remote control"), std::string::npos);
}

}  // namespace
