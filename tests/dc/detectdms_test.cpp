// Media-server detector on a temporary directory: "dlna_" files made and
// removed become client events; other names, a missing path and a stop of an
// idle detector do what they should.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_detectdms.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/osal_fixture.h"

namespace {

using qxtest::DcEvent;
using qxtest::take_dc_events;
using qxtest::wait_dc_events;

// The result expected from Create or Destroy for a null context pointer, a null path, a zero
// second argument, or a context already destroyed; it is compared as given.
constexpr int32_t kBadArgument = static_cast<int32_t>(0x80007057u);
const DcEvent kAdded{QX_DC_EVENT_DMS_ADDED, 0, 0};
const DcEvent kRemoved{QX_DC_EVENT_DMS_REMOVED, 0, 0};

void touch(const std::string& path) {
    // The temporary stream creates an empty file, or truncates an existing one, and closes it at
    // the end of the statement, so the file exists before the caller waits for an event.
    std::ofstream(path) << "";
}

// Runs fn; a hang past the limit ends the test program with a message.
void within(std::chrono::milliseconds limit, const std::function<void()>& fn) {
    // Shared ownership lets the detached thread set the promise even after within() has returned,
    // so no reference is left dangling.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // Detached rather than joined, because a join on a hung fn would block forever, whereas
    // abort() ends the process with the message.
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (fut.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: still waiting after %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
}

// Holds one detector for a test: construction drops earlier recorded events and creates it, and
// destruction stops it under a 10-second watchdog.
struct Detector {
    explicit Detector(const std::string& path) {
        take_dc_events();
        EXPECT_EQ(QX_DC_Detectdms_Create(&ctx, 1, path.c_str(), qxtest::record_dc_event), 0);
    }
    ~Detector() {
        // Only a context that Create actually set is destroyed; a hanging Destroy aborts the run
        // instead of stalling it.
        if (ctx) within(std::chrono::seconds(10), [this] { EXPECT_EQ(QX_DC_Detectdms_Destroy(&ctx), 0); });
    }
    DC_MonitorContext* ctx = nullptr;
};

}  // namespace

TEST(Detectdms, FilesBecomeEventsInOrder) {
    qxtest::OsalBoard osal;
    qxtest::TempDir dir("dms");
    // The watched path ends with a slash here, while the idle-stop test passes one without a
    // slash; both forms are accepted.
    Detector d(dir.path() + "/");

    touch(dir.file("dlna_server1"));
    // Waiting for the first event before unlinking keeps the creation and the removal apart, so
    // the expected order matches the order of the file changes.
    ASSERT_TRUE(wait_dc_events(1));
    unlink(dir.file("dlna_server1").c_str());
    ASSERT_TRUE(wait_dc_events(2));
    EXPECT_EQ(take_dc_events(), (std::vector<DcEvent>{kAdded, kRemoved}));

    // A burst, names that do not count, and a directory, which counts as a file.
    touch(dir.file("dlna_1"));
    touch(dir.file("dlna_2"));
    unlink(dir.file("dlna_1").c_str());
    // None of these three names starts with "dlna_", so none of them may produce an event.
    touch(dir.file("dlnaX"));
    touch(dir.file("xdlna_1"));
    touch(dir.file("dlna"));
    ASSERT_EQ(mkdir(dir.file("dlna_d").c_str(), 0755), 0);
    // Four events: dlna_1 and dlna_2 added, dlna_1 removed, the dlna_d directory added; unmatched
    // names add nothing.
    ASSERT_TRUE(wait_dc_events(4));
    // The pause gives a late event time to arrive, and the exact four-element comparison then
    // catches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may come
    EXPECT_EQ(take_dc_events(), (std::vector<DcEvent>{kAdded, kAdded, kRemoved, kAdded}));
}

TEST(Detectdms, MissingPathIsReportedAndGivesNoEvents) {
    qxtest::OsalBoard osal;
    qxtest::TempDir dir("dms");
    const std::string missing = dir.file("absent");
    // Captures what the library writes while the detector is created and stopped, so the error
    // messages can be searched.
    qxtest::FdCapture out(dir.file("out.txt"));
    { Detector d(missing); }
    const std::string text = out.text();
    EXPECT_NE(text.find("QX_DC_Detectdms_Create \n"), std::string::npos) << text;
    // The match stops at "line " and resumes at ": The path", so the line number in the message is
    // not fixed by the test.
    EXPECT_NE(text.find("DLNA detect DMS error, func populate_list, line "), std::string::npos) << text;
    EXPECT_NE(text.find(": The path \"" + missing + "\" does not exists.\n"), std::string::npos) << text;
    EXPECT_TRUE(take_dc_events().empty());
}

TEST(Detectdms, IdleStopReturnsAtOnceAndBadArgumentsAreRefused) {
    qxtest::OsalBoard osal;
    qxtest::TempDir dir("dms");
    DC_MonitorContext* ctx = nullptr;
    // A null callback is accepted; this test checks only the watch descriptor and the stop.
    ASSERT_EQ(QX_DC_Detectdms_Create(&ctx, 1, dir.path().c_str(), nullptr), 0);
    // No program started meanwhile inherits the watch.
    int inotifyFds = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With an error code, a descriptor that closed during the scan yields an empty path and is
        // skipped instead of throwing.
        if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
        ++inotifyFds;
        // F_GETFD must return exactly FD_CLOEXEC, so close-on-exec is set on each inotify
        // descriptor.
        EXPECT_EQ(fcntl(std::stoi(e.path().filename().string()), F_GETFD), FD_CLOEXEC);
    }
    // At least one rather than exactly one, since other inotify descriptors of the process may be
    // open.
    EXPECT_GE(inotifyFds, 1);
    within(std::chrono::seconds(5), [&] { EXPECT_EQ(QX_DC_Detectdms_Destroy(&ctx), 0); });
    EXPECT_EQ(ctx, nullptr);

