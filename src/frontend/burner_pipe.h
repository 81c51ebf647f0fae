// The burner's report pipe: text lines whose first word is the command.
//   "set_progress N"  0..100 progress in percent (100 = finished), any other
//                     value a result code
//   "ui_print ..."    ignored
//   anything else     reported and ignored
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Longest line taken from the pipe, newline not counted; longer lines are
// dropped whole.
#define QX_OU_PIPE_LINE_MAX 1023

enum BurnerLineKind {
    BURNER_LINE_EMPTY,     // no word at all
    BURNER_LINE_IGNORED,   // "ui_print"
    BURNER_LINE_PROGRESS,  // "set_progress": value holds the number
    BURNER_LINE_UNKNOWN,   // any other command: word holds it
};

struct BurnerLine {
    BurnerLineKind kind = BURNER_LINE_EMPTY;
    int32_t value = 0;
    std::string word;
};

// Reads one line (without its newline). The number of "set_progress" follows
// strtoll with base 0; a missing number is 0. Numbers from -2^31 to 2^32-1
// keep their 32-bit pattern (so 0x81000302 stays that code); any other number
// is the result code QX_ERR_OUT_OF_RANGE, never a progress value.
BurnerLine ParseBurnerLine(std::string_view line);

// True when a "set_progress" value is a result code rather than a percentage.
inline bool IsBurnerResultCode(int32_t value) { return value < 0 || value > 100; }

// Cuts the bytes read from the pipe into lines. A line of more than
// QX_OU_PIPE_LINE_MAX characters is dropped whole: none of its pieces is
// taken as a line of its own.
class BurnerLineSplitter {
public:
    // Called for every line; tooLong marks a dropped line (line is empty then).
    using Handler = std::function<void(std::string_view line, bool tooLong)>;

    void feed(const char* data, size_t length, const Handler& handler);
    // End of input: an unterminated last line is handed over as a line.
    void finish(const Handler& handler);

private:
    std::string pending_;
    bool tooLong_ = false;
};
