// SATA monitor against the simulated controller: status words queued with the
// board tool become client events with their messages; a board without the
// controller, a failed status request and a stop behave.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_sata.h"
#include "sim/tools/lib/sata_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"
#include "support/sandbox.h"

namespace {

using qxtest::DcEvent;
using qxtest::take_dc_events;

// Counts non-overlapping occurrences of prefix in the board's journal/sata; the search resumes
// just past each match. "ready\n" appears once per monitor start, and "status " once per status
// request the controller answered.
size_t journal_lines(const qxtest::TempBoard& b, const std::string& prefix) {
    const std::string j = qxtest::slurp(b.file("journal/sata"));
    size_t n = 0;
    for (size_t at = 0; (at = j.find(prefix, at)) != std::string::npos; at += prefix.size()) ++n;
    return n;
}

// Lists this process's descriptors whose /proc/self/fd link points at the board's dev/satq44. The
// error_code turns a link that vanished or cannot be read into an empty path instead of an
// exception, and an empty path never matches.
std::vector<int> controller_fds(const qxtest::TempBoard& b) {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == b.file("dev/satq44"))
            fds.push_back(std::stoi(e.path().filename().string()));
    }
    return fds;
}

void queue(const qxtest::TempBoard& b, uint32_t word) {
    std::string err;
    // An ASSERT here returns only from this helper, not from the calling test.
    ASSERT_TRUE(qxsim::sata_status(b.dir(), word, &err)) << err;
}

}  // namespace

TEST(Sata, StatusWordsBecomeEvents) {
    struct Case {
        uint32_t word;
        uint32_t event;  // 0: ignored
        const char* message;
    };
    // For ignored words the expected messages show two port statuses taken from the two lowest
    // bytes: 0x0301 gives port0 0x1 and port1 0x3. 0x50000, whose two low bytes are 0, is ignored,
    // while 0x10005 is a reset like 0x0005.
    const Case cases[] = {
        {0x0402, QX_DC_EVENT_SATA_DIE, "DC: device die(0x402)\n"},
        {0x0504, QX_DC_EVENT_SATA_HANG, "DC: device hang(0x504)\n"},
        {0x0005, QX_DC_EVENT_SATA_RESET, "DC: device reset(0x5)\n"},
        {0x0200, QX_DC_EVENT_SATA_DIE, "DC: device die(0x200)\n"},
        {0x0400, QX_DC_EVENT_SATA_HANG, "DC: device hang(0x400)\n"},
        {0x0301, 0, "DC: SATA event (port0 status=0x1, port1 status=0x3) ignored\n"},
        {0x50000, 0, "DC: SATA event (port0 status=0x0, port1 status=0x0) ignored\n"},
        {0x10005, QX_DC_EVENT_SATA_RESET, "DC: device reset(0x10005)\n"},
    };
    qxtest::OsalBoard osal;
    const auto& b = osal.board();
    take_dc_events();
    qxtest::FdCapture out(b.file("out.txt"));
    ASSERT_EQ(DC_SataMonitorStart(qxtest::record_dc_event), 0);
    EXPECT_EQ(journal_lines(b, "ready\n"), 1u);
    // The start's and the monitor's descriptors of the controller, neither inherited by programs.
    ASSERT_TRUE(qxtest::wait_for([&] { return controller_fds(b).size() == 2; }));
    // Equal to FD_CLOEXEC means that close-on-exec is set.
    for (int fd : controller_fds(b)) EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    std::vector<DcEvent> expected;
    std::vector<std::string> messages;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Taken before queueing, so the wait below sees the monitor ask for this word.
        const size_t answered = journal_lines(b, "status ");
        queue(b, c.word);
        ASSERT_TRUE(qxtest::wait_for([&] { return journal_lines(b, "status ") > answered; }));
        // An ignored word still adds a journal line but no event, so only event cases wait.
        // wait_dc_events counts every event recorded so far.
        if (c.event) {
            expected.push_back({c.event, 0, 0});
            ASSERT_TRUE(qxtest::wait_dc_events(expected.size()));
        }
        messages.push_back(c.message);
    }
    EXPECT_EQ(DC_SataMonitorStop(), 0);
    // Stopping closes both descriptors.
    EXPECT_TRUE(controller_fds(b).empty());
    const std::string text = out.text();
    EXPECT_EQ(take_dc_events(), expected);
    EXPECT_TRUE(qxtest::contains_in_order(text, messages));
    EXPECT_NE(text.find("SATA error handling task exits\n"), std::string::npos) << text;
}

