// Reading what the simulated engine saw: the lines of `pe last N` as calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/cpu1_fixture.h"

namespace qxtest {

struct SeenCall {
    unsigned id = 0;
    std::vector<uint32_t> words;
    std::string result;  // "0x..." or "status N"
};

// The last n calls, oldest first ("ID HANDLE w0 w1 ... -> RESULT").
inline std::vector<SeenCall> last_calls(Cpu1Board& b, unsigned n) {
    std::vector<SeenCall> out;
    std::istringstream lines(b.ctl("pe last " + std::to_string(n)));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        SeenCall c;
        std::string tok;
        in >> c.id >> tok;  // the id, then the handle the engine read
        while (in >> tok && tok != "->")
            c.words.push_back(static_cast<uint32_t>(std::stoul(tok, nullptr, 0)));
        std::getline(in, c.result);
        if (!c.result.empty() && c.result[0] == ' ') c.result.erase(0, 1);
        out.push_back(c);
    }
    return out;
}

// A word as the engine prints it ("%#x").
inline std::string hex32(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "%#x", v);
    return t;
}

inline SeenCall last_call(Cpu1Board& b) {
    auto v = last_calls(b, 1);
    return v.empty() ? SeenCall{} : v.back();
}

}  // namespace qxtest