    EXPECT_EQ(QX_DC_Detectdms_Create(nullptr, 1, "/dev/", nullptr), kBadArgument);
    EXPECT_EQ(QX_DC_Detectdms_Create(&ctx, 1, nullptr, nullptr), kBadArgument);
    EXPECT_EQ(QX_DC_Detectdms_Create(&ctx, 0, "/dev/", nullptr), kBadArgument);
    EXPECT_EQ(QX_DC_Detectdms_Destroy(nullptr), kBadArgument);
    // The successful Destroy above set ctx to null, so a second Destroy is refused like a null
    // pointer.
    EXPECT_EQ(QX_DC_Detectdms_Destroy(&ctx), kBadArgument);
}

namespace {

// One inotify record as the kernel lays it out; `claimed` overrides the name
// length word (to make a record whose name runs past the batch).
std::vector<uint8_t> record(uint32_t mask, const std::string& name, size_t padded, int64_t claimed = -1) {
    // A 16-byte header of four 32-bit words (watch, mask, cookie, name length) followed by padded
    // name bytes, zero-filled so a short name stays NUL-terminated.
    std::vector<uint8_t> r(16 + padded, 0);
    const uint32_t wd = 1, cookie = 0, len = claimed >= 0 ? static_cast<uint32_t>(claimed) : uint32_t(padded);
    std::memcpy(&r[0], &wd, 4);
    std::memcpy(&r[4], &mask, 4);
    std::memcpy(&r[8], &cookie, 4);
    std::memcpy(&r[12], &len, 4);
    // Copies at most padded bytes, so a name longer than the padding is cut.
    std::memcpy(&r[16], name.data(), std::min(name.size(), padded));
    return r;
}

// Concatenates records into one buffer, as a single read would return them.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// DC_Detectdms_HandleBatch returns the number of events it reported, so each case checks both that
// count and the events themselves.
TEST(Detectdms, BatchesOfRecords) {
    struct Case {
        const char* what;
        std::vector<uint8_t> batch;
        std::vector<DcEvent> events;
    };
    // Each of these records is 32 bytes: a 16-byte header and a 16-byte name field.
    const auto created = record(IN_CREATE, "dlna_a", 16);
    const auto deleted = record(IN_DELETE, "dlna_b", 16);
    const Case cases[] = {
        {"creation then deletion", join({created, deleted}), {kAdded, kRemoved}},
        {"a directory made", record(IN_CREATE | IN_ISDIR, "dlna_d", 16), {kAdded}},
        {"other events and names",
         join({record(IN_MODIFY, "dlna_m", 16), record(IN_CREATE, "dlna", 16), record(IN_CREATE, "", 0),
               created}),
         {kAdded}},
        {"a name past the batch ends it",
         join({created, record(IN_CREATE, "dlna_c", 16, 64), deleted}),
         {kAdded}},
        {"a header cut short",
         join({deleted, std::vector<uint8_t>(created.begin(), created.begin() + 10)}),
         {kRemoved}},
        {"a name length near the word's end",
         join({record(IN_CREATE, "dlna_e", 16, 0xfffffff8u), created}),
         {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        take_dc_events();
        // In the name-past-batch case the middle record claims 64 name bytes, so it needs 80 bytes
        // from its start while only 64 remain, and processing stops before the deletion; with
        // 0xfffffff8, adding 16 in 32 bits would wrap to 8, and the empty result shows the batch
        // ends there.
        EXPECT_EQ(DC_Detectdms_HandleBatch(c.batch.data(), c.batch.size(), qxtest::record_dc_event),
                  static_cast<int>(c.events.size()));
        EXPECT_EQ(take_dc_events(), c.events);
    }
}
