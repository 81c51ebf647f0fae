// What a burner writes on its pipe: cut into lines in pieces of any size,
// each line parsed.
#include <string>

#include "common/fuzz_input.h"
#include "frontend/burner_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::Input in(data, size);
    const size_t piece = 1 + in.u8();
    const std::string bytes = in.rest();
    BurnerLineSplitter splitter;
    auto handler = [](std::string_view line, bool tooLong) {
        if (tooLong && !line.empty()) __builtin_trap();
        if (line.size() > QX_OU_PIPE_LINE_MAX) __builtin_trap();
        BurnerLine l = ParseBurnerLine(line);
        if (l.kind == BURNER_LINE_PROGRESS && !IsBurnerResultCode(l.value) && (l.value < 0 || l.value > 100))
            __builtin_trap();
    };
    for (size_t at = 0; at < bytes.size(); at += piece)
        splitter.feed(bytes.data() + at, std::min(piece, bytes.size() - at), handler);
    splitter.finish(handler);
    return 0;
}
