/*
 * Checks the time helpers: signed timespec and timeval arithmetic that normalises and saturates,
 * 33-bit 90 kHz values that wrap, a time base that steps by a fractional rate,
 * hours:minutes:seconds:frames time codes in text, BCD and binary forms, and the conversion of
 * board timer readings into seconds and milliseconds. The arithmetic tests call the functions
 * directly on records built in the test. The board-time tests feed words to the conversion
 * helpers, either chosen readings or answers from the simulated board. The last ones read the live
 * timer through an OsalBoard, whose lifetime decides whether the timer is available.
 */
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <chrono>
#include <climits>
#include <limits>

#include <gtest/gtest.h>

#include "osal/PlovanTime.h"
#include "osal/qx_systime.h"
#include "osal/systime_internal.h"
#include "sim/devices/devices.h"
#include "support/osal_fixture.h"

namespace {

// Splits a 64-bit value into the low and high words of a QX_Time90k. Set accepts only values below
// 2^33, so every value handed in here must fit 33 bits or the EXPECT fails.
QX_Time90k t90(uint64_t v) {
    QX_Time90k t;
    EXPECT_EQ(QX_Time90k_Set(&t, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)), QX_OK);
    return t;
}

// Reassembles the value from its two words, the inverse of t90.
uint64_t v90(const QX_Time90k& t) { return (uint64_t{t.high} << 32) | t.low; }

// 90 kHz tick counts: 90000 a second, 60 times that a minute, and 3600 times that (324000000) an
// hour.
constexpr uint64_t kHour = 324000000, kMinute = 5400000, kSecond = 90000;

}  // namespace

TEST(Timespec, AddSubtractAndNormalise) {
    struct Case {
        bool add;
        timespec a, b, want;
    } cases[] = {
        {true, {1, 600000000}, {0, 500000000}, {2, 100000000}},
        {true, {0, 999999999}, {0, 1}, {1, 0}},
        {false, {1, 0}, {0, 1}, {0, 999999999}},
        {false, {5, 200}, {2, 100}, {3, 100}},
        {false, {0, 0}, {0, 1}, {-1, 999999999}},  // signed: a second taken, not a huge ns
        {false, {3, 0}, {0, 999999999}, {2, 1}},
        // Past 2038: the seconds go beyond 31 bits on the board too.
        {true, {INT32_MAX, 500000000}, {0, 600000000}, {int64_t{INT32_MAX} + 1, 100000000}},
        {false, {int64_t{1} << 32, 0}, {0, 1}, {(int64_t{1} << 32) - 1, 999999999}},
    };
    for (const Case& c : cases) {
        timespec out{};
        (c.add ? QX_Time_TimespecAdd : QX_Time_TimespecSub)(&out, &c.a, &c.b);
        EXPECT_EQ(out.tv_sec, c.want.tv_sec) << c.a.tv_sec << "." << c.a.tv_nsec << (c.add ? " + " : " - ")
                                             << c.b.tv_sec << "." << c.b.tv_nsec;
        EXPECT_EQ(out.tv_nsec, c.want.tv_nsec);
    }

    // Normalise takes nanoseconds of any size and sign: 0 s and -2500000000 ns become -3 s plus
    // 500000000 ns.
    struct Norm {
        int64_t s, ns;
        timespec want;
    } norms[] = {
        {1, 3000000005, {4, 5}},
        {0, -2500000000, {-3, 500000000}},
        {10, -1, {9, 999999999}},
        {0, 0, {0, 0}},
        {int64_t{1} << 32, 1500000000, {(int64_t{1} << 32) + 1, 500000000}},
    };
    for (const Norm& n : norms) {
        timespec out{};
        QX_Time_TimespecNormalise(&out, n.s, n.ns);
        EXPECT_EQ(out.tv_sec, n.want.tv_sec) << n.s << " s " << n.ns << " ns";
        EXPECT_EQ(out.tv_nsec, n.want.tv_nsec) << n.s << " s " << n.ns << " ns";
    }
}

