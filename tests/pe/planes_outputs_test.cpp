// Display planes and outputs against the simulated engine: the words the
// engine reads, what comes back, the composed display, and the sink
// information read in chunks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "pe/ImgDecAgent.h"
#include "pe/pe_calls.h"
#include "pe/pe_display.h"
#include "pe/pe_output.h"
#include "support/board_fixture.h"
#include "support/cpu1_fixture.h"
#include "support/imgdec_fixture.h"
#include "support/subprocess.h"

using namespace std::chrono_literals;
using qxtest::last_call;
using qxtest::last_calls;

namespace {

class PlanesOutputs : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(QX_PE_Init(&ctx), QX_OK); }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
        }
    }
    std::string sink_file(size_t n) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x40 + i * 3);
        std::string path = dir.file("sink" + std::to_string(n));
        qxtest::write_bytes(path, b);
        return path;
    }
    // A decoder holding a 64 x 32 picture (red left half, blue right half)
    // decoded from src.
    ImgDecAgent_Handle decode_red_blue() {
        qxtest::convert_picture(
            {"-size", "32x32", "xc:red", "-size", "32x32", "xc:blue", "+append", dir.file("rb.png")});
        png = qxtest::file_bytes(dir.file("rb.png"));
        ImgDecAgent_CreateRecord rec = {IMGDEC_KIND_PNG, 0, 0};
        ImgDecAgent_Handle h = ImgDecAgent_Create(ctx, &rec);
        src = {};
        src.imageKind = IMGDEC_KIND_PNG;
        src.sourceKind = IMGDEC_SOURCE_MEMORY;
        src.source = png.data();
        src.size = static_cast<uint32_t>(png.size());
        EXPECT_NE(h, nullptr);
        if (h) {
            EXPECT_EQ(ImgDecAgent_SetSource(h, &src, 0), QX_OK);
            EXPECT_EQ(ImgDecAgent_EndOfInput(h), QX_OK);
        }
        return h;
    }
    // Reads a composed display of 720 x 480 into shot.
    void read_shot(const std::string& file) {
        std::string err;
        ASSERT_TRUE(qxtest::read_png_rgba(file, &shot, &err)) << err;
        ASSERT_EQ(shot.width, 720u);
        ASSERT_EQ(shot.height, 480u);
    }
    // The display composed now into a file of dir.
    void snapshot(const std::string& name) {
        const std::string file = dir.file(name);
        ASSERT_EQ(b.ctl("pe snapshot " + file), "ok " + file);
        read_shot(file);
    }
    // A pixel of shot as 0xRRGGBB.
    uint32_t px(uint32_t x, uint32_t y) const {
        const uint8_t* p = &shot.px[(size_t{y} * shot.width + x) * 4];
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }

    qxtest::Cpu1Board b;
    qxtest::TempDir dir{"planes"};
    QX_PE_Context ctx = nullptr;
    std::vector<uint8_t> png;
    ImgDecAgent_SourceDesc src{};
    qxtest::Rgba shot;
};

