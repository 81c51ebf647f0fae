// The joined system font: ranges, real joins checked with fontTools, small fonts made by
// fontTools joined and checked glyph by glyph, malformed fonts refused, every joined code
// point rendered, the loader's use of the joined font.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "gfx/gfx_fixture.h"
#include "gfx/sys_font_join.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/subprocess.h"

namespace qxtest {
namespace {

std::vector<uint8_t> font_bytes(const char* p) { return qx::gfx::read_font_file(p); }

void write_file(const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One of the font tools run with python3 (at most two minutes): its exit
// status and what it wrote, standard output before standard error.
RunResult python(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.timeout = std::chrono::minutes(2);
    RunResult r = run(argv, opt);
    r.out += r.err;
    return r;
}

// The join setting that adds DejaVu's Latin range to the system font.
const std::string kLatinFromDejaVu = std::string(kDejaVu) + ",0x20:0x7f";

std::string checker() { return std::string(QX_SOURCE_DIR) + "/tests/gfx/tools/check_joined_font.py"; }

struct Join {
    int rc;
    std::vector<uint8_t> font;
};

Join join(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const char* ranges) {
    Join j;
    j.rc = qx::gfx::join_fonts(a.data(), a.size(), b.data(), b.size(), ranges, &j.font);
    return j;
}

TEST(GfxFontJoin, RealJoinsBothWaysMatchTheirSources) {
    struct Case {
        const char* main;
        const char* join;
        const char* ranges;
        const char* first;
        const char* end;
    } cases[] = {
        {kDroid, kDejaVu, "0x20:0x7f", "0x20", "0x7f"},
        {kDejaVu, kDroid, "0x4e00:0xa000", "0x4e00", "0xa000"},
    };
    TempDir d;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.main) + " + " + c.join);
        Join j = join(font_bytes(c.main), font_bytes(c.join), c.ranges);
        ASSERT_EQ(j.rc, 0);
        std::string out = d.path() + "/joined.ttf";
        write_file(out, j.font);
        EXPECT_EQ(python({checker(), out, c.main, c.join, c.first, c.end}).out, "ok\n");
    }
}

TEST(GfxFontJoin, RangesDecideWhatTheJoinFontAdds) {
    auto a = font_bytes(kDroid), b = font_bytes(kDejaVu);
    Join none = join(a, b, "0x20");
    Join latin = join(a, b, "0x20:0x7f");
    Join skip = join(a, b, "zz,0x20:0x7f");
    Join reversed = join(a, b, "0x50:0x7f,0x20:0x50");
    for (const Join* j : {&none, &latin, &skip, &reversed}) ASSERT_EQ(j->rc, 0);
    EXPECT_LT(none.font.size(), latin.font.size());
    EXPECT_EQ(skip.font, latin.font);
    EXPECT_EQ(reversed.font, latin.font);
}

std::vector<uint8_t> small_font() {
    static std::vector<uint8_t> f = [] {
        TempDir d;
        std::string out = d.path() + "/small.ttf";
        python({"-m", "fontTools.subset", kDejaVu, "--unicodes=U+0041-0046,U+00C5", "--no-hinting",
                "--output-file=" + out});
        return font_bytes(out.c_str());
    }();
    return f;
}

TEST(GfxFontJoin, MalformedFontsAreRefused) {
    auto good = small_font();
    ASSERT_GT(good.size(), 1000u);
    auto droid = font_bytes(kDroid);
    std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Join j = join(truncated, good, nullptr);
    EXPECT_EQ(j.rc, 2);
    j = join(good, truncated, nullptr);
    EXPECT_EQ(j.rc, 4);
    std::vector<uint8_t> header(good.begin(), good.begin() + 12);
    EXPECT_EQ(join(header, good, nullptr).rc, 2);
    // A second table named "head" (its bytes are the name table's, too short
    // for a head): the join would patch it past the end of what it wrote.
    std::vector<uint8_t> twoHeads = good;
    for (size_t e = 12; e + 16 <= 12 + 16u * (good[4] << 8 | good[5]); e += 16)
        if (std::memcmp(&twoHeads[e], "name", 4) == 0) std::memcpy(&twoHeads[e], "head", 4);
    ASSERT_NE(twoHeads, good);
    EXPECT_EQ(join(twoHeads, good, nullptr).rc, 2);
    EXPECT_EQ(join(good, twoHeads, nullptr).rc, 4);
    // 2,000 seeded byte flips: any outcome but a crash or a read outside the bytes.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> f = good;
        for (int k = 0; k < 4; ++k) f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        Join x = join(f, good, "0x20:0x7f");
        Join y = join(good, f, "0x20:0x7f");
        (void)x;
        (void)y;
    }
}

// The small fonts of tools/make_join_fonts.py, made once for the test program.
const std::string& small_fonts() {
    static TempDir dir;
    static bool made = [] {
        RunResult r = python({std::string(QX_SOURCE_DIR) + "/tests/gfx/tools/make_join_fonts.py", dir.path()});
        return r.status == 0 && r.out.empty();
    }();
    EXPECT_TRUE(made);
    return dir.path();
}

