// The engine's replies to the calls of the presentation-engine client, beyond
// its events and device requests: the engine (remote-call service 0x10001) is
// played by the harness over the real inter-CPU layer, so that each call the
// client makes is answered from the input. The client reads what the replies
// give: words, byte fields, lengths of chunks, ring ids, shared-memory blocks.
//
// Input: a byte picks the client function (its arguments follow where it has
// some), then each of its calls takes one reply from the input: a byte whose
// bit 7 asks for a status (its low 3 bits) instead of 0 and bit 6 for a reply
// length (the next byte) instead of the request's, then the reply's bytes
// (zeros past the input's end).
#include <cstring>
#include <vector>

#include "common/fuzz_input.h"
#include "common/quiet.h"
#include "common/second_cpu.h"
#include "multicpu/cc_internal.h"
#include "pe/ImgDecAgent.h"
#include "pe/pe_agent.h"
#include "pe/pe_instance.h"
#include "pe/pe_output.h"
#include "pe/pe_stream.h"

namespace {

using namespace qx::cc;

qxfuzz::Input* g_in = nullptr;

void answer(const QX_CC_IccMsg& request, QX_CC_IccMsg* reply) {
    qxfuzz::Input& in = *g_in;
    const uint8_t shape = in.u8();
    if (shape & 0x80) put16(reply, at::rpcStatus, shape & 7);
    const uint8_t length = shape & 0x40 ? in.u8() : request.bytes[at::rpcLength];
    reply->bytes[at::rpcLength] = length;
    const size_t room = std::min<size_t>(length, QX_CC_MSG_SIZE - at::rpcData);
    const std::string bytes = in.bytes(room);
    std::memset(reply->bytes + at::rpcData, 0, room);
    std::memcpy(reply->bytes + at::rpcData, bytes.data(), bytes.size());
}

// Out buffers are exactly as large as the function says: a write past one shows.
template <size_t N>
struct Out {
    std::vector<uint8_t> b = std::vector<uint8_t>(N);
    uint8_t* p() { return b.data(); }
};

struct Engine {
    qxfuzz::PlayedService played{QX_PE_SERVICE_ID, answer};
    QX_PE_Context ctx = nullptr;
    bool ready = false;
    Engine() {
        ready = played.ready() && PE_ContextAlloc(&ctx, 1) == QX_OK;
    }
};

// Runs FN with every reply status 0 and all zeros: the engine's plain yes.
template <typename Fn>
void answered_yes(Fn fn) {
    qxfuzz::Input* was = g_in;
    qxfuzz::Input none(nullptr, 0);
    g_in = &none;
    fn();
    g_in = was;
}

void decoder_calls(qxfuzz::Input& in, QX_PE_Context ctx) {
    ImgDecAgent_CreateRecord rec{};
    rec.imageKind = in.u8();
    ImgDecAgent_Handle h = ImgDecAgent_Create(ctx, &rec);
    if (!h) return;
    bool output = false;
    for (uint8_t n = in.u8() % 6; n > 0 && !in.empty(); --n) {
        switch (in.u8() % 5) {
            case 0: {
                ImgDecAgent_OutputPicture pic{};
                if (ImgDecAgent_GetOutput(h, &pic) == QX_OK) output = true;
                break;
            }
            case 1: {
                ImgDecAgent_PictureInfo info{};
                ImgDecAgent_GetPictureInfo(h, &info);
                break;
            }
            case 2: {
                uint32_t status = 0;
                ImgDecAgent_GetStatus(h, &status);
                break;
            }
            case 3: {
                std::vector<uint8_t> picture(1 + in.u8(), 0xD8);
                ImgDecAgent_SourceDesc src{};
                src.sourceKind = IMGDEC_SOURCE_MEMORY;
                src.source = picture.data();
                src.size = static_cast<uint32_t>(picture.size());
                ImgDecAgent_DecodeBlock(h, &src, 0);
                break;
            }
            default:
                if (output && ImgDecAgent_ReleaseOutput(h) == QX_OK) output = false;
                break;
        }
    }
    // A destroy the engine refuses leaves the handle with the caller: it is
    // destroyed again, the engine saying yes.
    if (ImgDecAgent_Destroy(h) != QX_OK) answered_yes([&] { ImgDecAgent_Destroy(h); });
}

void buffer_calls(qxfuzz::Input& in, QX_PE_Context ctx, bool read) {
    const uint32_t size = 64u << (in.u8() % 4);
    std::vector<uint8_t> bytes(1 + in.u8() % 64, 0x5A);
    if (read) {
        QX_PE_ReadBuf b = nullptr;
        if (QX_PE_CreateReadBuffer(ctx, size, &b) != QX_OK) return;
        uint32_t n = 0;
        QX_PE_GetBufferDataSize(ctx, b, &n);
        QX_PE_ReadBuffer(ctx, b, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (QX_PE_DestroyReadBuffer(ctx, b) != QX_OK) answered_yes([&] { QX_PE_DestroyReadBuffer(ctx, b); });
    } else {
        QX_PE_DataBuffer b = nullptr;
        if (QX_PE_CreateDataBuffer(ctx, size, &b) != QX_OK) return;
        QX_PE_WriteBuffer(ctx, b, bytes.data(), static_cast<uint32_t>(bytes.size()));
        uint32_t a = 0, c = 0;
        QX_PE_GetBufferParam519(ctx, b, &a, &c);
        if (QX_PE_DestroyDataBuffer(ctx, b) != QX_OK) answered_yes([&] { QX_PE_DestroyDataBuffer(ctx, b); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qxfuzz::quiet_stderr(argc, argv);  // the client prints the engine's refusals
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine* engine = [] {
        if (qxfuzz::second_cpu_ready()) qxfuzz::second_cpu("unservice 0x10001");  // the harness is the engine
        return new Engine;  // kept to the end, as the second CPU is
    }();
    if (!engine->ready) return 0;
    qxfuzz::Input in(data, size);
    g_in = &in;
    QX_PE_Context ctx = engine->ctx;
    while (!in.empty()) {
        switch (in.u8() % 12) {
            case 0: {
                uint32_t v = 0;
                QX_PE_GetVersion(&v);
                break;
            }
            case 1: {
                Out<8> a;
                Out<6> b;
                Out<9> c;
                QX_PE_GlobalCall2(ctx, in.u32(), a.p());
                QX_PE_GlobalCall3(ctx, in.u32(), b.p());
                QX_PE_GlobalCall4(ctx, in.u32(), c.p());
                break;
            }
            case 2: {
                uint8_t b = 0;
                uint32_t w = 0;
                uint32_t record[5] = {};
                QX_PE_GlobalCall6(ctx, &b);
                QX_PE_GlobalCall25(ctx, &w);
                QX_PE_GlobalCall31(ctx, record);
                break;
            }
            case 3: {
                uint8_t format = 0;
                Out<QX_PE_OUTPUT_FORMAT_BLOCK> block;
                QX_PE_GetOutputFormat(ctx, in.u8(), &format, block.p());
                break;
            }
            case 4: {
                std::vector<uint8_t> sink(in.u16() % 1024 + 1);
                QX_PE_GetSinkInfo(ctx, in.u8(), sink.data(), static_cast<uint32_t>(sink.size()));
                break;
            }
            case 5: {
                Out<5> a;
                Out<28> b;
                QX_PE_GetOutputData1553(ctx, in.u8(), a.p());
                QX_PE_GetOutputParam1556(ctx, in.u8(), b.p());
                break;
            }
            case 6: {
                Out<QX_PE_STREAM_RECORD> r;
                QX_PE_GetStreamData1161(ctx, in.u8(), r.p());
                break;
            }
            case 7: {
                Out<8> a, b, c;
                QX_PE_GetInstanceParam786(ctx, in.u8(), a.p(), b.p());
                QX_PE_GetInstanceParam791(ctx, in.u8(), c.p());
                break;
            }
            case 8: {
                uint32_t w = 0;
                QX_PE_GlobalCall18(ctx, nullptr, &w);
                break;
            }
            case 9:
                decoder_calls(in, ctx);
                break;
            default:
                buffer_calls(in, ctx, in.flag());
                break;
        }
    }
    g_in = nullptr;
    return 0;
}
