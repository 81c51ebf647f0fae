// A simulated board with bus device lists of the test's choosing, and the
// journal lines the buses wrote since the last look.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "sim/devices/board_conf.h"
#include "sim/tools/lib/bus_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"

namespace bustest {

inline qxsim::BoardConf conf(std::initializer_list<std::pair<const char*, const char*>> kv) {
    qxsim::BoardConf c;
    for (const auto& [k, v] : kv) c.set(k, v);
    return c;
}

class BusBoard {
  public:
    explicit BusBoard(const qxsim::BoardConf& c = {}) : board_(c) {}
    const std::string& dir() const { return board_.dir(); }

    // Journal lines ("i2c" or "spi") written since the previous call.
    std::vector<std::string> fresh(const std::string& which) {
        std::vector<std::string> all = lines(which);
        size_t& seen = which == "spi" ? seenSpi_ : seenI2c_;
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return out;
    }

    std::vector<std::string> lines(const std::string& which) const {
        std::vector<std::string> out;
        std::istringstream in(qxtest::slurp(board_.file("journal/" + which)));
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }

    void fault(const std::string& item) {
        std::string err;
        ASSERT_TRUE(qxsim::bus_fault(dir(), item, &err)) << err;
    }

  private:
    qxtest::TempBoard board_;
    size_t seenI2c_ = 0;
    size_t seenSpi_ = 0;
};

inline size_t count_containing(const std::vector<std::string>& lines, const std::string& piece) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(piece) != std::string::npos;
    return n;
}

}  // namespace bustest
