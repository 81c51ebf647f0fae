// The upgrade task and its client: start and stop, the commands, the status
// block of the long commands, and what a start leaves behind.
#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/upgrade_support.h"
#include "support/osal_fixture.h"
#include "support/package_fixture.h"
#include "support/threads.h"
#include "upgrade/online_upgrade.h"
#include "upgrade/online_upgrade_task.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

// Counts directory entries. On /proc/self/fd this gives the number of open descriptors, which is
// compared before and after so that any leak shows.
size_t entries(const char* dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// A package with a version and a burner, and a target directory.
struct PackageDirs {
    TempDir dir{"qxtask"};
    std::string pkg = dir.file("pkg");
    std::string out = dir.file("out");
    // QX_OU_GetVersion reads the version text "2 5" back as major 2, minor 5.
    PackageDirs() {
        PackageSpec desc;
        desc.version = "2 5";
        desc.files = {burner_file()};
        make_package(pkg, desc);
        fs::create_directories(out);
    }
};

}  // namespace

TEST(UpgradeTask, StatusBeforeAnyStartIsIdle) {
    // Both fields start at 1, so the check proves that GetStatus wrote idle and 0.
    QX_OU_Status s{1, 1};
    EXPECT_EQ(QX_OU_GetStatus(&s), QX_OK);
    EXPECT_EQ(s.state, QX_OU_STATE_IDLE);
    EXPECT_EQ(s.value, 0u);
    EXPECT_EQ(QX_OU_GetStatus(nullptr), QX_ERR_BAD_ARGUMENT);
}

