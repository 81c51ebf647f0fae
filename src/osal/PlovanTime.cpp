/*
 * Time arithmetic on three kinds of record. timespec and timeval values are normalised, added and
 * subtracted through WideSum, which counts 64-bit overflows so that results saturate at the
 * record's limits instead of wrapping. QX_Time90k holds a 33-bit tick count, bit 0 of high above
 * the 32 bits of low, and its sums wrap modulo 2^33. QX_TimeBase steps such a value by a whole
 * tick rate plus a fraction kept in an accumulator. Time codes in text, binary or BCD form are
 * read and written only through their 90 kHz value, so codes of different rate or form compare and
 * add by that value.
 */
#include "osal/PlovanTime.h"

#include <climits>
#include <limits>
#include <cstdio>
#include <type_traits>

#include "osal/qx_osal.h"

namespace {

// Every 90 kHz value is kept modulo 2^33, so the high word only ever holds bit 0.
constexpr uint64_t kMask33 = (uint64_t{1} << 33) - 1;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kUsPerSecond = 1000000;

// Bits of high above bit 0 are ignored, so a record with high 3 reads as if high were 1.
uint64_t value_of(const QX_Time90k* v) { return (uint64_t{v->high & 1u} << 32) | v->low; }

// Masks to 33 bits and clears the spare words, so two records written here with one value are
// equal field by field.
void store(QX_Time90k* out, uint64_t v) {
    v &= kMask33;
    out->high = static_cast<uint32_t>(v >> 32);
    out->low = static_cast<uint32_t>(v);
    out->spare[0] = 0;
    out->spare[1] = 0;
}

// An exact sum of 64-bit terms: the wrapped total and how many times it
// wrapped up (positive) or down (negative).
struct WideSum {
    // The exact value is total + wraps x 2^64.
    int64_t total = 0;
    int wraps = 0;

