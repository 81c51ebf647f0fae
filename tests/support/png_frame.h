// Frames of the simulated TV (DIR/screen/tv.png) read back for checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

struct Frame {
    int w = 0, h = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB per pixel, rows top to bottom
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * w + x]; }
    // Pixels of the rectangle [x, x + w) × [y, y + h) for which pred holds.
    template <typename P>
    int count(int x, int y, int cw, int ch, P pred) const {
        int n = 0;
        for (int yy = y; yy < y + ch; ++yy)
            for (int xx = x; xx < x + cw; ++xx)
                if (xx >= 0 && yy >= 0 && xx < w && yy < h && pred(at(xx, yy))) ++n;
        return n;
    }
};

// false when the file is missing or no PNG.
bool read_png(const std::string& path, Frame* out);

// The texts of DIR/screen/tv.txt ("x y text" lines after "frame N").
struct ScreenText {
    int x = 0, y = 0;
    std::string text;
};
bool read_screen_texts(const std::string& dir, uint64_t* frame, std::vector<ScreenText>* texts);

}  // namespace qxtest
