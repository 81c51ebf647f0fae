// A simulated board with its second CPU and the OS layer started on it, for
// tests of the inter-CPU layer and of everything that talks to the second CPU.
//
//   qxtest::Cpu1Board b;                                   // second CPU on threads of this process
//   qxtest::Cpu1Board b(qxtest::Cpu1Board::Process);       // qx-cpu1 as a process of its own
//   b.ctl("fault delay 300");                              // a command of sim/cpu1/cpu1.h
//
// The destructor stops the OS layer and the second CPU and fails the test when
// the second CPU saw a violation in what this process sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "osal/qx_osal.h"
#include "sim/cpu1/cpu1.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"  // wait_for

namespace qxtest {

class Cpu1Board {
public:
    enum Mode { InProcess, Process };
    struct Options {
        Mode mode = InProcess;
        bool startOsal = true;  // QX_OSAL_Init now (and QX_OSAL_Exit at the end)
        qxsim::BoardConf overrides;
    };
    Cpu1Board();
    explicit Cpu1Board(Mode mode);
    explicit Cpu1Board(const Options& opt);
    ~Cpu1Board();
    Cpu1Board(const Cpu1Board&) = delete;
    Cpu1Board& operator=(const Cpu1Board&) = delete;

    // A command to the second CPU; its reply ("error ..." when it does not answer).
    std::string ctl(const std::string& command);
    // The calls the presentation engine received so far ("calls N ..." of pe stats).
    unsigned engineCalls();
    const TempBoard& board() const { return *board_; }
    QX_Status osalStatus() const { return osal_; }
    // Stops the second CPU now (the board's driver is gone afterwards).
    void stopCpu1();

private:
    Options opt_;
    std::unique_ptr<TempBoard> board_;
    std::unique_ptr<qxsim::Cpu1> cpu1_;
    QX_Status osal_ = QX_ERR_NOT_READY;
    bool osalStarted_ = false;
};

}  // namespace qxtest
