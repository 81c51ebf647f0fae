// What the TV shows: a scene drawn through the client lands in the frame.
#include "gfx/gfx_fixture.h"
#include "pe/ImgDecAgent.h"
#include "support/imgdec_fixture.h"
#include "sim/cpu1/picture_store.h"
#include "support/subprocess.h"

namespace qxtest {
namespace {

bool yellow(uint32_t p) { return (p >> 16) > 0xC0 && ((p >> 8) & 0xFF) > 0xC0 && (p & 0xFF) < 0x40; }
bool black(uint32_t p) { return p == 0; }

// Text drawn at once after the first open, while the system font is still on
// its way to the server, is drawn all the same.
TEST(GfxScene, TextRightAfterTheFirstOpenIsDrawn) {
    GfxBoard b;
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
    std::u16string text = u16("Current System");
    ASSERT_EQ(GfxDrawText(sc.s, sc.layer, sc.font, reinterpret_cast<const uint16_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), GFX_POINT(100, 200), 0, 0xFFFFFFFF, 0xFFFF00FF,
                          nullptr, nullptr),
              QX_OK);
    ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 0, nullptr, 0), QX_OK);
    ASSERT_EQ(GfxFlush(sc.s, 1), QX_OK);
    EXPECT_GT(b.frame().count(100, 186, 140, 16, [](uint32_t p) { return p == 0xFFFFFF; }), 20);
    EXPECT_EQ(slurp(b.dir() + "/journal/gfx.log").find("text without a font"), std::string::npos);
}

TEST(GfxScene, BarTextAndClearLandInTheFrame) {
    GfxBoard b;
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    ASSERT_TRUE(b.wait_sys_font());
    ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
    // The bar: 100..370 × 300..330.
    uint32_t pts[4] = {GFX_POINT(100, 300), GFX_POINT(370, 300), GFX_POINT(370, 330), GFX_POINT(100, 330)};
    ASSERT_EQ(GfxFillPolygon(sc.s, sc.layer, 4, pts, sc.pen, sc.brush, nullptr, nullptr), QX_OK);
    std::u16string text = u16("Wait to reboot...");
    ASSERT_EQ(GfxDrawText(sc.s, sc.layer, sc.font, reinterpret_cast<const uint16_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), GFX_POINT(100, 200), 0, 0xFFFFFFFF, 0xFFFF00FF,
                          nullptr, nullptr),
              QX_OK);
    // A 40 × 20 picture with a half-transparent border of 2 pixels, drawn at 400,50 twice its size.
    auto pic = std::make_shared<qxsim::cpu1::Picture>();
    pic->width = 40;
    pic->height = 20;
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            pic->argb.push_back((x < 2 || y < 2 || x >= 38 || y >= 18) ? 0x80FF0000 : 0xFFFF0000);
    const uint32_t decoder = 0x7A5E0001;
    qxsim::cpu1::lend_picture(decoder, pic);
    uint32_t image = 0;
    ASSERT_EQ(GfxCreateImage(sc.s, 0, decoder, &image), QX_OK);
    EXPECT_EQ((image >> 8) & 0xF, 1u);
    GfxRect dst{400, 50, 80, 40};
    ASSERT_EQ(GfxDrawImage(sc.s, image, nullptr, sc.layer, &dst, nullptr, 0), QX_OK);
    ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 0, nullptr, 0), QX_OK);
    ASSERT_EQ(GfxFlush(sc.s, 1), QX_OK);
    qxsim::cpu1::take_back_picture(decoder);

    Frame f = b.frame();
    ASSERT_EQ(f.w, 720);
    ASSERT_EQ(f.h, 480);
    EXPECT_EQ(f.count(100, 300, 270, 30, yellow), 270 * 30);
    EXPECT_EQ(f.count(0, 340, 720, 140, yellow), 0);
    EXPECT_EQ(f.count(371, 300, 349, 31, yellow), 0);
    // Ink of the text above its baseline, nothing far below it.
    EXPECT_GT(f.count(100, 186, 140, 16, [](uint32_t p) { return p == 0xFFFFFF; }), 50);
    EXPECT_EQ(f.count(100, 206, 300, 60, [](uint32_t p) { return !black(p); }), 0);
    // The picture at its rectangle: opaque inside, half red on its edges, nothing around it.
    EXPECT_EQ(f.count(404, 54, 72, 32, [](uint32_t p) { return p == 0xFF0000; }), 72 * 32);
    auto half = [](uint32_t p) { return (p >> 16) >= 0x70 && (p >> 16) <= 0x90 && (p & 0xFFFF) == 0; };
    EXPECT_EQ(f.count(400, 50, 80, 4, half), 80 * 4);
    EXPECT_EQ(f.count(400, 54, 4, 32, half), 4 * 32);
    EXPECT_EQ(f.count(396, 46, 88, 4, [](uint32_t p) { return p != 0; }), 0);
    EXPECT_EQ(f.count(480, 50, 4, 40, [](uint32_t p) { return p != 0; }), 0);
    uint64_t frame = 0;
    std::vector<ScreenText> texts;
    ASSERT_TRUE(read_screen_texts(b.dir(), &frame, &texts));
    EXPECT_EQ(frame, 1u);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].x, 100);
    EXPECT_EQ(texts[0].y, 200);
    EXPECT_EQ(texts[0].text, "Wait to reboot...");

    // What a person sees of it.
    TempDir out;
    auto shown = run({build_path("sim/qx-board"), "screen", b.dir(), out.file("tv.png")});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "frame 1\n100 200 Wait to reboot...\n");
    Frame copy;
    EXPECT_TRUE(read_png(out.file("tv.png"), &copy));
    EXPECT_EQ(copy.rgb, f.rgb);
    EXPECT_EQ(b.ctl("gfx frame"), "1");

    // A clear over the whole layer takes the text off the list.
    ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
    ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 1, nullptr, 0), QX_OK);
    ASSERT_TRUE(read_screen_texts(b.dir(), &frame, &texts));
    EXPECT_EQ(frame, 2u);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
}

