// Elementary streams: the words of every stream call as the engine reads them
// and what its replies give the caller, the create call with its descriptor
// image and format block, the main stream, the stream commands and the sink
// links.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pe/pe_calls.h"
#include "pe/pe_instance_fixture.h"
#include "pe/pe_stream.h"
#include "support/cpu1_fixture.h"

using qxtest::command_word;
using qxtest::hex32;
using qxtest::Instances;
using qxtest::last_call;
using qxtest::last_calls;
using qxtest::Rec;
using qxtest::SmallCommandBuffer;
using qxtest::split_lines;

namespace {

// The value the engine is scripted to answer in reply word k.
constexpr uint32_t R(unsigned k) {
    // R(2) is 0xA1B2C302. The low byte names the reply word, so every unpacked field below can be
    // traced to the word and byte it came from.
    return 0xA1B2C300u | k;
}

using Streams = Instances;

// Each row gives the call id, the total word count (handle, request words, result), the call, the
// request words the engine must see, and an optional check of the values unpacked from the reply.
TEST_F(Streams, EveryPlainCall) {
    const uint32_t S = 0x51;
    const uint32_t remote = data->remoteId, remote2 = cmd->remoteId;
    uint32_t u = 0, v = 0, three[3] = {};
    uint16_t h1 = 0, h2 = 0;
    uint8_t b1 = 0, b2 = 0, b3 = 0, area[56] = {}, in56[56];
    for (unsigned i = 0; i < 56; ++i) in56[i] = static_cast<uint8_t>(i + 1);
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const QX_PE_Rect rect{1, 2, 3, 4};
    auto is = [](uint32_t got, uint32_t want) { EXPECT_EQ(got, want); };
    std::vector<uint32_t> ramp;
    for (unsigned i = 0; i < 14; ++i) ramp.push_back(qx::get_le32(in56 + 4 * i));

    struct Row {
        unsigned id, words;
        std::function<QX_Status()> fn;
        // Where two or three small arguments share a word, the expected values show the packing.
        // For 1037, (0x1111, 0x2222) becomes 0x22221111, with the first argument in the low half.
        // For 1039, (0x4444, 0x55) becomes 0x44440055, with the first argument in the high half.
        // For 1145, the arguments 1, 2, 3 go out as 2, 3, 1.
        std::vector<uint32_t> request;  // words 1 to the one before the result
        std::function<void()> check;
    } rows[] = {
        {1026, 3, [&] { return QX_PE_DestroyStream(ctx, S); }, {S}, {}},
        {1027, 3, [&] { return QX_PE_StreamCall1027(ctx, S); }, {S}, {}},
        {1028, 4, [&] { return QX_PE_SetStreamParam1028(ctx, S, 0x1234); }, {S, 0x1234}, {}},
        {1029, 4, [&] { return QX_PE_SetStreamParam1029(ctx, S, 0xBEEF); }, {S, 0xBEEF}, {}},
        {1030, 5, [&] { return QX_PE_SetStreamParam1030(ctx, S, 7); }, {S, 7, 0}, {}},
        {1031, 4, [&] { return QX_PE_SetStreamParam1031(ctx, S, 7); }, {S, 7}, {}},
        {1032, 5, [&] { return QX_PE_SetStreamParam1032(ctx, S, 7); }, {S, 7, 0}, {}},
        {1033, 4, [&] { return QX_PE_SetStreamParam1033(ctx, S, 0xAB); }, {S, 0xAB}, {}},
        {1034, 4, [&] { return QX_PE_SetStreamParam1034(ctx, S, 0xAB); }, {S, 0xAB}, {}},
        {1035, 4, [&] { return QX_PE_SetStreamParam1035(ctx, S, 0xAB); }, {S, 0xAB}, {}},
        {1036, 4, [&] { return QX_PE_SetStreamParam1036(ctx, S, 7); }, {S, 7}, {}},
        {1037, 4, [&] { return QX_PE_SetStreamParam1037(ctx, S, 0x1111, 0x2222); }, {S, 0x22221111}, {}},
        {1038, 4, [&] { return QX_PE_SetStreamParam1038(ctx, S, 1, 2, 3); }, {S, 0x030201}, {}},
        {1039, 4, [&] { return QX_PE_SetStreamParam1039(ctx, S, 0x4444, 0x55); }, {S, 0x44440055}, {}},
        {1040, 4, [&] { return QX_PE_SetStreamParam1040(ctx, S, 1, 2, 3); }, {S, 0x030201}, {}},
        {1041, 5, [&] { return QX_PE_SetStreamParam1041(ctx, S, 1, 2); }, {S, 1, 2}, {}},
        {1044, 4, [&] { return QX_PE_SetStreamParam1044(ctx, S, 7); }, {S, 7}, {}},
        {1045, 5, [&] { return QX_PE_SetStreamParam1045(ctx, S, 1, 2); }, {S, 1, 2}, {}},
        {1046, 4, [&] { return QX_PE_SetStreamParam1046(ctx, S, 7); }, {S, 7}, {}},
        {1047, 4, [&] { return QX_PE_SetStreamParam1047(ctx, S, 7); }, {S, 7}, {}},
        {1048, 6, [&] { return QX_PE_GetStreamParam1048(ctx, S, three); }, {S, 0, 0, 0},
         [&] {
             // Word 1 of the reply is the stream id, so the three outputs come from words 2 to 4.
             is(three[0], R(2));
             is(three[2], R(4));
         }},
        {1049, 4, [&] { return QX_PE_GetStreamParam1049(ctx, S, &h1, &h2); }, {S, 0},
         [&] {
             // The two halves of R(2) = 0xA1B2C302: low half first, then high half.
             is(h1, 0xC302);
             is(h2, 0xA1B2);
         }},
        {1050, 4, [&] { return QX_PE_GetStreamParam1050(ctx, S, &h1, &b1); }, {S, 0},
         [&] {
             // For 1050, the high half of R(2) goes to the 16-bit output and the low byte to the
             // 8-bit one.
             is(h1, 0xA1B2);
             is(b1, 2);
         }},
        {1052, 4, [&] { return QX_PE_SetStreamParam1052(ctx, S, 7); }, {S, 7}, {}},
        {1053, 5, [&] { return QX_PE_SetStreamRect1053(ctx, S, &rect); }, {S, 0x00020001, 0x00040003}, {}},
        {1054, 5, [&] { return QX_PE_SetStreamParam1054(ctx, S, 1, 2); }, {S, 1, 2}, {}},
        {1055, 6, [&] { return QX_PE_SetStreamParam1055(ctx, S, 1, 2, 3); }, {S, 1, 2, 3}, {}},
        {1056, 4, [&] { return QX_PE_SetStreamParam1056(ctx, S, 0xAB); }, {S, 0xAB}, {}},
        {1057, 4, [&] { return QX_PE_GetStreamParam1057(ctx, S, &b1); }, {S, 0}, [&] { is(b1, 2); }},
        {1058, 4, [&] { return QX_PE_GetStreamParam1058(ctx, S, &b1); }, {S, 0}, [&] { is(b1, 2); }},
        {1060, 4, [&] { return QX_PE_StreamCall1060(ctx, S); }, {S, 0}, {}},
        {1061, 4, [&] { return QX_PE_GetStreamParam1061(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1066, 4, [&] { return QX_PE_SetStreamBuffer1066(ctx, S, data); }, {S, remote}, {}},
        {1066, 4, [&] { return QX_PE_SetStreamBuffer1066(ctx, S, nullptr); }, {S, 0}, {}},
        {1067, 4, [&] { return QX_PE_SetStreamParam1067(ctx, S, 7); }, {S, 7}, {}},
        {1068, 4, [&] { return QX_PE_SetStreamParam1068(ctx, S, 0xAB); }, {S, 0xAB}, {}},
        {1069, 4, [&] { return QX_PE_GetStreamParam1069(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1070, 3, [&] { return QX_PE_StreamCall1070(ctx, S); }, {S}, {}},
        {1072, 6, [&] { return QX_PE_SetStreamParam1072(ctx, S, 9, eight); }, {S, 0x04030201, 0x08070605, 9}, {}},
        {1073, 3, [&] { return QX_PE_StreamCall1073(ctx, S); }, {S}, {}},
        {1076, 4, [&] { return QX_PE_SetStreamParam1076(ctx, S, 7); }, {S, 7}, {}},
        {1077, 4, [&] { return QX_PE_SetStreamParam1077(ctx, S, 7); }, {S, 7}, {}},
        {1078, 5, [&] { return QX_PE_SetStreamBuffer1078(ctx, S, data, 5); }, {S, remote, 5}, {}},
        {1079, 4, [&] { return QX_PE_SetStreamParam1079(ctx, S, 7); }, {S, 7}, {}},
        {1080, 4, [&] { return QX_PE_SetStreamParam1080(ctx, S, 7); }, {S, 7}, {}},
        {1081, 7, [&] { return QX_PE_SetStreamParam1081(ctx, S, QX_PE_WordPair{1, 2}); }, {S, 1, 2, 0, 0}, {}},
        {1082, 4, [&] { return QX_PE_GetStreamParam1082(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1083, 4, [&] { return QX_PE_GetStreamParam1083(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1084, 4, [&] { return QX_PE_SetStreamParam1084(ctx, S, 7); }, {S, 7}, {}},
        {1085, 4, [&] { return QX_PE_GetStreamParam1085(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1086, 4, [&] { return QX_PE_GetStreamParam1086(ctx, S, &b1, &b2, &b3); }, {S, 0},
         [&] {
             // Bytes 0, 1 and 2 of R(2) = 0xA1B2C302, lowest first.
             is(b1, 2);
             is(b2, 0xC3);
             is(b3, 0xB2);
         }},
        {1087, 4, [&] { return QX_PE_GetStreamParam1087(ctx, S, &b1, &b2, &b3); }, {S, 0},
         [&] {
             // For 1087, only b1 and b3 are checked; b3 is the same byte 2 that 1086 returns.
             is(b1, 2);
             is(b3, 0xB2);
         }},
        {1088, 4, [&] { return QX_PE_GetStreamParam1088(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1089, 5, [&] { return QX_PE_GetStreamParam1089(ctx, 7, &u); }, {0, 7, 0}, [&] { is(u, R(3)); }},
        {1090, 5, [&] { return QX_PE_GetStreamParam1090(ctx, S, &u, &v); }, {S, 0, 0},
         [&] {
             is(u, R(2));
             is(v, R(3));
         }},
        {1133, 4, [&] { return QX_PE_GetStreamParam1133(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1134, 5, [&] { return QX_PE_GetStreamParam1134(ctx, S, &u); }, {S, 0, 0}, [&] { is(u, R(2)); }},
        {1135, 4, [&] { return QX_PE_GetStreamParam1135(ctx, S, &b1); }, {S, 0}, [&] { is(b1, 2); }},
        {1136, 4, [&] { return QX_PE_GetStreamParam1136(ctx, S, &b1); }, {S, 0}, [&] { is(b1, 2); }},
        {1137, 4, [&] { return QX_PE_GetStreamParam1137(ctx, S, &b1); }, {S, 0}, [&] { is(b1, 2); }},
        {1138, 4, [&] { return QX_PE_GetStreamParam1138(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1139, 4, [&] { return QX_PE_SetStreamParam1139(ctx, S, 7); }, {S, 7}, {}},
        {1140, 4, [&] { return QX_PE_GetStreamParam1140(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1141, 4, [&] { return QX_PE_SetStreamParam1141(ctx, S, 7); }, {S, 7}, {}},
        {1142, 4, [&] { return QX_PE_GetStreamParam1142(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1143, 4, [&] { return QX_PE_SetStreamParam1143(ctx, S, 7); }, {S, 7}, {}},
        {1144, 4, [&] { return QX_PE_GetStreamParam1144(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1145, 6, [&] { return QX_PE_SetStreamParam1145(ctx, S, 1, 2, 3); }, {S, 2, 3, 1}, {}},
        {1147, 3, [&] { return QX_PE_StreamCall1147(ctx, S); }, {S}, {}},
        {1148, 12, [&] { return QX_PE_SetStreamParam1148(ctx, S, 1, 2, 3, 4, 5, 6, 7, 8, 9); },
         {S, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {1149, 6, [&] { return QX_PE_SetStreamBuffer1149(ctx, S, 1, data, 3); }, {S, 1, remote, 3}, {}},
        {1150, 5, [&] { return QX_PE_SetStreamParam1150(ctx, S, 24, 4); }, {S, 24, 4}, {}},
        {1151, 5, [&] { return QX_PE_SetStreamParam1151(ctx, S, 7); }, {S, 7, 0}, {}},
        {1152, 5, [&] { return QX_PE_SetStreamParam1152(ctx, S, 7); }, {S, 7, 0}, {}},
        {1153, 5, [&] { return QX_PE_SetStreamParam1153(ctx, S, 7); }, {S, 7, 0}, {}},
        {1154, 6, [&] { return QX_PE_SetStreamBuffers1154(ctx, data, cmd, 3, 4); }, {remote, remote2, 3, 4}, {}},
        {1155, 5, [&] { return QX_PE_SetStreamParam1155(ctx, S, 1, 2); }, {S, 1, 2}, {}},
        {1156, 4, [&] { return QX_PE_SetStreamParam1156(ctx, S, 7); }, {S, 7}, {}},
        {1157, 4, [&] { return QX_PE_GetStreamParam1157(ctx, S, &u); }, {S, 0}, [&] { is(u, R(2)); }},
        {1158, 4, [&] { return QX_PE_SetStreamParam1158(ctx, S, 0xAB); }, {S, 0xAB}, {}},
        {1159, 5, [&] { return QX_PE_GetStreamParam1159(ctx, S, &u, &v); }, {S, 0, 0},
         [&] {
             is(u, R(2));
             is(v, R(3));
         }},
        {1160, 24, [&] { return QX_PE_SetStreamData1160(ctx, S, in56); }, {}, {}},
        {1161, 24, [&] { return QX_PE_GetStreamData1161(ctx, S, area); }, {},
         [&] {
             // area's 14 little-endian words are reply words 2 to 15, so its first word is R(2)
             // and the one at offset 52 is R(15).
             is(qx::get_le32(area), R(2));
             is(qx::get_le32(area + 52), R(15));
         }},
    };
    // The data calls carry 14 words of data after the stream id.
    for (auto& r : rows) {
        // For 1160, the 14 words are in56 read as little-endian words, for example 0x04030201
        // first; 1161 sends zeros in their place. Padding to 22 gives 24 words with the handle and
        // the result.
        if (r.id == 1160) {
            r.request = {S};
            r.request.insert(r.request.end(), ramp.begin(), ramp.end());
            r.request.resize(22, 0);
        } else if (r.id == 1161) {
            r.request = std::vector<uint32_t>(22, 0);
            r.request[0] = S;
        }
    }
    // Each call is run twice: first with a scripted success and reply words, then with result 5 to
    // check that the result reaches the caller as it stands.
    for (auto& r : rows) {
        SCOPED_TRACE(r.id);
        std::string script = "pe script " + std::to_string(r.id) + " 0";
        // Reply words 2 up to the one before the result are scripted as R(k). For a 4-word call
        // this sets only word 2, because word 3 is the result.
        for (unsigned k = 2; k + 1 < r.words; ++k) script += " " + std::to_string(k) + "=" + hex32(R(k));
        ASSERT_EQ(b.ctl(script + " times=1"), "ok");
        ASSERT_EQ(r.fn(), QX_OK);
        auto c = last_call(b);
        EXPECT_EQ(c.id, r.id);
        ASSERT_EQ(c.words.size(), r.words);
        EXPECT_EQ(c.words[0], ctx->remoteHandle);
        std::vector<uint32_t> want = r.request;
        want.push_back(0);
        // The last word of every call is the result slot, which the client sends as 0.
        EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + 1, c.words.end()), want);
        if (r.check) r.check();
        // A non-zero result comes back as it stands.
        ASSERT_EQ(b.ctl("pe script " + std::to_string(r.id) + " 5 times=1"), "ok");
        EXPECT_EQ(r.fn(), 5u);
    }
}

// Every row must be refused on the client side. The engine call count taken first must not move,
// which shows no request reached the engine.
TEST_F(Streams, RefusedBeforeAnyCall) {
    uint32_t u = 0;
    uint8_t b1 = 0;
    uint16_t h = 0;
    const unsigned before = b.engineCalls();
    struct Row {
        const char* name;
        std::function<QX_Status()> fn;
        QX_Status expected;
    } rows[] = {
        {"no context", [&] { return QX_PE_SetStreamParam1028(nullptr, 1, 2); }, QX_ERR_HANDLE},
        {"1046 stream 0", [&] { return QX_PE_SetStreamParam1046(ctx, 0, 2); }, QX_ERR_HANDLE},
        {"1147 stream 0", [&] { return QX_PE_StreamCall1147(ctx, 0); }, QX_ERR_HANDLE},
        {"1049 no out", [&] { return QX_PE_GetStreamParam1049(ctx, 1, &h, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1086 no out", [&] { return QX_PE_GetStreamParam1086(ctx, 1, &b1, nullptr, &b1); }, QX_ERR_BAD_ARGUMENT},
        {"1061 no out", [&] { return QX_PE_GetStreamParam1061(ctx, 1, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1048 no out", [&] { return QX_PE_GetStreamParam1048(ctx, 1, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1053 no rect", [&] { return QX_PE_SetStreamRect1053(ctx, 1, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1071 no data", [&] { return QX_PE_SetStreamData1071(ctx, 1, nullptr, 4); }, QX_ERR_BAD_ARGUMENT},
        {"1078 no buffer", [&] { return QX_PE_SetStreamBuffer1078(ctx, 1, nullptr, 0); }, QX_ERR_BAD_ARGUMENT},
        {"1150 25", [&] { return QX_PE_SetStreamParam1150(ctx, 1, 25, 4); }, QX_ERR_BAD_ARGUMENT},
        {"1150 5", [&] { return QX_PE_SetStreamParam1150(ctx, 1, 24, 5); }, QX_ERR_BAD_ARGUMENT},
        {"1154 no buffer", [&] { return QX_PE_SetStreamBuffers1154(ctx, data, nullptr, 0, 0); },
         QX_ERR_BAD_ARGUMENT},
        {"1160 no data", [&] { return QX_PE_SetStreamData1160(ctx, 1, nullptr); }, QX_ERR_BAD_ARGUMENT},
        {"1063 flag 0", [&] { return QX_PE_StreamInstanceCall1063(ctx, 1, 0); }, QX_ERR_BAD_ARGUMENT},
        {"1064 flag 0", [&] { return QX_PE_StreamInstanceCall1064(ctx, 1, 0); }, QX_ERR_BAD_ARGUMENT},
        {"not implemented", [&] { return QX_PE_StreamCallNotImplemented(ctx); }, QX_ERR_NOT_IMPLEMENTED},
        {"placeholder", [&] { return QX_PE_StreamCallPlaceholder(ctx); }, QX_ERR_NOT_IMPLEMENTED},
        {"create without out", [&] { return QX_PE_CreateStream(ctx, id, nullptr, &u); }, QX_ERR_HANDLE},
    };
    for (auto& r : rows) EXPECT_EQ(r.fn(), r.expected) << r.name;
    // For 1146, a bad stream or context gives 6 rather than an error status, also without an
    // engine call.
    EXPECT_EQ(QX_PE_QueryStreamFlag1146(ctx, 0), 6);
    EXPECT_EQ(QX_PE_QueryStreamFlag1146(nullptr, 1), 6);
    EXPECT_EQ(b.engineCalls(), before);
}

// For n = 100, only 64 bytes go out (words 2 to 17, 16 words) and word 18 says 64. For n = 10,
// word 4 holds just bytes 8 and 9 (0x0908) and later data words are 0.
TEST_F(Streams, SmallCalls) {
    // 1071 sends at most 64 bytes and says how many.
    uint8_t bytes[100];
    for (unsigned i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i);
    for (uint32_t n : {100u, 10u}) {
        ASSERT_EQ(QX_PE_SetStreamData1071(ctx, 3, bytes, n), QX_OK);
        auto c = last_call(b);
        ASSERT_EQ(c.words.size(), 20u);
        const uint32_t sent = n < 64 ? n : 64;
        EXPECT_EQ(c.words[18], sent);
        EXPECT_EQ(c.words[2], 0x03020100u);
        EXPECT_EQ(c.words[17], sent == 64 ? 0x3F3E3D3Cu : 0u);
        EXPECT_EQ(c.words[4], sent == 64 ? 0x0B0A0908u : 0x0908u);
    }
    // 1146: the low byte of the answer, 1 when the engine refuses.
    ASSERT_EQ(b.ctl("pe script 1146 0 2=0x1234 times=1"), "ok");
    // The scripted answer 0x1234 gives 0x34, its low byte; a refusal with result 5 gives 1.
    EXPECT_EQ(QX_PE_QueryStreamFlag1146(ctx, 3), 0x34);
    ASSERT_EQ(b.ctl("pe script 1146 5 times=1"), "ok");
    EXPECT_EQ(QX_PE_QueryStreamFlag1146(ctx, 3), 1);
    // 1063 names the owner the engine gives for the stream.
    QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(4, 0);
    uint32_t s = 0;
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_OK);
    // The 1064 call is preceded by 1065, which asks the engine for the stream's owner. The owner
    // returned (id here) becomes word 1 of the 1064 call.
    ASSERT_EQ(QX_PE_StreamInstanceCall1064(ctx, s, 1), QX_OK);
    auto calls = last_calls(b, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, 1065u);
    EXPECT_EQ(calls[0].words, (std::vector<uint32_t>{ctx->remoteHandle, 0, s, 0, 0}));
    EXPECT_EQ(calls[1].id, 1064u);
    EXPECT_EQ(calls[1].words, (std::vector<uint32_t>{ctx->remoteHandle, id, s, 0, 0}));
    // An owner this client does not hold.
    ASSERT_EQ(b.ctl("pe script 1065 0 1=0x7777 times=1"), "ok");
    EXPECT_EQ(QX_PE_StreamInstanceCall1063(ctx, s, 1), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_OK);
    // After the first destroy, the engine no longer knows the stream, so the second one is
    // refused.
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_ERR_BAD_ARGUMENT);  // the engine no longer has it
    QX_PE_DestroyStreamDescriptor(d);
}

// Type 1 (video) sends its format block in words 15 to 19. The descriptor's sink goes out as the
// engine's id for the buffer, not as the client's pointer.
TEST_F(Streams, CreateSendsDescriptorAndBlock) {
    uint32_t s = 0;
    // Video: 18 bytes of format block in words 15 to 19.
    QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(1, 0);
    d->sink = data;
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_OK);
    auto c = last_call(b);
    ASSERT_EQ(c.id, 1059u);
    ASSERT_EQ(c.words.size(), 37u);
    EXPECT_EQ(c.words[1], id);
    EXPECT_EQ(c.words[2], 0x12345678u);
    EXPECT_EQ(c.words[3], 1u);
    EXPECT_EQ(c.words[7], data->remoteId);  // the sink as the engine knows it
    EXPECT_EQ(c.words[9], 0u);              // no address of this CPU
    EXPECT_EQ(c.words[11], 1u);
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + 15, c.words.begin() + 20),
              (std::vector<uint32_t>{0, 1920u | 1080u << 16, 1, 30u << 16, 0}));
    // The create call translates the sink for the request only; the caller's descriptor still
    // holds the local handle.
    EXPECT_EQ(d->sink, data);  // the caller's descriptor as it was
    auto streams = split_lines(b.ctl("pe streams"));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].rfind(hex32(s) + " ", 0), 0u) << streams[0];
    EXPECT_NE(streams[0].find("owner " + hex32(id)), std::string::npos);
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_OK);
    // A type whose block travels, without a block.
    QX_PE_FormatBlock* keep = d->block;
    d->block = nullptr;
    // Both the missing-block create and the refused audio create below must leave this count
    // unchanged, so they are refused before any call.
    const unsigned before = b.engineCalls();
    EXPECT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_ERR_BAD_ARGUMENT);
    d->block = keep;
    QX_PE_DestroyStreamDescriptor(d);

    // Audio: coding 0 is refused unless the usage word is 9 or 10.
    d = QX_PE_CreateStreamDescriptor(2, 0);
    EXPECT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(b.engineCalls(), before);
    // With usage 9, the coding-0 audio descriptor is accepted. Usage travels in word 5, and the
    // audio block fills words 15 to 17.
    d->usage = 9;
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_OK);
    c = last_call(b);
    EXPECT_EQ(c.words[5], 9u);
    EXPECT_EQ(c.words[15], 16u << 16);
    EXPECT_EQ(c.words[16], 48000u);
    EXPECT_EQ(c.words[17], 7u);
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_OK);
    d->usage = 0;
    // Writing 5 into the block's first two bytes gives a non-zero coding, which is accepted with
    // usage 0.
    qx::put_le16(d->block->bytes, 5);
    EXPECT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_OK);
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_OK);
    QX_PE_DestroyStreamDescriptor(d);

    // Type 4: no block.
    d = QX_PE_CreateStreamDescriptor(4, 0);
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_OK);
    c = last_call(b);
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + 15, c.words.begin() + 35), std::vector<uint32_t>(20, 0));
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_OK);
    // A transport failure or refusal leaves the caller's id alone.
    ASSERT_EQ(b.ctl("pe script 1059 5 35=0x99 times=1"), "ok");
    s = 0x1234;
    EXPECT_EQ(QX_PE_CreateStream(ctx, id, d, &s), 5u);
    EXPECT_EQ(s, 0x1234u);
    QX_PE_DestroyStreamDescriptor(d);
}

// A stream created with usage 1 becomes the context's main stream. The context keeps it until that
// stream, or the instance that owns it, is destroyed; destroying another stream leaves it alone.
TEST_F(Streams, MainStreamPair) {
    QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(4, 0);
    uint32_t other = 0, mainStream = 0;
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &other), QX_OK);
    d->usage = 1;
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &mainStream), QX_OK);
    EXPECT_EQ(ctx->mainStreamInstance, id);
    EXPECT_EQ(ctx->mainStreamHandle, mainStream);
    ASSERT_EQ(QX_PE_DestroyStream(ctx, other), QX_OK);
    EXPECT_EQ(ctx->mainStreamHandle, mainStream);
    ASSERT_EQ(QX_PE_DestroyStream(ctx, mainStream), QX_OK);
    EXPECT_EQ(ctx->mainStreamInstance, 0u);
    EXPECT_EQ(ctx->mainStreamHandle, 0u);
    // Destroying the owner instance clears it too.
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &mainStream), QX_OK);
    EXPECT_EQ(ctx->mainStreamHandle, mainStream);
    ASSERT_EQ(QX_PE_DestroyInstance(ctx, id), QX_OK);
    // Cleared so that TearDown does not destroy the instance a second time.
    id = 0;
    EXPECT_EQ(ctx->mainStreamInstance, 0u);
    EXPECT_EQ(ctx->mainStreamHandle, 0u);
    QX_PE_DestroyStreamDescriptor(d);
}

// The 40 bytes fed make every record carry position 40. Stream records also carry the command word
// for (id, s) at offset 28; the instance-level DA and D2 records carry neither the word nor
// arguments.
TEST_F(Streams, StreamCommands) {
    QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(4, 0);
    uint32_t s = 0;
    ASSERT_EQ(QX_PE_CreateStream(ctx, id, d, &s), QX_OK);
    QX_PE_DestroyStreamDescriptor(d);
    feed(40);
    const uint32_t word = command_word(id, s);
    uint32_t record[4] = {0x11, 0x22, 0, 0};
    const uint16_t halves[4] = {1, 2, 3, 4};
    std::memcpy(&record[2], halves, sizeof halves);
    ASSERT_EQ(QX_PE_QueueStreamCommandD0(ctx, id, s, record, 0x99), QX_OK);
    ASSERT_EQ(QX_PE_QueueStreamCommandD1(ctx, id, s, nullptr, 0x98), QX_OK);
    ASSERT_EQ(QX_PE_QueueStreamCommandD9(ctx, id, s, nullptr), QX_OK);
    ASSERT_EQ(QX_PE_WriteInstanceCommandDA(ctx, id), QX_OK);
    ASSERT_EQ(QX_PE_WriteInstanceCommandD2(ctx, id), QX_OK);
    // For the D0 record, the first record word 0x11 appears as 0x80000011 at offset 16, the second
    // as 0x22 at offset 20, and the four 16-bit halves as two words at offsets 32 and 36.
    const std::vector<std::string> expected = {
        Rec(0xD0, 40).u32(12, 0x99).u32(16, 0x80000011).u32(20, 0x22).u32(28, word).u32(32, 0x00020001)
            .u32(36, 0x00040003).line(),
        Rec(0xD1, 40).u32(12, 0x98).u32(28, word).line(),
        Rec(0xD9, 40).u32(28, word).line(),
        Rec(0xDA, 40).line(),
        Rec(0xD2, 40).line(),
    };
    // commands() polls for up to 5 s, since the simulated engine reads the command buffer on its
    // own thread.
    EXPECT_EQ(commands(expected.size()), expected);

    // An unknown instance is refused as a bad argument.
    EXPECT_EQ(QX_PE_QueueStreamCommandD9(ctx, id + 1000, s, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_WriteInstanceCommandDA(ctx, id + 1000), QX_ERR_BAD_ARGUMENT);
    // When engine call 1075 is scripted to fail, the D9 command fails with QX_ERR_FAILED, so
    // queuing D9 goes through that call.
    ASSERT_EQ(b.ctl("pe script 1075 5 times=1"), "ok");
    EXPECT_EQ(QX_PE_QueueStreamCommandD9(ctx, id, s, nullptr), QX_ERR_FAILED);
    uint32_t bare = 0;
    // An instance created with no data buffer cannot take stream or instance commands.
    ASSERT_EQ(QX_PE_CreateInstance(ctx, 1, nullptr, 0, &bare), QX_OK);
    EXPECT_EQ(QX_PE_QueueStreamCommandD0(ctx, bare, s, nullptr, 0), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_WriteInstanceCommandD2(ctx, bare), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_DestroyInstance(ctx, bare), QX_OK);
    EXPECT_EQ(QX_PE_DestroyStream(ctx, s), QX_OK);
}

// The instance is held so the engine reads nothing. The 128-byte buffer takes two F8 commands, and
// the next sixteen are refused as out of range. A D0 command must then fail without changing any
// queue byte or the waiting count of 16.
TEST_F(SmallCommandBuffer, StreamCommandWithEverySlotTaken) {
    ctl_ok("pe hold " + hex32(id));
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, i), QX_OK);
    for (uint32_t i = 2; i < 18; ++i) ASSERT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, i), QX_ERR_OUT_OF_RANGE);
    uint8_t before[QX_PE_COMMAND_SLOTS][QX_PE_COMMAND_SIZE];
    std::memcpy(before, rec->queue, sizeof before);
    EXPECT_EQ(QX_PE_QueueStreamCommandD0(ctx, id, 5, nullptr, 1), QX_ERR_FAILED);
    EXPECT_EQ(std::memcmp(before, rec->queue, sizeof before), 0);
    EXPECT_EQ(rec->waiting, 16u);
    // Released so the engine can read again before TearDown destroys the instance.
    ctl_ok("pe release " + hex32(id));
}

// Counts callback invocations; the callback always returns 0.
int g_stream_events = 0;
int sink_callback(uint32_t, void*, void*) {
    ++g_stream_events;
    return 0;
}

TEST_F(Streams, SinkLinks) {
    // Kind 1: engine call 526 with the link's block; the callback is registered.
    PE_SinkLink l{};
    l.kind = PE_SINK_BUFFER;
    l.sink = data;
    l.callback = sink_callback;
    l.eventId = 5;
    for (unsigned i = 0; i < 50; ++i) l.params[i] = static_cast<uint8_t>(i);
    // The link id comes back in reply word 17 of call 526 and is written both to the out-parameter
    // and into the link.
    ASSERT_EQ(b.ctl("pe script 526 0 17=0x4321 times=1"), "ok");
    uint32_t link = 0;
    ASSERT_EQ(PE_Sink_Connect(ctx, id, &link, &l), QX_OK);
    EXPECT_EQ(link, 0x4321u);
    EXPECT_EQ(l.link, 0x4321u);
    EXPECT_EQ(l.instance, id);
    auto calls = last_calls(b, 2);
    EXPECT_EQ(calls[0].id, 526u);
    EXPECT_EQ(calls[0].words[1], data->remoteId);
    // The link's parameter bytes start at word 3, so bytes 0 to 3 read as 0x03020100; word 16
    // carries the instance.
    EXPECT_EQ(calls[0].words[3], 0x03020100u);
    EXPECT_EQ(calls[0].words[16], id);
    EXPECT_EQ(calls[1].id, 1794u);  // the subscription of event 5
    auto subs = split_lines(b.ctl("pe subs " + hex32(ctx->remoteHandle)));
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].rfind("5 ", 0), 0u);
    ASSERT_EQ(PE_Sink_Update(ctx, id, 9, &l), QX_OK);
    EXPECT_EQ(last_call(b).words[2], 9u);
    // Disconnecting sends 527 with the handle, instance, link and result slot, and also drops the
    // event-5 subscription.
    ASSERT_EQ(PE_Sink_Disconnect(ctx, id, link, &l), QX_OK);
    EXPECT_EQ(last_call(b).id, 527u);
    EXPECT_EQ(last_call(b).words, (std::vector<uint32_t>{ctx->remoteHandle, id, 0x4321, 0}));
    EXPECT_TRUE(split_lines(b.ctl("pe subs " + hex32(ctx->remoteHandle))).empty());

    // Kind 6: a stream of type 11, usage 15, with the link's sink and parameter.
    PE_SinkLink k{};
    k.kind = PE_SINK_STREAM;
    k.sink = data;
    k.parameter = 0x2345;
    // A stream-kind link is a stream created by call 1059 with type 11 in word 3, the link's
    // parameter in word 4, usage 15 in word 5 and the sink's engine id in word 7.
    ASSERT_EQ(PE_Sink_Connect(ctx, id, &link, &k), QX_OK);
    auto c = last_call(b);
    EXPECT_EQ(c.id, 1059u);
    EXPECT_EQ(c.words[3], 11u);
    EXPECT_EQ(c.words[4], 0x2345u);
    EXPECT_EQ(c.words[5], 15u);
    EXPECT_EQ(c.words[7], data->remoteId);
    EXPECT_EQ(k.link, link);
    ASSERT_EQ(PE_Sink_SetCallback(ctx, 0, sink_callback, &k), QX_OK);
    EXPECT_EQ(split_lines(b.ctl("pe subs " + hex32(ctx->remoteHandle))).size(), 1u);
    // For this kind, disconnecting destroys the stream with 1026, leaving the engine with no
    // streams.
    ASSERT_EQ(PE_Sink_Disconnect(ctx, id, link, &k), QX_OK);
    EXPECT_EQ(last_call(b).id, 1026u);
    EXPECT_TRUE(split_lines(b.ctl("pe streams")).empty());

    PE_SinkLink other{};
    other.kind = 3;
    // Kind 3 and a null link are refused; a disconnect with a null link returns 1.
    EXPECT_EQ(PE_Sink_Connect(ctx, id, &link, &other), QX_ERR_FAILED);
    EXPECT_EQ(PE_Sink_Connect(ctx, id, &link, nullptr), QX_ERR_FAILED);
    EXPECT_EQ(PE_Sink_Disconnect(ctx, id, link, nullptr), 1u);

    // The decoder link: 18 first; when the engine refuses it, access denied.
    ASSERT_EQ(PE_Sink_ConnectDecoder(ctx, nullptr, 6), QX_OK);
    EXPECT_EQ(last_call(b).id, 17u);
    EXPECT_EQ(last_call(b).words[1], 6u);
    ASSERT_EQ(b.ctl("pe script 18 5 times=1"), "ok");
    EXPECT_EQ(PE_Sink_ConnectDecoder(ctx, nullptr, 6), QX_ERR_ACCESS_DENIED);
    EXPECT_EQ(PE_Sink_ConnectDecoder(nullptr, nullptr, 6), QX_ERR_BAD_ARGUMENT);
}

}  // namespace
