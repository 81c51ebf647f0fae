// The answers a harness's peer (a server or daemon thread of the harness)
// gives, in order: set from each input, taken by the peer's thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/fuzz_input.h"

namespace qxfuzz {

class PeerAnswers {
  public:
    // The rest of IN: each answer a 16-bit little-endian length and its bytes.
    void set(Input& in) {
        std::vector<std::string> answers;
        while (!in.empty()) answers.push_back(in.bytes(in.u16()));
        set(std::move(answers));
    }
    void set(std::vector<std::string> answers) {
        std::lock_guard<std::mutex> g(m_);
        answers_ = std::move(answers);
        next_ = 0;
    }
    // The next answer into OUT; false once they are used up.
    bool take(std::string& out) {
        std::lock_guard<std::mutex> g(m_);
        if (next_ >= answers_.size()) return false;
        out = answers_[next_++];
        return true;
    }
    // The next answer; FALLBACK once they are used up.
    std::string next(const std::string& fallback = {}) {
        std::string out;
        return take(out) ? out : fallback;
    }

  private:
    std::mutex m_;
    std::vector<std::string> answers_;
    size_t next_ = 0;
};

}  // namespace qxfuzz
