/*
 * Runs the image tools and reads pixels back for decoder tests. Every tool goes through run_out,
 * which throws with the tool's stderr on a nonzero status or a 60-second timeout. convert_picture
 * passes its command through made_once, so each distinct picture is made once per build tree and
 * copied to its destination. reference_rgba and read_png_rgba both give 8-bit RGBA, which
 * same_pixels compares channel by channel.
 */
#include "support/imgdec_fixture.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/package_fixture.h"
#include "support/subprocess.h"

namespace qxtest {

namespace {

std::string run_out(const std::vector<std::string>& argv) {
    RunOptions opt;
    opt.timeout = std::chrono::seconds(60);
    RunResult r = run(argv, opt);
    if (r.status != 0 || r.timedOut)
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
    return r.out;
}

}  // namespace

void convert_picture(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("convert_picture: no output");
    // The output, "[FORMAT:]PATH", is made once per build tree (made_once):
    // the recipe is the command line with the output's directory left out and
    // the bytes of every input file in place of its path.
    std::vector<std::string> argv = {find_program("convert")};
    // The recipe begins with the path of convert that was found, so a different convert gives a
    // different recipe.
    std::string recipe = argv[0] + '\n';
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        argv.push_back(args[i]);
        // Drops a "[...]" selector before the file test, e.g. "in.gif[0]" is checked as "in.gif"
        // and recorded as "file:[0]:" followed by the file's bytes.
        const std::string path = args[i].substr(0, args[i].find('['));
        std::error_code ec;
        if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
            const std::vector<uint8_t> bytes = file_bytes(path);
            recipe += "file:" + args[i].substr(path.size()) + ':';
            recipe.append(bytes.begin(), bytes.end());
        } else {
            recipe += args[i];
        }
        recipe += '\n';
    }
    const std::string& out = args.back();
    const size_t colon = out.find(':');
    // A format prefix counts only when a colon comes before any slash: "png32:out/a.png" gives
    // "png32:", while "dir/a:b.png" gives no prefix.
    const std::string prefix = colon == std::string::npos || out.find('/') < colon ? "" : out.substr(0, colon + 1);
    const std::filesystem::path path = out.substr(prefix.size());
    const std::string name = path.filename().string();
    // The output goes to kMadeDir/NAME, which in_made_dir swaps for the directory that made_once
    // hands to the maker.
    argv.push_back(prefix + kMadeDir + "/" + name);
    recipe += argv.back();
    // Files are copied into the output's own directory, or into "." when the output has no
    // directory part.
    made_once(recipe, path.parent_path().empty() ? "." : path.parent_path().string(),
              [&](const std::string& into) { run_out(in_made_dir(argv, into)); });
}

void cjpeg_picture(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    std::vector<std::string> argv = {find_program("cjpeg")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The input comes last, after -outfile and its path.
    argv.insert(argv.end(), {"-outfile", out, in});
    run_out(argv);
}

void exiftool_edit(const std::vector<std::string>& args, const std::string& file) {
    std::vector<std::string> argv = {find_program("exiftool"), "-q", "-overwrite_original"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    run_out(argv);
}

Rgba reference_rgba(const std::string& file) {
    Rgba r;
    // "[0]" selects the first frame, and the format prints "WIDTH HEIGHT".
    std::string size = run_out({find_program("identify"), "-format", "%w %h", file + "[0]"});
    if (std::sscanf(size.c_str(), "%u %u", &r.width, &r.height) != 2)
        throw std::runtime_error("identify: " + size);
    std::string px = run_out({find_program("convert"), file + "[0]", "-depth", "8", "rgba:-"});
    r.px.assign(px.begin(), px.end());
    // The byte count must equal width * height * 4, e.g. a 3 x 2 picture gives 24 bytes.
    if (r.px.size() != size_t{r.width} * r.height * 4)
        throw std::runtime_error("convert gave " + std::to_string(r.px.size()) + " bytes for " + size);
    return r;
}

bool read_png_rgba(const std::string& file, Rgba* out, std::string* error) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) {
        *error = img.message;
        return false;
    }
    // The output format is set between begin_read and finish_read, so libpng converts whatever the
    // file holds to RGBA.
    img.format = PNG_FORMAT_RGBA;
    out->width = img.width;
    out->height = img.height;
    out->px.assign(PNG_IMAGE_SIZE(img), 0);
    // Row stride 0 asks for packed rows, and no background colour or colour map is passed.
    if (!png_image_finish_read(&img, nullptr, out->px.data(), 0, nullptr)) {
        *error = img.message;
        // Freed only on this path. On failure of begin_read or success of finish_read, libpng has
        // already released the image.
        png_image_free(&img);
        return false;
    }
    return true;
}

Rgba argb_to_rgba(uint32_t width, uint32_t height, const std::vector<uint32_t>& argb) {
    Rgba r;
    r.width = width;
    r.height = height;
    r.px.resize(argb.size() * 4);
    for (size_t i = 0; i < argb.size(); ++i) {
        // 0xAARRGGBB becomes R, G, B, A, e.g. 0x80ff0000 gives bytes ff 00 00 80.
        r.px[4 * i] = static_cast<uint8_t>(argb[i] >> 16);
        r.px[4 * i + 1] = static_cast<uint8_t>(argb[i] >> 8);
        r.px[4 * i + 2] = static_cast<uint8_t>(argb[i]);
        r.px[4 * i + 3] = static_cast<uint8_t>(argb[i] >> 24);
    }
    return r;
}

::testing::AssertionResult same_pixels(const Rgba& got, const Rgba& want, int tolerance) {
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << " x " << got.height << ", want "
                                             << want.width << " x " << want.height;
    // Equal sizes do not guarantee equal buffers, so the byte count is checked on its own before
    // indexing both.
    if (got.px.size() != want.px.size())
        return ::testing::AssertionFailure() << "pixel bytes differ in number";
    for (size_t i = 0; i < got.px.size(); ++i) {
        if (std::abs(int{got.px[i]} - int{want.px[i]}) > tolerance) {
            // p is the pixel's index, giving x = p % width and y = p / width. The channel index 0
            // to 3 stands for R, G, B, A.
            size_t p = i / 4;
            return ::testing::AssertionFailure()
                   << "pixel (" << p % got.width << ", " << p / got.width << ") channel " << i % 4 << ": "
                   << int{got.px[i]} << ", want " << int{want.px[i]} << " (tolerance " << tolerance << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file. A file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked once, after the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace qxtest
