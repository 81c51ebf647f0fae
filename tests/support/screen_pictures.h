// The twelve pictures of the front end's screens, made with ImageMagick: each
// a flat colour of its own (so that a test finds it in the TV frame) with its
// file name written in DejaVu Sans in the top-left corner. The backgrounds are
// 720 x 480 JPEGs (bg2.jpg progressive); the rest are PNGs of several colour
// types. select.png is a frame: opaque border, transparent inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

struct ScreenPicture {
    const char* file;
    uint32_t rgb;  // the flat colour, 0xRRGGBB
    int width, height;
    const char* format;  // ImageMagick output prefix: "JPEG", "PNG24", "PNG8", ...
    bool progressive = false;
    bool frame = false;  // only a border of `rgb`, transparent inside
};

const std::vector<ScreenPicture>& screen_pictures();
// The entry of FILE (throws when there is none).
const ScreenPicture& screen_picture(const std::string& file);
// The flat colour of FILE.
inline uint32_t screen_colour(const std::string& file) { return screen_picture(file).rgb; }

// Writes the pictures into DIR (made when missing); ONLY limits them to the
// files named. Throws when ImageMagick fails.
void make_screen_pictures(const std::string& dir, const std::vector<std::string>& only = {});

// DejaVu Sans, the font of the labels and of the tests' system font.
std::string dejavu_sans();

}  // namespace qxtest
