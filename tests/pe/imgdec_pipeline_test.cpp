// The image decoder agent against the simulated engine: pictures fed through
// a data buffer as the front end feeds them, memory blocks, and the order in
// which shared blocks go back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "pe/ImgDecAgent.h"
#include "pe/pe_calls.h"
#include "pe/pe_display.h"
#include "sim/cpu1/picture_store.h"
#include "support/board_fixture.h"
#include "support/cpu1_fixture.h"
#include "support/imgdec_fixture.h"
#include "support/subprocess.h"

using namespace std::chrono_literals;

namespace {

// A 1 MiB ring. The 1024 x 1024 noise PNG, about 3 MiB, has to wrap around it more than once.
constexpr uint32_t kBufferSize = 0x100000;

// Set by the Pictures environment before any test runs and shared by all of them.
qxtest::TempDir* g_pictures = nullptr;
std::string picture(const char* name) {
    return g_pictures->file(name);
}

// Makes the test pictures once per test program. cut.jpg is the first half of a.jpg's bytes, and
// text.txt is plain text fed as a PNG.
class Pictures : public ::testing::Environment {
  public:
    void SetUp() override {
        g_pictures = new qxtest::TempDir("imgdec-pictures");
        auto f = [](const char* n) { return g_pictures->file(n); };
        qxtest::convert_picture(
            {"-size", "720x480", "-seed", "7", "plasma:fractal", "-quality", "90", f("a.jpg")});
        qxtest::convert_picture(
            {"-size", "1024x1024", "-seed", "3", "xc:", "+noise", "Random", "-depth", "8", f("noise.png")});
        qxtest::convert_picture(
            {"-size", "200x120", "-seed", "8", "plasma:", "-interlace", "JPEG", f("p.jpg")});
        qxtest::convert_picture(
            {"-size", "96x64", "-seed", "5", "plasma:", "-colorspace", "CMYK", f("c.jpg")});
        qxtest::convert_picture({"-size", "96x64", "gradient:red-blue", "(", "-size", "96x64",
                                 "gradient:white-none", ")", "-compose", "copy_opacity", "-composite",
                                 "PNG64:" + f("a16.png")});
        qxtest::convert_picture(
            {"-size", "77x45", "-seed", "3", "plasma:", "-interlace", "PNG", "PNG24:" + f("i.png")});
        std::vector<uint8_t> jpg = qxtest::file_bytes(f("a.jpg"));
        jpg.resize(jpg.size() / 2);
        qxtest::write_bytes(f("cut.jpg"), jpg);
        std::string text = "This is not a picture.\n";
        qxtest::write_bytes(f("text.txt"), std::vector<uint8_t>(text.begin(), text.end()));
    }
    void TearDown() override {
        delete g_pictures;
        g_pictures = nullptr;
    }
};
// Registered during static initialisation; googletest takes ownership of the environment.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Pictures);

// Copies a file into the buffer in chunks of the free space, as the front end
// does; fails the test when the engine stops reading for 20 s.
void feed(QX_PE_Context ctx, QX_PE_DataBuffer buf, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    // The deadline is renewed after every write, so the 20 s count from the engine's last
    // progress, not from the start of the file.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        uint32_t space = 0;
        ASSERT_EQ(QX_PE_GetBufferSpace(ctx, buf, &space), QX_OK);
        // While fewer than 192 bytes are free the loop waits rather than writing a short chunk.
        if (space < 192) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine stopped reading";
            std::this_thread::sleep_for(100us);
            continue;
        }
        // len goes in as the free space, and its value afterwards is the most that is read into
        // the write pointer.
        uint32_t len = space;
        void* at = nullptr;
        ASSERT_EQ(QX_PE_GetBufferWritePointer(ctx, buf, &len, &at), QX_OK);
        size_t n = std::fread(at, 1, len, f);
        // End of file ends the loop. Only the n bytes actually read are committed, and they are
        // already in place at the write pointer.
        if (n == 0) break;
        ASSERT_EQ(QX_PE_WriteBuffer(ctx, buf, nullptr, static_cast<uint32_t>(n)), QX_OK);
        deadline = std::chrono::steady_clock::now() + 20s;
    }
    std::fclose(f);
}

