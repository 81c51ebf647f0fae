// The remote control of a simulated board: qx-board key and its library call.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/tools/lib/remote.h"
#include "support/board_fixture.h"
#include "support/subprocess.h"

namespace {

// An upper-case name is accepted as well; numbers are taken as hex with 0x or as decimal up to 32
// bits, so 0x100000000 overflows, while an empty name, a sign, an unknown word or trailing
// characters all fail.
TEST(RemoteKeys, Names) {
    struct Case {
        const char* name;
        bool ok;
        uint32_t code;
    };
    const Case cases[] = {{"up", true, 0x4000},       {"DOWN", true, 0x4001},   {"ok", true, 0x4004},
                          {"exit", true, 0x4008},     {"0x4002", true, 0x4002}, {"16386", true, 16386},
                          {"0xffffffff", true, ~0u},  {"0x100000000", false, 0}, {"left", false, 0},
                          {"", false, 0},             {"-1", false, 0},          {"12x", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t code = 0;
        // The code is compared only for accepted names, so nothing is required of it after a
        // failure.
        EXPECT_EQ(qxsim::key_code_from_name(c.name, &code), c.ok);
        if (c.ok) {
            EXPECT_EQ(code, c.code);
        }
    }
}

// Codes go into the FIFO as 4-byte little-endian words; without a reader the
// write is refused at once instead of blocking.
TEST(RemoteKeys, WrittenLittleEndianAndNeverBlocking) {
    qxtest::TempBoard board({}, false);
    const std::string qxBoard = qxtest::build_path("sim/qx-board");

    // Nobody has opened the FIFO for reading yet, so the tool must return status 1 at once instead
    // of hanging.
    auto none = qxtest::run({qxBoard, "key", board.dir(), "ok"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("nobody reads the remote"), std::string::npos) << none.err;

    // Opening the read end non-blocking keeps this open from waiting for a writer and gives the
    // FIFO the reader the next run needs.
    int fd = open(board.file("dev/tovi").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = qxtest::run({qxBoard, "key", board.dir(), "up", "down", "0x12345678"});
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned char b[16] = {};
    // Three keys of four bytes make 12 bytes: up 0x4000 arrives as 00 40 00 00, and 0x12345678 as
    // 78 56 34 12.
    ASSERT_EQ(read(fd, b, sizeof b), 12);
    const unsigned char want[12] = {0x00, 0x40, 0, 0, 0x01, 0x40, 0, 0, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(0, memcmp(b, want, sizeof want));

    auto bad = qxtest::run({qxBoard, "key", board.dir(), "ok", "sideways"});
    EXPECT_EQ(bad.status, 2);
    // The unknown name refuses the whole run with status 2, so even the valid ok before it never
    // reaches the FIFO.
    EXPECT_LE(read(fd, b, sizeof b), 0) << "nothing is sent when a key is unknown";
    close(fd);

    std::string err;
    // With the reader closed again, the library call gives the same refusal and fills err.
    EXPECT_FALSE(qxsim::send_keys(board.dir(), {qxsim::kKeyExit}, &err));
    EXPECT_NE(err.find("nobody reads the remote"), std::string::npos);
}

}  // namespace
