// JPEG and PNG to ARGB8888 for the simulated presentation engine.
//
// Both libraries report errors through a callback that must not return; here
// it records the message and longjmps back to the decoding function, which
// holds no C++ object whose lifetime the jump could cut short (everything it
// needs lives in a state record of the caller).
#include "sim/cpu1/pe_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "sim/cpu1/wire.h"

namespace qxsim::cpu1 {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A progressive JPEG may carry any number of scans, each of which runs over the
// whole picture: more than this many is taken as an attack on the decoder.
constexpr int kMaxJpegScans = 1000;

inline uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return a << 24 | r << 16 | g << 8 | b;
}

// --- JPEG -----------------------------------------------------------------------

struct JpegState {
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool cut = false;  // libjpeg met the end of the data before the end of the picture
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
    auto* s = reinterpret_cast<JpegState*>(c->err);  // err is the first member
    (*c->err->format_message)(c, s->message);
    std::longjmp(s->jump, 1);
}

void jpeg_note(j_common_ptr c, int level) {
    // Warnings (level -1) are not printed. A cut file is only a warning to
    // libjpeg, which then fills the rest of the picture with grey; to the
    // engine it is a picture that did not arrive.
    auto* s = reinterpret_cast<JpegState*>(c->err);
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) s->cut = true;
}

void jpeg_scan_guard(j_common_ptr c) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (c->is_decompressor && d->input_scan_number > kMaxJpegScans) {
        auto* s = reinterpret_cast<JpegState*>(c->err);
        std::snprintf(s->message, sizeof s->message, "more than %d scans", kMaxJpegScans);
        std::longjmp(s->jump, 1);
    }
}