// A memory-block source of a picture's bytes.
ImgDecAgent_SourceDesc memory_source(uint32_t kind, std::vector<uint8_t>& bytes) {
    ImgDecAgent_SourceDesc src{};
    src.imageKind = kind;
    src.sourceKind = IMGDEC_SOURCE_MEMORY;
    src.source = bytes.data();
    src.size = static_cast<uint32_t>(bytes.size());
    return src;
}

// Counts a decoder's picture-ready events (61) and keeps the width they tell.
struct PicturesSeen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> width{0};
};
// On event 61, payload bytes 4 and 5 hold the width, low byte first: bytes 0x4D 0x00 give 77.
// Every other event is ignored, and the callback always returns 0.
int count_picture(uint32_t event, void* payload, void* user) {
    auto* s = static_cast<PicturesSeen*>(user);
    if (event == 61) {
        const auto* p = static_cast<const uint8_t*>(payload);
        s->width = uint32_t{p[4]} | uint32_t{p[5]} << 8;
        ++s->calls;
    }
    return 0;
}

// p3 packs the width into its low 16 bits and the height into its high 16 bits, so 77 x 45 is (45
// << 16) | 77. p4 is the row stride in bytes.
qxtest::Rgba output_pixels(const ImgDecAgent_OutputPicture& out) {
    qxtest::Rgba r;
    r.width = out.p3 & 0xFFFF;
    r.height = out.p3 >> 16;
    const auto* p = static_cast<const uint8_t*>(out.address);
    r.px.resize(size_t{r.width} * r.height * 4);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            const uint8_t* s = p + size_t{y} * out.p4 + 4 * x;  // u32 0xAARRGGBB, little-endian
            uint8_t* d = &r.px[(size_t{y} * r.width + x) * 4];
            // Each pixel is stored as the bytes B, G, R, A and is reordered here to R, G, B, A.
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
        }
    return r;
}

// Fixture for the pipeline tests. SetUp records the board's live shared blocks so that each test
// can check that all of its blocks went back.
class ImgDecPipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QX_PE_Init(&ctx), QX_OK);
        baseline = b.ctl("shm live");
    }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(QX_PE_Close(ctx), QX_OK);
        }
    }
    ImgDecAgent_Handle create(uint32_t kind) {
        // Only the image kind is set in the create record; its other two fields are 0.
        ImgDecAgent_CreateRecord rec = {kind, 0, 0};
        return ImgDecAgent_Create(ctx, &rec);
    }

    qxtest::Cpu1Board b;
    QX_PE_Context ctx = nullptr;
    std::string baseline;
};

