/*
 * Reads back a PNG frame through libpng's simplified API as packed 0xRRGGBB pixels, and parses the
 * text listing beside it, whose first line gives the frame number. Both functions return false on
 * failure, but std::stoull throws on a malformed frame number.
 */
#include "support/png_frame.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace qxtest {

bool read_png(const std::string& path, Frame* out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    // Setting the format after begin_read asks libpng to convert whatever the file holds to 8-bit
    // RGB, so the buffer has 3 bytes per pixel.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return false;
    out->w = static_cast<int>(img.width);
    out->h = static_cast<int>(img.height);
    out->rgb.resize(static_cast<size_t>(out->w) * out->h);
    // Pixel i packs bytes 3i, 3i+1 and 3i+2, e.g. 0x20, 0x40, 0x60 give 0x204060.
    for (size_t i = 0; i < out->rgb.size(); ++i)
        out->rgb[i] = uint32_t{buf[3 * i]} << 16 | uint32_t{buf[3 * i + 1]} << 8 | buf[3 * i + 2];
    return true;
}

bool read_screen_texts(const std::string& dir, uint64_t* frame, std::vector<ScreenText>* texts) {
    std::ifstream in(dir + "/screen/tv.txt");
    std::string line;
    // The text after the 6-character "frame " prefix is the frame number.
    if (!std::getline(in, line) || line.rfind("frame ", 0) != 0) return false;
    *frame = std::stoull(line.substr(6));
    texts->clear();
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ScreenText t;
        // Lines that do not start with two integers are skipped.
        if (!(ls >> t.x >> t.y)) continue;
        std::getline(ls, t.text);
        // Only the one separating space is dropped, so any further leading spaces stay in the
        // text.
        if (!t.text.empty() && t.text[0] == ' ') t.text.erase(0, 1);
        texts->push_back(t);
    }
    return true;
}

}  // namespace qxtest
