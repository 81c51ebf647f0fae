// The system font handed to the server: choice of the file, the loader, the
// shared graphics buffer it lives in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "gfx/gfx_fixture.h"
#include "support/board_fixture.h"

namespace qxtest {
namespace {

constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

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
            gfx::join_sys_font_loader();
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
        gfx::join_sys_font_loader();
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
