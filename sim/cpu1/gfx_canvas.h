// Pixels of the simulated graphics server: ARGB layers, clipped fills, polygons,
// scaled pictures, FreeType text, and the frame written as PNG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu1/wire.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace qxsim::cpu1::gfx {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    Box cut(const Box& o) const;  // intersection
    bool contains(const Box& o) const;
};

struct Canvas {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0xAARRGGBB, rows top to bottom
    void resize(int width, int height, uint32_t fill);
    Box bounds() const { return Box{0, 0, w, h}; }
    void fill(const Box& b, uint32_t argb);           // replaces
    void blend(int x, int y, uint32_t argb, unsigned coverage = 255);  // alpha over
};

// Fill (even-odd, pixel centres) and outline of a closed polygon, inside clip.
void fill_polygon(Canvas& c, const std::vector<std::pair<int, int>>& pts, const Box& clip, bool fill,
                  uint32_t fillArgb, bool outline, uint32_t penArgb);

// Source rectangle of a picture scaled (nearest) into dst, alpha over, inside clip.
void draw_picture(Canvas& c, const std::vector<uint32_t>& argb, int pw, int ph, const Box& src, const Box& dst,
                  const Box& clip);

// A TrueType face held over its bytes.
class Face {
public:
    static std::shared_ptr<Face> open(FT_LibraryRec_* lib, std::shared_ptr<const Bytes> bytes, std::string* err);
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    uint32_t glyphs() const;
    FT_FaceRec_* face() const { return face_; }

private:
    Face() = default;
    std::shared_ptr<const Bytes> bytes_;
    FT_FaceRec_* face_ = nullptr;
};

// Draws text with its pen origin on the baseline at (x, y). background
// 0xFFFF00FF is a transparent key; characters below 0x20 are skipped. The box
// the text took is returned.
Box draw_text(Canvas& c, Face& face, unsigned pixelSize, int x, int y, const std::vector<uint16_t>& text,
              uint32_t fg, uint32_t bg, const Box& clip);

// Writes c over black as an RGB PNG (temporary name, then renamed).
bool write_png(const Canvas& c, const std::string& path, std::string* err);

std::string utf8(const std::vector<uint16_t>& text);

}  // namespace qxsim::cpu1::gfx