// Joins of small fonts made by fontTools, checked glyph by glyph.
TEST(GfxFontJoin, SmallFontsJoinedGlyphByGlyph) {
    const std::string dir = small_fonts();
    const struct {
        const char* what;
        const char* main;
        const char* join;
        const char* ranges;
        const char* glyf;  // bytes of glyph data and loca format, when checked
    } cases[] = {
        {"equal units per em: outlines as they were", "main-1000.ttf", "join-1000.ttf", "0x20:0x7f", nullptr},
        {"rescaled, composites with negative byte offsets and point numbers", "main-1000.ttf", "join-2048.ttf",
         "0x20:0x7f", nullptr},
        {"glyph data of 131,070 bytes: short loca", "glyf-131070.ttf", "join-1000.ttf", "0x20", "131070 0"},
        {"glyph data of 131,072 bytes: long loca", "glyf-131072.ttf", "join-1000.ttf", "0x20", "131072 1"},
        {"a format-4 map past glyph 32,768 in the main font", "big-format4.ttf", "join-1000.ttf", "0x20:0x7f",
         nullptr},
        {"a format-4 map past glyph 32,768 in the join font", "main-1000.ttf", "big-format4.ttf", "0xe000:0xe200",
         nullptr},
    };
    TempDir out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string main = dir + "/" + c.main, add = dir + "/" + c.join, joined = out.file("joined.ttf");
        Join j = join(font_bytes(main.c_str()), font_bytes(add.c_str()), c.ranges);
        EXPECT_EQ(j.rc, 0);
        if (j.rc) continue;
        write_file(joined, j.font);
        std::string ranges(c.ranges);
        const size_t colon = ranges.find(':');
        const std::string first = ranges.substr(0, colon), end = colon == std::string::npos ? first : ranges.substr(colon + 1);
        std::vector<std::string> args{checker(), joined, main, add, first, end};
        std::istringstream glyf(c.glyf ? c.glyf : "");  // two words: bytes, loca format
        for (std::string word; glyf >> word;) args.push_back(word);
        EXPECT_EQ(python(args).out, "ok\n");
    }
}

// Malformed small fonts are refused as the main font and as the join font; a map of format 6
// only says so in the trace.
TEST(GfxFontJoin, SmallMalformedFontsAreRefused) {
    const std::string dir = small_fonts();
    const struct {
        const char* what;
        const char* font;
        int asMain, asJoin;
    } cases[] = {
        {"a format-6 map only", "cmap6.ttf", 3, 5},
        {"no long horizontal metric", "hmetrics0.ttf", 2, 4},
        {"a loca offset below the one before it", "loca-falling.ttf", 2, 4},
        {"a format-12 group 0..0xFFFFFFFF", "group-all.ttf", 3, 5},
        {"composites that name each other", "cycle.ttf", -3, -3},
    };
    const auto good = font_bytes((dir + "/main-1000.ttf").c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bad = font_bytes((dir + "/" + c.font).c_str());
        ASSERT_FALSE(bad.empty());
        EXPECT_EQ(join(bad, good, "0x20:0x7f").rc, c.asMain);
        EXPECT_EQ(join(good, bad, "0x20:0x7f").rc, c.asJoin);
    }
    TempDir d;
    std::string trace;
    {
        FdCapture cap(d.file("out"));
        GfxSetDebugLevel(0x73);  // the client's traces; no server to tell
        join(font_bytes((dir + "/cmap6.ttf").c_str()), good, nullptr);
        trace = cap.text();
    }
    gfx::reset_agent_for_test();
    EXPECT_NE(trace.find("] GfxAgent: [SysFont] Unsupported cmap format 6\n"), std::string::npos) << trace;
}

