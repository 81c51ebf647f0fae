// Instances and their in-band commands: the 56-byte records as the engine
// reads them from the command buffer (`pe commands`), the queue of 16, the
// instance table and the stream descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osal/byte_order.h"
#include "pe/pe_calls.h"
#include "pe/pe_instance.h"
#include "pe/pe_instance_fixture.h"
#include "support/cpu1_fixture.h"

using qxtest::command_word;
using qxtest::hex32;
using qxtest::Instances;
using qxtest::Rec;
using qxtest::SmallCommandBuffer;
using qxtest::split_lines;

namespace {

// Each row makes one call and then checks the records it added after all the earlier ones, in the
// order the rows run. Every call finds room in the command buffer, so nothing waits in the queue.
// The A1 queued first is read at position 0. The rows then run at P = 100.
TEST_F(Instances, EveryCommandAsTheEngineReadsIt) {
    // At position 0 the A1 command's position wraps.
    ASSERT_EQ(QX_PE_QueueInstanceCommandA1(ctx, id), QX_OK);
    // The rows expect position 100 after this feed: P is the position every record below carries
    // unless its command shifts it.
    feed(100);
    const uint32_t P = 100;
    // A pair goes out with its first word marked in the top bit: a = {0x11, 0x22} is expected as
    // 0x80000011 then 0x22, and bb the same way as 0x80000033 and 0x44.
    const uint32_t a[2] = {0x11, 0x22}, bb[2] = {0x33, 0x44}, v3[3] = {7, 8, 9};
    // neg holds 16-bit values that the E9 row expects sign-extended: 0xFFFF becomes 0xFFFFFFFF and
    // 0x8000 becomes 0xFFFF8000, while 5 and 6 pass unchanged.
    const QX_PE_Rect r{1, 2, 3, 4}, neg{0xFFFF, 0x8000, 5, 6};
    uint32_t p16[4] = {0x55, 0x66, 0, 0};
    const uint16_t halves[4] = {1, 2, 3, 4};
    // The last two words of p16 carry four 16-bit halves in host byte order. The D0 row expects
    // them as u16 values 1 to 4 at offsets 32 to 38, after the marked pair at 16 and 20.
    std::memcpy(&p16[2], halves, sizeof halves);
    const uint8_t t8[8] = {1, 2, 3, 4, 5, 6, 7, 8}, u8[8] = {9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t dc[28];
    // dc runs 0x40 to 0x5B. The DC row expects bytes 0 to 15 at offsets 16 to 28, only bytes 16
    // and 17 at offset 32 (0x5150), and bytes 20 to 27 at offsets 36 and 40.
    for (unsigned i = 0; i < 28; ++i) dc[i] = static_cast<uint8_t>(0x40 + i);
    // The D6 row expects this word, built from the instance id and 0x77, at offset 16.
    const uint32_t word = command_word(id, 0x77);

    // A row has a trace name, the call, and the records the call must add. D7D8 adds two records
    // at P + 10 and P + 15, and every other row adds one. Worked values: D3At with 0xFFFFFFF0 is
    // expected at P - 16 = 84. DB " -12abc" gives 0xFFFFFFF4 (-12). DB "+x" leaves the field 0. AB
    // without a rectangle puts 0xFFFFFFFF at 28 and 32.
    struct Row {
        const char* name;
        std::function<QX_Status()> fn;
        std::vector<Rec> expected;
    } rows[] = {
        {"A0", [&] { return QX_PE_QueueInstanceCommandA0(ctx, id, a, bb); },
         {Rec(0xA0, P).u32(12, 0xFFFFFFFF).u32(16, 0x80000011).u32(20, 0x22).u32(24, 0x80000033).u32(28, 0x44)}},
        {"A0 without b", [&] { return QX_PE_QueueInstanceCommandA0(ctx, id, a, nullptr); },
         {Rec(0xA0, P).u32(12, 0xFFFFFFFF).u32(16, 0x80000011).u32(20, 0x22)}},
        {"A1", [&] { return QX_PE_QueueInstanceCommandA1(ctx, id); }, {Rec(0xA1, P - 1).u32(12, 0xFFFFFFFF)}},
        {"AB", [&] { return QX_PE_QueueInstanceCommandAB(ctx, id, 0xBEEF, 5, 6, &r); },
         {Rec(0xAB, P).u32(16, 0xBEEF).u32(20, 5).u32(24, 6).u16(28, 1).u16(30, 2).u16(32, 3).u16(34, 4)}},
        {"AB no rectangle", [&] { return QX_PE_QueueInstanceCommandABNoRect(ctx, id, 1, 2, 3); },
         {Rec(0xAB, P).u32(16, 1).u32(20, 2).u32(24, 3).u32(28, 0xFFFFFFFF).u32(32, 0xFFFFFFFF)}},
        {"B5", [&] { return QX_PE_QueueInstanceCommandB5(ctx, id, 0x12, 0x34, 0x56, 0xAB, 0x78); },
         {Rec(0xB5, P).u8(16, 0x12).u8(17, 0x0B).u32(20, 0x56).u32(24, 0x78).u32(28, 0x34)}},
        {"B6", [&] { return QX_PE_QueueInstanceCommandB6(ctx, id, v3); },
         {Rec(0xB6, P).u32(16, 7).u32(20, 8).u32(24, 9)}},
        {"B7", [&] { return QX_PE_QueueInstanceCommandB7(ctx, id, 1, 2, 3); },
         {Rec(0xB7, P).u32(16, 1).u32(20, 2).u32(24, 3)}},
        {"C6", [&] { return QX_PE_QueueInstanceCommandC6(ctx, 0xC1, 0xC2); },
         {Rec(0xC6, P).u32(16, 0xC1).u32(20, 0xC2)}},
        {"D0", [&] { return QX_PE_QueueInstanceCommandD0(ctx, id, p16, 0x99); },
         {Rec(0xD0, P).u32(12, 0x99).u32(16, 0x80000055).u32(20, 0x66).u32(24, 1).u16(32, 1).u16(34, 2).u16(36, 3)
              .u16(38, 4)}},
        {"D0 without record", [&] { return QX_PE_QueueInstanceCommandD0(ctx, id, nullptr, 0x99); },
         {Rec(0xD0, P).u32(12, 0x99).u32(24, 1)}},
        {"D1", [&] { return QX_PE_QueueInstanceCommandD1(ctx, id, nullptr, 3); }, {Rec(0xD1, P).u32(12, 3).u32(24, 1)}},
        {"D3", [&] { return QX_PE_QueueInstanceCommandD3(ctx, id, t8, 0x21, u8, 0x22); },
         {Rec(0xD3, P).u32(16, 0x04030201).u32(20, 0x08070605).u32(24, 0x21).u32(28, 0x0C0B0A09).u32(32, 0x100F0E0D)
              .u32(36, 0x22)}},
        {"D3 at", [&] { return QX_PE_QueueInstanceCommandD3At(ctx, id, 0xFFFFFFF0u, 7, 8); },
         {Rec(0xD3, P).u32(16, P - 16).u32(20, 7).u32(24, 8)}},
        {"D3 now", [&] { return QX_PE_QueueInstanceCommandD3Now(ctx, id, 9); },
         {Rec(0xD3, P).u32(16, P).u32(24, 9)}},
        {"D5", [&] { return QX_PE_QueueInstanceCommandD5(ctx, id); }, {Rec(0xD5, P)}},
        {"DB", [&] { return QX_PE_QueueInstanceCommandDB(ctx, id, " -12abc", 1, 2); },
         {Rec(0xDB, P).u32(16, 0xFFFFFFF4).u32(20, 1).u32(24, 2)}},
        {"DB long", [&] { return QX_PE_QueueInstanceCommandDB(ctx, id, "99999999999999999999", 0, 0); },
         {Rec(0xDB, P).u32(16, 0x630FFFFF)}},
        {"DB no digit", [&] { return QX_PE_QueueInstanceCommandDB(ctx, id, "+x", 0, 0); }, {Rec(0xDB, P)}},
        {"DC", [&] { return QX_PE_QueueInstanceCommandDC(ctx, id, dc); },
         {Rec(0xDC, P).u32(16, 0x43424140).u32(20, 0x47464544).u32(24, 0x4B4A4948).u32(28, 0x4F4E4D4C)
              .u32(32, 0x5150).u32(36, 0x57565554).u32(40, 0x5B5A5958)}},
        {"DD", [&] { return QX_PE_QueueInstanceCommandDD(ctx, id, a, 4); },
         {Rec(0xDD, P).u32(12, 4).u32(16, 0x80000011).u32(20, 0x22)}},
        {"DD without pair", [&] { return QX_PE_QueueInstanceCommandDD(ctx, id, nullptr, 4); },
         {Rec(0xDD, P).u32(12, 4)}},
        {"E9", [&] { return QX_PE_QueueInstanceCommandE9(ctx, id, &neg, nullptr, 0xE); },
         {Rec(0xE9, P).u32(16, 0xFFFFFFFF).u32(20, 0xFFFF8000).u32(24, 5).u32(28, 6).u32(48, 0xE)}},
        {"E9 both", [&] { return QX_PE_QueueInstanceCommandE9(ctx, id, nullptr, &r, 1); },
         {Rec(0xE9, P).u32(32, 1).u32(36, 2).u32(40, 3).u32(44, 4).u32(48, 1)}},
        {"F8", [&] { return QX_PE_QueueInstanceCommandF8(ctx, id, 0xF00D); }, {Rec(0xF8, P).u32(16, 0xF00D)}},
        {"D7 D8", [&] { return QX_PE_WriteInstanceCommandsD7D8(ctx, id, 10, 5); },
         {Rec(0xD7, P + 10), Rec(0xD8, P + 15)}},
        {"D6", [&] { return QX_PE_WriteInstanceCommandD6(ctx, id, 0x77, 0x12); },
         {Rec(0xD6, P).u32(16, word).u32(20, 0x12)}},
    };
    // Only the A1 queued before feed is there so far. At position 0 its position wraps to
    // 0xFFFFFFFF, just as the A1 row later gives P - 1 = 99.
    size_t seen = commands(1).size();
    ASSERT_EQ(seen, 1u);
    EXPECT_EQ(commands(1)[0], Rec(0xA1, 0xFFFFFFFF).u32(12, 0xFFFFFFFF).line());
    // seen counts the lines already checked, so each row compares only the lines its own call
    // appended.
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.fn(), QX_OK);
        EXPECT_EQ(rec->waiting, 0u);  // room: written at once
        // commands(n) is asked for exactly the expected total. The size check then catches a call
        // that wrote fewer records.
        auto ls = commands(seen + row.expected.size());
        ASSERT_EQ(ls.size(), seen + row.expected.size());
        for (size_t i = 0; i < row.expected.size(); ++i) EXPECT_EQ(ls[seen + i], row.expected[i].line());
        seen = ls.size();
    }