TEST_F(ImgDecPipeline, FrontEndPipelineOverFiles) {
    const struct {
        const char* file;
        uint32_t kind, format, width, height;
        int tolerance;
        bool picture;
    } rows[] = {
        {"a.jpg", IMGDEC_KIND_JPEG, 1, 720, 480, 2, true},
        {"noise.png", IMGDEC_KIND_PNG, 2, 1024, 1024, 0, true},  // 3 MiB through the 1 MiB ring
        {"p.jpg", IMGDEC_KIND_JPEG, 1, 200, 120, 2, true},
        {"c.jpg", IMGDEC_KIND_JPEG, 1, 96, 64, 2, true},
        {"a16.png", IMGDEC_KIND_PNG, 2, 96, 64, 0, true},
        {"i.png", IMGDEC_KIND_PNG, 2, 77, 45, 0, true},
        {"cut.jpg", IMGDEC_KIND_JPEG, 0, 0, 0, 0, false},
        {"text.txt", IMGDEC_KIND_PNG, 0, 0, 0, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        ImgDecAgent_Handle h = create(r.kind);
        ASSERT_NE(h, nullptr);
        QX_PE_DataBuffer buf = nullptr;
        ASSERT_EQ(QX_PE_CreateDataBuffer(ctx, kBufferSize, &buf), QX_OK);
        ImgDecAgent_SourceDesc src{};
        src.imageKind = r.kind;
        src.sourceKind = IMGDEC_SOURCE_DATA_BUFFER;
        src.source = buf;
        // The whole file's length is given as the source size before any byte is fed.
        src.size = static_cast<uint32_t>(qxtest::file_bytes(picture(r.file)).size());
        ASSERT_EQ(ImgDecAgent_SetSource(h, &src, 3), QX_OK);
        ASSERT_EQ(ImgDecAgent_Start(h), QX_OK);
        feed(ctx, buf, picture(r.file));
        // Feeding happens after Start, and EndOfInput returns the decode's result.
        QX_Status end = ImgDecAgent_EndOfInput(h);
        if (r.picture) {
            ASSERT_EQ(end, QX_OK);
            ImgDecAgent_PictureInfo info{};
            ASSERT_EQ(ImgDecAgent_GetPictureInfo(h, &info), QX_OK);
            EXPECT_EQ(info.format, r.format);
            EXPECT_EQ(info.width, r.width);
            EXPECT_EQ(info.height, r.height);
            ImgDecAgent_OutputPicture out{};
            ASSERT_EQ(ImgDecAgent_GetOutput(h, &out), QX_OK);
            EXPECT_NE(h->outputBlock, 0u);
            EXPECT_EQ(out.p4, r.width * 4);
            EXPECT_TRUE(qxtest::same_pixels(output_pixels(out), qxtest::reference_rgba(picture(r.file)),
                                            r.tolerance));
            ASSERT_EQ(ImgDecAgent_ReleaseOutput(h), QX_OK);
            // ReleaseOutput gives back the output block and clears outputBlock.
            EXPECT_EQ(h->outputBlock, 0u);
        } else {
            EXPECT_NE(end, QX_OK);
            ImgDecAgent_PictureInfo info{};
            EXPECT_NE(ImgDecAgent_GetPictureInfo(h, &info), QX_OK);
        }
        // Source removed, decoder destroyed, then buffer destroyed. After that the live shared
        // blocks must equal the baseline, so no picture leaks a block.
        EXPECT_EQ(ImgDecAgent_RemoveSource(h, &src), QX_OK);
        EXPECT_EQ(ImgDecAgent_Destroy(h), QX_OK);
        EXPECT_EQ(QX_PE_DestroyDataBuffer(ctx, buf), QX_OK);
        EXPECT_EQ(b.ctl("shm live"), baseline);
    }
    // No decoder may be left on the engine once every row is done.
    EXPECT_EQ(b.ctl("pe decoders"), "");
}

TEST_F(ImgDecPipeline, MemoryBlockSourceAndTheLentPicture) {
    std::vector<uint8_t> png = qxtest::file_bytes(picture("i.png"));
    ImgDecAgent_Handle h = create(IMGDEC_KIND_PNG);
    ASSERT_NE(h, nullptr);
    ImgDecAgent_SourceDesc src{};
    src.imageKind = IMGDEC_KIND_PNG;
    src.sourceKind = IMGDEC_SOURCE_MEMORY | IMGDEC_SOURCE_FLAG;
    src.k1 = 0x11, src.k2 = 0x22, src.v1 = 0x31, src.v2 = 0x32, src.v3 = 0x33, src.v4 = 0x34;
    src.source = png.data();
    src.size = static_cast<uint32_t>(png.size());
    ASSERT_EQ(ImgDecAgent_SetSource(h, &src, 7), QX_OK);
    // SetSource sends call 259 with 14 words: the decoder's remote id, the source kind, the third
    // argument 7, k1, the input block the agent allocated, the size and, last, v4.
    auto seen = qxtest::last_call(b);
    ASSERT_EQ(seen.id, 259u);
    ASSERT_EQ(seen.words.size(), 14u);
    EXPECT_EQ(seen.words[0], h->remoteId);
    EXPECT_EQ(seen.words[2], 0x10001u);  // the flag goes to the engine as it stands
    EXPECT_EQ(seen.words[3], 7u);
    EXPECT_EQ(seen.words[4], 0x11u);
    EXPECT_EQ(seen.words[6], 0u);
    EXPECT_EQ(seen.words[7], h->inputBlock);
    EXPECT_EQ(seen.words[8], png.size());
    EXPECT_EQ(seen.words[13], 0x34u);
    ASSERT_EQ(ImgDecAgent_Start(h), QX_OK);
    ASSERT_EQ(ImgDecAgent_EndOfInput(h), QX_OK);
    uint32_t status = 0;
    ASSERT_EQ(ImgDecAgent_GetStatus(h, &status), QX_OK);
    // Status 4 follows a successful decode; a failed one gives 5, as the last test shows.
    EXPECT_EQ(status, 4u);

    // The other services see the picture by the decoder's id until it is destroyed.
    const uint32_t id = ImgDecAgent_GetRemoteHandle(h);
    // Other services reach the decoded picture through the simulator by the decoder's remote id.
    auto lent = qxsim::cpu1::borrow_picture(id);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent->width, 77u);
    EXPECT_EQ(lent->height, 45u);
    ASSERT_EQ(ImgDecAgent_RemoveSource(h, &src), QX_OK);
    EXPECT_EQ(h->inputBlock, 0u);
    ASSERT_EQ(ImgDecAgent_Destroy(h), QX_OK);
    EXPECT_EQ(qxsim::cpu1::borrow_picture(id), nullptr);
    EXPECT_EQ(b.ctl("shm live"), baseline);

    // Ids never repeat.
    ImgDecAgent_Handle h2 = create(IMGDEC_KIND_PNG);
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(h2->remoteId, id);
    EXPECT_EQ(ImgDecAgent_Destroy(h2), QX_OK);
}