// Values at the ends of the record saturate instead of wrapping (or tripping
// the signed-overflow check).
TEST(Timespec, ExtremeValuesSaturate) {
    // latest and earliest are the largest and smallest records a timespec can hold. Every
    // overflowing result is expected to clamp to one of them, whatever the width of time_t.
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    constexpr time_t kMin = std::numeric_limits<time_t>::min();
    constexpr int64_t k64Max = INT64_MAX, k64Min = INT64_MIN;
    const timespec latest{kMax, 999999999}, earliest{kMin, 0};
    // SECONDS and NS (|NS| below two seconds' worth) as a normalised record.
    constexpr int64_t kNs = 1000000000;
    // Loops once per second of carry, so it only builds expected values for the small remainders
    // below.
    auto split = [](int64_t seconds, int64_t ns) {
        while (ns >= kNs) ns -= kNs, ++seconds;
        while (ns < 0) ns += kNs, --seconds;
        return timespec{static_cast<time_t>(seconds), static_cast<long>(ns)};
    };
    struct Norm {
        int64_t s, ns;
        timespec want;
    } norms[] = {
        {k64Max, k64Max, latest},
        {k64Min, k64Min, earliest},
        {k64Max, 1000000000, latest},
        {k64Min, -1, earliest},
        // Exact where the record holds 64-bit seconds: carried into range.
        {k64Max - 1, 1000000000, sizeof(time_t) == 8 ? timespec{kMax, 0} : latest},
        {k64Min + 1, -1000000000, sizeof(time_t) == 8 ? timespec{kMin, 0} : earliest},
    };
    for (const Norm& n : norms) {
        timespec out{};
        QX_Time_TimespecNormalise(&out, n.s, n.ns);
        EXPECT_EQ(out.tv_sec, n.want.tv_sec) << n.s << " s " << n.ns << " ns";
        EXPECT_EQ(out.tv_nsec, n.want.tv_nsec) << n.s << " s " << n.ns << " ns";
    }
    // Results clamp only when the true value leaves time_t's range. kMax plus (-1 s + 999999999
    // ns) is kMax - 1 s + 999999999 ns and stays exact, while 0 - earliest exceeds kMax and
    // saturates to latest. The LONG_MAX and LONG_MIN nanosecond inputs check that unnormalised
    // fields combine without overflowing long; their expected record is built from each field's
    // quotient and remainder by 1000000000.
    struct Case {
        bool add;
        timespec a, b, want;
    } cases[] = {
        {true, latest, {0, 1}, latest},
        {true, latest, latest, latest},
        {true, earliest, {-1, 0}, earliest},
        {false, earliest, {1, 0}, earliest},
        {false, {0, 0}, earliest, latest},
        {false, {-1, 0}, earliest, {kMax, 0}},  // -1 - min is exactly max
        {true, {kMax, 0}, {-1, 999999999}, {kMax - 1, 999999999}},
        {true, {0, LONG_MAX}, {0, LONG_MAX}, split(2 * (LONG_MAX / kNs), 2 * (LONG_MAX % kNs))},
        {false, {0, LONG_MIN}, {0, LONG_MAX}, split(LONG_MIN / kNs - LONG_MAX / kNs, LONG_MIN % kNs - LONG_MAX % kNs)},
    };
    for (const Case& c : cases) {
        timespec out{};
        (c.add ? QX_Time_TimespecAdd : QX_Time_TimespecSub)(&out, &c.a, &c.b);
        EXPECT_EQ(out.tv_sec, c.want.tv_sec) << c.a.tv_sec << "." << c.a.tv_nsec << (c.add ? " + " : " - ")
                                             << c.b.tv_sec << "." << c.b.tv_nsec;
        EXPECT_EQ(out.tv_nsec, c.want.tv_nsec);
    }
    // The timeval helpers saturate the same way, with 999999 as the largest microsecond field.
    const timeval tlatest{kMax, 999999}, tearliest{kMin, 0};
    timeval tv{};
    QX_Time_TimevalAdd(&tv, &tlatest, &tlatest);
    EXPECT_EQ(tv.tv_sec, kMax);
    EXPECT_EQ(tv.tv_usec, 999999);
    QX_Time_TimevalSub(&tv, &tearliest, &tlatest);
    EXPECT_EQ(tv.tv_sec, kMin);
    EXPECT_EQ(tv.tv_usec, 0);
    QX_Time_TimevalNormalise(&tv, k64Min, k64Min);
    EXPECT_EQ(tv.tv_sec, kMin);
    // The nanosecond difference LONG_MAX - LONG_MIN cannot fit an int, so Compare is expected to
    // clamp it to INT_MAX or INT_MIN.
    const timespec big{0, LONG_MAX}, small{0, LONG_MIN};
    EXPECT_EQ(QX_Time_TimespecCompare(&big, &small), INT_MAX);
    EXPECT_EQ(QX_Time_TimespecCompare(&small, &big), INT_MIN);
}

// Where the seconds differ, the cases expect -1 or 1. Where only nanoseconds differ, Compare
// returns their difference, such as 700 - 200 = 500. Equal gives 1 or 0.
TEST(Timespec, CompareAndEqual) {
    struct Case {
        timespec a, b;
        int compare, equal;
    } cases[] = {
        {{1, 5}, {1, 5}, 0, 1},
        {{1, 5}, {2, 0}, -1, 0},
        {{3, 0}, {2, 999999999}, 1, 0},
        {{1, 700}, {1, 200}, 500, 0},
        {{1, 200}, {1, 700}, -500, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QX_Time_TimespecCompare(&c.a, &c.b), c.compare);
        EXPECT_EQ(QX_Time_TimespecEqual(&c.a, &c.b), c.equal);
    }
}

