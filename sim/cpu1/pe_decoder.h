// The picture decoder of the simulated presentation engine: whole JPEG and PNG
// files to ARGB8888 pixels (u32 0xAARRGGBB, rows top to bottom), through
// libjpeg and libpng. A broken file is an error, never the end of the process;
// a picture above the pixel cap is refused before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/cpu1/picture_store.h"

namespace qxsim::cpu1 {

// What a file turned out to be; also the format word of the decoder's
// picture information.
enum class PictureKind : uint32_t { None = 0, Jpeg = 1, Png = 2 };

// 16 Mi pixels: 64 MiB of ARGB, far more than any screen of the board.
constexpr uint64_t kMaxDecodedPixels = uint64_t{16} << 20;

// The kind by the first bytes (JPEG: FF D8 FF; PNG: its 8-byte signature).
PictureKind sniff_picture(const uint8_t* data, size_t size);

// Decodes a whole file. False with *error set for data that is no picture, a
// damaged or cut file, or one of more than maxPixels pixels.
bool decode_picture(const uint8_t* data, size_t size, Picture* out, PictureKind* kind, std::string* error,
                    uint64_t maxPixels = kMaxDecodedPixels);

// decode_picture for the engine's decoders. The last few files decoded, with
// their pictures, are kept: a screen that shows the same pictures again costs
// a comparison of the bytes instead of a decode (the board's decoder is
// hardware; here libjpeg would take most of a redraw). Null with *error set
// where decode_picture fails; failures are not kept.
std::shared_ptr<const Picture> decode_picture_kept(const uint8_t* data, size_t size, PictureKind* kind,
                                                   std::string* error);

// libpng writes `picture` as an 8-bit RGBA PNG into `path` through a temporary
// file beside it that is renamed over it, so that a reader never sees half a
// file. False with *error on failure (nothing is left behind).
bool write_png_file(const std::string& path, const Picture& picture, std::string* error);

}  // namespace qxsim::cpu1
