// A simulated board with the OS layer started on it, for tests of modules
// that need tasks: QX_OSAL_Init on construction, QX_OSAL_Exit at the end.
#pragma once

#include <gtest/gtest.h>

#include "osal/qx_osal.h"
#include "support/board_fixture.h"

namespace qxtest {

class OsalBoard {
public:
    explicit OsalBoard(const qxsim::BoardConf& overrides = {}) : board_(overrides) {
        status_ = QX_OSAL_Init();
        EXPECT_EQ(status_, QX_OK) << "QX_OSAL_Init";
    }
    ~OsalBoard() {
        if (status_ == QX_OK) {
            EXPECT_EQ(QX_OSAL_Exit(), QX_OK) << "QX_OSAL_Exit";
        }
    }
    OsalBoard(const OsalBoard&) = delete;
    OsalBoard& operator=(const OsalBoard&) = delete;

    QX_Status status() const { return status_; }
    const TempBoard& board() const { return board_; }

private:
    TempBoard board_;
    QX_Status status_ = QX_OK;
};

}  // namespace qxtest
