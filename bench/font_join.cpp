// The font join: its peak resident memory against the two files and the result, then its wall
// time against reading both files and copying the main font.
// bench_font_join [MAIN JOIN RANGES]   (default: Droid Sans Fallback + DejaVu Sans, Latin)
//
// The memory is measured on the process's first join, as the system-font loader runs it once:
// both files read, the new font built into one buffer of its size, the join font let go then.
// Run it from a release build: a sanitizer's shadow memory is resident too.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gfx/sys_font_join.h"

namespace {
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory of the whole process, against the two files and the result.
constexpr double kPeakGoal = 1.5;

// A line "NAME: N kB" of /proc/self/status, in KiB (0 when missing).
long status_kib(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long v = 0;
    const size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
    std::fclose(f);
    return v;
}
}  // namespace

int main(int argc, char** argv) {
    const char* mainPath = argc > 3 ? argv[1] : "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
    const char* joinPath = argc > 3 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* ranges = argc > 3 ? argv[3] : "0x20:0x7f";

    size_t files = 0, result = 0;
    const long start = status_kib("VmRSS");
    {
        auto a = qx::gfx::read_font_file(mainPath);
        auto b = qx::gfx::read_font_file(joinPath);
        files = a.size() + b.size();
        std::vector<uint8_t> joined;
        int rc = qx::gfx::join_fonts(a.data(), a.size(), b.data(), b.size(), ranges, [&](size_t n) {
            b = std::vector<uint8_t>();
            joined.assign(n, 0);
            return joined.data();
        });
        if (rc) {
            std::printf("join failed %d\n", rc);
            return 1;
        }
        result = joined.size();
    }
    const long peak = status_kib("VmHWM");
    const double inputs = static_cast<double>(files + result) / 1024;
    const double ratio = peak / inputs;
    std::printf("files %zu + result %zu bytes; peak RSS %ld KiB (%.2fx, goal at most %.2fx: %s), %ld KiB above the "
                "start (%.2fx)\n",
                files, result, peak, ratio, kPeakGoal, ratio <= kPeakGoal ? "met" : "missed", peak - start,
                (peak - start) / inputs);

    const int rounds = 5;
    double copy = 1e9, join = 1e9;
    for (int i = 0; i < rounds; ++i) {
        double t0 = now_ms();
        auto a = qx::gfx::read_font_file(mainPath);
        auto b = qx::gfx::read_font_file(joinPath);
        std::vector<uint8_t> out(a.size());
        std::memcpy(out.data(), a.data(), a.size());
        double t1 = now_ms();
        copy = std::min(copy, t1 - t0);
        t0 = now_ms();
        auto a2 = qx::gfx::read_font_file(mainPath);
        auto b2 = qx::gfx::read_font_file(joinPath);
        std::vector<uint8_t> joined;
        qx::gfx::join_fonts(a2.data(), a2.size(), b2.data(), b2.size(), ranges, &joined);
        join = std::min(join, now_ms() - t0);
    }
    std::printf("read+copy %.2f ms, join %.2f ms (%.1fx)\n", copy, join, join / copy);
    return 0;
}