// {0,0} - {1,1} is -1.000001 s, kept as -2 s plus 999999 us. The last case needs seconds wider
// than 32 bits.
TEST(Timeval, AddSubtractCompare) {
    struct Case {
        bool add;
        timeval a, b, want;
    } cases[] = {
        {true, {1, 600000}, {0, 500000}, {2, 100000}},
        {false, {1, 0}, {0, 1}, {0, 999999}},
        {false, {0, 0}, {1, 1}, {-2, 999999}},
        {true, {INT32_MAX, 999999}, {0, 1}, {int64_t{INT32_MAX} + 1, 0}},  // past 2038
    };
    for (const Case& c : cases) {
        timeval out{};
        (c.add ? QX_Time_TimevalAdd : QX_Time_TimevalSub)(&out, &c.a, &c.b);
        EXPECT_EQ(out.tv_sec, c.want.tv_sec);
        EXPECT_EQ(out.tv_usec, c.want.tv_usec);
    }
    timeval n{};
    // -1500000 us is -1.5 s, normalised to -2 s plus 500000 us.
    QX_Time_TimevalNormalise(&n, 0, -1500000);
    EXPECT_EQ(n.tv_sec, -2);
    EXPECT_EQ(n.tv_usec, 500000);
    timeval a{2, 10}, b{2, 30}, c{1, 999999};
    // With equal seconds, Compare returns the microsecond difference 10 - 30; with different
    // seconds it returns 1.
    EXPECT_EQ(QX_Time_TimevalCompare(&a, &b), -20);
    EXPECT_EQ(QX_Time_TimevalCompare(&a, &c), 1);
    EXPECT_EQ(QX_Time_TimevalEqual(&a, &a), 1);
    EXPECT_EQ(QX_Time_TimevalEqual(&a, &b), 0);
}

TEST(Time90k, ArithmeticWrapsAt33Bits) {
    QX_Time90k bad;
    // A high word of 2 stands for 2^33, one past the 33-bit range, so Set refuses it.
    EXPECT_EQ(QX_Time90k_Set(&bad, 0, 2), QX_ERR_OUT_OF_RANGE);

    // Sums wrap modulo 2^33: 0x1FFFFFFFF + 1 is 0, and 0x100000000 + 0x100000005 is 0x200000005,
    // which wraps to 5.
    struct Case {
        uint64_t a, b, sum;
    } cases[] = {
        {0x1FFFFFFFFull, 1, 0},
        {0xFFFFFFFFull, 1, 0x100000000ull},
        {0x1FFFFFFFFull, 0x1FFFFFFFFull, 0x1FFFFFFFEull},
        {0x100000000ull, 0x100000005ull, 5},
        {12345, 67890, 80235},
    };
    for (const Case& c : cases) {
        QX_Time90k a = t90(c.a), b = t90(c.b), out;
        // Filled with 0xA5 so the spare check shows that Add writes zero into both spare words.
        std::memset(&out, 0xA5, sizeof out);
        QX_Time90k_Add(&out, &a, &b);
        EXPECT_EQ(v90(out), c.sum) << std::hex << c.a << " + " << c.b;
        EXPECT_EQ(out.spare[0] | out.spare[1], 0u);
        // AddRaw takes the second operand as separate low and high words and must give the same
        // wrapped sum.
        QX_Time90k_AddRaw(&out, &a, static_cast<uint32_t>(c.b), static_cast<uint32_t>(c.b >> 32));
        EXPECT_EQ(v90(out), c.sum);
        // Diff is a plain signed difference of the two 33-bit values, with no wrap.
        EXPECT_EQ(QX_Time90k_Diff(&a, &b), static_cast<int64_t>(c.a) - static_cast<int64_t>(c.b));
    }

    QX_Time90k x = t90(0x1ABCDEF01ull), y = t90(0x0ABCDEF01ull), z;
    // The 0xFF fill shows that Copy clears the spare words too.
    std::memset(&z, 0xFF, sizeof z);
    QX_Time90k_Copy(&z, &x);
    EXPECT_EQ(QX_Time90k_Equal(&z, &x), 1);
    EXPECT_EQ(QX_Time90k_Equal(&y, &x), 0);
    EXPECT_EQ(z.spare[0] | z.spare[1], 0u);
}

// Later on the wrapping clock: (a - b) mod 2^33 in 1..2^32-1.
TEST(Time90k, IsLaterOnTheWrappingClock) {
    // When a is later, the distance is (a - b) mod 2^33; otherwise it is (b - a) mod 2^33, capped
    // at 0xFFFFFFFF. For example, 5 against 0x1FFFFFFF0 is 0x15 ahead across the wrap. Values
    // exactly 2^32 apart count as later in neither order, and their distance is the cap.
    struct Case {
        uint64_t a, b;
        int later;
        uint32_t distance;
    } cases[] = {
        {100, 40, 1, 60},
        {40, 100, 0, 60},
        {77, 77, 0, 0},
        {0x100000000ull, 0xFFFFFFF0ull, 1, 0x10},           // across bit 32
        {0xFFFFFFF0ull, 0x100000000ull, 0, 0x10},
        {5, 0x1FFFFFFF0ull, 1, 0x15},                        // across the 2^33 wrap
        {0x1FFFFFFF0ull, 5, 0, 0x15},
        {0x100000005ull, 5, 0, 0xFFFFFFFFu},                 // exactly 2^32 apart
        {5, 0x100000005ull, 0, 0xFFFFFFFFu},
        {0x100000010ull, 0x20, 1, 0xFFFFFFF0u},
        {0x100000030ull, 0x20, 0, 0xFFFFFFF0u},              // more than 2^32 ahead counts as behind
    };
    for (const Case& c : cases) {
        QX_Time90k a = t90(c.a), b = t90(c.b);
        // Starts at a value no case expects, showing that IsLater writes the distance every time.
        // A null distance pointer is also accepted.
        uint32_t d = 0xDEAD;
        EXPECT_EQ(QX_Time90k_IsLater(&a, &b, &d), c.later) << std::hex << c.a << " vs " << c.b;
        EXPECT_EQ(d, c.distance) << std::hex << c.a << " vs " << c.b;
        EXPECT_EQ(QX_Time90k_IsLater(&a, &b, nullptr), c.later);
    }
    QX_Time90k ok = t90(1), notA33 = t90(1);
    // A high word with its top bit set lies outside 33 bits, and IsLater answers -1 whichever side
    // it is on.
    notA33.high = 0x80000000u;
    EXPECT_EQ(QX_Time90k_IsLater(&notA33, &ok, nullptr), -1);
    EXPECT_EQ(QX_Time90k_IsLater(&ok, &notA33, nullptr), -1);
}