// Fills `out` (sized here, before the first row) and returns true, or false
// with the reason in state.message.
bool decode_jpeg(const uint8_t* data, size_t size, uint64_t maxPixels, JpegState& st,
                 jpeg_decompress_struct& cinfo, std::vector<uint8_t>& row, Picture& out) {
    cinfo.err = jpeg_std_error(&st.err);
    st.err.error_exit = jpeg_fail;
    st.err.emit_message = jpeg_note;
    st.progress.progress_monitor = jpeg_scan_guard;
    if (setjmp(st.jump)) return false;
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &st.progress;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    if (uint64_t{cinfo.image_width} * cinfo.image_height > maxPixels) {
        std::snprintf(st.message, sizeof st.message, "%u x %u is above the pixel limit", cinfo.image_width,
                      cinfo.image_height);
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // Colour pictures come out of libjpeg-turbo as B, G, R, A bytes, which on
    // a little-endian machine are the pixels' words already.
    const bool direct = std::endian::native == std::endian::little && !cmyk &&
                        cinfo.jpeg_color_space != JCS_GRAYSCALE;
    if (cmyk)
        cinfo.out_color_space = JCS_CMYK;
    else if (cinfo.jpeg_color_space == JCS_GRAYSCALE)
        cinfo.out_color_space = JCS_GRAYSCALE;
    else
        cinfo.out_color_space = direct ? JCS_EXT_BGRA : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const uint32_t w = cinfo.output_width, h = cinfo.output_height, n = cinfo.output_components;
    out.width = w;
    out.height = h;
    out.argb.resize(size_t{w} * h);
    if (direct) {
        while (cinfo.output_scanline < h) {
            const uint32_t y = cinfo.output_scanline;
            JSAMPROW rows[1] = {reinterpret_cast<JSAMPLE*>(&out.argb[size_t{y} * w])};
            if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
                std::snprintf(st.message, sizeof st.message, "no row %u", y);
                return false;
            }
        }
    }
    row.resize(size_t{w} * n);
    // Adobe's CMYK JPEGs store the inks inverted (255 = no ink).
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < h) {
        JSAMPROW rows[1] = {row.data()};
        const uint32_t y = cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
            std::snprintf(st.message, sizeof st.message, "no row %u", y);
            return false;
        }
        uint32_t* px = &out.argb[size_t{y} * w];
        const uint8_t* s = row.data();
        if (n == 1) {
            for (uint32_t x = 0; x < w; ++x) px[x] = argb(255, s[x], s[x], s[x]);
        } else if (n == 3) {
            for (uint32_t x = 0; x < w; ++x, s += 3) px[x] = argb(255, s[0], s[1], s[2]);
        } else {
            for (uint32_t x = 0; x < w; ++x, s += 4) {
                uint32_t c = s[0], m = s[1], y2 = s[2], k = s[3];
                if (!inverted) c = 255 - c, m = 255 - m, y2 = 255 - y2, k = 255 - k;
                px[x] = argb(255, (c * k + 127) / 255, (m * k + 127) / 255, (y2 * k + 127) / 255);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    if (st.cut) {
        // Also a file without its end marker: libjpeg cannot tell it from
        // one cut inside its last rows.
        std::snprintf(st.message, sizeof st.message, "the data end inside the picture");
        return false;
    }
    return true;
}

// --- PNG ------------------------------------------------------------------------

struct PngState {
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
    char message[200] = {};
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_from_memory(png_structp png, png_bytep to, size_t length) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (length > s->size - s->pos) png_error(png, "the data end inside the picture");
    std::memcpy(to, s->data + s->pos, length);
    s->pos += length;
}

bool decode_png(PngState& st, png_structp png, png_infop info, uint64_t maxPixels, std::vector<uint8_t>& rgba,
                std::vector<png_bytep>& rows, Picture& out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &st, png_from_memory);
    png_set_user_limits(png, 1u << 20, 1u << 20);
    // Nothing of the ancillary chunks is needed to show the picture: the
    // large ones are skipped, not read into memory.
    static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 6);
    png_set_chunk_malloc_max(png, 1u << 20);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (uint64_t{w} * h > maxPixels) {
        std::snprintf(st.message, sizeof st.message, "%u x %u is above the pixel limit", w, h);
        return false;
    }
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // No effect where alpha is there already; 0xFFFF on 16-bit rows.
    png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t channel = depth == 16 ? 2 : 1;
    if (png_get_rowbytes(png, info) != size_t{w} * 4 * channel) {
        std::snprintf(st.message, sizeof st.message, "unexpected row of %zu bytes",
                      png_get_rowbytes(png, info));
        return false;
    }
    rgba.resize(size_t{w} * h * 4 * channel);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgba.data() + size_t{y} * w * 4 * channel;
    png_read_image(png, rows.data());
    out.width = w;
    out.height = h;
    out.argb.resize(size_t{w} * h);
    const uint8_t* s = rgba.data();
    if (channel == 1) {
        for (size_t i = 0; i < out.argb.size(); ++i, s += 4) out.argb[i] = argb(s[3], s[0], s[1], s[2]);
    } else {
        // 16-bit samples (big-endian in the rows) to 8 bits as ImageMagick
        // does: colours by v / 257 cut towards 0, alpha by its complement
        // (the opacity) cut the same way.
        auto c = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]) / 257; };
        auto a = [](const uint8_t* p) {
            return 255 - (65535 - static_cast<uint32_t>(p[0] << 8 | p[1])) / 257;
        };
        for (size_t i = 0; i < out.argb.size(); ++i, s += 8)
            out.argb[i] = argb(a(s + 6), c(s), c(s + 2), c(s + 4));
    }
    return true;
}

}  // namespace

PictureKind sniff_picture(const uint8_t* data, size_t size) {
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return PictureKind::Jpeg;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return PictureKind::Png;
    return PictureKind::None;
}

bool decode_picture(const uint8_t* data, size_t size, Picture* out, PictureKind* kind, std::string* error,
                    uint64_t maxPixels) {
    *out = Picture{};
    *kind = sniff_picture(data, size);
    if (*kind == PictureKind::Jpeg) {
        JpegState st;
        jpeg_decompress_struct cinfo{};
        std::vector<uint8_t> row;
        bool ok = decode_jpeg(data, size, maxPixels, st, cinfo, row, *out);
        jpeg_destroy_decompress(&cinfo);
        if (!ok) {
            *error = std::string("JPEG: ") + st.message;
            *out = Picture{};
        }
        return ok;
    }
    if (*kind == PictureKind::Png) {
        PngState st;
        st.data = data;
        st.size = size;
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_quiet);
        png_infop info = png ? png_create_info_struct(png) : nullptr;
        if (!info) {
            if (png) png_destroy_read_struct(&png, nullptr, nullptr);
            *error = "PNG: no memory";
            return false;
        }
        std::vector<uint8_t> rgba;
        std::vector<png_bytep> rows;
        bool ok = decode_png(st, png, info, maxPixels, rgba, rows, *out);
        png_destroy_read_struct(&png, &info, nullptr);
        if (!ok) {
            *error = std::string("PNG: ") + st.message;
            *out = Picture{};
        }
        return ok;
    }
    *error = size ? "neither a JPEG nor a PNG file" : "no data";
    return false;
}

