// The system font handed to the server: choice of the file, the loader, the
// shared graphics buffer it lives in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "gfx/gfx_fixture.h"
#include "multicpu/qx_cc.h"
#include "support/board_fixture.h"
#include "support/capture.h"

namespace qxtest {
namespace {

off_t file_size(const char* p) {
    struct stat st;
    return stat(p, &st) == 0 ? st.st_size : -1;
}

int count_lines(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

// A path of exactly n characters that names DejaVu Sans (through a link).
std::string path_of_length(const TempDir& d, size_t n) {
    std::string base = d.path() + "/";
    std::string dir = base;
    while (dir.size() + 60 < n) {
        dir += std::string(50, 'd') + "/";
        mkdir(dir.c_str(), 0755);
    }
    std::string p = dir + std::string(n - dir.size(), 'f');
    EXPECT_EQ(symlink(kDejaVu, p.c_str()), 0);
    EXPECT_EQ(p.size(), n);
    return p;
}

// The server's words on its system font, "none" without one.
std::string server_font(GfxBoard& b) { return b.ctl("gfx sysfont"); }

TEST(GfxSysFont, LoadedFromTheVariableIntoTheServer) {
    GfxBoard b(kDroid);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
    ASSERT_TRUE(b.wait_sys_font());
    EXPECT_NE(server_font(b).find("size " + std::to_string(file_size(kDroid)) + " "), std::string::npos)
        << server_font(b);
    uint32_t font = 0;
    QX_CC_ShmHandle gsb = 0;
    void* addr = nullptr;
    ASSERT_EQ(GfxGetSysFont(0, &font, &gsb, &addr), QX_OK);
    EXPECT_EQ(font, gfx::sys_font());
    EXPECT_NE(addr, nullptr);
    // Its GSB stays when freed.
    std::string blocks = b.ctl("shm blocks");
    EXPECT_EQ(GsbFree(gsb), QX_OK);
    EXPECT_EQ(b.ctl("shm blocks"), blocks);
    // A second open asks the server, which has it.
    uint32_t s2 = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "B", &s2), QX_OK);
    EXPECT_EQ(count_lines(b.dir() + "/journal/gfx.log", "slot reserved"), 1);
    EXPECT_EQ(GfxClose(s2), QX_OK);
    EXPECT_EQ(GfxClose(s), QX_OK);
}

TEST(GfxSysFont, ChoiceOfTheFile) {
    TempDir d;
    std::string p207 = path_of_length(d, 207), p208 = path_of_length(d, 208);
    std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string text = d.file("not-a-font.ttf");
    std::ofstream(text) << "plain text, no font\n";
    struct Row {
        const char* what;
        std::string var;  // "" = unset
        const char* first;
        const char* second;
        bool loads;
        bool reserves;
    } rows[] = {
        {"NULL", "NULL", kDejaVu, kDejaVu, false, false},
        {"missing file: the defaults are not tried", d.file("missing.ttf"), kDejaVu, kDejaVu, false, false},
        {"207 characters", p207, nullptr, nullptr, true, true},
        {"208 characters", p208, kDejaVu, kDejaVu, false, false},
        {"second default only", "", "/nonexistent/DroidSansFallback.ttf", kDejaVu, true, true},
        {"no default", "", "/nonexistent/a.ttf", "/nonexistent/b.ttf", false, false},
        {"a FIFO", fifo, nullptr, nullptr, false, true},
        {"not a font", text, nullptr, nullptr, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GfxBoard b(r.var.empty() ? nullptr : r.var.c_str());
        gfx::set_sys_font_defaults(r.first, r.second);
        uint32_t s = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
        if (r.loads) {
            EXPECT_TRUE(b.wait_sys_font());
        } else {
            gfx::wait_sys_font_loader();
            EXPECT_EQ(server_font(b), "none");
            EXPECT_EQ(gfx::sys_font(), 0u);
            uint32_t font = 1;
            EXPECT_EQ(GfxGetSysFont(0, &font, nullptr, nullptr), QX_GFX_ERR_NO_SYSFONT);
            EXPECT_EQ(font, 0u);
        }
        EXPECT_EQ(count_lines(b.dir() + "/journal/gfx.log", "slot reserved"), r.reserves ? 1 : 0);
        // A reopen after a failed load starts no second loader.
        uint32_t s2 = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, "AGAIN", &s2), QX_OK);
        gfx::wait_sys_font_loader();
        EXPECT_EQ(count_lines(b.dir() + "/journal/gfx.log", "slot reserved"), r.reserves ? 1 : 0);
        EXPECT_EQ(GfxClose(s2), QX_OK);
        EXPECT_EQ(GfxClose(s), QX_OK);
    }
}

