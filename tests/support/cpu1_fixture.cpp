/*
 * Starts a temporary board with the second CPU in this process, in its own process or absent, plus
 * the OS layer. The destructor undoes this and checks for violations.
 */
#include "support/cpu1_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qxtest {

Cpu1Board::Cpu1Board() : Cpu1Board(Options{}) {}

Cpu1Board::Cpu1Board(Mode mode) : Cpu1Board(Options{mode, true, {}}) {}

Cpu1Board::Cpu1Board(const Options& opt) : opt_(opt) {
    qxsim::BoardConf conf = opt.overrides;
    conf.set("cpu1", opt.mode == Process ? "process" : "none");
    board_ = std::make_unique<TempBoard>(conf);
    if (opt.mode == InProcess) {
        std::string err;
        cpu1_ = qxsim::Cpu1::start(board_->dir(), &err);
        EXPECT_TRUE(cpu1_) << err;
    }
    if (opt.startOsal) {
        osal_ = QX_OSAL_Init();
        EXPECT_EQ(osal_, QX_OK) << "QX_OSAL_Init";
        // Only a successful init is paired with QX_OSAL_Exit in the destructor.
        osalStarted_ = osal_ == QX_OK;
    }
}

Cpu1Board::~Cpu1Board() {
    if (osalStarted_) {
        EXPECT_EQ(QX_OSAL_Exit(), QX_OK) << "QX_OSAL_Exit";
    }
    // Violations are asked for after the OS layer stops but before an in-process second CPU is
    // released. A reply starting with "error" means no answer and is not counted as a violation.
    std::string v = ctl("violations");
    if (v.rfind("error", 0) != 0) {
        EXPECT_EQ(v, "") << "the second CPU saw violations";
    }
    cpu1_.reset();
}

std::string Cpu1Board::ctl(const std::string& command) {
    if (cpu1_) return cpu1_->control(command);
    std::string reply;
    if (opt_.mode == Process && qxsim::cpu1_control(board_->dir(), command, &reply)) return reply;
    return "error the second CPU does not answer";
}

void Cpu1Board::stopCpu1() {
    if (cpu1_) {
        cpu1_.reset();
    } else if (opt_.mode == Process) {
        std::string err;
        EXPECT_TRUE(qxsim::cpu1_process_stop(board_->dir(), &err)) << err;
    }
}

unsigned Cpu1Board::engineCalls() {
    std::istringstream in(ctl("pe stats"));
    std::string word;
    unsigned n = 0;
    in >> word >> n;
    return n;
}

}  // namespace qxtest
