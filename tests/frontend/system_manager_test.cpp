// Writes into the system manager of a simulated board: only the reset request
// (the word 255 at offset 5) resets the board, which ends the process.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "frontend/entry.h"
#include "support/board_fixture.h"
#include "support/capture.h"

namespace {

struct Write {
    int offset;
    std::string bytes;
};

}  // namespace

// Each case gets a fresh board, so a write from one case never shows up in the next case's device
// file.
TEST(SystemManager, OtherWritesLandInTheDeviceFile) {
    struct Case {
        const char* name;
        Write w;
        std::string after;  // the whole device file afterwards
    };
    // The device file is sixteen zero bytes on a fresh board, so each expected content is that
    // with the written bytes in place; a four-byte write at offset 5 fills bytes 5 to 8.
    const std::string zero(16, '\0');
    const Case cases[] = {
        {"other value at the reset word", {5, std::string("\xfe\0\0\0", 4)}, zero.substr(0, 5) + "\xfe" + zero.substr(6)},
        {"255 in another byte order", {5, std::string("\0\0\0\xff", 4)}, zero.substr(0, 8) + "\xff" + zero.substr(9)},
        {"255 behind the reset word", {9, std::string("\xff\0\0\0", 4)}, zero.substr(0, 9) + "\xff" + zero.substr(10)},
        {"nothing", {5, ""}, zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::TempBoard board;
        // Every case returns success and writes no reset journal; the empty write leaves the file
        // as it was.
        EXPECT_EQ(WriteSystemManager(c.w.offset, c.w.bytes.data(), static_cast<int>(c.w.bytes.size())), QX_OK);
        EXPECT_EQ(qxtest::slurp(board.file("dev/bsm")), c.after);
        EXPECT_FALSE(std::filesystem::exists(board.file("journal/reset")));
    }
    qxtest::TempBoard board;
    // A negative offset or a null buffer is refused with a bad-argument status.
    EXPECT_EQ(WriteSystemManager(-1, "x", 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(WriteSystemManager(0, nullptr, 1), QX_ERR_BAD_ARGUMENT);
}

TEST(SystemManagerDeathTest, ResetRequestEndsTheProcess) {
    // Both writes leave byte 5 at 0xff and bytes 6 to 8 at zero: one starts at the word, the other
    // starts a byte earlier and is six bytes long.
    const Write resets[] = {{5, std::string("\xff\0\0\0", 4)}, {4, std::string("\0\xff\0\0\0\0", 6)}};
    for (const auto& w : resets) {
        qxtest::TempBoard board;
        // EXPECT_EXIT runs the write in a child process, so the checks below read what that
        // process left on disk before it exited with code 0.
        EXPECT_EXIT(WriteSystemManager(w.offset, w.bytes.data(), static_cast<int>(w.bytes.size())),
                    ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(qxtest::slurp(board.file("dev/bsm")).substr(4, 6), std::string("\0\xff\0\0\0\0", 6));
        EXPECT_TRUE(qxtest::slurp(board.file("journal/reset")).starts_with("reset by pid "));
    }
}