TEST_F(ImgDecPipeline, DecodeBlockLetsGoOrKeeps) {
    std::vector<uint8_t> jpg = qxtest::file_bytes(picture("p.jpg"));
    ImgDecAgent_Handle h = create(IMGDEC_KIND_JPEG);
    ASSERT_NE(h, nullptr);
    ImgDecAgent_SourceDesc src{};
    // An image kind of 9 is passed in, and DecodeBlock writes the engine's kind back into src.
    src.imageKind = 9;
    src.sourceKind = IMGDEC_SOURCE_MEMORY;
    src.k1 = 5, src.k2 = 6;
    src.source = jpg.data();
    src.size = static_cast<uint32_t>(jpg.size());

    // The engine copies the block and says it let go: the copy is freed at once.
    ASSERT_EQ(ImgDecAgent_DecodeBlock(h, &src, 0), QX_OK);
    // The engine let go, so the copy is already freed and the live blocks are back at the
    // baseline.
    EXPECT_EQ(h->inputBlock, 0u);
    EXPECT_EQ(src.imageKind, 1u);  // the engine's kind
    EXPECT_EQ(src.k1, 5u);
    ImgDecAgent_PictureInfo info{};
    ASSERT_EQ(ImgDecAgent_GetPictureInfo(h, &info), QX_OK);
    EXPECT_EQ(info.width, 200u);
    EXPECT_EQ(b.ctl("shm live"), baseline);

    // Calls that fail: word 2 of the block is still the request's 1, and the
    // block must stay. A failing result, then an engine that cannot be reached.
    ASSERT_EQ(b.ctl("pe script 261 5 9=5 times=1"), "ok");
    EXPECT_EQ(ImgDecAgent_DecodeBlock(h, &src, 0), 5);
    EXPECT_NE(h->inputBlock, 0u);
    uint32_t kept = h->inputBlock;
    // With the service removed the call cannot reach the engine and returns QX_PE_ERR_TRANSPORT.
    // "late 0x10001 0" then has the board bring it back.
    ASSERT_EQ(b.ctl("unservice 0x10001"), "ok");
    EXPECT_EQ(ImgDecAgent_DecodeBlock(h, &src, 0), QX_PE_ERR_TRANSPORT);
    ASSERT_EQ(b.ctl("late 0x10001 0"), "ok");
    EXPECT_NE(h->inputBlock, 0u);
    EXPECT_NE(h->inputBlock, kept);  // the first copy is kept aside, not lost
    kept = h->inputBlock;
    // Polls up to 100 times, 10 ms apart, until the board's lookup of the service no longer
    // answers "none".
    for (int i = 0; i < 100 && b.ctl("lookup 0x10001") == "none"; ++i) std::this_thread::sleep_for(10ms);

    // An engine that keeps the block (word 2 = 0): the copy stays, and the one
    // it replaces too, until the decoder goes.
    ASSERT_EQ(b.ctl("pe script 261 0 2=0 9=0 times=1"), "ok");
    ASSERT_EQ(ImgDecAgent_DecodeBlock(h, &src, 0), QX_OK);
    EXPECT_NE(h->inputBlock, 0u);
    EXPECT_NE(h->inputBlock, kept);
    EXPECT_NE(b.ctl("shm live"), baseline);

    // A destroy the engine refuses keeps handle and blocks.
    ASSERT_EQ(b.ctl("pe script 258 7 times=1"), "ok");
    // The engine's refusal code 7 comes back as it stands. The handle keeps its magic and its
    // block, so the second Destroy can still free everything.
    EXPECT_EQ(ImgDecAgent_Destroy(h), 7);
    EXPECT_EQ(h->magic, IMGDEC_HANDLE_MAGIC);
    EXPECT_NE(h->inputBlock, 0u);
    ASSERT_EQ(ImgDecAgent_Destroy(h), QX_OK);
    EXPECT_EQ(b.ctl("shm live"), baseline);

    // Refusals before anything is sent.
    ImgDecAgent_Handle h2 = create(IMGDEC_KIND_JPEG);
    ASSERT_NE(h2, nullptr);
    src.size = 0;
    // A size of 0 is refused by both DecodeBlock and SetSource.
    EXPECT_EQ(ImgDecAgent_DecodeBlock(h2, &src, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDecAgent_SetSource(h2, &src, 0), QX_ERR_BAD_ARGUMENT);
    src.size = 0x7FFFFFFF;  // no shared block that large
    EXPECT_EQ(ImgDecAgent_DecodeBlock(h2, &src, 0), QX_ERR_NO_MEMORY);
    // Source kind 2 is refused by SetSource, RemoveSource and DecodeBlock alike.
    src.sourceKind = 2;
    EXPECT_EQ(ImgDecAgent_SetSource(h2, &src, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDecAgent_RemoveSource(h2, &src), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDecAgent_DecodeBlock(h2, &src, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDecAgent_DecodeBlock(nullptr, &src, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ImgDecAgent_EndOfInput(nullptr), QX_ERR_BAD_ARGUMENT);
    // Event 4 is refused as an event a decoder cannot subscribe to.
    EXPECT_EQ(ImgDecAgent_AddEventCallback(
                  h2, 4, [](uint32_t, void*, void*) { return 0; }, nullptr),
              QX_PE_ERR_BAD_EVENT);
    EXPECT_EQ(ImgDecAgent_Destroy(h2), QX_OK);
    EXPECT_EQ(b.ctl("shm live"), baseline);
}

// The engine lets go of its blocks when told; the client frees them after.
// Done the other way round (as a client that frees first would), the engine
// flags the block.
TEST_F(ImgDecPipeline, BlocksGoBackAfterTheEngineLetGo) {
    std::vector<uint8_t> png = qxtest::file_bytes(picture("i.png"));
    ImgDecAgent_Handle h = create(IMGDEC_KIND_PNG);
    ASSERT_NE(h, nullptr);
    ImgDecAgent_SourceDesc src{};
    src.imageKind = IMGDEC_KIND_PNG;
    src.sourceKind = IMGDEC_SOURCE_MEMORY;
    src.source = png.data();
    src.size = static_cast<uint32_t>(png.size());
    ASSERT_EQ(ImgDecAgent_SetSource(h, &src, 0), QX_OK);
    ASSERT_EQ(ImgDecAgent_EndOfInput(h), QX_OK);
    ImgDecAgent_OutputPicture out{};
    ASSERT_EQ(ImgDecAgent_GetOutput(h, &out), QX_OK);
    ASSERT_EQ(ImgDecAgent_ReleaseOutput(h), QX_OK);
    ASSERT_EQ(ImgDecAgent_RemoveSource(h, &src), QX_OK);
    // In the right order the engine reports no violation.
    EXPECT_EQ(b.ctl("violations"), "");

    // The wrong order: output and input blocks freed before 263 and 260.
    ASSERT_EQ(ImgDecAgent_SetSource(h, &src, 0), QX_OK);
    ASSERT_EQ(ImgDecAgent_EndOfInput(h), QX_OK);
    ASSERT_EQ(ImgDecAgent_GetOutput(h, &out), QX_OK);
    // The block ids are saved first, because they must appear in the violation text after the
    // fields are cleared.
    const uint32_t outBlock = h->outputBlock, inBlock = h->inputBlock;
    QX_CC_SHM_Free(&h->outputBlock);
    h->outputBlock = 0;
    uint32_t transport = 0;
    uint32_t release[2] = {h->remoteId, 0};
    // Sends the release-output call straight to the engine after its block is already freed. The
    // remove call below does the same for the input block.
    ASSERT_EQ(PE_AgentRpcCall(QX_PE_RPC_IMGDEC_RELEASE_OUTPUT, QX_PE_SERVICE_ID, &transport, release, 2),
              QX_OK);
    QX_CC_SHM_Free(&h->inputBlock);
    h->inputBlock = 0;
    // The remove request holds the remote id, the kind and the source kind, followed by 11 zero
    // words.
    uint32_t remove[14] = {h->remoteId, IMGDEC_KIND_PNG, IMGDEC_SOURCE_MEMORY};
    ASSERT_EQ(PE_AgentRpcCall(QX_PE_RPC_IMGDEC_REMOVE_SOURCE, QX_PE_SERVICE_ID, &transport, remove, 14),
              QX_OK);
    // Returns the violations and clears the list. Each message names its block in %#x form, such
    // as "output block 0x1234".
    std::string v = b.ctl("violations clear");
    char want[64];
    std::snprintf(want, sizeof want, "output block %#x", outBlock);
    EXPECT_NE(v.find(want), std::string::npos) << v;
    std::snprintf(want, sizeof want, "input block %#x", inBlock);
    EXPECT_NE(v.find(want), std::string::npos) << v;
    ASSERT_EQ(ImgDecAgent_Destroy(h), QX_OK);
    EXPECT_EQ(b.ctl("shm live"), baseline);
}

TEST_F(ImgDecPipeline, OutputThatDoesNotMapIsAnError) {
    ImgDecAgent_Handle h = create(IMGDEC_KIND_PNG);
    ASSERT_NE(h, nullptr);
    // The decoders listing must begin with this decoder's id in hex, followed by " proc ".
    EXPECT_EQ(b.ctl("pe decoders").rfind(qxtest::hex32(h->remoteId) + " proc ", 0), 0u);
    // The script puts, in reply words 1 and 2, values that GetOutput cannot map, so it fails and
    // leaves the address null.
    ASSERT_EQ(b.ctl("pe script 262 0 1=0x8888 2=0x12345 times=1"), "ok");
    ImgDecAgent_OutputPicture out{};
    EXPECT_EQ(ImgDecAgent_GetOutput(h, &out), QX_ERR_FAILED);
    EXPECT_EQ(out.address, nullptr);
    h->outputBlock = 0;  // not a block of the allocator's: nothing to give back
    ImgDecAgent_PictureInfo info{};
    EXPECT_EQ(ImgDecAgent_GetPictureInfo(h, &info), static_cast<QX_Status>(0x80007065u));  // nothing decoded yet
    EXPECT_EQ(ImgDecAgent_Destroy(h), QX_OK);
    EXPECT_EQ(b.ctl("pe decoders"), "");
}

TEST_F(ImgDecPipeline, EventsOfTheDecoder) {
    PicturesSeen seen;
    const QX_PE_EventCallback cb = count_picture;
    std::vector<uint8_t> png = qxtest::file_bytes(picture("i.png"));
    ImgDecAgent_Handle h = create(IMGDEC_KIND_PNG);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ImgDecAgent_AddEventCallback(h, IMGDEC_EVENT_PICTURE, cb, &seen), QX_OK);
    ImgDecAgent_SourceDesc src{};
    src.imageKind = IMGDEC_KIND_PNG;
    src.sourceKind = IMGDEC_SOURCE_MEMORY;
    src.source = png.data();
    src.size = static_cast<uint32_t>(png.size());
    ASSERT_EQ(ImgDecAgent_SetSource(h, &src, 0), QX_OK);
    ASSERT_EQ(ImgDecAgent_EndOfInput(h), QX_OK);
    // Waits up to 10 s for the event, polling every 1 ms. It must then have come exactly once,
    // with the width 77.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.width, 77u);
    EXPECT_EQ(ImgDecAgent_RemoveEventCallback(h, IMGDEC_EVENT_PICTURE, cb), QX_OK);
    EXPECT_EQ(ImgDecAgent_RemoveSource(h, &src), QX_OK);
    EXPECT_EQ(ImgDecAgent_Destroy(h), QX_OK);
}

// Two decoders with the same callback: each subscription names its decoder,
// each callback hears its own decoder, and each subscription goes with its
// decoder's last callback.
TEST_F(ImgDecPipeline, TwoDecodersTheirEventsAndSubscriptions) {
    const struct {
        const char* file;
        uint32_t kind, width;
    } pics[2] = {{"i.png", IMGDEC_KIND_PNG, 77}, {"p.jpg", IMGDEC_KIND_JPEG, 200}};
    PicturesSeen seen[2];
    std::vector<uint8_t> bytes[2];
    ImgDecAgent_Handle h[2] = {};
    ImgDecAgent_SourceDesc src[2];
    for (int i = 0; i < 2; ++i) {
        bytes[i] = qxtest::file_bytes(picture(pics[i].file));
        src[i] = memory_source(pics[i].kind, bytes[i]);
        h[i] = create(pics[i].kind);
        ASSERT_NE(h[i], nullptr);
        ASSERT_EQ(ImgDecAgent_AddEventCallback(h[i], IMGDEC_EVENT_PICTURE, count_picture, &seen[i]), QX_OK);
    }
    const std::string client = qxtest::hex32(ctx->remoteHandle);
    // The text the board prints for one subscription to event 61 from decoder d.
    auto sub = [](ImgDecAgent_Handle d) { return "61 source " + qxtest::hex32(d->remoteId) + " filter -1"; };
    // Both subscriptions are listed under the one client handle, in the order the decoders were
    // made.
    EXPECT_EQ(b.ctl("pe subs " + client), sub(h[0]) + "\n" + sub(h[1]));

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ImgDecAgent_SetSource(h[i], &src[i], 0), QX_OK);
        ASSERT_EQ(ImgDecAgent_EndOfInput(h[i]), QX_OK);
        // Each decoder is decoded in turn, and the test waits for its own callback before going
        // on.
        EXPECT_TRUE(qxtest::wait_for([&] { return seen[i].calls > 0; }, 10s)) << i;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].calls, 1) << i;
        EXPECT_EQ(seen[i].width, pics[i].width) << i;
    }

    EXPECT_EQ(ImgDecAgent_RemoveEventCallback(h[0], IMGDEC_EVENT_PICTURE, count_picture), QX_OK);
    // Removing h[0]'s last callback drops only h[0]'s subscription.
    EXPECT_EQ(b.ctl("pe subs " + client), sub(h[1]));
    EXPECT_EQ(ImgDecAgent_RemoveEventCallback(h[1], IMGDEC_EVENT_PICTURE, count_picture), QX_OK);
    // What a person types: none is left.
    auto tool =
        qxtest::run({qxtest::build_path("sim/qx-board"), "cpu1", b.board().dir(), "pe", "subs", client});
    EXPECT_EQ(tool.status, 0) << tool.err;
    EXPECT_EQ(tool.out, "");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ImgDecAgent_RemoveSource(h[i], &src[i]), QX_OK);
        EXPECT_EQ(ImgDecAgent_Destroy(h[i]), QX_OK);
    }
}