// One tick is 11111.1 ns, truncated to 11111 ns and 11 us. The largest value, 0x1FFFFFFFF, is
// 95443 s plus 64591 ticks, which is 717677777 ns after truncation.
TEST(Time90k, TimespecAndTimevalConversions) {
    struct Case {
        uint64_t v;
        timespec ts;
        timeval tv;
    } cases[] = {
        {0, {0, 0}, {0, 0}},
        {3 * kSecond + 45000, {3, 500000000}, {3, 500000}},
        {1, {0, 11111}, {0, 11}},
        {0x1FFFFFFFFull, {95443, 717677777}, {95443, 717677}},
    };
    for (const Case& c : cases) {
        QX_Time90k v = t90(c.v), back;
        timespec ts{};
        timeval tv{};
        QX_Time90k_ToTimespec(&ts, &v);
        QX_Time90k_ToTimeval(&tv, &v);
        EXPECT_EQ(ts.tv_sec, c.ts.tv_sec) << c.v;
        EXPECT_EQ(ts.tv_nsec, c.ts.tv_nsec) << c.v;
        EXPECT_EQ(tv.tv_sec, c.tv.tv_sec) << c.v;
        EXPECT_EQ(tv.tv_usec, c.tv.tv_usec) << c.v;
        // Back again: truncation may lose at most the one tick the sub-second part rounded off.
        ASSERT_EQ(QX_Time90k_FromTimespec(&back, &ts), QX_OK);
        EXPECT_LE(c.v - v90(back), 1u) << c.v;
        ASSERT_EQ(QX_Time90k_FromTimeval(&back, &tv), QX_OK);
        EXPECT_LE(c.v - v90(back), 1u) << c.v;
    }
    // Seconds beyond 2^33 ticks wrap.
    QX_Time90k out;
    // 95444 s is 8589960000 ticks, past 2^33 = 8589934592, so the stored value is 25408.
    timespec big{95444, 0};
    ASSERT_EQ(QX_Time90k_FromTimespec(&out, &big), QX_OK);
    EXPECT_EQ(v90(out), (95444ull * kSecond) & 0x1FFFFFFFFull);

    timespec negative{-1, 0}, unnormalised{0, 1000000000};
    timeval badUs{0, -1};
    // Negative seconds and unnormalised or negative sub-second fields are refused.
    EXPECT_EQ(QX_Time90k_FromTimespec(&out, &negative), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_Time90k_FromTimespec(&out, &unnormalised), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_Time90k_FromTimeval(&out, &badUs), QX_ERR_BAD_ARGUMENT);
}

