// A simulated board for one test: made in a fresh temporary directory, made
// current for the board seam, removed at the end.
#pragma once

#include <string>

#include "sim/devices/board_conf.h"

namespace qxtest {

class TempBoard {
public:
    explicit TempBoard(const qxsim::BoardConf& overrides = {}, bool makeCurrent = true);
    ~TempBoard();
    TempBoard(const TempBoard&) = delete;
    TempBoard& operator=(const TempBoard&) = delete;

    const std::string& dir() const { return dir_; }
    std::string file(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    std::string dir_;
    bool current_;
};

// A fresh empty directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "qxtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

}  // namespace qxtest
