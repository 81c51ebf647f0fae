/*
 * Creates the directories behind TempDir and TempBoard with mkdtemp under $TMPDIR, or /tmp when it
 * is unset or empty, and removes them in the destructors. TempBoard also brings a board up there
 * and, when asked, makes it current, undoing both in reverse order.
 */
#include "support/board_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "board/board_sim.h"
#include "sim/tools/lib/board_dir.h"

namespace qxtest {

namespace {
std::string make_temp_dir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    // mkdtemp fills in the six X's in place, so on success tmpl already holds the created path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}
}  // namespace

TempDir::TempDir(const std::string& tag) : path_(make_temp_dir(tag)) {}
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempBoard::TempBoard(const qxsim::BoardConf& overrides, bool makeCurrent)
    : dir_(make_temp_dir("qxboard")), current_(makeCurrent) {
    std::string err;
    if (!qxsim::board_up(dir_, overrides, &err)) throw std::runtime_error("board_up: " + err);
    if (current_) board::sim::set_dir(dir_);
}

TempBoard::~TempBoard() {
    if (current_) board::sim::set_dir("");
    std::string err;
    qxsim::board_down(dir_, &err);
}

}  // namespace qxtest