// Every code point of a joined font renders with FreeType as it does in the font it came from:
// a glyph, of the same size and advance, ink where the source has ink.
TEST(GfxFontJoin, EveryJoinedCodePointRenders) {
    Join j = join(font_bytes(kDroid), font_bytes(kDejaVu), "0x20:0x250");
    ASSERT_EQ(j.rc, 0);
    auto a = font_bytes(kDroid), b = font_bytes(kDejaVu);
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face faces[3] = {};
    const std::vector<uint8_t>* bytes[3] = {&j.font, &a, &b};
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(FT_New_Memory_Face(lib, bytes[k]->data(), static_cast<FT_Long>(bytes[k]->size()), 0, &faces[k]), 0) << k;
        ASSERT_EQ(FT_Set_Pixel_Sizes(faces[k], 0, 16), 0);
    }
    struct Shape {
        unsigned w, rows;
        bool ink;
        FT_Fixed advance;  // 16.16 pixels, unhinted
    };
    auto render = [](FT_Face f, FT_UInt g, Shape* out) {
        if (FT_Load_Glyph(f, g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) || FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL))
            return false;
        const FT_Bitmap& bm = f->glyph->bitmap;
        out->w = bm.width;
        out->rows = bm.rows;
        out->ink = false;
        for (unsigned r = 0; r < bm.rows && !out->ink; ++r)
            for (unsigned c = 0; c < bm.width && !out->ink; ++c) out->ink = bm.buffer[r * bm.pitch + c] != 0;
        out->advance = f->glyph->linearHoriAdvance;
        return true;
    };
    int codes = 0, fromJoin = 0, inked = 0;
    FT_UInt index = 0;
    for (FT_ULong c = FT_Get_First_Char(faces[0], &index); index; c = FT_Get_Next_Char(faces[0], c, &index)) {
        ++codes;
        FT_Face src = FT_Get_Char_Index(faces[1], c) ? faces[1] : faces[2];
        fromJoin += src == faces[2];
        Shape got{}, want{};
        ASSERT_TRUE(render(faces[0], index, &got)) << std::hex << c;
        ASSERT_TRUE(render(src, FT_Get_Char_Index(src, c), &want)) << std::hex << c;
        inked += got.ink;
        EXPECT_EQ(got.ink, want.ink) << std::hex << c;
        EXPECT_LE(std::abs(static_cast<int>(got.w) - static_cast<int>(want.w)), 1) << std::hex << c;
        EXPECT_LE(std::abs(static_cast<int>(got.rows) - static_cast<int>(want.rows)), 1) << std::hex << c;
        EXPECT_LE(std::abs(got.advance - want.advance), 0x1200) << std::hex << c;  // 1 unit of 256 at 16 pixels
    }
    EXPECT_GT(codes, 29000);  // Droid's and the 500 or so that DejaVu adds
    EXPECT_GT(fromJoin, 500);
    EXPECT_GT(inked, 29000);
    for (FT_Face f : faces) FT_Done_Face(f);
    FT_Done_FreeType(lib);
}

TEST(GfxFontJoin, LoaderHandsTheJoinedFontToTheServer) {
    TempDir d;
    std::string saved = d.path() + "/saved.ttf";
    setenv("QXGFX_SYS_FONT_JOIN", kLatinFromDejaVu.c_str(), 1);
    setenv("QXGFX_SYS_FONT_JOIN_SAVE", saved.c_str(), 1);
    {
        GfxBoard b(kDroid);
        uint32_t s = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
        ASSERT_TRUE(b.wait_sys_font());
        struct stat st;
        ASSERT_EQ(stat(saved.c_str(), &st), 0);
        EXPECT_NE(b.ctl("gfx sysfont").find("size " + std::to_string(st.st_size) + " "), std::string::npos)
            << b.ctl("gfx sysfont");
        GfxClose(s);
    }
    unsetenv("QXGFX_SYS_FONT_JOIN");
    unsetenv("QXGFX_SYS_FONT_JOIN_SAVE");
}

// Droid alone draws no Latin letter; joined with DejaVu's Latin range it draws both scripts.
TEST(GfxFontJoin, LatinAndHanShowOnScreen) {
    setenv("QXGFX_SYS_FONT_JOIN", kLatinFromDejaVu.c_str(), 1);
    {
        GfxBoard b(kDroid);
        Scene sc;
        ASSERT_EQ(sc.open(), QX_OK);
        ASSERT_TRUE(b.wait_sys_font());
        ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
        std::u16string texts[] = {u"A", u"a", u"\u4e2d"};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(GfxDrawText(sc.s, sc.layer, sc.font, reinterpret_cast<const uint16_t*>(texts[i].data()), 1,
                                  GFX_POINT(100 + 100 * i, 200), 0, 0xFFFFFFFF, 0xFFFF00FF, nullptr, nullptr),
                      QX_OK);
        ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 0, nullptr, 0), QX_OK);
        ASSERT_EQ(GfxFlush(sc.s, 1), QX_OK);
        Frame f = b.frame();
        for (int i = 0; i < 3; ++i)
            EXPECT_GT(f.count(100 + 100 * i, 170, 60, 40, [](uint32_t p) { return p != 0; }), 10) << i;
        EXPECT_EQ(GfxClose(sc.s), QX_OK);
    }
    unsetenv("QXGFX_SYS_FONT_JOIN");
}

TEST(GfxFontJoin, UnreadableJoinFontFallsBackToTheMainFont) {
    TempDir d;
    std::string fifo = d.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (std::string bad : {fifo, d.path() + "/missing"}) {
        setenv("QXGFX_SYS_FONT_JOIN", bad.c_str(), 1);
        QX_CC_ShmHandle gsb = 0;
        uint32_t size = 0;
        EXPECT_EQ(SysFontJoin(kDejaVu, &gsb, &size), QX_ERR_EMPTY);
    }
    unsetenv("QXGFX_SYS_FONT_JOIN");
}

}  // namespace
}  // namespace qxtest