namespace {

// Bounds of what decode_picture_kept keeps: entries, and bytes of files and
// pixels together.
constexpr size_t kKeptPictures = 8;
constexpr size_t kKeptBytes = size_t{64} << 20;

struct Kept {
    std::vector<uint8_t> file;
    PictureKind kind;
    std::shared_ptr<const Picture> picture;
    size_t bytes() const { return file.size() + picture->argb.size() * sizeof(uint32_t); }
};

std::mutex keptLock;
std::deque<Kept> kept;  // the most recently used first

}  // namespace

std::shared_ptr<const Picture> decode_picture_kept(const uint8_t* data, size_t size, PictureKind* kind,
                                                   std::string* error) {
    {
        std::lock_guard<std::mutex> g(keptLock);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->file.size() != size || std::memcmp(it->file.data(), data, size) != 0) continue;
            Kept hit = std::move(*it);
            kept.erase(it);
            *kind = hit.kind;
            auto picture = hit.picture;
            kept.push_front(std::move(hit));
            return picture;
        }
    }
    auto picture = std::make_shared<Picture>();
    if (!decode_picture(data, size, picture.get(), kind, error)) return nullptr;
    Kept entry{std::vector<uint8_t>(data, data + size), *kind, picture};
    if (entry.bytes() <= kKeptBytes) {
        std::lock_guard<std::mutex> g(keptLock);
        kept.push_front(std::move(entry));
        size_t total = 0, n = 0;
        auto it = kept.begin();
        for (; it != kept.end() && n < kKeptPictures && total + it->bytes() <= kKeptBytes; ++it, ++n)
            total += it->bytes();
        kept.erase(it, kept.end());
    }
    return picture;
}

// --- writing ----------------------------------------------------------------------

namespace {

struct PngWriteState {
    char message[200] = {};
};

[[noreturn]] void png_write_fail(png_structp png, png_const_charp msg) {
    auto* s = static_cast<PngWriteState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
    png_longjmp(png, 1);
}

bool encode_png(png_structp png, png_infop info, std::FILE* f, const Picture& p, std::vector<uint8_t>& row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_compression_level(png, 1);  // written often; speed over size
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    row.resize(size_t{p.width} * 4);
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint32_t* px = &p.argb[size_t{y} * p.width];
        for (uint32_t x = 0; x < p.width; ++x) {
            row[4 * x] = static_cast<uint8_t>(px[x] >> 16);
            row[4 * x + 1] = static_cast<uint8_t>(px[x] >> 8);
            row[4 * x + 2] = static_cast<uint8_t>(px[x]);
            row[4 * x + 3] = static_cast<uint8_t>(px[x] >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

bool write_png_file(const std::string& path, const Picture& picture, std::string* error) {
    if (picture.width == 0 || picture.height == 0 ||
        picture.argb.size() != size_t{picture.width} * picture.height) {
        *error = "no picture to write";
        return false;
    }
    static std::atomic<unsigned> serial{0};
    const std::string tmp = path + fmt(".%d.%u.tmp", static_cast<int>(::getpid()), serial++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    PngWriteState st;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, png_write_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> row;
    bool ok = info && encode_png(png, info, f, picture, row);
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    ok = std::fclose(f) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        *error = std::string("cannot write ") + path + (st.message[0] ? std::string(": ") + st.message : "");
        ::unlink(tmp.c_str());
    }
    return ok;
}

}  // namespace qxsim::cpu1