    // __builtin_add_overflow leaves the wrapped sum in total. Adding 1 to INT64_MAX leaves
    // INT64_MIN with wraps 1, and a later sub(1) wraps back to INT64_MAX with wraps 0, so the
    // exact value survives both steps.
    void add(int64_t v) {
        if (__builtin_add_overflow(total, v, &total)) wraps += v > 0 ? 1 : -1;
    }
    void sub(int64_t v) {
        if (__builtin_sub_overflow(total, v, &total)) wraps += v < 0 ? 1 : -1;
    }
};

// Stores SECONDS (an exact wide sum) and UNITS (0..perSecond-1) into OUT; a
// time beyond what the record holds saturates at its latest or earliest value.
template <typename T, typename P>
void store_saturated(T* out, const WideSum& seconds, int64_t units, int64_t perSecond, P T::*part) {
    using Sec = decltype(out->tv_sec);
    // hi and lo are the limits of tv_sec's own type, which may be narrower than 64 bits, so a
    // total that fits int64 can still saturate.
    constexpr int64_t hi = std::numeric_limits<Sec>::max();
    constexpr int64_t lo = std::numeric_limits<Sec>::min();
    // A positive wraps means the exact sum is above INT64_MAX, so above hi whatever the type. The
    // latest value also takes the largest sub-second part, and the earliest takes 0.
    if (seconds.wraps > 0 || (seconds.wraps == 0 && seconds.total > hi)) {
        out->tv_sec = static_cast<Sec>(hi);
        out->*part = static_cast<P>(perSecond - 1);
    } else if (seconds.wraps < 0 || seconds.total < lo) {
        out->tv_sec = static_cast<Sec>(lo);
        out->*part = 0;
    } else {
        out->tv_sec = static_cast<Sec>(seconds.total);
        out->*part = static_cast<P>(units);
    }
}

// Splits signed UNITS (of PER_SECOND to a second) into whole seconds, added to
// SECONDS, and a remainder in 0..perSecond-1, which is returned.
int64_t split_units(WideSum& seconds, int64_t units, int64_t perSecond, int sign) {
    // Division truncates toward zero, so rem takes the sign of units; with sign -1 the seconds are
    // subtracted and rem is negated to match. Example: -1500000000 ns with sign 1 gives carry -1
    // and rem -500000000.
    int64_t carry = units / perSecond;
    int64_t rem = units % perSecond;
    if (sign > 0) {
        seconds.add(carry);
    } else {
        seconds.sub(carry);
        rem = -rem;
    }
    return rem;
}

int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Records of seconds and a sub-second part: timespec (ns) and timeval (us).
template <typename T>
struct SubSecond;
template <>
struct SubSecond<timespec> {
    // A pointer to the sub-second field lets one template serve both records.
    static constexpr auto part = &timespec::tv_nsec;
    static constexpr int64_t perSecond = kNsPerSecond;
};
template <>
struct SubSecond<timeval> {
    static constexpr auto part = &timeval::tv_usec;
    static constexpr int64_t perSecond = kUsPerSecond;
};

template <typename T>
void set_normalised(T* out, int64_t seconds, int64_t units) {
    using S = SubSecond<T>;
    WideSum sec;
    sec.add(seconds);
    int64_t rem = split_units(sec, units, S::perSecond, 1);
    // A negative remainder borrows one second: 0 s with -1500000000 ns becomes -2 s and 500000000
    // ns.
    if (rem < 0) {
        rem += S::perSecond;
        sec.sub(1);
    }
    store_saturated(out, sec, rem, S::perSecond, S::part);
}

// a + sign x b, normalised; saturates instead of wrapping.
template <typename T>
void add_signed(T* out, const T* a, const T* b, int64_t sign) {
    using S = SubSecond<T>;
    WideSum sec;
    sec.add(a->tv_sec);
    if (sign > 0) {
        sec.add(b->tv_sec);
    } else {
        sec.sub(b->tv_sec);
    }
    // Each sub-second part is split on its own, so that no sum of them overflows.
    int64_t rem = split_units(sec, a->*S::part, S::perSecond, 1);
    rem += split_units(sec, b->*S::part, S::perSecond, sign > 0 ? 1 : -1);
    // The two remainders sum to within (-2p, 2p) for p = perSecond, so carry is -1, 0 or 1 before
    // the borrow. Example: {1, 800000000} minus {0, 900000000} gives rem -100000000, which borrows
    // to {0, 900000000}.
    int64_t carry = rem / S::perSecond;
    rem %= S::perSecond;
    if (rem < 0) {
        rem += S::perSecond;
        --carry;
    }
    sec.add(carry);
    store_saturated(out, sec, rem, S::perSecond, S::part);
}

template <typename T>
int equal(const T* a, const T* b) {
    constexpr auto part = SubSecond<T>::part;
    // Fields are compared as stored, so two records of one time that are not normalised compare
    // unequal.
    return a->tv_sec == b->tv_sec && a->*part == b->*part;
}

template <typename T>
int compare(const T* a, const T* b) {
    constexpr auto part = SubSecond<T>::part;
    // Seconds decide first. With equal seconds the result is the difference of the sub-second
    // parts clamped to int, not -1 or 1: 500 ns against 200 ns gives 300.
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    int64_t d = 0;
    if (__builtin_sub_overflow(int64_t{a->*part}, int64_t{b->*part}, &d)) return a->*part < b->*part ? INT_MIN : INT_MAX;
    return clamp_int(d);
}

// Example: 42 gives 0x42; QX_ASSERT requires values below 100.
uint8_t to_bcd(uint64_t v) {
    QX_ASSERT(v < 100);
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

bool from_bcd(uint8_t b, uint32_t& out) {
    // A nibble above 9, as in 0x4A, is not BCD, and the code is unreadable.
    if ((b >> 4) > 9 || (b & 0xF) > 9) return false;
    out = (b >> 4) * 10u + (b & 0xFu);
    return true;
}

bool two_digits(const char* p, uint32_t& out) {
    // Only the two digits are checked; the separators at offsets 2, 5 and 8 are never read.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    out = static_cast<uint32_t>(p[0] - '0') * 10u + static_cast<uint32_t>(p[1] - '0');
    return true;
}

// Forms are numbers up to QX_TIMECODE_FORM_BCD; the switches below treat any such form other than
// text and binary as BCD.
bool known_form(uint32_t form) { return form <= QX_TIMECODE_FORM_BCD; }

// The 90 kHz value a code stands for, or false when it cannot be read.
bool code_value(const QX_TimeCode* code, uint64_t& v) {
    v = 0;
    // Rate 0 is refused because the frame count is divided by it; v is 0 after each false return.
    if (code->rate == 0 || !known_form(code->form)) return false;
    uint32_t part[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = true;
        switch (code->form) {
        case QX_TIMECODE_FORM_TEXT: ok = two_digits(code->code.text + 3 * i, part[i]); break;
        case QX_TIMECODE_FORM_BINARY: part[i] = code->code.part[i]; break;
        default: ok = from_bcd(code->code.part[i], part[i]); break;
        }
        if (!ok) return false;
    }
    // Fields are not held to their usual ranges: minutes of 75 add 75 minutes. The frame count
    // becomes ticks as part[3] x QX_TIME90K_PER_SECOND / rate, truncated.
    v = uint64_t{part[0]} * QX_TIME90K_PER_HOUR + uint64_t{part[1]} * QX_TIME90K_PER_MINUTE +
        uint64_t{part[2]} * QX_TIME90K_PER_SECOND + uint64_t{part[3]} * QX_TIME90K_PER_SECOND / code->rate;
    v &= kMask33;
    return true;
}

// Writes the 90 kHz value `v` into `code` in its form and at its rate.
QX_Status write_code(uint64_t v, QX_TimeCode* code) {
    if (code->rate == 0 || !known_form(code->form)) return QX_ERR_BAD_ARGUMENT;
    v &= kMask33;
    // Whole hours, minutes and seconds, then the ticks left within the second scaled to frames at
    // the code's rate, truncated.
    uint64_t part[4] = {
        v / QX_TIME90K_PER_HOUR,
        (v % QX_TIME90K_PER_HOUR) / QX_TIME90K_PER_MINUTE,
        (v % QX_TIME90K_PER_MINUTE) / QX_TIME90K_PER_SECOND,
        (v % QX_TIME90K_PER_SECOND) * code->rate / QX_TIME90K_PER_SECOND,
    };
    switch (code->form) {
    case QX_TIMECODE_FORM_TEXT:
        // Each field must fit two decimal digits. Nothing is written before all four pass, so a
        // refused value leaves the code as it was.
        for (uint64_t p : part)
            if (p > 99) return QX_ERR_OUT_OF_RANGE;
        // "HH:MM:SS:FF" and its terminating zero.
        for (int i = 0; i < 4; ++i) {
            code->code.text[3 * i] = static_cast<char>('0' + part[i] / 10);
            code->code.text[3 * i + 1] = static_cast<char>('0' + part[i] % 10);
            // Fields sit at offsets 0, 3, 6 and 9, with ':' between them and the terminating zero
            // at offset 11.
            code->code.text[3 * i + 2] = i < 3 ? ':' : '\0';
        }
        break;
    case QX_TIMECODE_FORM_BINARY:
        // Each binary field takes one byte.
        for (uint64_t p : part)
            if (p > 0xFF) return QX_ERR_OUT_OF_RANGE;
        for (int i = 0; i < 4; ++i) code->code.part[i] = static_cast<uint8_t>(part[i]);
        break;
    default:
        for (int i = 0; i < 4; ++i) code->code.part[i] = to_bcd(part[i]);
        break;
    }
    return QX_OK;
}

}  // namespace

// ---- timespec and timeval ----

void QX_Time_TimespecNormalise(struct timespec* out, int64_t seconds, int64_t nanoseconds) {
    set_normalised(out, seconds, nanoseconds);
}
void QX_Time_TimespecAdd(struct timespec* out, const struct timespec* a, const struct timespec* b) {
    add_signed(out, a, b, 1);
}
void QX_Time_TimespecSub(struct timespec* out, const struct timespec* a, const struct timespec* b) {
    add_signed(out, a, b, -1);
}
int QX_Time_TimespecEqual(const struct timespec* a, const struct timespec* b) { return equal(a, b); }
int QX_Time_TimespecCompare(const struct timespec* a, const struct timespec* b) { return compare(a, b); }

void QX_Time_TimevalNormalise(struct timeval* out, int64_t seconds, int64_t microseconds) {
    set_normalised(out, seconds, microseconds);
}
void QX_Time_TimevalAdd(struct timeval* out, const struct timeval* a, const struct timeval* b) {
    add_signed(out, a, b, 1);
}
void QX_Time_TimevalSub(struct timeval* out, const struct timeval* a, const struct timeval* b) {
    add_signed(out, a, b, -1);
}
int QX_Time_TimevalEqual(const struct timeval* a, const struct timeval* b) { return equal(a, b); }
int QX_Time_TimevalCompare(const struct timeval* a, const struct timeval* b) { return compare(a, b); }

// ---- 90 kHz values ----

QX_Status QX_Time90k_Set(QX_Time90k* value, uint32_t low, uint32_t high) {
    // Only 0 and 1 are accepted for high, since the value has 33 bits.
    if (high > 1) return QX_ERR_OUT_OF_RANGE;
    store(value, (uint64_t{high} << 32) | low);
    return QX_OK;
}

// A copy also clears high's other bits and the spare words of out.
void QX_Time90k_Copy(QX_Time90k* out, const QX_Time90k* in) { store(out, value_of(in)); }

void QX_Time90k_Add(QX_Time90k* out, const QX_Time90k* a, const QX_Time90k* b) {
    // The sum wraps modulo 2^33: (2^33 - 1) + 2 gives 1.
    store(out, value_of(a) + value_of(b));
}

void QX_Time90k_AddRaw(QX_Time90k* out, const QX_Time90k* a, uint32_t low, uint32_t high) {
    // Only bit 0 of high is used.
    store(out, value_of(a) + ((uint64_t{high & 1u} << 32) | low));
}

int64_t QX_Time90k_Diff(const QX_Time90k* a, const QX_Time90k* b) {
    // A plain difference of two 33-bit values without wrap: a = 1 and b = 2^33 - 1 give -(2^33 -
    // 2), though a is 2 ticks after b modulo 2^33. QX_Time90k_IsLater allows for the wrap.
    return static_cast<int64_t>(value_of(a)) - static_cast<int64_t>(value_of(b));
}

int QX_Time90k_Equal(const QX_Time90k* a, const QX_Time90k* b) {
    // Compares only the bits value_of reads.
    return (a->high & 1u) == (b->high & 1u) && a->low == b->low;
}

// Gives -1 for a high word above 1. Otherwise 1 when a is ahead of b by 1 to 2^32 - 1 ticks modulo
// 2^33, with that distance, else 0 with how far a is behind. Example: a = 1, b = 2^33 - 1 give
// ahead 2, so 1 with distance 2; equal values give 0 with distance 0.
int QX_Time90k_IsLater(const QX_Time90k* a, const QX_Time90k* b, uint32_t* distance) {
    if (a->high > 1 || b->high > 1) return -1;
    constexpr uint64_t kHalf = uint64_t{1} << 32;
    uint64_t ahead = (value_of(a) - value_of(b)) & kMask33;
    if (ahead != 0 && ahead < kHalf) {
        if (distance) *distance = static_cast<uint32_t>(ahead);
        return 1;
    }
    uint64_t behind = (value_of(b) - value_of(a)) & kMask33;
    // Values exactly 2^32 ticks apart are not later either way; that distance does not fit 32 bits
    // and is reported as 0xFFFFFFFF.
    if (distance) *distance = behind == kHalf ? 0xFFFFFFFFu : static_cast<uint32_t>(behind);
    return 0;
}

void QX_Time90k_ToTimespec(struct timespec* out, const QX_Time90k* value) {
    uint64_t v = value_of(value);
    out->tv_sec = static_cast<time_t>(v / QX_TIME90K_PER_SECOND);
    // The ticks within the second are scaled to nanoseconds and truncated.
    out->tv_nsec = static_cast<long>((v % QX_TIME90K_PER_SECOND) * kNsPerSecond / QX_TIME90K_PER_SECOND);
}

void QX_Time90k_ToTimeval(struct timeval* out, const QX_Time90k* value) {
    uint64_t v = value_of(value);
    out->tv_sec = static_cast<time_t>(v / QX_TIME90K_PER_SECOND);
    out->tv_usec = static_cast<suseconds_t>((v % QX_TIME90K_PER_SECOND) * kUsPerSecond / QX_TIME90K_PER_SECOND);
}

QX_Status QX_Time90k_FromTimespec(QX_Time90k* out, const struct timespec* in) {
    // Negative times and sub-second parts outside 0..999999999 are refused, not normalised.
    if (in->tv_sec < 0 || in->tv_nsec < 0 || in->tv_nsec >= kNsPerSecond) return QX_ERR_BAD_ARGUMENT;
    // Unsigned products wrap modulo 2^64, of which 2^33 is a divisor.
    store(out, static_cast<uint64_t>(in->tv_sec) * QX_TIME90K_PER_SECOND +
                   static_cast<uint64_t>(in->tv_nsec) * QX_TIME90K_PER_SECOND / kNsPerSecond);
    return QX_OK;
}

QX_Status QX_Time90k_FromTimeval(QX_Time90k* out, const struct timeval* in) {
    if (in->tv_sec < 0 || in->tv_usec < 0 || in->tv_usec >= kUsPerSecond) return QX_ERR_BAD_ARGUMENT;
    store(out, static_cast<uint64_t>(in->tv_sec) * QX_TIME90K_PER_SECOND +
                   static_cast<uint64_t>(in->tv_usec) * QX_TIME90K_PER_SECOND / kUsPerSecond);
    return QX_OK;
}

// ---- time base ----

void QX_TimeBase_SetValue(QX_TimeBase* base, const QX_Time90k* value) {
    QX_ASSERT(base != nullptr && value != nullptr);
    QX_Time90k_Copy(&base->value, value);
    // A new value also drops the accumulated fraction.
    base->accumulator = 0;
}

void QX_TimeBase_GetValue(const QX_TimeBase* base, QX_Time90k* out) {
    QX_ASSERT(base != nullptr && out != nullptr);
    QX_Time90k_Copy(out, &base->value);
}

QX_Status QX_TimeBase_SetRate(QX_TimeBase* base, uint32_t ticks, uint32_t fraction, uint32_t denominator) {
    QX_ASSERT(base != nullptr);
    if (denominator == 0) return QX_ERR_BAD_ARGUMENT;
    // A fraction of one or more whole ticks is folded into ticks: ticks 3, fraction 7, denominator
    // 2 become ticks 6, fraction 1. On either error the base is left unchanged.
    uint64_t whole = uint64_t{ticks} + fraction / denominator;
    if (whole > UINT32_MAX) return QX_ERR_OUT_OF_RANGE;
    base->ticks = static_cast<uint32_t>(whole);
    base->fraction = fraction % denominator;
    base->denominator = denominator;
    return QX_OK;
}

void QX_TimeBase_GetRate(const QX_TimeBase* base, uint32_t* ticks, uint32_t* fraction, uint32_t* denominator) {
    QX_ASSERT(base != nullptr && ticks != nullptr && fraction != nullptr && denominator != nullptr);
    *ticks = base->ticks;
    *fraction = base->fraction;
    *denominator = base->denominator;
}

QX_Status QX_TimeBase_StepBy(QX_TimeBase* base, uint32_t n) {
    QX_ASSERT(base != nullptr);
    // Both products fit 64 bits; the value wraps modulo 2^33, a divisor of 2^64.
    uint64_t v = value_of(&base->value) + uint64_t{n} * base->ticks;
    // With denominator 0, when no rate has been set, only whole ticks are added.
    if (base->denominator != 0) {
        // The accumulator is taken modulo the denominator before use. Example: ticks 3, fraction
        // 1, denominator 3, accumulator 2 and n = 2 add 6 ticks, then acc = 2 + 2 = 4 adds one
        // tick more and leaves 1.
        uint64_t acc = uint64_t{base->accumulator % base->denominator} + uint64_t{n} * base->fraction;
        v += acc / base->denominator;
        base->accumulator = static_cast<uint32_t>(acc % base->denominator);
    }
    store(&base->value, v);
    return QX_OK;
}

QX_Status QX_TimeBase_Step(QX_TimeBase* base) { return QX_TimeBase_StepBy(base, 1); }

QX_Status QX_TimeBase_Add(QX_TimeBase* base, const QX_Time90k* value) {
    QX_ASSERT(base != nullptr && value != nullptr);
    // Wraps modulo 2^33 as QX_Time90k_Add does; the accumulated fraction is kept.
    QX_Time90k_Add(&base->value, &base->value, value);
    return QX_OK;
}

QX_Status QX_TimeBase_Sub(QX_TimeBase* base, const QX_Time90k* value) {
    QX_ASSERT(base != nullptr && value != nullptr);
    // Does not wrap. A value larger than the base's sets it to 0, drops the fraction and gives
    // QX_ERR_OUT_OF_RANGE.
    int64_t d = QX_Time90k_Diff(&base->value, value);
    if (d < 0) {
        store(&base->value, 0);
        base->accumulator = 0;
        return QX_ERR_OUT_OF_RANGE;
    }
    store(&base->value, static_cast<uint64_t>(d));
    return QX_OK;
}

int QX_TimeBase_Compare(const QX_TimeBase* base, const QX_Time90k* value) {
    QX_ASSERT(base != nullptr && value != nullptr);
    int64_t d = QX_Time90k_Diff(&base->value, value);
    if (d < 0) return -1;
    // A pending fraction puts the base just after an equal value; the values are compared by plain
    // difference, without wrap.
    if (d > 0 || base->accumulator != 0) return 1;
    return 0;
}

// ---- time codes ----

QX_Status QX_TimeCode_Init(QX_TimeCode* code, uint32_t rate, uint32_t form, const QX_Time90k* value) {
    if (rate == 0 || !known_form(form)) return QX_ERR_BAD_ARGUMENT;
    // form and rate are stored before the value is written, so they stay set when write_code
    // refuses the value.
    code->form = form;
    code->rate = rate;
    // A null value writes zero.
    return write_code(value ? value_of(value) : 0, code);
}

QX_Status QX_TimeCode_FromTime90k(const QX_Time90k* value, QX_TimeCode* code) {
    return write_code(value_of(value), code);
}

QX_Status QX_TimeCode_ToTime90k(QX_Time90k* out, const QX_TimeCode* code) {
    uint64_t v;
    bool ok = code_value(code, v);
    // out is written even on failure, with 0.
    store(out, v);
    return ok ? QX_OK : QX_ERR_BAD_ARGUMENT;
}

QX_Status QX_TimeCode_FromTimespec(const struct timespec* in, QX_TimeCode* code) {
    QX_Time90k v;
    QX_Status st = QX_Time90k_FromTimespec(&v, in);
    return st != QX_OK ? st : QX_TimeCode_FromTime90k(&v, code);
}

QX_Status QX_TimeCode_FromTimeval(const struct timeval* in, QX_TimeCode* code) {
    QX_Time90k v;
    QX_Status st = QX_Time90k_FromTimeval(&v, in);
    return st != QX_OK ? st : QX_TimeCode_FromTime90k(&v, code);
}

QX_Status QX_TimeCode_ToTimespec(struct timespec* out, const QX_TimeCode* code) {
    QX_Time90k v;
    QX_Status st = QX_TimeCode_ToTime90k(&v, code);
    if (st == QX_OK) QX_Time90k_ToTimespec(out, &v);
    return st;
}

QX_Status QX_TimeCode_ToTimeval(struct timeval* out, const QX_TimeCode* code) {
    QX_Time90k v;
    QX_Status st = QX_TimeCode_ToTime90k(&v, code);
    if (st == QX_OK) QX_Time90k_ToTimeval(out, &v);
    return st;
}

int QX_TimeCode_Equal(const QX_TimeCode* a, const QX_TimeCode* b) {
    uint64_t va, vb;
    // An unreadable code gives 0, even when compared with itself.
    return code_value(a, va) && code_value(b, vb) && va == vb;
}

int QX_TimeCode_Compare(const QX_TimeCode* a, const QX_TimeCode* b) {
    uint64_t va, vb;
    // Codes of different form or rate are compared by their 90 kHz value.
    if (!code_value(a, va) || !code_value(b, vb)) return QX_ERR_BAD_ARGUMENT;
    return va < vb ? -1 : va > vb ? 1 : 0;
}

QX_Status QX_TimeCode_Add(QX_TimeCode* a, const QX_TimeCode* b) {
    uint64_t va, vb;
    if (!code_value(a, va) || !code_value(b, vb)) return QX_ERR_BAD_ARGUMENT;
    // The sum is written in a's form and rate and masked to 33 bits by write_code; when write_code
    // refuses it, a keeps its old code.
    return write_code(va + vb, a);
}

int QX_TimeCode_Diff(QX_TimeCode* a, const QX_TimeCode* b) {
    uint64_t va, vb;
    if (!code_value(a, va) || !code_value(b, vb)) return QX_ERR_BAD_ARGUMENT;
    int order = va < vb ? -1 : va > vb ? 1 : 0;
    // a receives the size of the difference, and the return is the order, -1, 0 or 1, or a status
    // when a code is unreadable or the difference does not fit a's form.
    QX_Status st = write_code(va < vb ? vb - va : va - vb, a);
    return st != QX_OK ? st : order;
}