// The base holds a value plus an accumulator counted in denominator units. With rate 4 + 3/4 from
// 1000, the first step adds 4 and sets the accumulator to 3 (1004). The second step brings the
// accumulator to 6, carries one tick and leaves 2 (1009). StepBy(4) adds 16 ticks plus 12
// quarters, 3 whole ticks, going 1019 to 1038. StepBy(3) adds 12 ticks plus 9 quarters, giving
// 1052 with 1 quarter left.
TEST(TimeBase, StepsCarryTheFraction) {
    QX_TimeBase base{};
    QX_Time90k start = t90(1000), v;
    QX_TimeBase_SetValue(&base, &start);
    // A rate given with an unnormalised fraction: 3 + 7/4 ticks = 4 + 3/4.
    ASSERT_EQ(QX_TimeBase_SetRate(&base, 3, 7, 4), QX_OK);
    uint32_t ticks, fraction, denominator;
    QX_TimeBase_GetRate(&base, &ticks, &fraction, &denominator);
    EXPECT_EQ(ticks, 4u);
    EXPECT_EQ(fraction, 3u);
    EXPECT_EQ(denominator, 4u);

    struct Step {
        uint32_t n;  // 0: one QX_TimeBase_Step
        uint64_t value;
        uint32_t accumulator;
    } steps[] = {
        {0, 1004, 3}, {0, 1009, 2}, {0, 1014, 1}, {0, 1019, 0}, {4, 1038, 0}, {3, 1052, 1},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(s.n ? QX_TimeBase_StepBy(&base, s.n) : QX_TimeBase_Step(&base), QX_OK);
        QX_TimeBase_GetValue(&base, &v);
        EXPECT_EQ(v90(v), s.value);
        EXPECT_EQ(base.accumulator, s.accumulator);
    }

    // Equal value with a pending fraction counts as later.
    QX_Time90k same = t90(1052), more = t90(1053);
    // The pending quarter puts the base ahead of 1052 but still behind 1053. SetValue leaves no
    // pending fraction, so comparing with 1052 afterwards gives 0.
    EXPECT_EQ(QX_TimeBase_Compare(&base, &same), 1);
    EXPECT_EQ(QX_TimeBase_Compare(&base, &more), -1);
    QX_TimeBase_SetValue(&base, &same);
    EXPECT_EQ(QX_TimeBase_Compare(&base, &same), 0);

    // A zero denominator is refused, and a whole part that 2/1 would push past 32 bits is out of
    // range.
    EXPECT_EQ(QX_TimeBase_SetRate(&base, 1, 1, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_TimeBase_SetRate(&base, 0xFFFFFFFFu, 2, 1), QX_ERR_OUT_OF_RANGE);
}

// StepBy multiplies rate by count in 64 bits before wrapping to 33 bits. Add wraps too:
// 0x1FFFFFFF0 + 0x20 is 0x10. Sub does not wrap: 0x10 - 0x20 is refused with QX_ERR_OUT_OF_RANGE
// and leaves the value at 0.
TEST(TimeBase, AddSubAndWrap) {
    QX_TimeBase base{};
    QX_Time90k v = t90(0x1FFFFFFF0ull), d = t90(0x20), out;
    QX_TimeBase_SetValue(&base, &v);
    ASSERT_EQ(QX_TimeBase_SetRate(&base, 0xFFFFFFFFu, 0, 1), QX_OK);
    ASSERT_EQ(QX_TimeBase_StepBy(&base, 0xFFFFFFFFu), QX_OK);  // product formed in 64 bits
    QX_TimeBase_GetValue(&base, &out);
    EXPECT_EQ(v90(out), (0x1FFFFFFF0ull + 0xFFFFFFFFull * 0xFFFFFFFFull) & 0x1FFFFFFFFull);

    QX_TimeBase_SetValue(&base, &v);
    EXPECT_EQ(QX_TimeBase_Add(&base, &d), QX_OK);
    QX_TimeBase_GetValue(&base, &out);
    EXPECT_EQ(v90(out), 0x10u);
    EXPECT_EQ(QX_TimeBase_Sub(&base, &d), QX_ERR_OUT_OF_RANGE);
    QX_TimeBase_GetValue(&base, &out);
    EXPECT_EQ(v90(out), 0u);
    QX_TimeBase_SetValue(&base, &v);
    EXPECT_EQ(QX_TimeBase_Sub(&base, &d), QX_OK);
    QX_TimeBase_GetValue(&base, &out);
    EXPECT_EQ(v90(out), 0x1FFFFFFD0ull);
}

namespace {

// Builds a text-form code in a zeroed record. At most one byte less than the buffer is copied, so
// the text stays terminated even when the input is too long.
QX_TimeCode text_code(const char* text, uint32_t rate) {
    QX_TimeCode c{};
    c.form = QX_TIMECODE_FORM_TEXT;
    c.rate = rate;
    std::memcpy(c.code.text, text, strnlen(text, sizeof c.code.text - 1));
    return c;
}

}  // namespace

TEST(TimeCode, FormsFromA90kValue) {
    // One hour, one minute and one second plus 45000 ticks, half a second, which at 25 fps
    // truncates from 12.5 to frame 12. Hours do not wrap at 24: 0x1FFFFFFFF at 30 fps is 95443.72
    // s, giving 26:30:43 and frame 0.72 x 30 = 21. At 60 fps, 89999 ticks is frame 59.
    const uint64_t v = kHour + kMinute + kSecond + 45000;
    struct Case {
        uint32_t form;
        uint32_t rate;
        uint64_t value;
        const char* text;       // text form
        uint8_t part[4];        // binary and BCD forms
    } cases[] = {
        {QX_TIMECODE_FORM_TEXT, 25, v, "01:01:01:12", {}},
        {QX_TIMECODE_FORM_BCD, 25, v, nullptr, {0x01, 0x01, 0x01, 0x12}},
        {QX_TIMECODE_FORM_BINARY, 25, v, nullptr, {1, 1, 1, 12}},
        {QX_TIMECODE_FORM_TEXT, 30, 0x1FFFFFFFFull, "26:30:43:21", {}},
        {QX_TIMECODE_FORM_BCD, 60, 23 * kHour + 59 * kMinute + 58 * kSecond + 89999, nullptr,
         {0x23, 0x59, 0x58, 0x59}},
        {QX_TIMECODE_FORM_TEXT, 24, 0, "00:00:00:00", {}},
    };
    for (const Case& c : cases) {
        QX_TimeCode code;
        QX_Time90k t = t90(c.value);
        ASSERT_EQ(QX_TimeCode_Init(&code, c.rate, c.form, &t), QX_OK) << c.form;
        EXPECT_EQ(code.form, c.form);
        EXPECT_EQ(code.rate, c.rate);
        if (c.text) {
            EXPECT_STREQ(code.code.text, c.text);
        } else {
            EXPECT_EQ(0, std::memcmp(code.code.part, c.part, 4)) << c.form << " " << c.value;
        }
        // Back to 90 kHz: the frame count keeps whole frames only.
        QX_Time90k back;
        ASSERT_EQ(QX_TimeCode_ToTime90k(&back, &code), QX_OK);
        // One frame's ticks plus one covers the truncated frame and the tick lost in the division.
        uint64_t frameTicks = kSecond / c.rate + 1;
        EXPECT_LE(c.value - v90(back), frameTicks) << c.value;
    }
    QX_TimeCode zero;
    // A null time gives the zero code.
    ASSERT_EQ(QX_TimeCode_Init(&zero, 25, QX_TIMECODE_FORM_TEXT, nullptr), QX_OK);
    EXPECT_STREQ(zero.code.text, "00:00:00:00");
}

TEST(TimeCode, RefusesWhatItCannotConvert) {
    QX_TimeCode code{};
    QX_Time90k v = t90(kHour), out = t90(5);
    // Init refuses rate 0 and form 3.
    EXPECT_EQ(QX_TimeCode_Init(&code, 0, QX_TIMECODE_FORM_TEXT, &v), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_TimeCode_Init(&code, 25, 3, &v), QX_ERR_BAD_ARGUMENT);

    // Each conversion of these codes is expected to fail and to set the output, which started at
    // 5, to 0. FromTime90k only writes into the code, so it fails just for a zero rate or an
    // unknown form.
    struct Bad {
        QX_TimeCode code;
        QX_Status want;
    } bad[] = {
        {text_code("01:00:00:00", 0), QX_ERR_BAD_ARGUMENT},   // rate 0
        {text_code("01:0x:00:00", 25), QX_ERR_BAD_ARGUMENT},  // not a number
        {text_code("01:00", 25), QX_ERR_BAD_ARGUMENT},        // too short
        {{QX_TIMECODE_FORM_BCD, 25, {{0x01, 0x0A, 0, 0}}}, QX_ERR_BAD_ARGUMENT},  // not BCD
        {{7, 25, {{0, 0, 0, 0}}}, QX_ERR_BAD_ARGUMENT},                        // unknown form
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(QX_TimeCode_ToTime90k(&out, &b.code), b.want) << b.code.code.text;
        EXPECT_EQ(v90(out), 0u);
        timespec ts{};
        EXPECT_EQ(QX_TimeCode_ToTimespec(&ts, &b.code), b.want);
        QX_TimeCode copy = b.code;
        EXPECT_EQ(QX_TimeCode_FromTime90k(&v, &copy), b.code.rate == 0 || b.code.form > 2 ? QX_ERR_BAD_ARGUMENT
                                                                                         : QX_OK);
    }

    // A rate whose frame number needs three digits does not fit the text form.
    QX_Time90k late = t90(89999);
    // 89999 ticks at 1000 fps is frame 999. After the refusal, the text is expected to stay as
    // Init set it.
    ASSERT_EQ(QX_TimeCode_Init(&code, 25, QX_TIMECODE_FORM_TEXT, nullptr), QX_OK);
    code.rate = 1000;
    EXPECT_EQ(QX_TimeCode_FromTime90k(&late, &code), QX_ERR_OUT_OF_RANGE);
    EXPECT_STREQ(code.code.text, "00:00:00:00");
}

TEST(TimeCodeDeathTest, BcdPartAbove99Asserts) {
    QX_TimeCode code{};
    // 89999 ticks at 1000 fps is frame 999, more than one BCD byte can hold.
    QX_Time90k late = t90(89999);
    // The assertion prints on standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            QX_TimeCode_Init(&code, 1000, QX_TIMECODE_FORM_BCD, &late);
        },
        "QX_ASSERT at file .*PlovanTime");
}

