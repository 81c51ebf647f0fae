// What the simulated board's TV shows: the frame the graphics server wrote
// (DIR/screen/tv.png) and the texts on it (DIR/screen/tv.txt, "x y text").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxtest {

struct TvText {
    int x = 0, y = 0;
    std::string text;
};

struct TvFrame {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB per pixel, rows top to bottom
    uint32_t at(uint32_t x, uint32_t y) const { return x < width && y < height ? rgb[y * width + x] : 0xdeadbeef; }
};

// The current frame; false when there is none (or it cannot be read).
bool tv_frame(const std::string& boardDir, TvFrame* out);
std::vector<TvText> tv_texts(const std::string& boardDir);
// True when a text on the TV is TEXT (its control characters left out).
bool tv_has_text(const std::vector<TvText>& texts, const std::string& text);
// Every channel within TOLERANCE.
bool near_rgb(uint32_t got, uint32_t want, int tolerance = 10);
// The bytes of tv.png ("" when there is none): a new frame changes them.
std::string tv_png_bytes(const std::string& boardDir);

// Waits (bounded) until PRED holds for the frame and texts on the TV.
using TvPredicate = std::function<bool(const TvFrame&, const std::vector<TvText>&)>;
bool wait_tv(const std::string& boardDir, const TvPredicate& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(15));
// The texts, one a line, for failure messages.
std::string tv_describe(const std::string& boardDir);

}  // namespace qxtest
