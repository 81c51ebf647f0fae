// DIR/screen/tv.txt: the texts the TV still shows.
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gfx/GfxAgent.h"
#include "gfx/gfx_internal.h"
#include "sim/cpu1/picture_store.h"
#include "support/capture.h"
#include "support/cpu1_fixture.h"
#include "support/screen_pictures.h"
#include "support/tv_screen.h"

namespace {

using qxsim::cpu1::Picture;

// A picture lent to the graphics server as if a decoder had made it:
// `border` opaque pixels around a middle of alpha `inside`.
uint32_t lend(uint32_t id, int w, int h, int border, uint32_t inside) {
    auto p = std::make_shared<Picture>();
    p->width = static_cast<uint32_t>(w);
    p->height = static_cast<uint32_t>(h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool edge = x < border || y < border || x >= w - border || y >= h - border;
            p->argb.push_back(edge ? 0xFF2080C0u : inside);
        }
    qxsim::cpu1::lend_picture(id, p);
    return id;
}

}  // namespace

// A text stays in tv.txt while some of it shows: a clear, an opaque fill or
// the opaque pixels of a picture over its whole box drop it; a translucent
// fill, a fill over part of it, a picture with a see-through middle or a clear
// beside it leave it. The frame number stays the first line.
TEST(TvTexts, OnlyTheTextsStillVisible) {
    gfx::reset_for_test();
    setenv("QXGFX_SYS_FONT", qxtest::dejavu_sans().c_str(), 1);
    {
        qxtest::Cpu1Board b;
        uint32_t s = 0, layer = 0, opaque = 0, seeThrough = 0, font = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, "LAYER2", &s), QX_OK);
        ASSERT_EQ(GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &layer), QX_OK);
        ASSERT_EQ(GfxCreateSolidBrush(s, 0xFFFFFF00, &opaque), QX_OK);
        ASSERT_EQ(GfxCreateSolidBrush(s, 0x64FF0000, &seeThrough), QX_OK);
        ASSERT_EQ(GfxCreateFont(s, 0, nullptr, 16, 1, 0, &font), QX_OK);
        ASSERT_TRUE(qxtest::wait_for([&] { return b.ctl("gfx sysfont") != "none" && gfx::sys_font() != 0; }));

        // The text's box is some 80 x 19 pixels from (100, 85); the shapes
        // below reach from (90, 70) to (300, 120) unless they say otherwise.
        auto fill = [&](uint32_t brush, int right) {
            const uint32_t pts[4] = {GFX_POINT(90, 70), GFX_POINT(right, 70), GFX_POINT(right, 120), GFX_POINT(90, 120)};
            return GfxFillPolygon(s, layer, 4, pts, 0, brush, nullptr, nullptr);
        };
        auto picture = [&](uint32_t id) {
            uint32_t img = 0;
            QX_Status rc = GfxCreateImage(s, 0, id, &img);
            const GfxRect dst = {90, 70, 210, 50};
            if (rc == QX_OK) rc = GfxDrawImage(s, img, nullptr, layer, &dst, nullptr, 0);
            if (img) GfxDestroyObject(s, img);
            qxsim::cpu1::take_back_picture(id);
            return rc;
        };
        auto clear = [&](GfxRect r) { return GfxClearLayer(s, layer, 0xFF000000, &r, nullptr, nullptr); };
        struct Case {
            const char* what;
            std::function<QX_Status()> cover;
            bool stays;
        };
        const Case cases[] = {
            {"nothing over it", [] { return QX_OK; }, true},
            {"an opaque fill", [&] { return fill(opaque, 300); }, false},
            {"a translucent fill", [&] { return fill(seeThrough, 300); }, true},
            {"an opaque fill over half of it", [&] { return fill(opaque, 130); }, true},
            {"an opaque picture", [&] { return picture(lend(0x7E000001, 210, 50, 4, 0xFF808080)); }, false},
            {"a picture with a see-through middle", [&] { return picture(lend(0x7E000002, 210, 50, 4, 0x00000000)); },
             true},
            {"a clear around it", [&] { return clear({90, 70, 210, 50}); }, false},
            {"a clear beside it", [&] { return clear({400, 70, 100, 50}); }, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(GfxClearLayer(s, layer, 0xFF000000, nullptr, nullptr, nullptr), QX_OK);
            const std::u16string text = u"Covered";
            ASSERT_EQ(GfxDrawText(s, layer, font, reinterpret_cast<const uint16_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()), GFX_POINT(100, 100), 0, 0xFFFFFFFF, 0xFFFF00FF,
                                  nullptr, nullptr),
                      QX_OK);
            ASSERT_EQ(c.cover(), QX_OK);
            ASSERT_EQ(GfxUpdateLayer(s, layer, 1, nullptr, 0), QX_OK);
            const std::string shown = qxtest::slurp(b.board().file("screen/tv.txt"));
            EXPECT_EQ(shown.rfind("frame " + b.ctl("gfx frame") + "\n", 0), 0u) << shown;
            EXPECT_EQ(qxtest::tv_has_text(qxtest::tv_texts(b.board().dir()), "Covered"), c.stays) << shown;
        }
        EXPECT_EQ(GfxClose(s), QX_OK);
    }
    unsetenv("QXGFX_SYS_FONT");
    gfx::reset_for_test();
}
