// A picture from its file to the decoded pixels in a shared block, through
// the image decoder agent and qx-cpu1 running as a process of its own: the
// file is fed through a 1 MiB data buffer as the front end feeds it, the
// engine decodes, the output block is mapped and read once. Against libjpeg
// or libpng decoding the same file in this process (file read included).
// Goal: at most 1.3 times the in-process decode. Pictures: a 720 x 480 JPEG
// and a 4 MiB PNG of noise, made with ImageMagick.
//
//   cmake --preset release && cmake --build --preset release --target bench_imgdec_decode
//   build/release/bench/bench_imgdec_decode [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include "pe/ImgDecAgent.h"
#include "support/board_fixture.h"
#include "support/cpu1_fixture.h"
#include "support/imgdec_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<uint8_t> read_file(const std::string& path) {
    return qxtest::file_bytes(path);
}

// libjpeg or libpng into RGB(A) rows, as a program of this CPU would; returns a checksum.
uint64_t decode_here(const std::string& path, bool jpeg) {
    std::vector<uint8_t> bytes = read_file(path);
    uint64_t sum = 0;
    if (jpeg) {
        jpeg_decompress_struct c{};
        jpeg_error_mgr e{};
        c.err = jpeg_std_error(&e);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, bytes.data(), bytes.size());
        jpeg_read_header(&c, TRUE);
        c.out_color_space = JCS_RGB;
        jpeg_start_decompress(&c);
        std::vector<uint8_t> row(size_t{c.output_width} * 3);
        while (c.output_scanline < c.output_height) {
            JSAMPROW r = row.data();
            jpeg_read_scanlines(&c, &r, 1);
            sum += row[0];
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
    } else {
        struct Src {
            const uint8_t* p;
            size_t left;
        } src{bytes.data(), bytes.size()};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &src, [](png_structp p, png_bytep to, size_t n) {
            auto* s = static_cast<Src*>(png_get_io_ptr(p));
            if (n > s->left) png_error(p, "short");
            std::memcpy(to, s->p, n);
            s->p += n;
            s->left -= n;
        });
        png_read_info(png, info);
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        const size_t h = png_get_image_height(png, info), rb = png_get_rowbytes(png, info);
        std::vector<uint8_t> px(h * rb);
        std::vector<png_bytep> rows(h);
        for (size_t y = 0; y < h; ++y) rows[y] = px.data() + y * rb;
        png_read_image(png, rows.data());
        png_destroy_read_struct(&png, &info, nullptr);
        sum += px[px.size() / 2];
    }
    return sum;
}

// Time spent in the steps of the last decode_there, in seconds: create, set
// source and start; feed; end of input (the decoding); output block; release,
// remove and destroy.
double g_step[5];

// The front end's feed, then the output block read once; returns a checksum.
uint64_t decode_there(QX_PE_Context ctx, QX_PE_DataBuffer buf, const std::string& path, uint32_t kind) {
    auto t = Clock::now();
    auto step = [&](int i) {
        g_step[i] = seconds_since(t);
        t = Clock::now();
    };
    ImgDecAgent_CreateRecord rec = {kind, 0, 0};
    ImgDecAgent_Handle h = ImgDecAgent_Create(ctx, &rec);
    if (!h) std::abort();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    ImgDecAgent_SourceDesc src{};
    src.imageKind = kind;
    src.sourceKind = IMGDEC_SOURCE_DATA_BUFFER;
    src.source = buf;
    src.size = static_cast<uint32_t>(std::ftell(f));
    std::fseek(f, 0, SEEK_SET);
    if (ImgDecAgent_SetSource(h, &src, 3) || ImgDecAgent_Start(h)) std::abort();
    step(0);
    for (;;) {
        uint32_t space = 0;
        QX_PE_GetBufferSpace(ctx, buf, &space);
        if (space < 192) continue;
        uint32_t len = space;
        void* at = nullptr;
        QX_PE_GetBufferWritePointer(ctx, buf, &len, &at);
        size_t n = std::fread(at, 1, len, f);
        if (!n) break;
        QX_PE_WriteBuffer(ctx, buf, nullptr, static_cast<uint32_t>(n));
    }
    std::fclose(f);
    step(1);
    if (ImgDecAgent_EndOfInput(h)) std::abort();
    step(2);
    ImgDecAgent_OutputPicture out{};
    if (ImgDecAgent_GetOutput(h, &out)) std::abort();
    const auto* p = static_cast<const uint8_t*>(out.address);
    uint64_t sum = 0;
    const size_t bytes = size_t{out.p4} * (out.p3 >> 16);
    for (size_t i = 0; i < bytes; i += 64) sum += p[i];
    step(3);
    ImgDecAgent_ReleaseOutput(h);
    ImgDecAgent_RemoveSource(h, &src);
    ImgDecAgent_Destroy(h);
    step(4);
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    qxtest::TempDir dir("bench-imgdec");
    const std::string jpg = dir.file("a.jpg"), png = dir.file("noise.png");
    qxtest::convert_picture({"-size", "720x480", "-seed", "7", "plasma:fractal", "-quality", "90", jpg});
    qxtest::convert_picture(
        {"-size", "1182x1182", "-seed", "3", "xc:", "+noise", "Random", "-depth", "8", png});

    qxtest::Cpu1Board board(qxtest::Cpu1Board::Process);
    QX_PE_Context ctx = nullptr;
    if (QX_PE_Init(&ctx)) {
        std::fprintf(stderr, "no engine\n");
        return 1;
    }
    QX_PE_DataBuffer buf = nullptr;
    if (QX_PE_CreateDataBuffer(ctx, 0x100000, &buf)) return 1;

    struct Row {
        const char* name;
        std::string path;
        bool jpeg;
    } rows[] = {{"720 x 480 JPEG", jpg, true}, {"4 MiB PNG (1182 x 1182 noise)", png, false}};
    int failed = 0;
    for (const Row& r : rows) {
        decode_here(r.path, r.jpeg);
        decode_there(ctx, buf, r.path, r.jpeg ? IMGDEC_KIND_JPEG : IMGDEC_KIND_PNG);
        double here = 1e9, there = 1e9;  // best of the rounds
        double steps[5] = {};            // of the best round through the engine
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            decode_here(r.path, r.jpeg);
            here = std::min(here, seconds_since(t));
            t = Clock::now();
            decode_there(ctx, buf, r.path, r.jpeg ? IMGDEC_KIND_JPEG : IMGDEC_KIND_PNG);
            if (seconds_since(t) < there) {
                there = seconds_since(t);
                std::copy(g_step, g_step + 5, steps);
            }
        }
        const double ratio = there / here;
        std::printf("%-32s in process %7.2f ms  through the engine %7.2f ms  ratio %.2f (goal <= 1.30)%s\n",
                    r.name, here * 1e3, there * 1e3, ratio, ratio <= 1.3 ? "" : "  MISSED");
        std::printf("%-32s steps: start %.2f  feed %.2f  end of input %.2f  output %.2f  release %.2f ms\n", "",
                    steps[0] * 1e3, steps[1] * 1e3, steps[2] * 1e3, steps[3] * 1e3, steps[4] * 1e3);
        failed += ratio > 1.3;
    }
    QX_PE_DestroyDataBuffer(ctx, buf);
    QX_PE_Close(ctx);
    return failed ? 2 : 0;
}