// A font that brings one-bit bitmaps of its own for the size drawn: the text
// is those bitmaps (solid 8 x 8 boxes on the baseline, 10 pixels apart).
TEST(GfxScene, EmbeddedMonoBitmapsAreDrawn) {
    TempDir d;
    const std::string font = d.file("bitmaps.ttf");
    auto made = run({"/usr/bin/python3", std::string(QX_SOURCE_DIR) + "/tests/gfx/tools/make_bitmap_font.py", kDejaVu,
                     font, "16", "8"});
    ASSERT_EQ(made.status, 0) << made.err;
    GfxBoard b(font.c_str());
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);  // a font of 16 pixels
    ASSERT_TRUE(b.wait_sys_font());
    ASSERT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
    std::u16string text = u16("ABC");
    ASSERT_EQ(GfxDrawText(sc.s, sc.layer, sc.font, reinterpret_cast<const uint16_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), GFX_POINT(100, 200), 0, 0xFFFFFFFF, 0xFFFF00FF,
                          nullptr, nullptr),
              QX_OK);
    ASSERT_EQ(GfxUpdateLayer(sc.s, sc.layer, 1, nullptr, 0), QX_OK);
    Frame f = b.frame();
    auto white = [](uint32_t p) { return p == 0xFFFFFF; };
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(f.count(100 + 10 * k, 192, 8, 8, white), 64) << k;
        EXPECT_EQ(f.count(108 + 10 * k, 192, 2, 8, white), 0) << k;
    }
    EXPECT_EQ(f.count(90, 180, 50, 12, white) + f.count(90, 200, 50, 10, white), 0);
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
}

