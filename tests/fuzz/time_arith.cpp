// Time codes in their three forms, 90 kHz values, the running time base and
// the timespec/timeval arithmetic, on values taken from the input.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "common/fuzz_input.h"
#include "osal/PlovanTime.h"

namespace {

QX_TimeCode code_from(qxfuzz::Input& in) {
    QX_TimeCode c{};
    c.form = in.u8() % 4;  // one unknown form
    c.rate = in.u8();
    std::string b = in.bytes(sizeof c.code.text);
    std::memcpy(c.code.text, b.data(), b.size());
    // Only the BCD form is narrowed: the rate drops to 0..99 and each part's two nibbles are taken
    // mod 10, so every part reads as a BCD value of 0..99. For example, 0xAF becomes high 10 % 10
    // = 0 and low 15 % 10 = 5, giving 0x05.
    if (c.form == QX_TIMECODE_FORM_BCD) {
        c.rate %= 100;  // frames above 99 in BCD stop the program by design
        for (auto& p : c.code.part) {  // BCD parts above 99 are the caller's fault
            p = static_cast<uint8_t>(((p >> 4) % 10) << 4 | ((p & 15) % 10));
        }
    }
    return c;
}

// Both fields take raw 64-bit input, so seconds may be negative and nanoseconds may be negative or
// at least one billion. The arithmetic under test therefore meets values that are not normalised.
timespec ts_from(qxfuzz::Input& in) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(in.u64());
    t.tv_nsec = static_cast<long>(in.u64());
    return t;
}

timeval tv_from(qxfuzz::Input& in) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(in.u64());
    t.tv_usec = static_cast<suseconds_t>(in.u64());
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::Input in(data, size);
    // Each round, a byte mod 8 picks a case, 0 to 7, and the case takes the rest of its values
    // from the input; the loop runs until the input is used up.
    while (!in.empty()) {
        switch (in.u8() % 8) {
            case 0: {
                QX_TimeCode a = code_from(in), b = code_from(in);
                QX_Time90k t{};
                (void)QX_TimeCode_ToTime90k(&t, &a);
                (void)QX_TimeCode_Compare(&a, &b);
                (void)QX_TimeCode_Equal(&a, &b);
                // a is copied into s and d, so Add and Diff can work on their first argument while
                // a stays unchanged for the conversions after them.
                QX_TimeCode s = a;
                (void)QX_TimeCode_Add(&s, &b);
                QX_TimeCode d = a;
                (void)QX_TimeCode_Diff(&d, &b);
                timespec ts{};
                timeval tv{};
                (void)QX_TimeCode_ToTimespec(&ts, &a);
                (void)QX_TimeCode_ToTimeval(&tv, &a);
                break;
            }
            case 1: {
                QX_Time90k v{};
                // Only a value that Set accepts goes on to the conversions. When the form is BCD,
                // the rate is cut to 0..99 as in code_from.
                if (QX_Time90k_Set(&v, in.u32(), in.u8() & 1) == QX_OK) {
                    QX_TimeCode c{};
                    uint32_t rate = in.u8();
                    uint32_t form = in.u8() % 4;
                    if (form == QX_TIMECODE_FORM_BCD) {
                        rate %= 100;
                    }
                    (void)QX_TimeCode_Init(&c, rate, form, &v);
                    (void)QX_TimeCode_FromTime90k(&v, &c);
                }
                break;
            }
            case 2: {
                timespec out{};
                // Seconds and nanoseconds reach the normalisers as raw signed 64-bit values, of
                // any sign and size.
                QX_Time_TimespecNormalise(&out, static_cast<int64_t>(in.u64()), static_cast<int64_t>(in.u64()));
                timeval tout{};
                QX_Time_TimevalNormalise(&tout, static_cast<int64_t>(in.u64()), static_cast<int64_t>(in.u64()));
                break;
            }
            case 3: {
                timespec a = ts_from(in), b = ts_from(in), out{};
                QX_Time_TimespecAdd(&out, &a, &b);
                QX_Time_TimespecSub(&out, &a, &b);
                (void)QX_Time_TimespecCompare(&a, &b);
                (void)QX_Time_TimespecEqual(&a, &b);
                QX_Time90k v{};
                (void)QX_Time90k_FromTimespec(&v, &a);
                QX_TimeCode c{};
                // c starts zeroed, so a fixed rate is set before the conversion reads into it;
                // case 4 does the same with 30.
                c.rate = 25;
                (void)QX_TimeCode_FromTimespec(&a, &c);
                break;
            }
            case 4: {
                timeval a = tv_from(in), b = tv_from(in), out{};
                QX_Time_TimevalAdd(&out, &a, &b);
                QX_Time_TimevalSub(&out, &a, &b);
                (void)QX_Time_TimevalCompare(&a, &b);
                QX_Time90k v{};
                (void)QX_Time90k_FromTimeval(&v, &a);
                QX_TimeCode c{};
                c.rate = 30;
                (void)QX_TimeCode_FromTimeval(&a, &c);
                break;
            }
            case 5: {
                QX_TimeBase base{};
                QX_Time90k v{};
                (void)QX_Time90k_Set(&v, in.u32(), in.u8() & 1);
                QX_TimeBase_SetValue(&base, &v);
                if (QX_TimeBase_SetRate(&base, in.u32(), in.u32(), in.u32()) == QX_OK) {
                    (void)QX_TimeBase_StepBy(&base, in.u32());
                    (void)QX_TimeBase_Step(&base);
                    (void)QX_TimeBase_Add(&base, &v);
                    (void)QX_TimeBase_Sub(&base, &v);
                    (void)QX_TimeBase_Compare(&base, &v);
                }
                break;
            }
            case 6: {
                QX_Time90k a{}, b{}, s{};
                (void)QX_Time90k_Set(&a, in.u32(), in.u8() & 1);
                (void)QX_Time90k_Set(&b, in.u32(), in.u8() & 1);
                QX_Time90k_Add(&s, &a, &b);
                (void)QX_Time90k_Diff(&a, &b);
                uint32_t dist = 0;
                (void)QX_Time90k_IsLater(&a, &b, &dist);
                timespec ts{};
                QX_Time90k_ToTimespec(&ts, &a);
                break;
            }
            default: {
                // Selector 7 bypasses Set and fills both words raw. This puts values outside what
                // Set would build against a zero b in IsLater.
                QX_Time90k a{};
                a.high = in.u32();  // not a 33-bit value
                a.low = in.u32();
                QX_Time90k b{};
                uint32_t dist = 0;
                (void)QX_Time90k_IsLater(&a, &b, &dist);
                break;
            }
        }
    }
    return 0;
}