// At 30 fps, Diff returns the sign of a - b and writes the size of the difference into its first
// argument: 01:00:00:05 minus 00:59:59:20 is 15 frames. Add writes the sum into its first
// argument.
TEST(TimeCode, ArithmeticAndConversions) {
    struct Case {
        const char* a;
        const char* b;
        int diffResult;
        const char* diff;
        const char* sum;
        int compare;
    } cases[] = {
        {"00:00:10:00", "00:00:12:00", -1, "00:00:02:00", "00:00:22:00", -1},
        {"01:00:00:05", "00:59:59:20", 1, "00:00:00:15", "01:59:59:25", 1},
        {"00:10:00:00", "00:10:00:00", 0, "00:00:00:00", "00:20:00:00", 0},
    };
    for (const Case& c : cases) {
        QX_TimeCode a = text_code(c.a, 30), b = text_code(c.b, 30), d = a, s = a;
        EXPECT_EQ(QX_TimeCode_Compare(&a, &b), c.compare) << c.a << " " << c.b;
        EXPECT_EQ(QX_TimeCode_Equal(&a, &b), c.compare == 0 ? 1 : 0);
        EXPECT_EQ(QX_TimeCode_Diff(&d, &b), c.diffResult);
        EXPECT_STREQ(d.code.text, c.diff);
        EXPECT_EQ(QX_TimeCode_Add(&s, &b), QX_OK);
        EXPECT_STREQ(s.code.text, c.sum);
    }

    // The result takes the first code's form and rate.
    QX_TimeCode bcd{}, text = text_code("00:00:01:12", 25);
    // 00:00:01:12 at 25 fps is 1.48 s, which at 50 fps is second 1, frame 24, BCD 0x24. Equal then
    // holds across the two forms and rates.
    ASSERT_EQ(QX_TimeCode_Init(&bcd, 50, QX_TIMECODE_FORM_BCD, nullptr), QX_OK);
    ASSERT_EQ(QX_TimeCode_Add(&bcd, &text), QX_OK);
    const uint8_t want[4] = {0x00, 0x00, 0x01, 0x24};
    EXPECT_EQ(0, std::memcmp(bcd.code.part, want, 4));
    EXPECT_EQ(QX_TimeCode_Equal(&bcd, &text), 1);

    QX_TimeCode zeroRate = text_code("00:00:01:00", 0);
    // With a zero rate, Compare returns QX_ERR_BAD_ARGUMENT in place of an order, and Equal
    // reports 0.
    EXPECT_EQ(QX_TimeCode_Compare(&text, &zeroRate), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_TimeCode_Equal(&text, &zeroRate), 0);
    EXPECT_EQ(QX_TimeCode_Add(&text, &zeroRate), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_TimeCode_Diff(&text, &zeroRate), QX_ERR_BAD_ARGUMENT);

    // 3723.5 s is 01:02:03 and frame 12 at 25 fps. Converting back, frame 12 is 12/25 = 0.48 s, so
    // the half second returns as 480000 us and 480000000 ns.
    timespec ts{3723, 500000000};
    timeval tv{};
    QX_TimeCode code{};
    ASSERT_EQ(QX_TimeCode_Init(&code, 25, QX_TIMECODE_FORM_TEXT, nullptr), QX_OK);
    ASSERT_EQ(QX_TimeCode_FromTimespec(&ts, &code), QX_OK);
    EXPECT_STREQ(code.code.text, "01:02:03:12");
    ASSERT_EQ(QX_TimeCode_ToTimeval(&tv, &code), QX_OK);
    EXPECT_EQ(tv.tv_sec, 3723);
    EXPECT_EQ(tv.tv_usec, 480000);
    ASSERT_EQ(QX_TimeCode_FromTimeval(&tv, &code), QX_OK);
    EXPECT_STREQ(code.code.text, "01:02:03:12");
    ASSERT_EQ(QX_TimeCode_ToTimespec(&ts, &code), QX_OK);
    EXPECT_EQ(ts.tv_nsec, 480000000);
}

