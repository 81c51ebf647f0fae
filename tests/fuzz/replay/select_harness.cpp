// The harnesses share one program: each one's entry points are renamed
// (qx_fuzz_NAME_one, qx_fuzz_NAME_init; see CMakeLists.txt), and these are the
// program's entry points, serving the harness that QX_FUZZ_HARNESS names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define QX_HARNESS(name)                                                    \
    extern "C" int qx_fuzz_##name##_one(const uint8_t* data, size_t size); \
    extern "C" __attribute__((weak)) int qx_fuzz_##name##_init(int* argc, char*** argv);
#include "fuzz_harnesses.inc"
#undef QX_HARNESS

namespace {

struct Harness {
    const char* name;
    int (*one)(const uint8_t* data, size_t size);
    int (*init)(int* argc, char*** argv);  // null: the harness has none
};

const Harness kHarnesses[] = {
#define QX_HARNESS(name) {#name, qx_fuzz_##name##_one, qx_fuzz_##name##_init},
#include "fuzz_harnesses.inc"
#undef QX_HARNESS
};

const Harness* g_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* want = std::getenv("QX_FUZZ_HARNESS");
    for (const Harness& h : kHarnesses) {
        if (want && std::strcmp(want, h.name) == 0) g_harness = &h;
    }
    if (!g_harness) {
        std::fprintf(stderr, "QX_FUZZ_HARNESS=%s names no harness; they are:", want ? want : "");
        for (const Harness& h : kHarnesses) std::fprintf(stderr, " %s", h.name);
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    return g_harness->init ? g_harness->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return g_harness->one(data, size); }