// A second session of the process draws text with the system font as the
// first did: beside it, after it closed, after the server forgot its font, and
// on a second CPU started anew (the process keeps what it learnt of the first).
TEST(GfxScene, TextFromASecondSession) {
    gfx::reset_for_test();
    setenv("QXGFX_SYS_FONT", kDejaVu, 1);
    auto font_on = [](Cpu1Board& b) {
        return GfxBoard::wait_for([&] { return b.ctl("gfx sysfont") != "none"; }, 10000);
    };
    // Draws a word at 100,y on the session's layer (the topmost one): the ink in tv.png.
    auto ink = [](Cpu1Board& b, const Scene& sc, int y) {
        std::u16string text = u16("Second");
        EXPECT_EQ(GfxClearLayer(sc.s, sc.layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
        EXPECT_EQ(GfxDrawText(sc.s, sc.layer, sc.font, reinterpret_cast<const uint16_t*>(text.data()),
                              static_cast<uint32_t>(text.size()), GFX_POINT(100, y), 0, 0xFFFFFFFF,
                              0xFFFF00FF, nullptr, nullptr),
                  QX_OK);
        EXPECT_EQ(GfxUpdateLayer(sc.s, sc.layer, 1, nullptr, 0), QX_OK);
        Frame f;
        EXPECT_TRUE(read_png(b.board().dir() + "/screen/tv.png", &f));
        return f.count(100, y - 14, 80, 16, [](uint32_t p) { return (p & 0xFF) > 0x80; });
    };
    constexpr int kInk = 60;  // "Second" at 16 pixels leaves some 150
    {
        Cpu1Board b;
        Scene first, second, third, fourth;
        ASSERT_EQ(first.open(), QX_OK);
        ASSERT_TRUE(font_on(b));
        EXPECT_GT(ink(b, first, 100), kInk) << "first";
        ASSERT_EQ(second.open(), QX_OK);
        EXPECT_GT(ink(b, second, 200), kInk) << "beside the first";
        EXPECT_EQ(GfxClose(first.s), QX_OK);
        ASSERT_EQ(third.open(), QX_OK);
        EXPECT_GT(ink(b, third, 300), kInk) << "after the first closed";
        EXPECT_EQ(b.ctl("gfx sysfont drop"), "ok");
        ASSERT_EQ(fourth.open(), QX_OK);
        ASSERT_TRUE(font_on(b));
        EXPECT_GT(ink(b, fourth, 400), kInk) << "after the server forgot its font";
        EXPECT_EQ(GfxClose(fourth.s), QX_OK);
        EXPECT_EQ(GfxClose(third.s), QX_OK);
        EXPECT_EQ(GfxClose(second.s), QX_OK);
    }
    {
        Cpu1Board b;
        Scene sc;
        ASSERT_EQ(sc.open(), QX_OK);
        ASSERT_TRUE(font_on(b));
        EXPECT_GT(ink(b, sc, 100), kInk) << "on a second CPU started anew";
        EXPECT_EQ(GfxClose(sc.s), QX_OK);
    }
    unsetenv("QXGFX_SYS_FONT");
    gfx::reset_for_test();
}

// A picture decoded by the presentation engine's image decoder, lent to the
// graphics server by the decoder's id and drawn with its alpha edges.
TEST(GfxScene, PictureFromTheImageDecoder) {
    GfxBoard b(nullptr);
    TempDir d;
    convert_picture({"-size", "44x24", "xc:rgba(255,0,0,0.5)", "-fill", "red", "-draw", "rectangle 2,2 41,21",
                     "PNG32:" + d.file("a.png")});
    QX_PE_Context pe = nullptr;
    ASSERT_EQ(QX_PE_Init(&pe), QX_OK);
    ImgDecAgent_CreateRecord rec{IMGDEC_KIND_PNG, 0, 0};
    ImgDecAgent_Handle dec = ImgDecAgent_Create(pe, &rec);
    ASSERT_NE(dec, nullptr);
    std::vector<uint8_t> png = file_bytes(d.file("a.png"));
    ImgDecAgent_SourceDesc src{};
    src.imageKind = IMGDEC_KIND_PNG;
    src.sourceKind = IMGDEC_SOURCE_MEMORY;
    src.source = png.data();
    src.size = static_cast<uint32_t>(png.size());
    ASSERT_EQ(ImgDecAgent_DecodeBlock(dec, &src, 0), QX_OK);

    uint32_t s = 0, layer = 0, image = 0;
    ASSERT_EQ(GfxOpen(pe, 3, "LAYER2", &s), QX_OK);
    ASSERT_EQ(GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &layer), QX_OK);
    ASSERT_EQ(GfxClearLayer(s, layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
    ASSERT_EQ(GfxCreateImage(s, 0, ImgDecAgent_GetRemoteHandle(dec), &image), QX_OK);
    GfxRect dst{400, 50, 88, 48};
    ASSERT_EQ(GfxDrawImage(s, image, nullptr, layer, &dst, nullptr, 0), QX_OK);
    ASSERT_EQ(GfxUpdateLayer(s, layer, 1, nullptr, 0), QX_OK);
    Frame f = b.frame();
    EXPECT_EQ(f.count(404, 54, 80, 40, [](uint32_t p) { return p == 0xFF0000; }), 80 * 40);
    auto half = [](uint32_t p) { return (p >> 16) >= 0x70 && (p >> 16) <= 0x90 && (p & 0xFFFF) == 0; };
    EXPECT_EQ(f.count(400, 50, 88, 4, half), 88 * 4);
    EXPECT_EQ(f.count(484, 54, 4, 40, half), 4 * 40);
    EXPECT_EQ(f.count(0, 0, 720, 48, [](uint32_t p) { return p != 0; }), 0);

    EXPECT_EQ(GfxDestroyObject(s, image), QX_OK);
    EXPECT_EQ(GfxClose(s), QX_OK);
    EXPECT_EQ(ImgDecAgent_Destroy(dec), QX_OK);
    EXPECT_EQ(QX_PE_Close(pe), QX_OK);
}

}  // namespace
}  // namespace qxtest