// ---- board time ----

namespace {

// One timer reading: the seconds word, then the counter words A and B, at freq ticks per second.
struct Reading {
    const char* name;
    uint32_t freq;
    uint32_t words[3];  // seconds, A, B
};

// The exact time of a reading: ticks = A - B (B < A), else A - B - 1, modulo 2^32.
void exact(const Reading& r, int64_t& seconds, double& ns) {
    uint32_t a = r.words[1], b = r.words[2];
    // B == A counts as a full wrap: A - B - 1 is 0xFFFFFFFF ticks, about 57 s at 75 MHz.
    uint64_t ticks = b < a ? a - b : uint32_t(a - b - 1);
    // Summed in 64 bits, so seconds near 2^32 do not wrap.
    seconds = r.words[0] + int64_t(ticks / r.freq);
    ns = double(ticks % r.freq) * 1e9 / r.freq;
}

}  // namespace

// Each reading is checked against exact(): seconds must match and nanoseconds must be within 4 of
// the exact fraction. At 1.5 GHz, 3000000001 ticks is two whole seconds plus one tick. At 75 MHz,
// 75000000 ticks carries exactly one second.
TEST(BoardTime, ReadingsConvertToNormalisedTime) {
    const Reading cases[] = {
        {"B < A", 75000000, {10, 1000, 400}},
        {"B > A: A - B - 1 wraps through many seconds", 75000000, {10, 400, 1000}},
        {"B == A", 75000000, {10, 7, 7}},
        {"ticks equal to the frequency", 75000000, {10, 75000005, 5}},
        {"just below a second", 75000000, {10, 74999999, 0}},
        {"low frequency", 300, {5, 299, 0}},
        {"high frequency", 1500000000, {1, 3000000001u, 0}},
        {"seconds past 2038", 75000000, {0x80000000u, 1000, 400}},
        {"seconds near the end of the board's count", 27000000, {0xFFFFFFFFu, 27000005, 5}},
    };
    for (const Reading& r : cases) {
        // The per-frequency info is computed once and passed to each conversion.
        qx::osal::SysTimerInfo info = qx::osal::systimer_fractions(r.freq);
        int64_t seconds;
        double ns;
        exact(r, seconds, ns);
        timespec ts{};
        qx::osal::systime_to_timespec(info, r.words, &ts);
        EXPECT_EQ(ts.tv_sec, seconds) << r.name;
        EXPECT_GE(ts.tv_nsec, 0) << r.name;
        EXPECT_LT(ts.tv_nsec, 1000000000) << r.name;
        EXPECT_NEAR(double(ts.tv_nsec), ns, 4) << r.name;  // the fractions are truncated

        uint32_t ms = qx::osal::systime_to_ms(info, r.words);
        // uint32_t(seconds * 1000) wraps the way the board's millisecond count does.
        EXPECT_NEAR(double(ms), double(uint32_t(seconds * 1000)) + ns / 1e6, 2.5) << r.name;
    }
    // Exact at a whole second.
    timespec ts{};
    const uint32_t second[3] = {10, 75000005, 5};
    qx::osal::systime_to_timespec(qx::osal::systimer_fractions(75000000), second, &ts);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 0);
}

