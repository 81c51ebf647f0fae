// The font join's core, on bytes in memory (also reached by the tests and the fuzz harness).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qx {
namespace gfx {

// The largest font file the join reads.
constexpr off_t kMaxFontFile = 256 * 1024 * 1024;

// Where a joined font goes: called once with the font's exact size, it gives room for that many
// bytes (null: none). The join font's bytes are not read any more by then: it may let them go.
using FontSink = std::function<uint8_t*(size_t size)>;

// Joins the glyphs of `join` for the code-point ranges in `ranges` (NULL: everything up to the
// main font's last code point) into `main`. 0 with the new font written into what `sink` gave;
// 2/3 the main font or its character map is unusable, 4/5 the same for the join font, negative
// when building fails (-4: no room).
int join_fonts(const uint8_t* main, size_t mainSize, const uint8_t* join, size_t joinSize, const char* ranges,
               const FontSink& sink);
// The same into `out`.
int join_fonts(const uint8_t* main, size_t mainSize, const uint8_t* join, size_t joinSize, const char* ranges,
               std::vector<uint8_t>* out);

// The whole regular file, empty when it cannot be read.
std::vector<uint8_t> read_font_file(const char* path);

}  // namespace gfx
}  // namespace qx