// The cached view is memory of its own until cleaned: the font is cleaned
// before the server reads it from the window.
TEST(GfxSysFont, StrictCacheStillLoads) {
    Cpu1Board::Options opt;
    opt.overrides.set("shm_strict_cache", "1");
    GfxBoard b(kDejaVu, opt);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
    ASSERT_TRUE(b.wait_sys_font());
    EXPECT_NE(server_font(b).find("size " + std::to_string(file_size(kDejaVu)) + " "), std::string::npos);
    EXPECT_EQ(GfxClose(s), QX_OK);
}

// DejaVu Sans Bold read into a GSB (freed by the caller) and installed on session s as a font file.
QX_Status install_dejavu_bold(uint32_t s, QX_CC_ShmHandle* gsb, uint32_t* file) {
    std::ifstream in(kDejaVuBold, std::ios::binary);
    std::vector<char> font((std::istreambuf_iterator<char>(in)), {});
    if (font.empty()) return QX_ERR_NOT_FOUND;
    void* addr = nullptr;
    QX_Status rc = GsbAlloc(static_cast<uint32_t>(font.size()), gsb, &addr);
    if (rc != QX_OK) return rc;
    std::memcpy(addr, font.data(), font.size());
    if ((rc = QX_CC_SHM_CacheClean(addr, static_cast<uint32_t>(font.size()))) != QX_OK) return rc;
    return GfxInstallFontFile(s, *gsb, static_cast<uint32_t>(font.size()), file);
}

// A font file of the client's own, installed from a GSB, draws text without a system font.
TEST(GfxSysFont, FontFileFromAGsbDraws) {
    GfxBoard b(nullptr);
    gfx::set_sys_font_defaults("/nonexistent/a.ttf", "/nonexistent/b.ttf");
    Scene sc;
    ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &sc.s), QX_OK);
    ASSERT_EQ(GfxCreateLayer(sc.s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &sc.layer), QX_OK);
    QX_CC_ShmHandle gsb = 0;
    uint32_t file = 0, face = 0;
    ASSERT_EQ(install_dejavu_bold(sc.s, &gsb, &file), QX_OK);
    EXPECT_EQ((file >> 8) & 0xF, 7u);
    EXPECT_EQ(GfxInstallFontFile(sc.s, gsb, 0, &file), QX_ERR_BAD_ARGUMENT);
    ASSERT_EQ(GfxCreateFont(sc.s, file, "DejaVu Sans Bold", 24, 1, 0, &face), QX_OK);
    const uint16_t text[] = {'O', 'K'};
    ASSERT_EQ(GfxDrawText(sc.s, sc.layer, face, text, 2, GFX_POINT(300, 100), 0, 0xFF00FF00, 0xFF0000FF, nullptr, nullptr),
              QX_OK);
    ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 1, nullptr, 0), QX_OK);
    Frame f = b.frame();
    EXPECT_GT(f.count(300, 76, 40, 24, [](uint32_t p) { return p == 0x00FF00; }), 40);  // ink
    EXPECT_GT(f.count(300, 76, 40, 24, [](uint32_t p) { return p == 0x0000FF; }), 100);  // its background
    EXPECT_EQ(f.count(0, 0, 720, 60, [](uint32_t p) { return p != 0; }), 0);
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
    EXPECT_EQ(GsbFree(gsb), QX_OK);
}

// Text in the system font waits for the loader that hands the font over (the
// server drops it before), all texts together at most one wait: a loader that
// the server holds costs the screens one wait, not one per text. Text in
// another font never waits for it.
TEST(GfxSysFont, TextWaitsForAHeldLoaderOnce) {
    GfxBoard b;
    gfx::set_wait_limit_ms(600000);  // the loader's call lasts as long as the server holds it
    gfx::set_sys_font_text_wait_ms(3600000);
    ASSERT_EQ(b.ctl("gfx sysfont hold"), "ok");
    struct Release {
        GfxBoard& b;
        ~Release() { b.ctl("gfx sysfont release"); }
    } release{b};
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    ASSERT_TRUE(b.journaled("system font: held"));  // the loader waits for the server from now on
    QX_CC_ShmHandle gsb = 0;
    uint32_t file = 0, bold = 0;
    ASSERT_EQ(install_dejavu_bold(sc.s, &gsb, &file), QX_OK);
    ASSERT_EQ(GfxCreateFont(sc.s, file, "DejaVu Sans Bold", 24, 1, 0, &bold), QX_OK);
    const uint16_t text[] = {'O', 'K'};
    auto draw = [&](uint32_t font) {
        return GfxDrawText(sc.s, sc.layer, font, text, 2, GFX_POINT(300, 100), 0, 0xFF00FF00, 0xFF0000FF, nullptr,
                           nullptr);
    };
    // Whether a text in font is sent while the server still holds the system
    // font (a watchdog lets the font go otherwise).
    auto sent_while_held = [&](uint32_t font) {
        std::atomic<bool> done{false};
        QX_Status rc = -1;
        std::thread t([&] {
            rc = draw(font);
            done = true;
        });
        bool held = GfxBoard::wait_for([&] { return done.load(); }, 20000);
        if (!held) b.ctl("gfx sysfont release");
        t.join();
        return held && rc == QX_OK;
    };
    EXPECT_TRUE(sent_while_held(bold));
    gfx::set_sys_font_text_wait_ms(50);
    EXPECT_EQ(draw(sc.font), QX_OK);  // waits, then goes without the font
    gfx::set_sys_font_text_wait_ms(3600000);
    EXPECT_TRUE(sent_while_held(sc.font));  // the wait has run out once
    ASSERT_EQ(b.ctl("gfx sysfont release"), "ok");
    ASSERT_TRUE(b.wait_sys_font());
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
    EXPECT_EQ(GsbFree(gsb), QX_OK);
}

