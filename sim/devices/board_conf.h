// board.conf of a simulated board: "key = value" lines, '#' starts a comment.
// Device models, qx-board and the tests read it through this one type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qxsim {

struct BoardConf {
    std::map<std::string, std::string> values;

    std::string get(const std::string& key, const std::string& fallback = "") const;
    int64_t get_int(const std::string& key, int64_t fallback) const;  // decimal or 0x hex
    void set(const std::string& key, const std::string& value) { values[key] = value; }

    // The board directory's board.conf over the defaults; missing file = defaults.
    static BoardConf load(const std::string& boardDir);
    // Writes every value to DIR/board.conf.
    bool save(const std::string& boardDir) const;
    // The defaults of a factory-fresh board.
    static BoardConf defaults();
};

}  // namespace qxsim
