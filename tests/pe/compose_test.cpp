// The simulated engine's composition of planes: order, rectangles, scaling,
// clipping and alpha, on pictures small enough to reason about pixel by pixel.
#include <gtest/gtest.h>

#include <memory>

#include "sim/cpu1/pe_display_state.h"

using namespace qxsim::cpu1;

namespace {

std::shared_ptr<const Picture> flat(uint32_t w, uint32_t h, uint32_t argb) {
    auto p = std::make_shared<Picture>();
    p->width = w;
    p->height = h;
    p->argb.assign(size_t{w} * h, argb);
    return p;
}

uint32_t at(const Picture& p, uint32_t x, uint32_t y) { return p.argb[size_t{y} * p.width + x]; }

TEST(Compose, PlanesRectanglesAndAlpha) {
    // A 2 x 1 picture: red, then green.
    auto two = std::make_shared<Picture>();
    two->width = 2;
    two->height = 1;
    two->argb = {0xFFFF0000, 0xFF00FF00};

    std::array<PlaneView, kPlanes> planes{};
    // Nothing enabled: black, opaque.
    Picture p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 0, 0), 0xFF000000u);

    // The whole picture over the whole display, scaled: left half red, right half green.
    planes[3] = {true, {}, {}, two};
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(at(p, 3, 3), 0xFFFF0000u);
    EXPECT_EQ(at(p, 4, 0), 0xFF00FF00u);
    EXPECT_EQ(at(p, 7, 3), 0xFF00FF00u);

    // Source rectangle: only the green pixel, into a 2 x 2 destination at (1, 1).
    planes[3] = {true, {1, 0, 1, 1}, {1, 1, 2, 2}, two};
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 0, 0), 0xFF000000u);
    EXPECT_EQ(at(p, 1, 1), 0xFF00FF00u);
    EXPECT_EQ(at(p, 2, 2), 0xFF00FF00u);
    EXPECT_EQ(at(p, 3, 1), 0xFF000000u);

    // A source larger than the picture keeps the scale of the two rectangles:
    // the picture is not stretched over the destination, the rest is empty.
    planes[3] = {true, {0, 0, 4, 2}, {0, 0, 8, 4}, two};
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 1, 1), 0xFFFF0000u);
    EXPECT_EQ(at(p, 2, 0), 0xFF00FF00u);
    EXPECT_EQ(at(p, 3, 1), 0xFF00FF00u);
    EXPECT_EQ(at(p, 4, 0), 0xFF000000u);
    EXPECT_EQ(at(p, 0, 2), 0xFF000000u);

    // A destination running off the display is cut; a source outside the picture shows nothing.
    planes[3] = {true, {}, {6, 2, 10, 10}, two};
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 7, 3), 0xFFFF0000u);
    EXPECT_EQ(at(p, 5, 3), 0xFF000000u);
    planes[3] = {true, {5, 0, 1, 1}, {}, two};
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 0, 0), 0xFF000000u);

    // A higher plane covers a lower one; half-transparent white over red mixes.
    planes[3] = {true, {}, {}, flat(1, 1, 0xFFFF0000)};
    planes[5] = {true, {}, {0, 0, 4, 4}, flat(1, 1, 0x80FFFFFF)};
    planes[6] = {true, {}, {4, 0, 4, 4}, flat(1, 1, 0x00FFFFFF)};
    planes[1] = {true, {}, {}, flat(1, 1, 0xFF0000FF)};
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 0, 0), 0xFFFF8080u);
    EXPECT_EQ(at(p, 5, 0), 0xFFFF0000u);  // fully transparent: what lies below
    // A plane switched off does not count.
    planes[3].enabled = false;
    p = compose_planes(8, 4, planes);
    EXPECT_EQ(at(p, 5, 0), 0xFF0000FFu);
}

TEST(Compose, DisplaySizeByOutputFormat) {
    const struct {
        uint8_t format;
        uint32_t w, h;
    } rows[] = {{9, 720, 480}, {10, 720, 576}, {16, 1280, 720}, {19, 1920, 1080}, {0, 720, 480}, {200, 720, 480}};
    for (const auto& r : rows) {
        uint32_t w = 0, h = 0;
        display_size(r.format, &w, &h);
        EXPECT_EQ(w, r.w) << int{r.format};
        EXPECT_EQ(h, r.h) << int{r.format};
    }
}

}  // namespace