TEST_F(PlanesOutputs, PlaneCallsAndTheirWords) {
    ASSERT_EQ(QX_PE_EnablePlane(ctx, 3, 1), QX_OK);
    auto c = last_call(b);
    EXPECT_EQ(c.id, 1288u);
    ASSERT_EQ(c.words.size(), 4u);
    EXPECT_EQ(c.words[0], ctx->remoteHandle);
    EXPECT_EQ(c.words[1], 3u);
    EXPECT_EQ(c.words[2] & 0xFF, 1u);

    const QX_PE_Rect r = {0, 0, 720, 480};
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, 3, &r, &r), QX_OK);
    c = last_call(b);
    EXPECT_EQ(c.id, 1295u);
    ASSERT_EQ(c.words.size(), 7u);
    EXPECT_EQ(c.words[2], 0u);
    EXPECT_EQ(c.words[3], 720u | 480u << 16);
    EXPECT_EQ(c.words[4], 0u);
    EXPECT_EQ(c.words[5], 720u | 480u << 16);

    // Result 1 is success too; any other is returned.
    ASSERT_EQ(b.ctl("pe script 1295 1 times=1"), "ok");
    EXPECT_EQ(QX_PE_SetPlaneRect(ctx, 3, &r, &r), QX_OK);
    ASSERT_EQ(b.ctl("pe script 1295 2 times=1"), "ok");
    EXPECT_EQ(QX_PE_SetPlaneRect(ctx, 3, &r, &r), 2);

    const QX_PE_Rect s = {10, 20, 300, 200}, d = {5, 6, 7, 8};
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, 2, &s, &d), QX_OK);
    QX_PE_Rect s2{}, d2{};
    ASSERT_EQ(QX_PE_GetPlaneRect(ctx, 2, &s2, &d2), QX_OK);
    EXPECT_EQ(s2.x, 10);
    EXPECT_EQ(s2.y, 20);
    EXPECT_EQ(s2.width, 300);
    EXPECT_EQ(s2.height, 200);
    EXPECT_EQ(d2.x, 5);
    EXPECT_EQ(d2.y, 6);
    EXPECT_EQ(d2.width, 7);
    EXPECT_EQ(d2.height, 8);

    // NULL rectangles go out as zeros.
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, 2, nullptr, nullptr), QX_OK);
    c = last_call(b);
    EXPECT_EQ(c.words[2] | c.words[3] | c.words[4] | c.words[5], 0u);
    ASSERT_EQ(QX_PE_GetPlaneRect(ctx, 2, &s2, &d2), QX_OK);
    EXPECT_EQ(s2.width, 0);

    // A plane the engine does not have, a bad context, NULL outputs.
    EXPECT_NE(QX_PE_EnablePlane(ctx, 8, 1), QX_OK);
    EXPECT_EQ(QX_PE_EnablePlane(nullptr, 3, 1), QX_ERR_HANDLE);
    EXPECT_EQ(QX_PE_GetPlaneRect(ctx, 2, nullptr, &d2), QX_ERR_BAD_ARGUMENT);
}

TEST_F(PlanesOutputs, ComposedDisplayShowsThePictureInItsRectangle) {
    ImgDecAgent_Handle h = decode_red_blue();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QX_PE_SetOutputFormat(ctx, 0, 9, nullptr), QX_OK);
    ASSERT_EQ(QX_PE_EnablePlane(ctx, QX_PE_PICTURE_PLANE, 1), QX_OK);
    const QX_PE_Rect dst = {100, 50, 128, 64};  // twice the picture's size
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, QX_PE_PICTURE_PLANE, nullptr, &dst), QX_OK);

    // Written on change; a snapshot composes at once.
    const std::string planes = b.board().file("screen/planes.png");
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(planes.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::stat(planes.c_str(), &st), 0);
    ASSERT_EQ(b.ctl("pe snapshot"), "ok " + planes);
    read_shot(planes);
    EXPECT_EQ(px(100, 50), 0xFF0000u);
    EXPECT_EQ(px(163, 113), 0xFF0000u);
    EXPECT_EQ(px(164, 50), 0x0000FFu);
    EXPECT_EQ(px(227, 113), 0x0000FFu);
    EXPECT_EQ(px(99, 50), 0u);
    EXPECT_EQ(px(228, 60), 0u);
    EXPECT_EQ(px(100, 114), 0u);
    EXPECT_EQ(px(700, 400), 0u);

    // What a person types: the board tool asks the second CPU for a snapshot.
    ASSERT_EQ(::unlink(planes.c_str()), 0);
    auto tool = qxtest::run({qxtest::build_path("sim/qx-board"), "cpu1", b.board().dir(), "pe", "snapshot"});
    EXPECT_EQ(tool.status, 0) << tool.err;
    EXPECT_NE(tool.out.find("ok " + planes), std::string::npos) << tool.out;
    EXPECT_EQ(::stat(planes.c_str(), &st), 0);

    // Plane off: black.
    ASSERT_EQ(QX_PE_EnablePlane(ctx, QX_PE_PICTURE_PLANE, 0), QX_OK);
    snapshot("off.png");
    EXPECT_EQ(px(120, 60), 0u);

    // One decoder's picture as a file.
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "pe picture %#x %s", h->remoteId, dir.file("one.png").c_str());
    ASSERT_EQ(b.ctl(cmd), "ok");
    qxtest::Rgba one;
    std::string err;
    ASSERT_TRUE(qxtest::read_png_rgba(dir.file("one.png"), &one, &err)) << err;
    EXPECT_TRUE(qxtest::same_pixels(one, qxtest::reference_rgba(dir.file("rb.png")), 0));
    ASSERT_EQ(ImgDecAgent_RemoveSource(h, &src), QX_OK);
    ASSERT_EQ(ImgDecAgent_Destroy(h), QX_OK);
}

