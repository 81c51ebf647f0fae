// Pictures for the image decoder's tests, made at test time by ImageMagick's
// convert, cjpeg and exiftool, and the pixels those tools read back as the
// reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

// 8-bit RGBA pixels, rows top to bottom.
struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;  // width * height * 4
};

// Runs `convert ARGS...` (the last argument is the output); throws on failure.
void convert_picture(const std::vector<std::string>& args);
// Runs `cjpeg ARGS... -outfile OUT IN`; throws on failure.
void cjpeg_picture(const std::vector<std::string>& args, const std::string& in, const std::string& out);
// Runs `exiftool -q -overwrite_original ARGS... FILE`; throws on failure.
void exiftool_edit(const std::vector<std::string>& args, const std::string& file);

// What `convert FILE rgba:-` reads from a file (8 bits a channel), with its size
// from `identify`.
Rgba reference_rgba(const std::string& file);
// A PNG read with libpng into RGBA; false with *error when it cannot be read.
bool read_png_rgba(const std::string& file, Rgba* out, std::string* error);
// Pixels as u32 0xAARRGGBB to RGBA bytes.
Rgba argb_to_rgba(uint32_t width, uint32_t height, const std::vector<uint32_t>& argb);

// Same size, and every channel within `tolerance`; names the first pixel off.
::testing::AssertionResult same_pixels(const Rgba& got, const Rgba& want, int tolerance);

// The bytes of a file, and writing them.
std::vector<uint8_t> file_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace qxtest
