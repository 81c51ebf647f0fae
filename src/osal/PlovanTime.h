// Media time arithmetic: 33-bit values counted at 90 kHz, a running time base
// with a fractional increment, time codes (hours, minutes, seconds, frames) in
// text, binary or BCD form, and the timespec/timeval helpers.
//
// Every function works only on the caller's records; none keeps state.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "osal/qx_types.h"

#define QX_TIME90K_PER_SECOND 90000u
#define QX_TIME90K_PER_MINUTE 5400000u
#define QX_TIME90K_PER_HOUR   324000000u

// A 33-bit time at 90,000 ticks per second: bit 0 of `high` is bit 32 of the
// value. The spare words are always 0.
typedef struct {
    uint32_t high;
    uint32_t low;
    uint32_t spare[2];
} QX_Time90k;
static_assert(sizeof(QX_Time90k) == 16 && offsetof(QX_Time90k, low) == 4 && offsetof(QX_Time90k, spare) == 8);

// A running time: the value advances by ticks + fraction/denominator per step;
// `accumulator` holds the sub-tick part (0..denominator-1).
typedef struct {
    QX_Time90k value;
    uint32_t accumulator;
    uint32_t ticks;
    uint32_t fraction;
    uint32_t denominator;
} QX_TimeBase;
static_assert(sizeof(QX_TimeBase) == 32 && offsetof(QX_TimeBase, accumulator) == 16 &&
              offsetof(QX_TimeBase, denominator) == 28);

#define QX_TIMECODE_FORM_TEXT   0u
#define QX_TIMECODE_FORM_BINARY 1u
#define QX_TIMECODE_FORM_BCD    2u

// A time code. Binary and BCD forms keep hours, minutes, seconds and frames in
// `code.part[0..3]`; the text form keeps "HH:MM:SS:FF" with its terminating zero.
typedef struct {
    uint32_t form;
    uint32_t rate;  // frames per second
    union {
        uint8_t part[4];
        char text[12];
    } code;
} QX_TimeCode;
static_assert(sizeof(QX_TimeCode) == 20 && offsetof(QX_TimeCode, rate) == 4 && offsetof(QX_TimeCode, code) == 8);

// ---- timespec and timeval ----
// Normalise takes signed nanoseconds (microseconds) of any size and carries
// whole seconds into or out of `seconds`. A result beyond what the record holds
// (sums and differences included) saturates at its latest or earliest time.
void QX_Time_TimespecNormalise(struct timespec* out, int64_t seconds, int64_t nanoseconds);
void QX_Time_TimespecAdd(struct timespec* out, const struct timespec* a, const struct timespec* b);
void QX_Time_TimespecSub(struct timespec* out, const struct timespec* a, const struct timespec* b);
int QX_Time_TimespecEqual(const struct timespec* a, const struct timespec* b);
// -1 or 1 when the seconds differ, else the nanosecond difference a - b.
int QX_Time_TimespecCompare(const struct timespec* a, const struct timespec* b);

void QX_Time_TimevalNormalise(struct timeval* out, int64_t seconds, int64_t microseconds);
void QX_Time_TimevalAdd(struct timeval* out, const struct timeval* a, const struct timeval* b);
void QX_Time_TimevalSub(struct timeval* out, const struct timeval* a, const struct timeval* b);
int QX_Time_TimevalEqual(const struct timeval* a, const struct timeval* b);
int QX_Time_TimevalCompare(const struct timeval* a, const struct timeval* b);

