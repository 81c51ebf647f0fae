/*
 * Holds the fixed table of screen pictures and turns it into ImageMagick convert command lines,
 * one per picture, which made_once runs for the directory. Each picture is a flat fill labelled
 * with its file name, or, for a frame entry, a 6-pixel outline on a transparent canvas. The format
 * field picks the writer and its extra options. All the words of all the commands form the recipe
 * handed to made_once.
 */
#include "support/screen_pictures.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/package_fixture.h"

namespace qxtest {

const std::vector<ScreenPicture>& screen_pictures() {
    // A function-local static built on the first call, so the returned reference stays valid for
    // the rest of the program. The fields are, in order: file, colour, width, height, format,
    // progressive, frame.
    static const std::vector<ScreenPicture> kPictures = {
        {"bg.jpg", 0x204060, 720, 480, "JPEG"},
        {"bg2.jpg", 0x206040, 720, 480, "JPEG", true},
        {"bg3.jpg", 0x603020, 720, 480, "JPEG"},
        {"img1.png", 0xc04040, 220, 60, "PNG24"},
        {"img2.png", 0x40c040, 220, 60, "PNG8"},
        {"img3.png", 0x4040c0, 220, 60, "PNG32"},
        {"img4.png", 0x40c0c0, 220, 60, "PNG48"},
        {"return1.png", 0x808080, 120, 40, "PNG"},  // greyscale colour type
        {"return2.png", 0xe08020, 120, 40, "PNG24"},
        {"select.png", 0xf0c000, 300, 25, "PNG32", false, true},
        {"cancel1.png", 0x8040a0, 120, 40, "PNG8"},
        {"cancel2.png", 0xa0a020, 120, 40, "PNG64"},
    };
    return kPictures;
}

const ScreenPicture& screen_picture(const std::string& file) {
    for (const auto& p : screen_pictures())
        if (file == p.file) return p;
    // The lookup is a linear scan; a name not in the table throws.
    throw std::runtime_error("no screen picture " + file);
}

std::string dejavu_sans() { return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"; }

namespace {

std::string hex(uint32_t rgb) {
    char b[8];
    // Masks to 24 bits and prints six lowercase hex digits, e.g. 0x204060 becomes "#204060"; the
    // 8-byte buffer holds '#', six digits and the terminating NUL.
    std::snprintf(b, sizeof b, "#%06x", rgb & 0xffffff);
    return b;
}

}  // namespace

void make_screen_pictures(const std::string& dir, const std::vector<std::string>& only) {
    const std::string convert = find_program("convert");
    std::vector<std::vector<std::string>> steps;
    std::string recipe;
    for (const auto& p : screen_pictures()) {
        // An empty only list keeps every picture.
        if (!only.empty() && std::find(only.begin(), only.end(), p.file) == only.end()) continue;
        const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
        std::vector<std::string> argv = {convert, "-size", size};
        if (p.frame) {
            // The outline runs corner to corner, e.g. select.png (300 x 25) draws "rectangle 0,0
            // 299,24".
            argv.insert(argv.end(), {"xc:none", "-fill", "none", "-stroke", hex(p.rgb), "-strokewidth", "6", "-draw",
                                     "rectangle 0,0 " + std::to_string(p.width - 1) + "," +
                                         std::to_string(p.height - 1)});
        } else {
            argv.push_back("xc:" + hex(p.rgb));
            // Labels are 18 points on pictures at least 100 pixels tall (the 480-high backgrounds)
            // and 10 points on the rest.
            const int pt = p.height >= 100 ? 18 : 10;
            argv.insert(argv.end(), {"-font", dejavu_sans(), "-pointsize", std::to_string(pt), "-fill",
                                     "white", "-gravity", "northwest", "-annotate", "+4+3", p.file});
        }
        std::string format = p.format;
        if (format == "JPEG") {
            // 1x1 sampling turns off chroma subsampling; Plane interlace writes the progressive
            // JPEG.
            argv.insert(argv.end(), {"-quality", "95", "-sampling-factor", "1x1"});
            if (p.progressive) argv.insert(argv.end(), {"-interlace", "Plane"});
        } else if (format == "PNG") {
            // A bare "PNG" is forced to greyscale, colour type 0.
            argv.insert(argv.end(), {"-colorspace", "Gray", "-define", "png:color-type=0"});
        }
        argv.push_back(format + ":" + kMadeDir + "/" + p.file);
        // Every word goes into the recipe, so changing an option or a table entry changes the
        // recipe given to made_once.
        for (const auto& word : argv) recipe += word + '\n';
        steps.push_back(std::move(argv));
    }
    made_once(recipe, dir, [&](const std::string& into) {
        for (const auto& argv : steps) run_tool(in_made_dir(argv, into));
    });
}

}  // namespace qxtest
