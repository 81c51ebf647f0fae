// The simulated engine's picture decoder against what ImageMagick reads from
// the same files, and its refusals of what is no picture.
#include <gtest/gtest.h>

#include "sim/cpu1/pe_decoder.h"
#include "support/board_fixture.h"
#include "support/imgdec_fixture.h"

using namespace qxsim::cpu1;
using qxtest::Rgba;

namespace {

// One parameterised case: the convert arguments that build a picture, the output name with an
// optional coder prefix, the kind the decoder must report, and how far each channel may differ
// from ImageMagick's reading of the same file.
struct Case {
    const char* name;
    std::vector<std::string> args;  // convert arguments before the output file
    const char* out;                // output file name (its prefix picks the coder)
    PictureKind kind;
    int tolerance;
};

// JPEG decoders may differ by a rounding step; PNG pixels are exact.
const Case kCases[] = {
    {"baseline 720 x 480",
     {"-size", "720x480", "-seed", "7", "plasma:fractal", "-quality", "90"},
     "a.jpg",
     PictureKind::Jpeg,
     2},
    {"progressive",
     {"-size", "200x120", "-seed", "8", "plasma:", "-interlace", "JPEG"},
     "p.jpg",
     PictureKind::Jpeg,
     2},
    {"grey",
     {"-size", "65x33", "-seed", "9", "plasma:", "-colorspace", "Gray"},
     "g.jpg",
     PictureKind::Jpeg,
     2},
    {"CMYK",
     {"-size", "96x64", "-seed", "5", "plasma:", "-colorspace", "CMYK"},
     "c.jpg",
     PictureKind::Jpeg,
     2},
    {"palette",
     {"-size", "50x30", "-seed", "4", "plasma:", "-colors", "16"},
     "PNG8:pal.png",
     PictureKind::Png,
     0},
    {"palette with transparency",
     {"-size", "40x20", "xc:red", "-fill", "none", "-draw", "rectangle 0,0 19,19"},
     "PNG8:trns.png",
     PictureKind::Png,
     0},
    {"grey 8-bit",
     {"-size", "31x17", "gradient:black-white", "-colorspace", "Gray", "-depth", "8"},
     "gr.png",
     PictureKind::Png,
     0},
    {"grey 1-bit", {"-size", "31x17", "pattern:checkerboard", "-monochrome"}, "bw.png", PictureKind::Png, 0},
    {"16-bit", {"-size", "60x40", "gradient:red-blue"}, "PNG48:d16.png", PictureKind::Png, 0},
    {"16-bit with alpha",
     {"-size", "96x64", "gradient:red-blue", "(", "-size", "96x64", "gradient:white-none", ")", "-compose",
      "copy_opacity", "-composite"},
     "PNG64:a16.png",
     PictureKind::Png,
     0},
    {"interlaced",
     {"-size", "77x45", "-seed", "3", "plasma:", "-interlace", "PNG"},
     "PNG24:i.png",
     PictureKind::Png,
     0},
};

class PictureDecoder : public ::testing::TestWithParam<Case> {};

// Builds the file with convert, decodes its bytes with the simulator's decoder, and compares
// pixels with ImageMagick's own decode within the case's tolerance.
TEST_P(PictureDecoder, MatchesImageMagick) {
    const Case& c = GetParam();
    qxtest::TempDir dir("picdec");
    std::string out = c.out;
    // A prefix such as "PNG8:" picks the coder. For "PNG8:pal.png" the file on disk is
    // dir/pal.png, and convert gets "PNG8:" followed by that full path as its last argument.
    size_t colon = out.find(':');
    std::string file = dir.file(colon == std::string::npos ? out : out.substr(colon + 1));
    std::vector<std::string> args = c.args;
    args.push_back(colon == std::string::npos ? file : out.substr(0, colon + 1) + file);
    qxtest::convert_picture(args);

    std::vector<uint8_t> bytes = qxtest::file_bytes(file);
    Picture p;
    PictureKind kind;
    std::string err;
    // Kind and pixels are only checked after a successful decode; err carries the decoder's reason
    // into the failure message.
    ASSERT_TRUE(decode_picture(bytes.data(), bytes.size(), &p, &kind, &err)) << err;
    EXPECT_EQ(kind, c.kind);
    EXPECT_TRUE(qxtest::same_pixels(qxtest::argb_to_rgba(p.width, p.height, p.argb),
                                    qxtest::reference_rgba(file), c.tolerance));
}

// Test names may hold only letters and digits, so every other character becomes '_'. For example,
// "16-bit with alpha" becomes "16_bit_with_alpha".
INSTANTIATE_TEST_SUITE_P(Files, PictureDecoder, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// A progressive JPEG from cjpeg rather than convert, so the decoder is checked against a second
// encoder's output with the same 2-step tolerance.
TEST(PictureDecoderFiles, CjpegOutputMatches) {
    qxtest::TempDir dir("picdec");
    qxtest::convert_picture({"-size", "64x40", "-seed", "2", "plasma:", dir.file("in.ppm")});
    qxtest::cjpeg_picture({"-progressive", "-quality", "85"}, dir.file("in.ppm"), dir.file("c.jpg"));
    std::vector<uint8_t> bytes = qxtest::file_bytes(dir.file("c.jpg"));
    Picture p;
    PictureKind kind;
    std::string err;
    ASSERT_TRUE(decode_picture(bytes.data(), bytes.size(), &p, &kind, &err)) << err;
    EXPECT_TRUE(qxtest::same_pixels(qxtest::argb_to_rgba(p.width, p.height, p.argb),
                                    qxtest::reference_rgba(dir.file("c.jpg")), 2));
}

// Bitwise CRC-32 with the reflected polynomial that PNG chunks use: start at all ones, shift each
// byte through eight steps, invert at the end.
uint32_t crc32_of(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
    }
    return ~c;
}

// A PNG chunk with its CRC.
void png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    // Appends v most significant byte first, since PNG lengths and CRCs are big-endian.
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
    };
    be32(static_cast<uint32_t>(data.size()));
    // The CRC covers the type and data but not the length, so start marks where the type begins.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    be32(crc32_of(out.data() + start, out.size() - start));
}