// A decoder whose later decode fails has no picture: neither its size, nor
// its pixels, nor one lent to the other services or shown on the plane.
TEST_F(ImgDecPipeline, ReusedAfterAFailedDecodeItHasNoPicture) {
    std::vector<uint8_t> png = qxtest::file_bytes(picture("i.png"));
    std::vector<uint8_t> text = qxtest::file_bytes(picture("text.txt"));
    ImgDecAgent_SourceDesc good = memory_source(IMGDEC_KIND_PNG, png),
                           bad = memory_source(IMGDEC_KIND_PNG, text);
    ImgDecAgent_Handle h = create(IMGDEC_KIND_PNG);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QX_PE_EnablePlane(ctx, QX_PE_PICTURE_PLANE, 1), QX_OK);
    // Returns the line for plane 3, the one that begins "3 on ". If there is no such line it
    // returns the whole listing, so that a failure shows everything.
    auto plane = [&] {
        const std::string all = b.ctl("pe planes");
        const size_t at = all.find("\n3 on ");
        return at == std::string::npos ? all : all.substr(at + 1, all.find('\n', at + 1) - at - 1);
    };
    auto decode_good = [&] {
        ImgDecAgent_PictureInfo info{};
        ASSERT_EQ(ImgDecAgent_SetSource(h, &good, 0), QX_OK);
        ASSERT_EQ(ImgDecAgent_EndOfInput(h), QX_OK);
        ASSERT_EQ(ImgDecAgent_GetPictureInfo(h, &info), QX_OK);
        EXPECT_EQ(info.width, 77u);
        EXPECT_EQ(info.height, 45u);
        EXPECT_NE(plane().find("surface 77x45"), std::string::npos) << plane();
        EXPECT_EQ(ImgDecAgent_RemoveSource(h, &good), QX_OK);
    };
    decode_good();

    ASSERT_EQ(ImgDecAgent_SetSource(h, &bad, 0), QX_OK);
    // The failed decode leaves no picture anywhere: no info, status 5, no output, nothing lent,
    // nothing to save and a 0x0 surface on the plane.
    EXPECT_EQ(ImgDecAgent_EndOfInput(h), QX_ERR_FAILED);
    ImgDecAgent_PictureInfo info{};
    EXPECT_EQ(ImgDecAgent_GetPictureInfo(h, &info), QX_ERR_NOT_READY);
    EXPECT_EQ(info.width, 0u);
    uint32_t status = 0;
    ASSERT_EQ(ImgDecAgent_GetStatus(h, &status), QX_OK);
    EXPECT_EQ(status, 5u);  // no picture
    ImgDecAgent_OutputPicture out{};
    EXPECT_EQ(ImgDecAgent_GetOutput(h, &out), QX_ERR_NOT_READY);
    EXPECT_EQ(qxsim::cpu1::borrow_picture(h->remoteId), nullptr);
    EXPECT_EQ(b.ctl("pe picture " + qxtest::hex32(h->remoteId) + " " + picture("none.png")),
              "error no picture");
    EXPECT_NE(plane().find("surface 0x0"), std::string::npos) << plane();
    ASSERT_EQ(ImgDecAgent_RemoveSource(h, &bad), QX_OK);

    // Decoded again, it has its picture again.
    decode_good();
    EXPECT_EQ(ImgDecAgent_Destroy(h), QX_OK);
}

}  // namespace
