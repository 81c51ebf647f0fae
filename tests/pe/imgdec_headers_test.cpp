// The image decoder agent's local helpers on files made by ImageMagick and
// exiftool, and on hand-made bytes where a tool would not make the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pe/ImgDecAgent.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/imgdec_fixture.h"
#include "support/package_fixture.h"
#include "support/subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds every picture once per suite in a temporary directory with ImageMagick and exiftool, so
// the tests need both tools. dir_ is static so that the static helper file() can reach it from
// each test.
class ImgDecHeaders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new qxtest::TempDir("imgdec");
        auto f = [](const char* n) { return dir_->file(n); };
        // An interlaced JPEG has a progressive frame; JpegFiles expects flags 0 for it, the same
        // as for the CMYK file.
        qxtest::convert_picture(
            {"-size", "640x480", "-seed", "1", "plasma:", "-interlace", "JPEG", f("sof2.jpg")});
        qxtest::convert_picture({"-size", "64x48", "-seed", "2", "plasma:", f("rgb.jpg")});
        qxtest::convert_picture(
            {"-size", "64x48", "-seed", "2", "plasma:", "-colorspace", "CMYK", f("cmyk.jpg")});
        qxtest::convert_picture(
            {"-size", "64x48", "-seed", "2", "plasma:", "-colorspace", "Gray", f("grey.jpg")});
        qxtest::convert_picture({"-size", "32x24", "xc:blue", f("thumb.jpg")});
        // These four start as byte copies of rgb.jpg and are then edited in place. They keep its
        // 64 x 48 size and differ only in their EXIF data.
        for (const char* n : {"mm.jpg", "ii.jpg", "exif.jpg", "nothumb.jpg"})
            qxtest::write_bytes(f(n), qxtest::file_bytes(f("rgb.jpg")));
        qxtest::exiftool_edit({"-ExifByteOrder=MM", "-Orientation#=6"}, f("mm.jpg"));
        qxtest::exiftool_edit({"-ExifByteOrder=II", "-Orientation#=8"}, f("ii.jpg"));
        // exif.jpg gets orientation 3, a date and thumb.jpg as its embedded thumbnail.
        // ExifThumbnailAndDate checks the date and the thumbnail bytes.
        qxtest::exiftool_edit({"-ExifByteOrder=II", "-Orientation#=3", "-ModifyDate=2024:05:06 07:08:09",
                               "-ThumbnailImage<=" + f("thumb.jpg")},
                              f("exif.jpg"));
        qxtest::exiftool_edit({"-ModifyDate=2023:01:02 03:04:05"}, f("nothumb.jpg"));
        // A 21 x 13 gradient with an alpha gradient, written as interlaced PNG64. Png expects bit
        // depth 16, colour type 6 and interlace 1 for it.
        qxtest::convert_picture({"-size", "21x13", "gradient:red-blue", "(", "-size", "21x13",
                                 "gradient:white-none", ")", "-compose", "copy_opacity", "-composite",
                                 "-interlace", "PNG", "PNG64:" + f("a16.png")});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const char* n) { return dir_->file(n); }
    static qxtest::TempDir* dir_;
};
qxtest::TempDir* ImgDecHeaders::dir_ = nullptr;