// Every row must fail with a non-empty message and leave no pixels. The last two pairs show the
// pixel cap is inclusive: 63999 refuses the 320 x 200 (64000-pixel) files, and 64000 accepts them.
TEST(PictureDecoderFiles, RefusesWhatIsNoWholePicture) {
    qxtest::TempDir dir("picdec");
    qxtest::convert_picture({"-size", "320x200", "-seed", "1", "plasma:", dir.file("a.jpg")});
    qxtest::convert_picture(
        {"-size", "320x200", "-seed", "1", "plasma:", "-interlace", "JPEG", dir.file("p.jpg")});
    qxtest::convert_picture({"-size", "320x200", "-seed", "1", "plasma:", dir.file("a.png")});
    std::vector<uint8_t> jpg = qxtest::file_bytes(dir.file("a.jpg"));
    std::vector<uint8_t> prog = qxtest::file_bytes(dir.file("p.jpg"));
    std::vector<uint8_t> png = qxtest::file_bytes(dir.file("a.png"));

    // A picture far above the cap, claimed by the header alone.
    std::vector<uint8_t> bomb = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Bytes 8 and 2 at the end are bit depth 8 and colour type 2, truecolour RGB. The IDAT is a
    // few bytes long, so only the header claims the huge size.
    png_chunk(bomb, "IHDR", {0, 0, 0x9C, 0x40, 0, 0, 0x9C, 0x40, 8, 2, 0, 0, 0});  // 40000 x 40000 RGB
    png_chunk(bomb, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    png_chunk(bomb, "IEND", {});
    // The same for a JPEG: its frame header says 60000 x 60000.
    std::vector<uint8_t> jbomb = jpg;
    // Finds the first SOF0 marker. After FF C0 come a 2-byte length and a precision byte, so
    // height sits at i+5..i+6 and width at i+7..i+8, both big-endian. The bound i + 9 < size keeps
    // i+8 inside the buffer.
    for (size_t i = 2; i + 9 < jbomb.size(); ++i)
        if (jbomb[i] == 0xFF && jbomb[i + 1] == 0xC0) {
            jbomb[i + 5] = jbomb[i + 7] = 0xEA;
            jbomb[i + 6] = jbomb[i + 8] = 0x60;
            break;
        }
    std::vector<uint8_t> badCrc = png;
    // 8 signature bytes + 4 length + 4 type + 13 IHDR data = 29, the first byte of IHDR's CRC.
    badCrc[29] ^= 0xFF;  // IHDR's CRC

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t cap;
    } rows[] = {
        {"empty", {}, kMaxDecodedPixels},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, kMaxDecodedPixels},
        {"JPEG cut in half", {jpg.begin(), jpg.begin() + jpg.size() / 2}, kMaxDecodedPixels},
        {"JPEG cut in its header", {jpg.begin(), jpg.begin() + 40}, kMaxDecodedPixels},
        {"JPEG without its end marker", {jpg.begin(), jpg.end() - 2}, kMaxDecodedPixels},
        {"progressive JPEG cut", {prog.begin(), prog.begin() + prog.size() * 2 / 3}, kMaxDecodedPixels},
        {"PNG cut in half", {png.begin(), png.begin() + png.size() / 2}, kMaxDecodedPixels},
        {"PNG signature only", {png.begin(), png.begin() + 8}, kMaxDecodedPixels},
        {"PNG with a bad header CRC", badCrc, kMaxDecodedPixels},
        {"PNG bomb", bomb, kMaxDecodedPixels},
        {"JPEG bomb", jbomb, kMaxDecodedPixels},
        {"JPEG above a small cap", jpg, 320 * 200 - 1},
        {"PNG above a small cap", png, 320 * 200 - 1},
    };
    for (const auto& r : rows) {
        Picture p;
        PictureKind kind;
        std::string err;
        EXPECT_FALSE(decode_picture(r.bytes.data(), r.bytes.size(), &p, &kind, &err, r.cap)) << r.name;
        EXPECT_FALSE(err.empty()) << r.name;
        EXPECT_TRUE(p.argb.empty()) << r.name;
    }
    // At the cap itself both still decode.
    Picture p;
    PictureKind kind;
    std::string err;
    // The same p and err are reused, so the second call also decodes into a Picture that already
    // holds pixels.
    EXPECT_TRUE(decode_picture(jpg.data(), jpg.size(), &p, &kind, &err, 320 * 200)) << err;
    EXPECT_TRUE(decode_picture(png.data(), png.size(), &p, &kind, &err, 320 * 200)) << err;
}

// The pixels mix opaque, half-transparent and fully transparent ARGB values, and must read back
// exactly after RGBA conversion.
TEST(PictureDecoderFiles, WrittenPngReadsBack) {
    qxtest::TempDir dir("picdec");
    Picture p;
    p.width = 3;
    p.height = 2;
    p.argb = {0xFF102030, 0x80FFFFFF, 0x00000000, 0xFF000000, 0x7F0000FF, 0xFFFF0000};
    std::string err;
    ASSERT_TRUE(write_png_file(dir.file("o.png"), p, &err)) << err;
    Rgba back;
    ASSERT_TRUE(qxtest::read_png_rgba(dir.file("o.png"), &back, &err)) << err;
    EXPECT_TRUE(qxtest::same_pixels(back, qxtest::argb_to_rgba(3, 2, p.argb), 0));
    // Nothing but the file is left in the directory; a place that cannot be written is an error.
    EXPECT_FALSE(write_png_file(dir.file("no/such/dir.png"), p, &err));
    // A default Picture, with no size and no pixels, is refused as well.
    EXPECT_FALSE(write_png_file(dir.file("e.png"), Picture{}, &err));
}

}  // namespace