TEST(Sata, WithoutTheControllerNothingIsAskedOrSent) {
    qxsim::BoardConf noSata;
    noSata.set("sata", "0");
    qxtest::OsalBoard osal(noSata);
    take_dc_events();
    // Without the controller the device cannot be opened, and the expected failure appears twice
    // on standard error. Start and stop still return 0, nothing is requested and no event is sent.
    qxtest::FdCapture err(osal.board().file("err.txt"), 2);
    EXPECT_EQ(DC_SataMonitorStart(qxtest::record_dc_event), 0);
    EXPECT_EQ(DC_SataMonitorStop(), 0);
    const std::string text = err.text();
    EXPECT_TRUE(qxtest::contains_in_order(
        text, {"Failed to open /dev/satq44.\n: No such file", "Failed to open /dev/satq44.\n: No such file"}))
        << text;
    EXPECT_EQ(qxtest::slurp(osal.board().file("journal/sata")), "");
    EXPECT_TRUE(take_dc_events().empty());
}

TEST(Sata, FailedStatusRequestEndsTheMonitor) {
    qxtest::OsalBoard osal;
    const auto& b = osal.board();
    take_dc_events();
    std::string why;
    // Makes the controller answer the next status request with EIO.
    ASSERT_TRUE(qxsim::sata_fault(b.dir(), "eio", &why)) << why;
    qxtest::FdCapture out(b.file("out.txt"));
    qxtest::FdCapture err(b.file("err.txt"), 2);
    ASSERT_EQ(DC_SataMonitorStart(qxtest::record_dc_event), 0);
    queue(b, 0x0005);
    ASSERT_TRUE(qxtest::wait_for([&] { return journal_lines(b, "status EIO") == 1; }));
    // The pauses give the monitor time to end, and then time to ask again if it were still
    // running; the journal keeps a single status line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue(b, 0x0005);  // nobody asks for it any more
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DC_SataMonitorStop(), 0);
    EXPECT_NE(err.text().find("poll_sata_thread ioctl error.\n: Input/output error"), std::string::npos);
    const std::string text = out.text();
    // The exit message is searched for after the first "dc_sata.cpp:", the prefix the output
    // carries before it.
    const size_t at = text.find("dc_sata.cpp:");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(": SATA error handling task exits\n", at), std::string::npos) << text;
    EXPECT_EQ(journal_lines(b, "status "), 1u);
    EXPECT_TRUE(take_dc_events().empty());
}

TEST(Sata, StopLeavesNoReportPendingAndStartsAgain) {
    qxtest::OsalBoard osal;
    const auto& b = osal.board();
    take_dc_events();
    ASSERT_EQ(DC_SataMonitorStart(qxtest::record_dc_event), 0);
    EXPECT_EQ(DC_SataMonitorStart(qxtest::record_dc_event), 0);  // runs already: no second monitor
    // Words still queued at the stop never become events: the count taken after the stop stays the
    // same for 100 ms.
    for (int i = 0; i < 20; ++i) queue(b, 0x0005);
    EXPECT_EQ(DC_SataMonitorStop(), 0);
    const size_t atStop = qxtest::dc_events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(qxtest::dc_events().size(), atStop);
    // A second stop, with no monitor running, returns 0 too.
    EXPECT_EQ(DC_SataMonitorStop(), 0);

    // Started again (what was still queued went with the last reader): a new
    // word arrives once.
    take_dc_events();
    ASSERT_EQ(DC_SataMonitorStart(qxtest::record_dc_event), 0);
    queue(b, 0x0402);
    ASSERT_TRUE(qxtest::wait_dc_events(1));
    EXPECT_EQ(DC_SataMonitorStop(), 0);
    // One "ready" per real start: the doubled first start added none.
    EXPECT_EQ(journal_lines(b, "ready\n"), 2u);
    EXPECT_EQ(take_dc_events(), (std::vector<DcEvent>{{QX_DC_EVENT_SATA_DIE, 0, 0}}));
}