TEST_F(ImgDecHeaders, JpegFiles) {
    // Expected flags and orientation per file: IMGDEC_JPEG_FLAG_NOT_CMYK for the RGB and grey
    // files and 0 for the CMYK and progressive ones. Orientation is 0 where exiftool set none.
    const struct {
        const char* file;
        uint32_t flags, orientation, width, height;
    } rows[] = {
        {"sof2.jpg", 0, 0, 640, 480},
        {"rgb.jpg", IMGDEC_JPEG_FLAG_NOT_CMYK, 0, 64, 48},
        {"cmyk.jpg", 0, 0, 64, 48},
        {"grey.jpg", IMGDEC_JPEG_FLAG_NOT_CMYK, 0, 64, 48},
        {"mm.jpg", IMGDEC_JPEG_FLAG_NOT_CMYK, 6, 64, 48},
        {"ii.jpg", IMGDEC_JPEG_FLAG_NOT_CMYK, 8, 64, 48},
        {"exif.jpg", IMGDEC_JPEG_FLAG_NOT_CMYK, 3, 64, 48},
    };
    for (const auto& r : rows) {
        Bytes b = qxtest::file_bytes(file(r.file));
        // The sentinels 0xDEAD and orientation 99 show that the parser writes every output,
        // including an orientation of 0 for files without EXIF.
        uint32_t flags = 0xDEAD;
        ImgDec_JpegInfo info = {99, 0, 0};
        ASSERT_EQ(ImgDec_ParseJpegHeader(b.data(), static_cast<uint32_t>(b.size()), &flags, &info), QX_OK)
            << r.file;
        EXPECT_EQ(flags, r.flags) << r.file;
        EXPECT_EQ(info.orientation, r.orientation) << r.file;
        EXPECT_EQ(info.width, r.width) << r.file;
        EXPECT_EQ(info.height, r.height) << r.file;
        // Without info the flags still come.
        flags = 0xDEAD;
        // A null info pointer is accepted and changes nothing about the flags.
        EXPECT_EQ(ImgDec_ParseJpegHeader(b.data(), static_cast<uint32_t>(b.size()), &flags, nullptr), QX_OK);
        EXPECT_EQ(flags, r.flags) << r.file;
    }
}

// Every prefix of a JPEG with EXIF data lives in a buffer of exactly its size,
// so that AddressSanitizer sees a read past its end.
TEST_F(ImgDecHeaders, EveryCutOfAnExifJpeg) {
    for (const char* name : {"exif.jpg", "mm.jpg"}) {
        Bytes whole = qxtest::file_bytes(file(name));
        uint32_t flags = 0;
        ImgDec_JpegInfo full{};
        ASSERT_EQ(ImgDec_ParseJpegHeader(whole.data(), static_cast<uint32_t>(whole.size()), &flags, &full),
                  QX_OK);
        bool reachedFrame = false;
        // Grows the cut one byte at a time until the parser no longer reports it as cut, then
        // compares that answer with the whole file's. reachedFrame ends the loop at that point.
        for (size_t n = 1; n <= whole.size() && !reachedFrame; ++n) {
            Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            ImgDec_JpegInfo info{};
            flags = 0;
            QX_Status rc = ImgDec_ParseJpegHeader(cut.data(), static_cast<uint32_t>(n), &flags, &info);
            // Fewer than 2 bytes cannot hold the start marker and are refused outright.
            if (n < 2) {
                EXPECT_EQ(rc, QX_ERR_BAD_ARGUMENT);
                continue;
            }
            ASSERT_EQ(rc, QX_OK) << name << " cut at " << n;
            // IMGDEC_JPEG_FLAG_CUT on its own means the bytes ran out before the frame, so a
            // longer cut is tried.
            if (flags == IMGDEC_JPEG_FLAG_CUT) continue;
            EXPECT_EQ(flags, IMGDEC_JPEG_FLAG_NOT_CMYK) << n;
            EXPECT_EQ(info.width, full.width);
            EXPECT_EQ(info.orientation, full.orientation) << name << " cut at " << n;
            // The first complete answer must already give the whole file's width and orientation.
            reachedFrame = true;
        }
        EXPECT_TRUE(reachedFrame) << name;
    }
}

