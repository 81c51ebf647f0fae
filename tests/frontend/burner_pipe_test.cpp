/*
 * Tests the splitter and parser that read a burner's output pipe. scan feeds a byte stream to
 * BurnerLineSplitter in pieces of a chosen size and then calls finish. It classifies every line
 * the splitter hands back, through ParseBurnerLine and IsBurnerResultCode, into short event
 * strings. Each input must give the same events at every piece size.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/burner_pipe.h"
#include "support/burner_script.h"
#include "upgrade/ou_log.h"

namespace {

// What the reader makes of a stream: one entry per line.
//   "P<n>"       progress n
//   "C:<text>"   a result code, shown by its text
//   "I" ignored, "E" empty, "U:<word>" unknown command, "D" dropped (too long)
std::vector<std::string> scan(const std::string& bytes, size_t chunk) {
    std::vector<std::string> events;
    BurnerLineSplitter splitter;
    // Called once per line; for a line over the limit tooLong is set and the text is not parsed.
    auto handler = [&](std::string_view line, bool tooLong) {
        if (tooLong) {
            events.push_back("D");
            return;
        }
        BurnerLine l = ParseBurnerLine(line);
        switch (l.kind) {
        case BURNER_LINE_EMPTY: events.push_back("E"); break;
        case BURNER_LINE_IGNORED: events.push_back("I"); break;
        case BURNER_LINE_UNKNOWN: events.push_back("U:" + l.word); break;
        case BURNER_LINE_PROGRESS:
            // A value that counts as a result code is shown by its error text, not as a
            // percentage: 101, -1 and values outside 32 bits are all codes in the cases below.
            if (IsBurnerResultCode(l.value))
                events.push_back(std::string("C:") + OU_ErrorText(static_cast<uint32_t>(l.value)));
            else
                events.push_back("P" + std::to_string(l.value));
            break;
        }
    };
    // The last piece may be shorter: with 20 bytes and a chunk of 7, the feeds are 7, 7 and 6
    // bytes.
    for (size_t at = 0; at < bytes.size(); at += chunk)
        splitter.feed(bytes.data() + at, std::min(chunk, bytes.size() - at), handler);
    // finish hands over a last line that has no newline, and reports a too-long line at the very
    // end of the stream.
    splitter.finish(handler);
    return events;
}

struct PipeCase {
    const char* name;
    std::string input;
    std::vector<std::string> events;
};

TEST(BurnerPipe, LinesAndNumbers) {
    const std::string longLine = qxtest::long_ui_print_line();
    // The long-line cases expect this line to be dropped, so its length is pinned here.
    ASSERT_EQ(longLine.size(), 1500u);
    // "set_progress 7" is 14 characters, so the boundary line is exactly QX_OU_PIPE_LINE_MAX
    // characters before its newline and is parsed. One more space gets it dropped, while the next
    // line is still read. Values wider than 32 bits, below -2^31 or beyond 64 bits all give one
    // code text, and a missing number counts as 0.
    const PipeCase cases[] = {
        {"hex 100", "set_progress 0x64\n", {"P100"}},
        {"decimal and octal", "set_progress 50\nset_progress 010\n", {"P50", "P8"}},
        {"minus one", "set_progress -1\n", {"C:Online Upgrade error code = 0xFFFFFFFF"}},
        {"101 is a code", "set_progress 101\n", {"C:Online Upgrade error code = 0x00000065"}},
        {"code keeps its pattern", "set_progress 0x81000302\n", {"C:Online Upgrade command error"}},
        {"largest pattern", "set_progress 4294967295\n", {"C:Online Upgrade error code = 0xFFFFFFFF"}},
        {"smallest pattern", "set_progress -2147483648\n", {"C:Online Upgrade error code = 0x80000000"}},
        {"wider than 32 bits", "set_progress 0x100000064\n", {"C:Online Upgrade error code = 0x80007061"}},
        {"below -2^31", "set_progress -2147483649\n", {"C:Online Upgrade error code = 0x80007061"}},
        {"beyond 64 bits", "set_progress 99999999999999999999\n",
         {"C:Online Upgrade error code = 0x80007061"}},
        {"no number", "set_progress\nset_progress   \n", {"P0", "P0"}},
        {"extra spaces and words", "  set_progress   30  more\n", {"P30"}},
        {"ui_print", "ui_print x\nui_print\n", {"I", "I"}},
        {"unknown command", "bogus y\n", {"U:bogus"}},
        {"empty lines", "\n   \n", {"E", "E"}},
        {"last line without newline", "set_progress 20\nset_progress 40", {"P20", "P40"}},
        {"line of the longest length", "set_progress 7" + std::string(QX_OU_PIPE_LINE_MAX - 14, ' ') + "\n",
         {"P7"}},
        {"line one longer",
         "set_progress 7" + std::string(QX_OU_PIPE_LINE_MAX - 13, ' ') + "\nset_progress 9\n",
         {"D", "P9"}},
        {"long line with 100 in its tail", "set_progress 10\n" + longLine + "\nset_progress 11\n",
         {"P10", "D", "P11"}},
        {"long line at the end", longLine, {"D"}},
    };
    for (const PipeCase& c : cases) {
        // One-byte pieces split every line across calls, 7 splits at odd places, and 4096 hands
        // over each input in a single call.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}})
            EXPECT_EQ(scan(c.input, chunk), c.events) << c.name << ", read in pieces of " << chunk;
    }
}

}  // namespace
