/*
 * Reads files, checks ordered substrings, and sends a descriptor of this process into a file.
 * FdCapture keeps a copy of the old descriptor, and restore puts it back; both text() and the
 * destructor call restore.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxtest {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

::testing::AssertionResult contains_in_order(const std::string& text, std::vector<std::string> pieces,
                                             const std::pair<std::string, std::string>& subst) {
    size_t at = 0;
    for (std::string& piece : pieces) {
        if (!subst.first.empty())
            for (size_t p = 0; (p = piece.find(subst.first, p)) != std::string::npos;
                 p += subst.second.size())
                piece.replace(p, subst.first.size(), subst.second);
        // Each piece is looked for only after the end of the previous match, so pieces {"a", "b"}
        // fail on "ba".
        size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing (in this order): \"" << piece << "\"\nin:\n" << text;
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

FdCapture::FdCapture(const std::string& path, int fd) : path_(path), fd_(fd) {
    // Flushing stdio first keeps output buffered before the capture out of the file.
    fflush(nullptr);
    saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    int to = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (saved_ < 0 || to < 0 || dup2(to, fd_) < 0) throw std::runtime_error("FdCapture: cannot redirect to " + path);
    close(to);
}

FdCapture::~FdCapture() { restore(); }

std::string FdCapture::text() {
    restore();
    return slurp(path_);
}

void FdCapture::restore() {
    // saved_ at -1 marks the descriptor as restored, so a second call does nothing.
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
}

}  // namespace qxtest
