// A simulated board for the benchmarks: made in a fresh directory with its
// second CPU as a process of its own (no block journal), the OS layer started
// on request, and everything ended again when it goes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "board/board_sim.h"
#include "osal/qx_osal.h"
#include "sim/cpu1/cpu1.h"
#include "sim/tools/lib/board_dir.h"

namespace qxbench {

class Board {
public:
    // settings: board.conf lines besides cpu1=process and icc_journal=0.
    explicit Board(std::initializer_list<std::pair<const char*, const char*>> settings = {}) {
        char tmpl[] = "/tmp/qxbench.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        qxsim::BoardConf conf;
        conf.set("cpu1", "process");
        conf.set("icc_journal", "0");
        for (auto& [k, v] : settings) conf.set(k, v);
        std::string err;
        if (!qxsim::board_up(dir_, conf, &err)) {
            std::fprintf(stderr, "board_up: %s\n", err.c_str());
            return;
        }
        up_ = true;
        board::sim::set_dir(dir_);
    }
    ~Board() { down(); }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    bool up() const { return up_; }
    const std::string& dir() const { return dir_; }
    // A command to the second CPU; its reply.
    std::string ctl(const std::string& command) {
        std::string reply;
        qxsim::cpu1_control(dir_, command, &reply);
        return reply;
    }
    bool start_osal() { return osal_ = QX_OSAL_Init() == QX_OK; }
    // Ends the OS layer and takes the board down (before figures are printed).
    void down() {
        if (osal_) QX_OSAL_Exit();
        osal_ = false;
        if (!up_) return;
        board::sim::set_dir("");
        std::string err;
        qxsim::board_down(dir_, &err);
        up_ = false;
    }

private:
    std::string dir_;
    bool up_ = false, osal_ = false;
};

}  // namespace qxbench