// The front end's rectangles, {0, 0, 720, 480} as source and destination,
// show a smaller picture at its own size in the corner, not stretched over
// the screen; a plane enabled without a surface changes nothing; and when the
// decoder goes, so does its picture.
TEST_F(PlanesOutputs, PlanesAtTheirRectanglesAndADestroyedDecodersPictureGoes) {
    ImgDecAgent_Handle h = decode_red_blue();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QX_PE_SetOutputFormat(ctx, 0, 9, nullptr), QX_OK);
    const QX_PE_Rect screen = {0, 0, 720, 480}, corner = {600, 400, 100, 50};
    ASSERT_EQ(QX_PE_EnablePlane(ctx, QX_PE_PICTURE_PLANE, 1), QX_OK);
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, QX_PE_PICTURE_PLANE, &screen, &screen), QX_OK);
    ASSERT_EQ(QX_PE_EnablePlane(ctx, 5, 1), QX_OK);
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, 5, nullptr, &corner), QX_OK);

    snapshot("shown.png");
    EXPECT_EQ(px(0, 0), 0xFF0000u);
    EXPECT_EQ(px(31, 31), 0xFF0000u);
    EXPECT_EQ(px(32, 0), 0x0000FFu);
    EXPECT_EQ(px(63, 31), 0x0000FFu);
    EXPECT_EQ(px(64, 0), 0u);
    EXPECT_EQ(px(0, 32), 0u);
    EXPECT_EQ(px(360, 240), 0u);
    EXPECT_EQ(px(650, 420), 0u);

    // Half the screen as the source, the whole screen as the destination: twice the size.
    const QX_PE_Rect half = {0, 0, 360, 240};
    ASSERT_EQ(QX_PE_SetPlaneRect(ctx, QX_PE_PICTURE_PLANE, &half, &screen), QX_OK);
    snapshot("twice.png");
    EXPECT_EQ(px(63, 63), 0xFF0000u);
    EXPECT_EQ(px(64, 0), 0x0000FFu);
    EXPECT_EQ(px(127, 63), 0x0000FFu);
    EXPECT_EQ(px(128, 0), 0u);
    EXPECT_EQ(px(0, 64), 0u);

    ASSERT_EQ(ImgDecAgent_RemoveSource(h, &src), QX_OK);
    ASSERT_EQ(ImgDecAgent_Destroy(h), QX_OK);
    snapshot("gone.png");
    EXPECT_EQ(px(0, 0), 0u);
    EXPECT_EQ(px(100, 60), 0u);
    EXPECT_NE(b.ctl("pe planes").find("3 on source 0 0 360 240 destination 0 0 720 480 surface 0x0"),
              std::string::npos);
}

