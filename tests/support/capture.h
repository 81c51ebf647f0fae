// Capturing what a test's own process writes to a descriptor, and reading files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qxtest {

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

// Success when TEXT holds every piece, in the order given, each after the
// previous one. In the pieces, every occurrence of subst.first is replaced by
// subst.second first.
::testing::AssertionResult contains_in_order(const std::string& text, std::vector<std::string> pieces,
                                             const std::pair<std::string, std::string>& subst = {});

// Sends a descriptor (standard output by default) to the file PATH while it
// lives; text() restores the descriptor and returns what was written.
class FdCapture {
public:
    explicit FdCapture(const std::string& path, int fd = 1);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    std::string text();

private:
    void restore();
    std::string path_;
    int fd_;
    int saved_ = -1;
};

}  // namespace qxtest