// Shared images: the server lends a block; the record's addresses are this side's.
TEST(GfxSysFont, SharedImagesLentAndGivenBack) {
    GfxBoard b(nullptr);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
    std::string live = b.ctl("shm live");
    GfxSharedImage img, raw;
    ASSERT_EQ(GfxCreateSharedImage(s, 16, 8, 0, &img), QX_OK);
    EXPECT_EQ(img.size, 16u * 8 * 4);
    EXPECT_NE(img.block, 0u);
    EXPECT_NE(img.address, nullptr);
    EXPECT_EQ(img.identifier, nullptr);
    EXPECT_EQ((img.imageId >> 8) & 0xF, 1u);
    std::memset(img.address, 0x5A, img.size);
    EXPECT_EQ(GfxSharedImageCache(&img, 3), QX_OK);
    ASSERT_EQ(GfxCreateSharedImageRaw(7, 9, 4, 4, 0, &raw), QX_OK);
    EXPECT_EQ(raw.identifier, &raw);
    EXPECT_EQ(raw.extra, 9u);
    EXPECT_EQ(GfxReleaseSharedImage(&img), QX_OK);
    EXPECT_EQ(img.address, nullptr);
    EXPECT_EQ(img.block, 0u);
    EXPECT_EQ(GfxSharedImageCache(&img, 1), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(GfxReleaseSharedImage(&raw), QX_OK);
    EXPECT_EQ(b.ctl("shm live"), live);
    GfxSharedImage none;
    EXPECT_EQ(GfxCreateSharedImage(0x999, 1, 1, 0, &none), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(GfxCreateSharedImage(s, 1, 1, 0, nullptr), QX_ERR_BAD_MESSAGE);
    EXPECT_EQ(GfxClose(s), QX_OK);
}

// QXGFX_DEBUG_LEVEL: 0x7N is the client's trace level, the value >> 8 the server's.
TEST(GfxSysFont, DebugLevelFromTheEnvironment) {
    GfxBoard b(nullptr);
    gfx::reset_agent_for_test();
    setenv("QXGFX_DEBUG_LEVEL", "0x273", 1);
    TempDir d;
    uint32_t s = 0;
    std::string out;
    {
        FdCapture cap(d.file("out"));
        ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
        out = cap.text();
    }
    unsetenv("QXGFX_DEBUG_LEVEL");
    EXPECT_TRUE(contains_in_order(out, {"Debug Level = 3\n", "Set Server Debug Level = 2h\n", "] GfxAgent: Check SysFont\n",
                                        "] GfxAgent: [GfxOpen] after rpc @", "] GfxAgent: [GfxOpen] leave from @"}))
        << out;
    EXPECT_NE(slurp(b.dir() + "/journal/gfx.log").find("call 11: 03000000020000000000000000000000"), std::string::npos);
    EXPECT_EQ(GfxClose(s), QX_OK);
    gfx::reset_agent_for_test();
}

// The process ends right after the open: the loader is joined before the
// window goes away.
TEST(GfxSysFont, ExitRightAfterOpen) {
    gfx::reset_for_test();
    setenv("QXGFX_SYS_FONT", kDroid, 1);
    {
        Cpu1Board board;
        uint32_t s = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
        EXPECT_EQ(GfxClose(s), QX_OK);
    }
    unsetenv("QXGFX_SYS_FONT");
    gfx::reset_for_test();
}

}  // namespace
}  // namespace qxtest