// The simulated board's answers at chosen instants convert back to them.
TEST(BoardTime, ModelAnswersConvertToTheirInstant) {
    // Sweeps frequencies, whole seconds and sub-second offsets. Each simulated answer must convert
    // to no later than its instant plus 4 ns, and no earlier than one tick before it.
    for (uint32_t freq : {1000u, 27000000u, 75000000u}) {
        qx::osal::SysTimerInfo info = qx::osal::systimer_fractions(freq);
        for (uint64_t s : {0ull, 1ull, 57ull, 4000ull}) {
            for (uint64_t sub : {0ull, 1000ull, 499999999ull, 999999999ull}) {
                const uint64_t ns = s * 1000000000u + sub;
                uint32_t w[3] = {};
                ASSERT_TRUE(qxsim::board_timer_answer(0x1F10, ns, freq, w));
                timespec ts{};
                qx::osal::systime_to_timespec(info, w, &ts);
                const double got = double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
                // Within the tick the counter stood in, and the truncated fraction.
                EXPECT_LE(got, double(ns) + 4) << freq << " " << ns;
                EXPECT_GT(got, double(ns) - 1e9 / freq - 4) << freq << " " << ns;
                uint32_t ms = qx::osal::systime_to_ms(info, w);
                EXPECT_NEAR(double(ms), double(ns / 1000000), 3.0) << freq << " " << ns;
            }
        }
    }
}

// 250 ticks at 500 Hz is 500 ms, giving 3500. 2147484 s is 2147484000 ms, above 2^31. 4294968 s is
// 4294968000 ms, which wraps modulo 2^32 to 704.
TEST(BoardTime, MillisecondsKeepTheirWholePartAndWrap) {
    struct Case {
        uint32_t freq;
        uint32_t words[3];
        uint32_t want;
    } cases[] = {
        {500, {3, 250, 0}, 3500},                 // 2 ms a tick
        {1000, {0, 999, 0}, 999},                 // 1 ms a tick
        {75000000, {2147484, 1, 0}, 2147484000u},  // bit 31 set: a time, not an error code
        {75000000, {4294968, 1, 0}, 704},          // wraps after about 49.7 days
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx::osal::systime_to_ms(qx::osal::systimer_fractions(c.freq), c.words), c.want) << c.freq;
}

// Through the simulated board's timer: the two reads agree, and a low
// frequency keeps its whole milliseconds per tick.
TEST(BoardTime, ReadsTheBoardTimer) {
    // Each frequency gets its own OsalBoard, configured through timer_freq.
    for (const char* freq : {"75000000", "1000"}) {
        qxsim::BoardConf conf;
        conf.set("timer_freq", freq);
        {
            qxtest::OsalBoard osal(conf);
            ASSERT_EQ(osal.status(), QX_OK);
            EXPECT_EQ(QX_OSAL_SysTimer_GetTime(nullptr), QX_ERR_BAD_ARGUMENT);
            timespec before{}, after{};
            ASSERT_EQ(QX_OSAL_SysTimer_GetTime(&before), QX_OK) << freq;
            uint32_t ms = QX_OSAL_SysTimer_GetMs();
            ASSERT_EQ(QX_OSAL_SysTimer_GetTime(&after), QX_OK) << freq;
            EXPECT_LT(before.tv_nsec, 1000000000) << freq;
            auto to_ms = [](const timespec& t) { return uint32_t(uint64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000); };
            // Read between the two, give or take the truncated fractions.
            EXPECT_GE(int32_t(ms - to_ms(before)), -2) << freq;
            EXPECT_LE(int32_t(ms - to_ms(after)), 2) << freq;
            // The board's time advances with the monotonic clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The 30 ms sleep must show as at least 29 ms, allowing for truncated fractions, and
            // as well under a second.
            uint32_t later = QX_OSAL_SysTimer_GetMs();
            EXPECT_GE(uint32_t(later - ms), 29u) << freq;
            EXPECT_LT(uint32_t(later - ms), 1000u) << freq;
        }
        // Once the OsalBoard is gone, GetTime reports QX_ERR_NOT_READY and GetMs returns 0.
        timespec t{};
        EXPECT_EQ(QX_OSAL_SysTimer_GetTime(&t), QX_ERR_NOT_READY);
        EXPECT_EQ(QX_OSAL_SysTimer_GetMs(), 0u);
    }
}

TEST(SystemTime, WallClockMillisecondsAndSleep) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint32_t want = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
    // GetSystemMs must fall within a second after the wall-clock milliseconds, compared modulo
    // 2^32.
    EXPECT_LT(uint32_t(QX_OSAL_GetSystemMs() - want), 1000u);

    EXPECT_EQ(QX_OSAL_Sleep90k(nullptr), QX_ERR_BAD_ARGUMENT);
    QX_Time90k d = t90(4500);  // 50 ms
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(QX_OSAL_Sleep90k(&d), QX_OK);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The sleep is measured on the monotonic clock and must last at least the full 50 ms.
    EXPECT_GE((b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec), 50000000LL);
}
