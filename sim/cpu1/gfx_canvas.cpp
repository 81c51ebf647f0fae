/*
 * Software drawing onto an ARGB pixel canvas: box intersection, alpha blending, scanline polygon
 * fill with line outlines, scaled picture copies, FreeType text, PNG export and UTF-16 to UTF-8
 * text. Each drawing function first cuts its clip box to the canvas bounds, so its loops stay
 * inside `px`; `Canvas::blend` also ignores pixels off the canvas. `Face` keeps the font bytes
 * alive next to the FreeType face made from them, and `draw_text` renders through such a face.
 * `write_png` composes the canvas over black and writes a temporary file that is then renamed over
 * the target.
 */
#include "sim/cpu1/gfx_canvas.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qxsim::cpu1::gfx {

// Intersection of two boxes; when they do not overlap, the width or height clamps to 0. For
// example, {0,0,10,10} cut {8,8,5,5} gives {8,8,2,2}, and cut {20,0,5,5} gives width
// max(0,10-20)=0.
Box Box::cut(const Box& o) const {
    int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
    return Box{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Edges may coincide: a box contains itself.
bool Box::contains(const Box& o) const {
    return o.x >= x && o.y >= y && o.x + o.w <= x + w && o.y + o.h <= y + h;
}

// Negative sizes become 0, which gives an empty pixel vector; every pixel starts as `f`.
void Canvas::resize(int width, int height, uint32_t f) {
    w = std::max(0, width);
    h = std::max(0, height);
    px.assign(static_cast<size_t>(w) * static_cast<size_t>(h), f);
}

// Clipping to the bounds first keeps each row's start index inside `px`; an empty cut runs no
// rows.
void Canvas::fill(const Box& b0, uint32_t argb) {
    Box b = b0.cut(bounds());
    for (int y = b.y; y < b.y + b.h; ++y) std::fill_n(&px[static_cast<size_t>(y) * w + b.x], b.w, argb);
}

// Source-over blend in 8-bit integer math, with `coverage` scaling the source alpha. Example:
// alpha 128 at coverage 255 over an opaque pixel gives sa=128 and oa=128+255*127/255=255, so each
// channel is (s*128 + d*127)/255.
void Canvas::blend(int x, int y, uint32_t src, unsigned coverage) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    unsigned sa = (src >> 24) * coverage / 255;
    if (sa == 0) return;
    uint32_t& d = px[static_cast<size_t>(y) * w + x];
    // An opaque source simply replaces the pixel; the OR sets the stored alpha to 0xFF.
    if (sa == 255) {
        d = src | 0xFF000000u;
        return;
    }
    unsigned da = d >> 24;
    // Output alpha is sa + da*(1-sa); it is 0 only when both are 0, and then the colour channels
    // are 0 too.
    unsigned oa = sa + da * (255 - sa) / 255;
    auto ch = [&](int shift) {
        unsigned s = (src >> shift) & 0xFF, dd = (d >> shift) & 0xFF;
        unsigned num = s * sa + dd * da * (255 - sa) / 255;
        return oa ? std::min(255u, num / oa) : 0u;
    };
    d = oa << 24 | ch(16) << 16 | ch(8) << 8 | ch(0);
}

void fill_polygon(Canvas& c, const std::vector<std::pair<int, int>>& pts, const Box& clip0, bool fill,
                  uint32_t fillArgb, bool outline, uint32_t penArgb) {
    Box clip = clip0.cut(c.bounds());
    if (pts.empty() || clip.empty()) return;
    size_t n = pts.size();
    // Even-odd scanline fill that samples each row at its centre y+0.5; with fewer than 3 points
    // nothing is filled.
    if (fill && n >= 3) {
        std::vector<double> xs;
        for (int y = clip.y; y < clip.y + clip.h; ++y) {
            double sy = y + 0.5;
            xs.clear();
            for (size_t i = 0; i < n; ++i) {
                auto [x0, y0] = pts[i];
                auto [x1, y1] = pts[(i + 1) % n];
                // An edge counts only if it crosses the sample line; a horizontal edge never does,
                // so the division below never has y1 equal to y0.
                if ((y0 <= sy) == (y1 <= sy)) continue;
                xs.push_back(x0 + (sy - y0) * (x1 - x0) / static_cast<double>(y1 - y0));
            }
            std::sort(xs.begin(), xs.end());
            for (size_t i = 0; i + 1 < xs.size(); i += 2) {
                // A pixel is filled when its centre x+0.5 lies between a pair of crossings. For
                // crossings 2.3 and 5.7: a=ceil(1.8)=2 and b=ceil(5.2)=6, so pixels 2 to 5 are
                // filled.
                int a = std::max(clip.x, static_cast<int>(std::ceil(xs[i] - 0.5)));
                int b = std::min(clip.x + clip.w, static_cast<int>(std::ceil(xs[i + 1] - 0.5)));
                for (int x = a; x < b; ++x) c.blend(x, y, fillArgb);
            }
        }
    }
    if (outline) {
        // Bresenham lines between consecutive points, including the closing edge from the last
        // point back to the first; a single point draws one pixel.
        for (size_t i = 0; i < n; ++i) {
            auto [x0, y0] = pts[i];
            auto [x1, y1] = pts[(i + 1) % n];
            int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
            int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1, err = dx + dy;
            // Each edge stops after at most 70000 steps.
            for (int guard = 0; guard < 70000; ++guard) {
                if (x0 >= clip.x && x0 < clip.x + clip.w && y0 >= clip.y && y0 < clip.y + clip.h)
                    c.blend(x0, y0, penArgb);
                if (x0 == x1 && y0 == y1) break;
                int e2 = 2 * err;
                if (e2 >= dy) err += dy, x0 += sx;
                if (e2 <= dx) err += dx, y0 += sy;
            }
        }
    }
}

// Nearest-neighbour scaling of the `src` part of a pw×ph picture into `dst`. The products are
// computed in 64 bits. With src.w=100 and dst.w=50, screen column i reads source column 2i.
void draw_picture(Canvas& c, const std::vector<uint32_t>& argb, int pw, int ph, const Box& src0, const Box& dst,
                  const Box& clip0) {
    Box src = src0.cut(Box{0, 0, pw, ph});
    if (src.empty() || dst.empty()) return;
    Box clip = clip0.cut(c.bounds()).cut(dst);
    if (clip.empty()) return;
    // The source column of each screen column, worked out once for all rows.
    std::vector<int> column(static_cast<size_t>(clip.w));
    for (int i = 0; i < clip.w; ++i)
        column[i] = src.x + static_cast<int>((static_cast<int64_t>(clip.x + i - dst.x) * src.w) / dst.w);
    for (int y = clip.y; y < clip.y + clip.h; ++y) {
        int sy = src.y + static_cast<int>((static_cast<int64_t>(y - dst.y) * src.h) / dst.h);
        // `argb` must hold at least pw*ph pixels for this row pointer.
        const uint32_t* from = &argb[static_cast<size_t>(sy) * pw];
        uint32_t* to = &c.px[static_cast<size_t>(y) * c.w + clip.x];
        for (int i = 0; i < clip.w; ++i) {
            const uint32_t p = from[column[i]];
            // Opaque pixels are copied directly; the rest go through blend, which leaves fully
            // transparent ones out.
            if (p >> 24 == 0xFF)
                to[i] = p;
            else
                c.blend(clip.x + i, y, p);
        }
    }
}

// The shared font bytes are stored in the Face before the FreeType face is made from them, because
// a memory face reads that buffer for as long as it lives. `err` must be non-null on the failure
// paths.
std::shared_ptr<Face> Face::open(FT_LibraryRec_* lib, std::shared_ptr<const Bytes> bytes, std::string* err) {
    if (!lib || !bytes || bytes->empty()) {
        *err = "no font bytes";
        return nullptr;
    }
    std::shared_ptr<Face> f(new Face);
    f->bytes_ = std::move(bytes);
    FT_Face face = nullptr;
    FT_Error e = FT_New_Memory_Face(lib, f->bytes_->data(), static_cast<FT_Long>(f->bytes_->size()), 0, &face);
    if (e) {
        *err = fmt("FreeType refuses the font (error %d)", e);
        return nullptr;
    }
    f->face_ = face;
    return f;
}

Face::~Face() {
    // The member `bytes_` is destroyed after this body, so the buffer outlives the face.
    if (face_) FT_Done_Face(face_);
}

uint32_t Face::glyphs() const { return face_ ? static_cast<uint32_t>(face_->num_glyphs) : 0; }
uint32_t Face::charmaps() const { return face_ ? static_cast<uint32_t>(face_->num_charmaps) : 0; }

namespace {
// Coverage 0..255 of a pixel of a glyph's bitmap: grey (outlines) or one bit a
// pixel (a font's embedded bitmaps at their sizes); other modes draw nothing.
unsigned coverage(const FT_Bitmap& bm, unsigned row, unsigned col) {
    // The signed row offset copes with a negative pitch. A grey value is rescaled by num_grays-1,
    // so with 256 grays it is unchanged; mono bits are read most significant bit first.
    const unsigned char* line = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
    switch (bm.pixel_mode) {
    case FT_PIXEL_MODE_GRAY:
        return bm.num_grays > 1 ? line[col] * 255u / (bm.num_grays - 1u) : 0;
    case FT_PIXEL_MODE_MONO:
        return (line[col / 8] >> (7 - col % 8)) & 1 ? 255 : 0;
    default:
        return 0;
    }
}
}  // namespace

// Returns the text's box relative to the baseline `y`: top at y-asc, height asc+desc, width the
// sum of the advances. Characters below 0x20 are skipped, and the size is capped at 1000. On
// failure it returns a zero-size box at x,y.
Box draw_text(Canvas& c, Face& f, unsigned pixelSize, int x, int y, const std::vector<uint16_t>& text, uint32_t fg,
              uint32_t bg, const Box& clip0) {
    FT_Face face = f.face();
    Box clip = clip0.cut(c.bounds());
    if (!face || pixelSize == 0 || FT_Set_Pixel_Sizes(face, 0, std::min(pixelSize, 1000u))) return Box{x, y, 0, 0};
    int asc = static_cast<int>(face->size->metrics.ascender >> 6);
    int desc = static_cast<int>(-(face->size->metrics.descender >> 6));
    // Falls back to the pixel size when the font reports no usable ascender.
    if (asc <= 0) asc = static_cast<int>(pixelSize);
    // The advance first: the background goes under the whole text.
    int width = 0;
    for (uint16_t ch : text) {
        if (ch < 0x20) continue;
        if (FT_Load_Char(face, ch, FT_LOAD_DEFAULT) == 0) width += static_cast<int>(face->glyph->advance.x >> 6);
    }
    Box box{x, y - asc, width, asc + desc};
    // This `bg` value means that no background is drawn.
    if (bg != 0xFFFF00FFu) {
        Box b = box.cut(clip);
        for (int yy = b.y; yy < b.y + b.h; ++yy)
            for (int xx = b.x; xx < b.x + b.w; ++xx) c.blend(xx, yy, bg);
    }
    int pen = x;
    for (uint16_t ch : text) {
        if (ch < 0x20) continue;
        if (FT_Load_Char(face, ch, FT_LOAD_RENDER)) continue;
        FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        for (unsigned r = 0; r < bm.rows; ++r)
            for (unsigned col = 0; col < bm.width; ++col) {
                // bitmap_left and bitmap_top place the glyph bitmap relative to the pen position
                // and the baseline.
                int px = pen + g->bitmap_left + static_cast<int>(col), py = y - g->bitmap_top + static_cast<int>(r);
                if (px < clip.x || py < clip.y || px >= clip.x + clip.w || py >= clip.y + clip.h) continue;
                unsigned cov = coverage(bm, r, col);
                if (cov) c.blend(px, py, fg, cov);
            }
        pen += static_cast<int>(g->advance.x >> 6);
    }
    return box;
}

// Translucent pixels are scaled by their alpha, which is the same as composing them over black.
// For example, 0x80FF0000 gives r=255*128/255=128. The image is written to path.tmp and then
// renamed, so a reader never sees a partly written PNG.
bool write_png(const Canvas& c, const std::string& path, std::string* err) {
    std::vector<uint8_t> rgb(static_cast<size_t>(c.w) * c.h * 3);
    uint8_t* to = rgb.data();
    for (const uint32_t p : c.px) {
        unsigned a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        if (a != 0xFF) r = r * a / 255, g = g * a / 255, b = b * a / 255;  // over black
        to[0] = static_cast<uint8_t>(r);
        to[1] = static_cast<uint8_t>(g);
        to[2] = static_cast<uint8_t>(b);
        to += 3;
    }
    std::string tmp = path + ".tmp";
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(c.w);
    img.height = static_cast<png_uint_32>(c.h);
    img.format = PNG_FORMAT_RGB;
    img.flags = PNG_IMAGE_FLAG_FAST;  // a frame per draw: speed over size
    if (!png_image_write_to_file(&img, tmp.c_str(), 0, rgb.data(), 0, nullptr)) {
        *err = std::string("png: ") + img.message;
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot rename " + tmp;
        return false;
    }
    return true;
}

// Each 16-bit unit becomes one to three UTF-8 bytes by its range, for example 0xE9 becomes C3 A9;
// units below 0x20 are dropped.
std::string utf8(const std::vector<uint16_t>& text) {
    std::string s;
    for (uint16_t ch : text) {
        if (ch < 0x20) continue;
        if (ch < 0x80) {
            s += static_cast<char>(ch);
        } else if (ch < 0x800) {
            s += static_cast<char>(0xC0 | ch >> 6);
            s += static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | ch >> 12);
            s += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return s;
}

}  // namespace qxsim::cpu1::gfx