// A JPEG start, an APP1 "Exif" segment holding a TIFF header and one IFD, and
// a baseline frame of 16 x 8 with 3 components.
Bytes exif_jpeg(bool little, uint32_t ifdOffset, uint16_t count, uint16_t app1Length = 0) {
    // TIFF header: the byte-order mark, then 42 written in that order. u16 and u32 append every
    // later field in the same order.
    Bytes t = little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    auto u16 = [&](uint16_t v) {
        if (little)
            t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
        else
            t.insert(t.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
        if (little)
            t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else
            t.insert(t.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    // The IFD offset is counted from the start of the TIFF header, so 8 points just past the
    // header.
    u32(ifdOffset);
    u16(count);
    // One 12-byte entry: tag 0x0112, type 3, count 1, and a 4-byte value field holding 6 in its
    // first two bytes and 0 in the rest.
    u16(0x0112), u16(3), u32(1), u16(6), u16(0);  // orientation 6
    // Offset of the next IFD: 0, so there is none.
    u32(0);
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE1};
    // The APP1 length counts its own 2 bytes, the 6 of "Exif\0\0" and the TIFF bytes. With one
    // entry t holds 4+4+2+12+4 = 26 bytes, so len = 34. A non-zero app1Length replaces it, to make
    // a segment shorter than its contents.
    uint16_t len = app1Length ? app1Length : static_cast<uint16_t>(2 + 6 + t.size());
    b.insert(b.end(), {uint8_t(len >> 8), uint8_t(len), 'E', 'x', 'i', 'f', 0, 0});
    b.insert(b.end(), t.begin(), t.end());
    // Baseline frame: length 17, precision 8, height 8, width 16 and 3 components, each with an
    // id, a sampling byte and a table number.
    b.insert(b.end(), {0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    return b;
}

TEST_F(ImgDecHeaders, JpegBytes) {
    // Each row gives the bytes, the expected status and, for QX_OK only, the flags and
    // orientation. The "entry outside the segment" row uses length 2+6+8+2 = 18, which covers the
    // TIFF header, the IFD offset and the entry count but not the entry itself.
    const struct {
        const char* name;
        Bytes bytes;
        QX_Status rc;
        uint32_t flags, orientation;
    } rows[] = {
        {"little-endian EXIF", exif_jpeg(true, 8, 1), QX_OK, IMGDEC_JPEG_FLAG_NOT_CMYK, 6},
        {"big-endian EXIF", exif_jpeg(false, 8, 1), QX_OK, IMGDEC_JPEG_FLAG_NOT_CMYK, 6},
        {"IFD offset that would wrap", exif_jpeg(true, 0xFFFFFFF8u, 1), QX_OK, IMGDEC_JPEG_FLAG_NOT_CMYK, 0},
        {"entry count past the segment", exif_jpeg(false, 8, 0xFFFF), QX_OK, IMGDEC_JPEG_FLAG_NOT_CMYK, 6},
        {"no entries", exif_jpeg(true, 8, 0), QX_OK, IMGDEC_JPEG_FLAG_NOT_CMYK, 0},
        // The segment ends before the entry: its bytes are not read as EXIF,
        // and the walk then meets no marker where the segment ends.
        {"entry outside the segment", exif_jpeg(true, 8, 1, 2 + 6 + 8 + 2), QX_ERR_BAD_ARGUMENT, 0, 0},
        {"not a JPEG", {0xFF, 0xD9, 0xFF, 0xC0}, QX_ERR_BAD_ARGUMENT, 0, 0},
        {"one byte", {0xFF}, QX_ERR_BAD_ARGUMENT, 0, 0},
        {"no marker", {0xFF, 0xD8, 0x00, 0xC0, 0, 17}, QX_ERR_BAD_ARGUMENT, 0, 0},
        {"segment length 0", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0xFF, 0xC0}, QX_ERR_BAD_ARGUMENT, 0, 0},
        {"segment length 1", {0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0xFF, 0xC0}, QX_ERR_BAD_ARGUMENT, 0, 0},
        {"start only", {0xFF, 0xD8}, QX_OK, IMGDEC_JPEG_FLAG_CUT, 0},
        {"cut in the first segment",
         {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F'},
         QX_OK,
         IMGDEC_JPEG_FLAG_CUT,
         0},
        {"frame fields cut", {0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 1, 0xE0}, QX_OK, IMGDEC_JPEG_FLAG_CUT, 0},
        {"progressive frame", {0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 1, 0xE0, 2, 0x80}, QX_OK, 0, 0},
    };
    for (const auto& r : rows) {
        // The sentinel 0x12345 shows that flags is written. Rows expecting an error skip the
        // output checks.
        uint32_t flags = 0x12345;
        ImgDec_JpegInfo info{};
        EXPECT_EQ(
            ImgDec_ParseJpegHeader(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &flags, &info),
            r.rc)
            << r.name;
        if (r.rc != QX_OK) continue;
        EXPECT_EQ(flags, r.flags) << r.name;
        EXPECT_EQ(info.orientation, r.orientation) << r.name;
    }
    Bytes ok = exif_jpeg(true, 8, 1);
    uint32_t flags = 0;
    // Null data, zero length and null flags are each refused; info may be null.
    EXPECT_EQ(ImgDec_ParseJpegHeader(nullptr, 4, &flags, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDec_ParseJpegHeader(ok.data(), 0, &flags, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDec_ParseJpegHeader(ok.data(), static_cast<uint32_t>(ok.size()), nullptr, nullptr),
              QX_ERR_BAD_ARGUMENT);
    ImgDec_JpegInfo info{};
    ASSERT_EQ(ImgDec_ParseJpegHeader(ok.data(), static_cast<uint32_t>(ok.size()), &flags, &info), QX_OK);
    // 16 x 8 comes from the frame built by exif_jpeg.
    EXPECT_EQ(info.width, 16u);
    EXPECT_EQ(info.height, 8u);
}

TEST_F(ImgDecHeaders, Png) {
    Bytes png = qxtest::file_bytes(file("a16.png"));
    ImgDec_PngInfo info{};
    ASSERT_EQ(ImgDec_ParsePngHeader(png.data(), static_cast<uint32_t>(png.size()), &info), QX_OK);
    EXPECT_EQ(info.width, 21u);
    EXPECT_EQ(info.height, 13u);
    EXPECT_EQ(info.bitDepth, 16u);
    EXPECT_EQ(info.colourType, 6u);
    EXPECT_EQ(info.compression, 0u);
    EXPECT_EQ(info.filter, 0u);
    EXPECT_EQ(info.interlace, 1u);

    // 33 bytes are the 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
    // and they are enough for a full answer. 32 bytes cut off the last CRC byte.
    Bytes b33(png.begin(), png.begin() + 33), b32(png.begin(), png.begin() + 32);
    EXPECT_EQ(ImgDec_ParsePngHeader(b33.data(), 33, &info), QX_OK);
    EXPECT_EQ(info.width, 21u);
    const struct {
        const char* name;
        Bytes bytes;
    } refused[] = {
        {"32 bytes", b32},
        {"empty", {}},
        {"signature broken",
         [&] {
             Bytes b = b33;
             // Byte 1 lies inside the signature.
             b[1] = 'Q';
             return b;
         }()},
        {"first chunk not IHDR",
         [&] {
             Bytes b = b33;
             // Byte 12 is the first letter of the chunk type (8 signature bytes, then 4 length
             // bytes), so "IHDR" becomes "iHDR".
             b[12] = 'i';
             return b;
         }()},
    };
    for (const auto& r : refused) {
        // width is set to 7 before each call to check that a refusal zeroes the output.
        info.width = 7;
        uint8_t none = 0;
        // An empty vector may give a null data pointer. A local byte is passed instead so that the
        // length check is reached, not the null-pointer assertion tested below.
        const uint8_t* p = r.bytes.empty() ? &none : r.bytes.data();
        EXPECT_EQ(ImgDec_ParsePngHeader(p, static_cast<uint32_t>(r.bytes.size()), &info), QX_ERR_FAILED)
            << r.name;
        EXPECT_EQ(info.width, 0u) << r.name;  // the output is zeroed first
    }
}

// The assertion prints on standard output; the death test reads standard error.
TEST_F(ImgDecHeaders, PngNullPointersStopDeathTest) {
    Bytes png = qxtest::file_bytes(file("a16.png"));
    ImgDec_PngInfo info{};
    // Inside the death test's child, stdout is duplicated onto stderr so that the assertion text
    // can be matched.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            ImgDec_ParsePngHeader(nullptr, 33, &info);
        },
        "QX_ASSERT at file .*ImgDecAgent");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            ImgDec_ParsePngHeader(png.data(), 33, nullptr);
        },
        "QX_ASSERT at file .*ImgDecAgent");
}

TEST_F(ImgDecHeaders, ExifThumbnailAndDate) {
    // exiftool's binary output of ThumbnailImage is the reference for the thumbnail bytes.
    qxtest::RunResult want =
        qxtest::run({qxtest::find_program("exiftool"), "-b", "-ThumbnailImage", file("exif.jpg")});
    ASSERT_EQ(want.status, 0);
    ASSERT_FALSE(want.out.empty());

    ImgDec_ExifThumbnail t{};
    ASSERT_EQ(ImgDec_GetExifThumbnail(file("exif.jpg").c_str(), &t), QX_OK);
    ASSERT_NE(t.exifData, nullptr);
    ASSERT_NE(t.data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), t.size), want.out);
    EXPECT_STREQ(t.dateTime, "2024:05:06 07:08:09");
    // Release clears both pointers, so a second release finds nothing and still returns QX_OK.
    EXPECT_EQ(ImgDec_ReleaseExifThumbnail(&t), QX_OK);
    EXPECT_EQ(t.exifData, nullptr);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(ImgDec_ReleaseExifThumbnail(&t), QX_OK);  // nothing left to let go of

    qxtest::TempDir out("imgdec-out");
    {
        // FdCapture sends standard output to a file until the end of this block, so the agent's
        // messages can be checked below.
        qxtest::FdCapture cap(out.file("stdout"));
        ASSERT_EQ(ImgDec_GetExifThumbnail(file("nothumb.jpg").c_str(), &t), QX_OK);
        EXPECT_EQ(t.data, nullptr);
        EXPECT_EQ(t.size, 0u);
        EXPECT_STREQ(t.dateTime, "2023:01:02 03:04:05");
        EXPECT_EQ(ImgDec_ReleaseExifThumbnail(&t), QX_OK);
        // No EXIF at all: nothing kept, nothing printed.
        ASSERT_EQ(ImgDec_GetExifThumbnail(file("sof2.jpg").c_str(), &t), QX_OK);
        EXPECT_EQ(t.exifData, nullptr);
        EXPECT_EQ(t.data, nullptr);
        EXPECT_STREQ(t.dateTime, "");
        // Each of these three refused calls must print one "invalid param" line, in this order
        // after the missing-thumbnail message.
        EXPECT_EQ(ImgDec_GetExifThumbnail(nullptr, &t), QX_ERR_FAILED);
        EXPECT_EQ(ImgDec_GetExifThumbnail(file("exif.jpg").c_str(), nullptr), QX_ERR_FAILED);
        EXPECT_EQ(ImgDec_ReleaseExifThumbnail(nullptr), QX_ERR_FAILED);
        std::fflush(stdout);
        std::string text = cap.text();
        EXPECT_TRUE(qxtest::contains_in_order(
            text, {"No EXIF thumbnail in file " + file("nothumb.jpg") + "\n", "ImgDecAgent_headers.cpp(",
                   ") invalid param", ") invalid param", ") invalid param"}))
            << text;
        // A file without any EXIF must not be named in the output.
        EXPECT_EQ(text.find("sof2.jpg"), std::string::npos);
    }
}

TEST(ImgDecTrim, TrailingBlanks) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"2024:05:06 07:08:09  ", "2024:05:06 07:08:09"},
                {"   ", ""},
                {"", ""},
                {"a b", "a b"},
                {" a", " a"},
                {"a\t ", "a\t"}};
    // The table shows that only trailing spaces go: a tab before them stays, leading blanks stay,
    // and an empty or all-blank string ends empty.
    for (const auto& r : rows) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", r.in);
        ImgDec_TrimTrailingBlanks(buf);
        EXPECT_STREQ(buf, r.out) << "'" << r.in << "'";
    }
    // A null pointer must be accepted without a crash.
    ImgDec_TrimTrailingBlanks(nullptr);
}

}  // namespace