    // Refused before anything is built.
    EXPECT_EQ(QX_PE_QueueInstanceCommandA0(ctx, id, nullptr, bb), QX_ERR_FAILED);
    // These calls are refused before any record is built. A0 with b but no a fails. A missing DC
    // block and an unknown id are bad arguments. A null context is a handle error.
    EXPECT_EQ(QX_PE_QueueInstanceCommandDC(ctx, id, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id + 1000, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_WriteInstanceCommandsD7D8(ctx, id + 1000, 1, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(nullptr, id, 1), QX_ERR_HANDLE);
    uint32_t bare = 0;
    // An instance made without a data buffer takes no commands: queuing and writing both fail.
    ASSERT_EQ(QX_PE_CreateInstance(ctx, 1, nullptr, 0, &bare), QX_OK);
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(ctx, bare, 1), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_WriteInstanceCommandsD7D8(ctx, bare, 1, 1), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_DestroyInstance(ctx, bare), QX_OK);
    // None of the refused calls above added a line.
    EXPECT_EQ(commands(seen).size(), seen);
}

// A rewind moves the position carried by later records back. Call 773 restarts it together with
// the data buffer's written count.
TEST_F(Instances, PositionFollowsTheDataBuffer) {
    feed(300);
    // Rewound by 40: the engine is told 260.
    ASSERT_EQ(QX_PE_RewindInstancePosition(ctx, id, 40), QX_OK);
    // The rewind goes to the engine as call 795, with the new position 300 - 40 = 260 in word 2.
    auto c = qxtest::last_call(b);
    EXPECT_EQ(c.id, 795u);
    EXPECT_EQ(c.words[2], 260u);
    ASSERT_EQ(QX_PE_QueueInstanceCommandD5(ctx, id), QX_OK);
    EXPECT_EQ(commands(1).back(), Rec(0xD5, 260).line());
    // 773 starts the position again from 0.
    ASSERT_EQ(QX_PE_InstanceCall773(ctx, id), QX_OK);
    // After 773 the data buffer's written count is 0, and the next D5 below carries position 0.
    EXPECT_EQ(data->written, 0u);
    ASSERT_EQ(QX_PE_QueueInstanceCommandD5(ctx, id), QX_OK);
    EXPECT_EQ(commands(2).back(), Rec(0xD5, 0).line());
    // An unknown instance is refused before any call.
    EXPECT_EQ(QX_PE_RewindInstancePosition(ctx, id + 1000, 1), QX_ERR_BAD_ARGUMENT);
}

// This fixture's command buffer holds two records. With the engine held it stops reading, so
// queued commands pile up and must still come out in the order they were queued.
TEST_F(SmallCommandBuffer, QueueKeepsItsOrder) {
    // Holding the instance stops the engine reading its commands until the release.
    ctl_ok("pe hold " + hex32(id));
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, i), QX_OK);
        expected.push_back(Rec(0xF8, 0).u32(16, i).line());
    }
    // Full: the next 16 wait, the 17th is refused and lost.
    for (uint32_t i = 2; i < 18; ++i) {
        // Out of range here means queued, not lost: each of the 16 is kept and later written, so
        // it belongs in expected.
        ASSERT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, i), QX_ERR_OUT_OF_RANGE);
        expected.push_back(Rec(0xF8, 0).u32(16, i).line());
    }
    EXPECT_EQ(rec->waiting, 16u);
    // Once 16 wait, a further command is refused and dropped, so neither 99 is added to expected.
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, 99), QX_ERR_FAILED);
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, 99), QX_ERR_FAILED);

    // The engine reads the two, then the flush writes two more and stops.
    ctl_ok("pe release " + hex32(id));
    // After the release the engine reads the two written records, freeing the whole buffer.
    ASSERT_EQ(commands(2).size(), 2u);
    ctl_ok("pe hold " + hex32(id));
    // The flush writes only two of the 16 because the buffer again holds two. It reports out of
    // range while 14 still wait.
    EXPECT_EQ(QX_PE_FlushInstanceCommands(ctx, id), QX_ERR_OUT_OF_RANGE);
    EXPECT_EQ(rec->waiting, 14u);
    // Queued after that partial flush: behind the ones that still wait.
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, 100), QX_ERR_OUT_OF_RANGE);
    expected.push_back(Rec(0xF8, 0).u32(16, 100).line());
    ctl_ok("pe release " + hex32(id));
    QX_Status st = QX_ERR_OUT_OF_RANGE;
    // Each flush writes what fits. Up to 500 tries, 5 ms apart, give the released engine time to
    // read between flushes.
    for (int i = 0; i < 500 && st != QX_OK; ++i) {
        st = QX_PE_FlushInstanceCommands(ctx, id);
        if (st != QX_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(st, QX_OK);
    EXPECT_EQ(rec->waiting, 0u);
    // Every command that was not refused came out once, in the order it was queued.
    EXPECT_EQ(commands(expected.size()), expected);
}

// The table holds 64 instances, the fixture's included. A 65th create fails, and only after the
// engine has made its instance.
TEST_F(Instances, TableOf64) {
    std::vector<uint32_t> ids;
    // Starting from 1 because the fixture's own instance already takes one of the 64 places.
    for (int i = 1; i < 64; ++i) {  // the fixture's instance is the first
        uint32_t n = 0;
        ASSERT_EQ(QX_PE_CreateInstance(ctx, 0, nullptr, 1, &n), QX_OK);
        ids.push_back(n);
    }
    EXPECT_EQ(split_lines(b.ctl("pe instances")).size(), 64u);
    uint32_t extra = 0x1234;
    // The refused create clears the caller's output, here from 0x1234 to 0.
    EXPECT_EQ(QX_PE_CreateInstance(ctx, 0, nullptr, 1, &extra), QX_ERR_OUT_OF_RANGE);
    EXPECT_EQ(extra, 0u);
    // The engine's instance went again.
    EXPECT_EQ(split_lines(b.ctl("pe instances")).size(), 64u);
    // The engine's instance for the refused create is removed with call 770, the call a destroy
    // sends.
    EXPECT_EQ(qxtest::last_call(b).id, 770u);
    for (uint32_t n : ids) EXPECT_EQ(QX_PE_DestroyInstance(ctx, n), QX_OK);
    EXPECT_EQ(split_lines(b.ctl("pe instances")).size(), 1u);

    // Refused before any call.
    EXPECT_EQ(QX_PE_CreateInstance(ctx, 0, nullptr, 4, &extra), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_CreateInstance(ctx, 0, data, 0, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_CreateInstance(nullptr, 0, data, 0, &extra), QX_ERR_HANDLE);
    // A destroy the engine refuses leaves the record.
    ASSERT_EQ(b.ctl("pe script 770 5 times=1"), "ok");
    // A destroy the engine refuses returns the engine's status as is (5 here, scripted once), and
    // the record stays findable.
    EXPECT_EQ(QX_PE_DestroyInstance(ctx, id), 5u);
    EXPECT_EQ(PE_FindInstance(ctx, id), rec);
}

// A destroy waits for the threads that hold the record; meanwhile the
// instance is gone for everyone else, and a second destroy is refused.
TEST_F(Instances, DestroyWaitsForTheHoldsOnTheRecord) {
    // This hold keeps the record alive. The destroy below unlinks it at once but must wait for
    // this hold's release.
    PE_InstanceRecord* held = PE_HoldInstance(ctx, id);
    ASSERT_EQ(held, rec);
    std::atomic<QX_Status> destroyed{QX_ERR_NOT_READY};
    std::thread destroyer([&] { destroyed = QX_PE_DestroyInstance(ctx, id); });
    // The destroyer has unlinked the record when a lookup no longer finds it. That is the point at
    // which the checks below apply.
    EXPECT_TRUE(
        qxtest::wait_for([&] { return PE_FindInstance(ctx, id) == nullptr; }, std::chrono::seconds(5)));
    EXPECT_EQ(PE_HoldInstance(ctx, id), nullptr);
    EXPECT_EQ(QX_PE_QueueInstanceCommandF8(ctx, id, 1), QX_ERR_BAD_ARGUMENT);
    // The record is already being destroyed, so a second destroy reports in use rather than
    // proceeding.
    EXPECT_EQ(QX_PE_DestroyInstance(ctx, id), QX_ERR_IN_USE);
    // The holder still uses its record: the engine's instance is still there.
    EXPECT_EQ(held->id, id);
    // The destroy is still blocked on the hold. The engine's instance is still listed because the
    // engine call waits too.
    EXPECT_EQ(destroyed.load(), QX_ERR_NOT_READY);
    EXPECT_EQ(split_lines(b.ctl("pe instances")).size(), 1u);
    // The release lets the waiting destroy go on to the engine and finish.
    PE_ReleaseInstance(held);
    destroyer.join();
    EXPECT_EQ(destroyed.load(), QX_OK);
    EXPECT_EQ(split_lines(b.ctl("pe instances")).size(), 0u);
    // The instance is gone, so id no longer names one.
    id = 0;
}

// Threads queue, write and flush commands while another destroys the
// instance and makes it again: no command touches a freed record
// (AddressSanitizer), and every destroy goes through.
TEST_F(Instances, CommandsWhileAnotherThreadDestroys) {
    // The fixture's instance goes first. From here on, current names whichever instance the loop
    // made last, or 0 between rounds.
    ASSERT_EQ(QX_PE_DestroyInstance(ctx, id), QX_OK);
    id = 0;
    constexpr int kRounds = 200;
    // The one instance id that both worker threads read before each call. It changes under them at
    // every round.
    std::atomic<uint32_t> current{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> stop{false};
    // Calls without a remote call spend nearly all their time on the record.
    std::thread queuer([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            const uint32_t target = current.load();
            if (n % 2)
                (void)QX_PE_WriteInstanceCommandsD7D8(ctx, target, 1, 2);
            else
                (void)QX_PE_QueueInstanceCommandF8(ctx, target, n);
            calls.fetch_add(1);
        }
    });
    // The flusher targets the same current instance in a tight loop, so flushes race with the
    // destroys.
    std::thread flusher([&] {
        while (!stop.load()) (void)QX_PE_FlushInstanceCommands(ctx, current.load());
    });
    int round = 0, destroyed = 0;
    bool stalled = false;
    // A round stops the loop early only if a create fails or the workers stop making progress.
    for (; round < kRounds && !stalled; ++round) {
        uint32_t made = 0;
        if (QX_PE_CreateInstance(ctx, 3, data, 4, &made) != QX_OK) break;
        current = made;
        // The other threads are at work on this instance before it goes.
        const uint64_t from = calls.load();
        stalled = !qxtest::wait_for([&] { return calls.load() >= from + 3; }, std::chrono::seconds(10));
        // Counts the destroys that succeeded. With the workers racing, every one must still return
        // OK.
        destroyed += QX_PE_DestroyInstance(ctx, made) == QX_OK;
    }
    stop = true;
    queuer.join();
    flusher.join();
    EXPECT_FALSE(stalled);
    // All 200 rounds ran, every destroy went through, and the engine is left with no instances.
    EXPECT_EQ(round, kRounds);
    EXPECT_EQ(destroyed, round);
    EXPECT_EQ(split_lines(b.ctl("pe instances")).size(), 0u);
}

// Each instance call sends the context's remote handle and then the instance id. The replies'
// words fill the outputs in a fixed order.
TEST_F(Instances, CallsNameTheInstance) {
    uint32_t out = 0;
    uint8_t e8a[8], e8b[8];
    const uint32_t pair[2] = {1, 2};
    ASSERT_EQ(QX_PE_SetInstanceParam771(ctx, id, 1, 2, 3), QX_OK);
    // Call 771 sends its three values after the id, followed by two zero words.
    EXPECT_EQ(qxtest::last_call(b).words, (std::vector<uint32_t>{ctx->remoteHandle, id, 1, 2, 3, 0, 0}));
    ASSERT_EQ(QX_PE_SetInstanceParam784(ctx, id, pair), QX_OK);
    // The pair goes out marked like the queued pairs: 1 becomes 0x80000001, followed by 2, then a
    // 1.
    EXPECT_EQ(qxtest::last_call(b).words, (std::vector<uint32_t>{ctx->remoteHandle, id, 0x80000001, 2, 1, 0}));
    ASSERT_EQ(QX_PE_SetInstanceParam785(ctx, id, nullptr), QX_OK);
    // A null pair is sent as zeros.
    EXPECT_EQ(qxtest::last_call(b).words, (std::vector<uint32_t>{ctx->remoteHandle, id, 0, 0, 0, 0}));
    ASSERT_EQ(QX_PE_SetInstanceParam792(ctx, 7, 8), QX_OK);
    // Call 792 takes 7 and 8 in place of an instance: the words are handle, 7, 0, 8, 0.
    EXPECT_EQ(qxtest::last_call(b).words, (std::vector<uint32_t>{ctx->remoteHandle, 7, 0, 8, 0}));
    // The scripted reply puts 0xB in word 2 and 0xA in word 3. x is taken from word 3 and y from
    // word 2.
    ASSERT_EQ(b.ctl("pe script 781 0 2=0xb 3=0xa times=1"), "ok");
    uint32_t x = 0, y = 0;
    ASSERT_EQ(QX_PE_GetInstanceParam781(ctx, id, &x, &y), QX_OK);
    EXPECT_EQ(x, 0xAu);
    EXPECT_EQ(y, 0xBu);
    // Words 2 and 3 fill e8b and words 4 and 5 fill e8a, low byte first. So e8b[0] is 0x01 and
    // e8a[7] is the top byte of 0x18171615.
    ASSERT_EQ(b.ctl("pe script 786 0 2=0x04030201 3=0x08070605 4=0x14131211 5=0x18171615 times=1"), "ok");
    ASSERT_EQ(QX_PE_GetInstanceParam786(ctx, id, e8a, e8b), QX_OK);
    EXPECT_EQ(e8b[0], 1);
    EXPECT_EQ(e8a[7], 0x18);
    // Only the low 16 bits of word 2 reach h: 0x12345678 gives 0x5678.
    ASSERT_EQ(b.ctl("pe script 789 0 2=0x12345678 times=1"), "ok");
    uint16_t h = 0;
    ASSERT_EQ(QX_PE_GetInstanceParam789(ctx, id, &h), QX_OK);
    EXPECT_EQ(h, 0x5678);
    // A null output is refused before anything is sent.
    EXPECT_EQ(QX_PE_GetInstanceParam790(ctx, id, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_PE_GetInstanceParam781(ctx, id, &x, nullptr), QX_ERR_BAD_ARGUMENT);
    // The engine refuses an instance it does not know.
    EXPECT_EQ(QX_PE_GetInstanceParam793(ctx, id + 1000, &out), QX_ERR_BAD_ARGUMENT);
}

// Each descriptor type gets a block of its own size. The descriptor's image is 52 bytes and holds
// the type at byte 4.
TEST(StreamDescriptor, DefaultsAndImage) {
    QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(1, 0);
    ASSERT_NE(d, nullptr);
    // 52 bytes is the size the image writer is given to fill.
    uint8_t img[52];
    PE_StreamDescriptorImage(d, img);
    EXPECT_EQ(qx::get_le32(img), 0x12345678u);
    EXPECT_EQ(img[4], 1);
    EXPECT_EQ(img[5], 0);
    EXPECT_EQ(qx::get_le32(img + 28), 0u);  // the block's address means nothing to the engine
    // The word at offset 36 is 1 for a descriptor of type 1.
    EXPECT_EQ(qx::get_le32(img + 36), 1u);
    ASSERT_NE(d->block, nullptr);
    // A type 1 block is 18 bytes with defaults 1920 at offset 4, 1080 at 6 and 30 at 14.
    EXPECT_EQ(d->block->size, 18u);
    EXPECT_EQ(qx::get_le16(d->block->bytes + 4), 1920);
    EXPECT_EQ(qx::get_le16(d->block->bytes + 6), 1080);
    EXPECT_EQ(qx::get_le16(d->block->bytes + 14), 30);
    EXPECT_EQ(QX_PE_DestroyStreamDescriptor(d), QX_OK);

    // A type 2 block is 80 bytes. The fill copies its 15 words from offset 20: words[0] at 20 and
    // words[14] (0x10E) at 20 + 14 × 4 = 76, after the default 48000 at 4.
    d = QX_PE_CreateStreamDescriptor(2, 0);
    uint32_t words[15];
    for (uint32_t i = 0; i < 15; ++i) words[i] = 0x100 + i;
    ASSERT_EQ(QX_PE_FillStreamDescriptorBlock(words, d), QX_OK);
    EXPECT_EQ(d->block->size, 80u);
    EXPECT_EQ(qx::get_le32(d->block->bytes + 4), 48000u);
    EXPECT_EQ(qx::get_le32(d->block->bytes + 20), 0x100u);
    EXPECT_EQ(qx::get_le32(d->block->bytes + 76), 0x10Eu);
    EXPECT_EQ(QX_PE_DestroyStreamDescriptor(d), QX_OK);

    // Type 13 gets a 72-byte block.
    d = QX_PE_CreateStreamDescriptor(13, 0);
    EXPECT_EQ(d->block->size, 72u);
    EXPECT_EQ(QX_PE_DestroyStreamDescriptor(d), QX_OK);
}

// The assertion prints on standard output; the death test reads standard error.
TEST(StreamDescriptorDeathTest, FillOfAnotherTypeStops) {
    const uint32_t words[15] = {};
    // A fill on a type 3 descriptor stops the program.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            QX_PE_StreamDescriptor* d = QX_PE_CreateStreamDescriptor(3, 0);
            QX_PE_FillStreamDescriptorBlock(words, d);
        },
        "QX_ASSERT at file .*/pe/");
    // Type 17 stops the program in the create itself.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            QX_PE_CreateStreamDescriptor(17, 0);
        },
        "QX_ASSERT at file .*/pe/");
}

}  // namespace
