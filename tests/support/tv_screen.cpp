/*
 * Reads what the simulated board's TV shows from files under BOARD_DIR/screen. tv_frame decodes
 * tv.png through libpng's simplified API into packed 0xRRGGBB pixels, and tv_texts parses tv.txt
 * lines of the form "x y text". wait_tv polls both every 30 ms until a predicate accepts them or
 * the limit passes. tv_has_text and near_rgb are the comparisons predicates use, and tv_describe
 * formats the texts for failure messages. Every call rereads the files, so nothing is cached
 * between calls.
 */
#include "support/tv_screen.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "support/capture.h"

namespace qxtest {

bool tv_frame(const std::string& boardDir, TvFrame* out) {
    const std::string path = boardDir + "/screen/tv.png";
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    // Asking for RGB gives 3 bytes per pixel; a row stride of 0 below means tightly packed rows.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    out->width = img.width;
    out->height = img.height;
    out->rgb.resize(static_cast<size_t>(img.width) * img.height);
    for (size_t i = 0; i < out->rgb.size(); ++i)
        out->rgb[i] = static_cast<uint32_t>(px[3 * i]) << 16 | static_cast<uint32_t>(px[3 * i + 1]) << 8 | px[3 * i + 2];
    return true;
}

std::vector<TvText> tv_texts(const std::string& boardDir) {
    std::vector<TvText> texts;
    std::istringstream in(slurp(boardDir + "/screen/tv.txt"));
    std::string line;
    while (std::getline(in, line)) {
        TvText t;
        std::istringstream l(line);
        // A line whose first two fields are not integers is skipped. Only one separating space is
        // dropped, so "10 20  hi" keeps the text " hi".
        if (!(l >> t.x >> t.y)) continue;
        if (l.peek() == ' ') l.get();
        std::getline(l, t.text);
        texts.push_back(t);
    }
    return texts;
}

bool tv_has_text(const std::vector<TvText>& texts, const std::string& text) {
    for (const auto& t : texts) {
        std::string shown;
        for (char c : t.text)
            if (static_cast<unsigned char>(c) >= 0x20) shown += c;
        if (shown == text) return true;
    }
    return false;
}

bool near_rgb(uint32_t got, uint32_t want, int tolerance) {
    for (int shift : {16, 8, 0}) {
        // Each channel is compared on its own: got 0x102030 against 0x0a2030 differs by 6 in red,
        // within the default 10.
        int a = static_cast<int>((got >> shift) & 0xff), b = static_cast<int>((want >> shift) & 0xff);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

std::string tv_png_bytes(const std::string& boardDir) { return slurp(boardDir + "/screen/tv.png"); }

bool wait_tv(const std::string& boardDir, const TvPredicate& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        TvFrame f;
        // Texts are read only once a frame decodes. The deadline is checked after each try, so
        // even a zero limit makes one attempt.
        if (tv_frame(boardDir, &f) && pred(f, tv_texts(boardDir))) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

std::string tv_describe(const std::string& boardDir) {
    std::string s = "texts on the TV:\n";
    for (const auto& t : tv_texts(boardDir)) s += "  " + std::to_string(t.x) + " " + std::to_string(t.y) + " " + t.text + "\n";
    return s;
}

}  // namespace qxtest
