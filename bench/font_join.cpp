// The font join against reading both files and copying the main font: wall time of each.
// bench_font_join [MAIN JOIN RANGES]   (default: Droid Sans Fallback + DejaVu Sans, Latin)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gfx/sys_font_join.h"

namespace {
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
    const char* mainPath = argc > 3 ? argv[1] : "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
    const char* joinPath = argc > 3 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* ranges = argc > 3 ? argv[3] : "0x20:0x7f";
    const int rounds = 5;
    double copy = 1e9, join = 1e9;
    size_t files = 0, result = 0;
    for (int i = 0; i < rounds; ++i) {
        double t0 = now_ms();
        auto a = qx::gfx::read_font_file(mainPath);
        auto b = qx::gfx::read_font_file(joinPath);
        std::vector<uint8_t> out(a.size());
        memcpy(out.data(), a.data(), a.size());
        double t1 = now_ms();
        copy = std::min(copy, t1 - t0);
        files = a.size() + b.size();
        t0 = now_ms();
        auto a2 = qx::gfx::read_font_file(mainPath);
        auto b2 = qx::gfx::read_font_file(joinPath);
        std::vector<uint8_t> joined;
        int rc = qx::gfx::join_fonts(a2.data(), a2.size(), b2.data(), b2.size(), ranges, &joined);
        t1 = now_ms();
        if (rc != 0) {
            std::printf("join failed %d\n", rc);
            return 1;
        }
        join = std::min(join, t1 - t0);
        result = joined.size();
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("read+copy %.2f ms, join %.2f ms (%.1fx); files %zu + result %zu bytes, peak RSS %ld KiB\n", copy, join,
                join / copy, files, result, ru.ru_maxrss);
    return 0;
}