TEST(UpgradeTask, CommandsWhileRunning) {
    OsalBoard osal;
    PackageDirs p;
    // A start that allows any version leaves the task idle with QX_OU_PROGRESS_DONE as its value,
    // and a second start is refused as busy.
    ASSERT_EQ(QX_OU_StartAnyVersion(), QX_OK);
    QX_OU_Status s{};
    EXPECT_EQ(QX_OU_GetStatus(&s), QX_OK);
    EXPECT_EQ(s.state, QX_OU_STATE_IDLE);
    EXPECT_EQ(s.value, QX_OU_PROGRESS_DONE);
    EXPECT_EQ(QX_OU_Start(0), QX_OU_ERR_BUSY);
    EXPECT_EQ(OU_status_allow_any_version(), 1);

    // v starts at 9, 9, so each call can be seen to write it.
    QX_OU_Version v{9, 9};
    EXPECT_EQ(QX_OU_GetVersion(p.pkg.c_str(), &v), QX_OK);
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.minor, 5u);
    EXPECT_EQ(QX_OU_GetVersion(p.dir.file("nowhere").c_str(), &v), QX_OU_ERR_IMAGE_ACCESS);
    EXPECT_EQ(v.major, 0u);  // zeroed before the command
    EXPECT_EQ(QX_OU_ExtractRootfs(p.pkg.c_str(), p.out.c_str()), QX_OK);
    EXPECT_TRUE(fs::exists(p.out + "/indep_rootfs/OU_tools/OU_Burner"));
    EXPECT_EQ(QX_OU_ExtractRootfs(p.dir.file("nowhere").c_str(), p.out.c_str()), QX_OU_ERR_IMAGE_ACCESS);
    // A package path of QX_OU_PATH_MAX characters is refused with the same error as a missing
    // package.
    const std::string longDir(QX_OU_PATH_MAX, 'a');
    EXPECT_EQ(QX_OU_ExtractRootfs(longDir.c_str(), p.out.c_str()), QX_OU_ERR_IMAGE_ACCESS);

    // Commands this build does not carry are answered, and the task goes on.
    uint32_t code = 0, result = 0;
    // The raw send and receive pair returns a reply code and the error as its result, and the task
    // keeps taking commands afterwards.
    ASSERT_EQ(OU_send_cmd(0xf0005, 0, 0), QX_OK);
    ASSERT_EQ(OU_recv_reply(&code, &result, nullptr), QX_OK);
    EXPECT_EQ(code, 0xff005u);
    EXPECT_EQ(result, static_cast<uint32_t>(QX_OU_ERR_COMMAND));
    EXPECT_EQ(QX_OU_CommandE(), QX_OU_ERR_COMMAND);
    // Clearing a long command's worker makes that command answer QX_OU_ERR_COMMAND. The previous
    // worker is put back at once, so later tests keep it.
    QX_OU_LongWorker burn = OU_set_long_worker(QX_OU_CMD_BURN, nullptr);
    EXPECT_EQ(QX_OU_Burn(p.pkg.c_str()), QX_OU_ERR_COMMAND);
    OU_set_long_worker(QX_OU_CMD_BURN, burn);
    QX_OU_LongWorker download = OU_set_long_worker(QX_OU_CMD_DOWNLOAD, nullptr);
    EXPECT_EQ(QX_OU_Download("http://127.0.0.1:1/x", p.out.c_str()), QX_OU_ERR_COMMAND);
    OU_set_long_worker(QX_OU_CMD_DOWNLOAD, download);
    // A server URL goes to the server: nothing listens on port 1 of loopback.
    EXPECT_EQ(QX_OU_GetVersion("http://127.0.0.1:1/x", &v), QX_OU_ERR_NET_CONNECT);
    EXPECT_EQ(QX_OU_GetVersion(p.pkg.c_str(), &v), QX_OK);

    // Null pointers are refused without a command.
    EXPECT_EQ(QX_OU_GetVersion(nullptr, &v), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OU_GetVersion(p.pkg.c_str(), nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OU_ExtractRootfs(p.pkg.c_str(), nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OU_Burn(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OU_Download(nullptr, "x"), QX_ERR_BAD_ARGUMENT);

    EXPECT_EQ(QX_OU_Stop(), QX_OK);
    // Without a task nothing waits.
    EXPECT_EQ(QX_OU_Stop(), QX_OU_ERR_COMMAND);
    // After the stop, commands are refused, while the status keeps the value it last had.
    EXPECT_EQ(QX_OU_GetVersion(p.pkg.c_str(), &v), QX_OU_ERR_COMMAND);
    EXPECT_EQ(QX_OU_GetStatus(&s), QX_OK);
    EXPECT_EQ(s.value, QX_OU_PROGRESS_DONE);
}

TEST(UpgradeTask, TaskThatEndedIsNotWaitedFor) {
    OsalBoard osal;
    ASSERT_EQ(QX_OU_Start(0), QX_OK);
    uint32_t code = 0;
    // QX_OU_CMD_EXIT ends the task from inside, and its reply arrives before the task is gone.
    ASSERT_EQ(OU_send_cmd(QX_OU_CMD_EXIT, 0, 0), QX_OK);
    ASSERT_EQ(OU_recv_reply(&code, nullptr, nullptr), QX_OK);
    EXPECT_EQ(code, QX_OU_REPLY_EXIT);
    // The task has gone: a command gets no reply, and the stop only joins.
    EXPECT_EQ(QX_OU_CommandE(), QX_OU_ERR_COMMAND);
    EXPECT_EQ(QX_OU_Stop(), QX_OK);
    // A start after the task ended on its own works just as it does after a normal stop.
    EXPECT_EQ(QX_OU_Start(0), QX_OK);
    EXPECT_EQ(QX_OU_Stop(), QX_OK);
}

TEST(UpgradeTask, StartAndStopLeaveNothingBehind) {
    OsalBoard osal;
    PackageDirs p;
    // The baseline is taken after one start and stop, so anything a first start sets up for good
    // is not counted as a leak.
    ASSERT_EQ(QX_OU_Start(0), QX_OK);
    ASSERT_EQ(QX_OU_Stop(), QX_OK);
    const size_t fds = entries("/proc/self/fd");
    const size_t threads = qxtest::settled_thread_count();
    // 200 rounds make even one descriptor or thread lost per round show clearly.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(QX_OU_Start(0), QX_OK) << "round " << i;
        QX_OU_Version v{};
        ASSERT_EQ(QX_OU_GetVersion(p.pkg.c_str(), &v), QX_OK);
        ASSERT_EQ(QX_OU_Stop(), QX_OK);
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_TRUE(qxtest::thread_count_becomes(threads)) << qxtest::thread_count() << " threads, " << threads << " before";
}

TEST(UpgradeTask, EveryStartReadsTheNandLayoutAfresh) {
    OsalBoard osal;
    const std::string cmdline = osal.board().file("proc/cmdline");
    const std::string good = slurp(cmdline);
    ASSERT_NE(good.find("mtdparts="), std::string::npos);
    ASSERT_EQ(QX_OU_Start(0), QX_OK);
    ASSERT_EQ(QX_OU_Stop(), QX_OK);
    const size_t fds = entries("/proc/self/fd");
    const size_t threads = qxtest::settled_thread_count();

    // A kernel command line without mtdparts= makes the start fail with QX_OU_ERR_SYSTEM. That
    // error also becomes the status value, and no descriptor or thread is left behind.
    std::ofstream(cmdline, std::ios::trunc) << "console=ttyS0,115200 root=/dev/mtdblock2\n";
    EXPECT_EQ(QX_OU_Start(0), QX_OU_ERR_SYSTEM);
    QX_OU_Status s{};
    QX_OU_GetStatus(&s);
    EXPECT_EQ(s.value, static_cast<uint32_t>(QX_OU_ERR_SYSTEM));
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_TRUE(qxtest::thread_count_becomes(threads)) << qxtest::thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(QX_OU_Stop(), QX_OU_ERR_COMMAND);  // nothing was left running

    // Putting the good line back makes the next start succeed, which shows the layout is read at
    // each start and not kept from the first.
    std::ofstream(cmdline, std::ios::trunc) << good;
    EXPECT_EQ(QX_OU_Start(0), QX_OK);
    EXPECT_EQ(QX_OU_Stop(), QX_OK);
}

namespace {

// A long command whose worker the test drives.
struct FakeWork {
    // Each promise gates one stage of work. A promise can be set only once, so the test resets all
    // three before every case.
    static inline std::promise<void> step[3];
    static inline std::string arg1, arg2;
    static inline QX_Status result = QX_OK;
    // The worker copies its arguments only after step 0. By then the test has overwritten the
    // caller's strings, so the values it sees are the task's own copies.
    static QX_Status work(QX_OU_SysInfo*, const char* a1, const char* a2, const std::atomic<bool>*) {
        step[0].get_future().wait();
        arg1 = a1;
        arg2 = a2;
        // A total of 4 with 1 done shows as 25. Adding 10 goes past the total, and the value stops
        // at 99 until the worker returns.
        OU_status_set_total(4);
        OU_status_advance(1);
        step[1].get_future().wait();
        OU_status_advance(10);  // past the total, yet not finished
        step[2].get_future().wait();
        return result;
    }
};

using outest::status;

// Polls the status until PRED holds (bounded).
template <typename Pred>
QX_OU_Status wait_status(Pred pred) {
    // Polls at most 500 times, 10 ms apart. The last status is returned even when PRED never held,
    // so the caller's EXPECT shows the value reached.
    QX_OU_Status s = status();
    for (int i = 0; i < 500 && !pred(s); ++i) {
        QX_OSAL_Task_Sleep(10);
        s = status();
    }
    return s;
}

}  // namespace

TEST(UpgradeTask, LongCommandsReportThroughStatus) {
    struct Case {
        uint32_t code;
        uint32_t state;
        QX_Status result;
        uint32_t finalValue;
    };
    const Case cases[] = {
        {QX_OU_CMD_BURN, QX_OU_STATE_BURNING, QX_OK, QX_OU_PROGRESS_DONE},
        {QX_OU_CMD_BURN, QX_OU_STATE_BURNING, QX_OU_ERR_NAND, static_cast<uint32_t>(QX_OU_ERR_NAND)},
        {QX_OU_CMD_DOWNLOAD, QX_OU_STATE_DOWNLOADING, QX_OK, QX_OU_PROGRESS_DONE},
    };
    OsalBoard osal;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The fake replaces the real worker for this command only until the end of the case, when
        // before is restored.
        QX_OU_LongWorker before = OU_set_long_worker(c.code, &FakeWork::work);
        for (auto& p : FakeWork::step) p = {};
        FakeWork::result = c.result;
        ASSERT_EQ(QX_OU_Start(0), QX_OK);
        {
            // The strings may go as soon as the command is acknowledged.
            std::string a1 = "/media/pkg", a2 = "/tmp/target";
            QX_Status st = c.code == QX_OU_CMD_BURN ? QX_OU_Burn(a1.c_str()) : QX_OU_Download(a1.c_str(), a2.c_str());
            ASSERT_EQ(st, QX_OK);
            a1.assign(a1.size(), 'x');
            a2.assign(a2.size(), 'x');
        }
        // Before step 0 is released, the command already shows its state, with value 0.
        EXPECT_EQ(status().state, c.state);
        EXPECT_EQ(status().value, 0u);
        FakeWork::step[0].set_value();
        QX_OU_Status s = wait_status([](const QX_OU_Status& s) { return s.value == 25; });
        EXPECT_EQ(s.value, 25u);
        FakeWork::step[1].set_value();
        s = wait_status([](const QX_OU_Status& s) { return s.value == 99; });
        EXPECT_EQ(s.value, 99u);
        FakeWork::step[2].set_value();
        // On success the final value is QX_OU_PROGRESS_DONE. On failure it is the error code, as
        // with QX_OU_ERR_NAND, and in both cases the state stays that of the command.
        s = wait_status([&](const QX_OU_Status& s) { return s.value == c.finalValue; });
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.value, c.finalValue);
        EXPECT_EQ(FakeWork::arg1, "/media/pkg");
        // Burn takes only one path, so the worker gets an empty second argument.
        EXPECT_EQ(FakeWork::arg2, c.code == QX_OU_CMD_BURN ? "" : "/tmp/target");
        EXPECT_EQ(QX_OU_Stop(), QX_OK);
        OU_set_long_worker(c.code, before);
    }
}
