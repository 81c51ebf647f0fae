/*
 * Cuts the burner's pipe output into lines and reads each line's command. The splitter keeps an
 * unfinished line in pending_ across feed calls, so feed may be called for each read and finish
 * once at end of input; ParseBurnerLine then classifies each line it is given.
 */
#include "frontend/burner_pipe.h"

#include "osal/qx_types.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Next word of LINE from POS on; words are separated by spaces.
std::string_view next_word(std::string_view line, size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
}

int32_t progress_value(std::string_view word) {
    if (word.empty()) return 0;
    std::string text(word);
    errno = 0;
    // Text after the digits is ignored, and text with no number gives 0: "50%" reads as 50.
    long long n = strtoll(text.c_str(), nullptr, 0);
    if (errno == ERANGE || n < INT32_MIN || n > static_cast<long long>(UINT32_MAX))
        return QX_ERR_OUT_OF_RANGE;
    // Going through uint32_t keeps the bit pattern: 0x81000302 lies above INT32_MAX and comes out
    // negative, so it counts as a result code.
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

}  // namespace

BurnerLine ParseBurnerLine(std::string_view line) {
    BurnerLine out;
    size_t pos = 0;
    std::string_view command = next_word(line, pos);
    if (command.empty()) return out;
    if (command == "ui_print") {
        out.kind = BURNER_LINE_IGNORED;
    } else if (command == "set_progress") {
        out.kind = BURNER_LINE_PROGRESS;
        out.value = progress_value(next_word(line, pos));
    } else {
        out.kind = BURNER_LINE_UNKNOWN;
        out.word = command;
    }
    return out;
}

void BurnerLineSplitter::feed(const char* data, size_t length, const Handler& handler) {
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != '\n') continue;
        if (!tooLong_ && pending_.size() + (i - start) <= QX_OU_PIPE_LINE_MAX) {
            pending_.append(data + start, i - start);
            handler(pending_, false);
        } else {
            handler({}, true);
        }
        pending_.clear();
        tooLong_ = false;
        start = i + 1;
    }
    // While a line is being dropped, everything up to its newline is discarded; the flag is
    // cleared at that newline.
    if (tooLong_) return;
    if (pending_.size() + (length - start) > QX_OU_PIPE_LINE_MAX) {
        pending_.clear();
        tooLong_ = true;
    } else {
        pending_.append(data + start, length - start);
    }
}

void BurnerLineSplitter::finish(const Handler& handler) {
    if (tooLong_) handler({}, true);
    else if (!pending_.empty()) handler(pending_, false);
    pending_.clear();
    tooLong_ = false;
}