TEST_F(PlanesOutputs, OutputFormatAndMode) {
    ASSERT_EQ(QX_PE_SetOutputFormat(ctx, 0, 9, nullptr), QX_OK);
    auto c = last_call(b);
    EXPECT_EQ(c.id, 1542u);
    ASSERT_EQ(c.words.size(), 17u);
    EXPECT_EQ(c.words[1], 0u);
    EXPECT_EQ(c.words[2] & 0xFFFFFF, 9u | 2u << 8 | 0u << 16);

    uint8_t block[52];
    for (int i = 0; i < 52; ++i) block[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(QX_PE_SetOutputFormatEx(ctx, 2, 16, 5, block), QX_OK);
    c = last_call(b);
    EXPECT_EQ(c.words[2] & 0xFFFFFF, 16u | 5u << 8 | 1u << 16);
    EXPECT_EQ(c.words[3], 0x04030201u);
    EXPECT_EQ(c.words[15], 0x34333231u);
    uint8_t format = 0, back[52] = {};
    ASSERT_EQ(QX_PE_GetOutputFormat(ctx, 2, &format, back), QX_OK);
    EXPECT_EQ(format, 16);
    EXPECT_EQ(std::memcmp(back, block, 52), 0);
    EXPECT_EQ(last_call(b).id, 1358u);

    ASSERT_EQ(QX_PE_SetOutputMode(ctx, 1, 0, 2, 1), QX_OK);
    c = last_call(b);
    EXPECT_EQ(c.id, 1546u);
    ASSERT_EQ(c.words.size(), 6u);
    EXPECT_EQ(c.words[1], 1u);
    EXPECT_EQ(c.words[2], 1u);
    EXPECT_EQ(c.words[3], 0u);
    EXPECT_EQ(c.words[4], 2u);
}

struct SinkRead {
    QX_Status rc;
    std::vector<unsigned> offsets;  // of the chunk requests, the end request's 0xFFFF included
    std::vector<uint8_t> bytes;
};

TEST_F(PlanesOutputs, SinkInformationInChunks) {
    auto read = [&](uint32_t output, uint32_t capacity) {
        SinkRead r;
        std::vector<uint8_t> buf(capacity + 16, 0xEE);
        r.rc = QX_PE_GetSinkInfo(ctx, output, buf.data(), capacity);
        for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the capacity";
        r.bytes.assign(buf.begin(), buf.begin() + capacity);
        for (auto& c : last_calls(b, 800))
            if (c.id == 1550) r.offsets.push_back(c.words[24] & 0xFFFF);
        b.ctl("pe script clear");
        return r;
    };

    // The default: output 1 has 256 bytes 1, 2, 3, ...
    SinkRead r = read(1, 1508);
    EXPECT_EQ(r.rc, QX_OK);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(r.bytes[i], static_cast<uint8_t>(i + 1));
    EXPECT_EQ(r.bytes[256], 0xEE);
    EXPECT_EQ(r.offsets, (std::vector<unsigned>{0, 96, 192, 0xFFFF}));

    const struct {
        size_t size;
        std::vector<unsigned> offsets;
    } rows[] = {
        {96, {0, 96, 0xFFFF}},        // a full chunk, an empty one, the end
        {200, {0, 96, 192, 0xFFFF}},  // 96 + 96 + 8
        {0, {0, 0xFFFF}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        ASSERT_EQ(b.ctl("pe sink 2 " + sink_file(row.size)), "ok");
        SinkRead s = read(2, 1508);
        EXPECT_EQ(s.rc, QX_OK);
        std::vector<uint8_t> want = qxtest::file_bytes(sink_file(row.size));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), s.bytes.begin()));
        std::vector<unsigned> tail(s.offsets.end() - static_cast<std::ptrdiff_t>(row.offsets.size()),
                                   s.offsets.end());
        EXPECT_EQ(tail, row.offsets);
    }

    // An open the engine refuses: its result, and no chunk.
    ASSERT_EQ(b.ctl("pe script 1544 1 times=1"), "ok");
    std::vector<uint8_t> buf(1508, 0);
    EXPECT_EQ(QX_PE_GetSinkInfo(ctx, 1, buf.data(), 1508), 1);
    EXPECT_EQ(last_call(b).id, 1544u);

    // An engine that never ends: the read stops at the capacity, and ends.
    ASSERT_EQ(b.ctl("pe sink 3 endless"), "ok");
    std::vector<uint8_t> small(100 + 8, 0xEE);
    EXPECT_EQ(QX_PE_GetSinkInfo(ctx, 3, small.data(), 100), QX_ERR_FULL);
    EXPECT_EQ(small[96], 96);  // the second chunk's first byte
    EXPECT_EQ(small[99], 99);
    EXPECT_EQ(small[100], 0xEE);
    auto c = last_call(b);
    EXPECT_EQ(c.id, 1550u);
    EXPECT_EQ(c.words[24] & 0xFFFF, 0xFFFFu);
    // ... or at the 16-bit offset, whatever the capacity.
    std::vector<uint8_t> big(200000, 0);
    EXPECT_EQ(QX_PE_GetSinkInfo(ctx, 3, big.data(), 200000), QX_ERR_FULL);
    c = last_call(b);
    EXPECT_EQ(c.words[24] & 0xFFFF, 0xFFFFu);

    // A chunk that claims more than 96 bytes counts as 96.
    ASSERT_EQ(b.ctl("pe sink 4 long"), "ok");
    std::vector<uint8_t> lb(300, 0xEE);
    EXPECT_EQ(QX_PE_GetSinkInfo(ctx, 4, lb.data(), 290), QX_ERR_FULL);
    EXPECT_EQ(lb[95], 0x5A);
    EXPECT_EQ(lb[289], 0x5A);
    EXPECT_EQ(lb[290], 0xEE);

    EXPECT_EQ(QX_PE_GetSinkInfo(nullptr, 1, buf.data(), 1508), QX_ERR_HANDLE);
    EXPECT_EQ(QX_PE_GetSinkInfo(ctx, 1, nullptr, 1508), QX_ERR_BAD_ARGUMENT);
}

}  // namespace