// ---- 90 kHz values (all sums modulo 2^33) ----
QX_Status QX_Time90k_Set(QX_Time90k* value, uint32_t low, uint32_t high);  // high above 1: OUT_OF_RANGE
void QX_Time90k_Copy(QX_Time90k* out, const QX_Time90k* in);
void QX_Time90k_Add(QX_Time90k* out, const QX_Time90k* a, const QX_Time90k* b);
void QX_Time90k_AddRaw(QX_Time90k* out, const QX_Time90k* a, uint32_t low, uint32_t high);
int64_t QX_Time90k_Diff(const QX_Time90k* a, const QX_Time90k* b);  // a - b
int QX_Time90k_Equal(const QX_Time90k* a, const QX_Time90k* b);
// Whether a is later than b on the wrapping 33-bit clock, that is whether
// (a - b) mod 2^33 lies in 1..2^32-1: 1 when later, 0 when not, -1 when either
// value is not a 33-bit value. `distance` (optional) receives a - b for 1 and
// b - a for 0 (0xFFFFFFFF when they lie exactly 2^32 apart).
int QX_Time90k_IsLater(const QX_Time90k* a, const QX_Time90k* b, uint32_t* distance);
void QX_Time90k_ToTimespec(struct timespec* out, const QX_Time90k* value);
void QX_Time90k_ToTimeval(struct timeval* out, const QX_Time90k* value);
// A negative or unnormalised input is refused with BAD_ARGUMENT.
QX_Status QX_Time90k_FromTimespec(QX_Time90k* out, const struct timespec* in);
QX_Status QX_Time90k_FromTimeval(QX_Time90k* out, const struct timeval* in);

// ---- time base (pointers are asserted) ----
void QX_TimeBase_SetValue(QX_TimeBase* base, const QX_Time90k* value);
void QX_TimeBase_GetValue(const QX_TimeBase* base, QX_Time90k* out);
// A denominator of 0 is refused with BAD_ARGUMENT.
QX_Status QX_TimeBase_SetRate(QX_TimeBase* base, uint32_t ticks, uint32_t fraction, uint32_t denominator);
void QX_TimeBase_GetRate(const QX_TimeBase* base, uint32_t* ticks, uint32_t* fraction, uint32_t* denominator);
QX_Status QX_TimeBase_Step(QX_TimeBase* base);
QX_Status QX_TimeBase_StepBy(QX_TimeBase* base, uint32_t n);
QX_Status QX_TimeBase_Add(QX_TimeBase* base, const QX_Time90k* value);
QX_Status QX_TimeBase_Sub(QX_TimeBase* base, const QX_Time90k* value);  // below 0: 0 and OUT_OF_RANGE
int QX_TimeBase_Compare(const QX_TimeBase* base, const QX_Time90k* value);

// ---- time codes ----
// A rate of 0 or an unknown form is refused with BAD_ARGUMENT; a part that does
// not fit the form (two digits in text, a byte in binary) with OUT_OF_RANGE.
// BCD parts above 99 are an assertion.
QX_Status QX_TimeCode_Init(QX_TimeCode* code, uint32_t rate, uint32_t form, const QX_Time90k* value);
QX_Status QX_TimeCode_FromTime90k(const QX_Time90k* value, QX_TimeCode* code);
// A code that cannot be read (unknown form, rate 0, a field that is not a
// number of its form) gives 0 and BAD_ARGUMENT.
QX_Status QX_TimeCode_ToTime90k(QX_Time90k* out, const QX_TimeCode* code);
QX_Status QX_TimeCode_FromTimespec(const struct timespec* in, QX_TimeCode* code);
QX_Status QX_TimeCode_FromTimeval(const struct timeval* in, QX_TimeCode* code);
QX_Status QX_TimeCode_ToTimespec(struct timespec* out, const QX_TimeCode* code);
QX_Status QX_TimeCode_ToTimeval(struct timeval* out, const QX_TimeCode* code);
int QX_TimeCode_Equal(const QX_TimeCode* a, const QX_TimeCode* b);
// -1, 0 or 1; BAD_ARGUMENT when a code cannot be read.
int QX_TimeCode_Compare(const QX_TimeCode* a, const QX_TimeCode* b);
QX_Status QX_TimeCode_Add(QX_TimeCode* a, const QX_TimeCode* b);
// a := |a - b|; 1 when a was later, -1 when earlier, 0 when equal, or the
// failure code of the conversion.
int QX_TimeCode_Diff(QX_TimeCode* a, const QX_TimeCode* b);
