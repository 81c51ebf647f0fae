// The driver channel, the dispatcher and its ports, against the simulated
// second CPU.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board_sim.h"
#include "multicpu/block_builder.h"
#include "multicpu/cc_internal.h"
#include "support/cpu1_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qxtest::Cpu1Board;
using qxtest::wait_for;

QX_CC_ServiceRecord record(uint32_t id) {
    QX_CC_ServiceRecord r{};
    r.serviceId = id;
    r.recordKind = 2;
    return r;
}

// Path of this process's own socket under the board directory, ending in the pid; the board
// directory is canonicalised so the path matches the one the code under test creates.
std::string own_socket(const qxtest::TempBoard& b) {
    return std::filesystem::canonical(b.dir()).string() + "/dev/QX_CC_ICC.nl/" + std::to_string(getpid());
}

// A port that counts what reaches it.
struct Counter {
    std::atomic<int> hits{0};
    // Little-endian 16-bit value from bytes 16 and 17 of the last message the callback saw;
    // PayloadLimits uses it to read back the sent length, e.g. bytes 108 and 0 give 108.
    std::atomic<uint32_t> lastLength{0};
    QX_CC_Port port{};
    // Dispatcher callback: ctx is the Counter handed to QX_CC_Port_Register by bind, so the static
    // function can reach the instance that owns the port.
    static int callback(void* ctx, QX_CC_IccMsg* m) {
        auto* c = static_cast<Counter*>(ctx);
        c->lastLength = static_cast<uint32_t>(m->bytes[16] | m->bytes[17] << 8);
        ++c->hits;
        return 0;
    }
    // Registers this Counter's port with the global dispatcher; number 0 asks for an automatically
    // chosen port, as the Ports test shows.
    QX_Status bind(uint16_t number) {
        return QX_CC_Port_Register(&port, QX_CC_GetDispatcher(), this, callback, number, 2, 0);
    }
};

TEST(Icc, NoChannelIsTolerated) {
    // The same checks run once with a board lacking a second CPU and once with no board directory
    // at all.
    for (bool withBoard : {true, false}) {
        SCOPED_TRACE(withBoard ? "a board without a second CPU" : "no board at all");
        qxtest::TempBoard board;
        if (!withBoard) board::sim::set_dir("");
        QX_CC_IccChannel ch;
        // Opening still succeeds with no driver: the channel just holds socket -1, and the later
        // calls on it report NOT_READY or FAILED instead.
        ASSERT_EQ(QX_CC_ICC_Open(&ch), QX_OK);
        EXPECT_EQ(ch.socket, -1);
        QX_CC_ServiceRecord r = record(258);
        EXPECT_EQ(QX_CC_ICC_LookupService(&r), QX_ERR_NOT_READY);
        QX_CC_IccMsg m{};
        EXPECT_EQ(QX_CC_ICC_Send(&ch, &m), QX_ERR_FAILED);
        EXPECT_EQ(QX_CC_ICC_Close(&ch), QX_ERR_FAILED);
        EXPECT_FALSE(std::filesystem::exists(own_socket(board))) << "the socket was left behind";
    }

    qxtest::TempBoard board;
    // Before QX_OSAL_Init the answer is FAILED; after it, a board with no second CPU gives
    // NOT_READY, so callers can tell "not set up" from "no peer".
    EXPECT_EQ(QX_CC_ServiceExists(258), QX_ERR_FAILED);  // before QX_OSAL_Init
    ASSERT_EQ(QX_OSAL_Init(), QX_OK);
    EXPECT_EQ(QX_CC_ServiceExists(258), QX_ERR_NOT_READY);
    QX_OSAL_MsgQ q = nullptr;
    EXPECT_EQ(QX_OSAL_MsgQ_Create(&q, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 4), QX_ERR_NOT_READY);
    auto t0 = Clock::now();
    EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
    // QX_OSAL_Exit must not wait on a driver that never answered; one second is the bound allowed.
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(Icc, ProcessRegistration) {
    // InProcess with the second argument false, so the test drives QX_OSAL_Init and QX_OSAL_Exit
    // itself.
    Cpu1Board b(Cpu1Board::Options{Cpu1Board::InProcess, false, {}});
    std::set<int> ids;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);
        uint8_t id = QX_CC_GetChannel()->process;
        EXPECT_NE(id, 0);
        EXPECT_NE(id, 1) << "the driver never hands out 1 first";
        ids.insert(id);
        // The driver's process list shows exactly this registration as "<id> <pid>", and it must
        // be empty again after exit.
        EXPECT_EQ(b.ctl("procs"), std::to_string(id) + " " + std::to_string(getpid()));
        EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
        EXPECT_EQ(b.ctl("procs"), "");
    }
    EXPECT_EQ(ids.size(), 2u) << "registering again gives a fresh id";

    // A refused registration and the ids 0 and 256 must each make init fail without leaving a
    // registration or socket behind; each fault covers only one attempt, since the following init
    // is served.
    for (const char* refusal : {"fault refuse-register", "fault register-id 0", "fault register-id 256"}) {
        SCOPED_TRACE(refusal);
        ASSERT_EQ(b.ctl(refusal), "ok");
        EXPECT_EQ(QX_OSAL_Init(), QX_ERR_FAILED);
        EXPECT_EQ(b.ctl("procs"), "");
        EXPECT_FALSE(std::filesystem::exists(own_socket(b.board()))) << "the socket was left behind";
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);  // the next attempt is served
        EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
    }
}

TEST(Icc, Ports) {
    Cpu1Board b;
    QX_CC_Dispatcher* d = QX_CC_GetDispatcher();
    Counter c1, c2, c3, c4;
    ASSERT_EQ(c1.bind(0), QX_OK);
    // Automatic numbering starts at 128 and takes the next free number, so the second port gets
    // 129.
    EXPECT_EQ(c1.port.port, 128);
    ASSERT_EQ(c2.bind(0), QX_OK);
    EXPECT_EQ(c2.port.port, 129);
    ASSERT_EQ(c3.bind(200), QX_OK);
    // A number already bound is refused, 512 is out of range, and a null callback or a null
    // dispatcher is a bad argument.
    EXPECT_EQ(c4.bind(200), QX_ERR_IN_USE);
    EXPECT_EQ(c4.bind(512), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_Port_Register(&c4.port, d, &c4, nullptr, 0, 2, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_Port_Register(&c4.port, nullptr, &c4, Counter::callback, 0, 2, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_Port_IsBound(d, 200), QX_OK);

    EXPECT_EQ(QX_CC_Port_Unregister(&c1.port), QX_OK);
    EXPECT_EQ(QX_CC_Port_IsBound(d, 128), QX_ERR_NOT_READY);
    ASSERT_EQ(c4.bind(0), QX_OK);
    // After port 128 is freed, automatic numbering reuses it before going past 129.
    EXPECT_EQ(c4.port.port, 128) << "the lowest free port again";
    // A port struct that was never registered; unregistering it must report NOT_FOUND and not
    // disturb the table.
    QX_CC_Port never{300, 2, 0, d};
    EXPECT_EQ(QX_CC_Port_Unregister(&never), QX_ERR_NOT_FOUND);
    for (Counter* c : {&c2, &c3, &c4}) EXPECT_EQ(QX_CC_Port_Unregister(&c->port), QX_OK);
}

TEST(Icc, DispatcherDropsWhatIsNotForIt) {
    Cpu1Board b;
    const uint8_t self = QX_CC_GetChannel()->process;
    Counter target;
    ASSERT_EQ(target.bind(200), QX_OK);
    QX_CC_Dispatcher* d = QX_CC_GetDispatcher();
    const std::string proc = std::to_string(self);

    // A datagram from a sender that is not the driver.
    auto from_outside = [&](const std::string& hex) {
        // Sends from an unnamed socket, so the sender is not the driver; the dispatcher must
        // reject the datagram even though its contents are well formed.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = own_socket(b.board());
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        // A 16-byte header with its first byte set to 144, followed by the block; the whole
        // datagram must total 144 bytes, which the sendto check confirms.
        std::vector<uint8_t> d(16, 0);
        d[0] = 144;
        auto blk = mctest::bytes_of(hex);
        d.insert(d.end(), blk.begin(), blk.end());
        EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 144);
        close(fd);
        return std::string("ok");
    };

    struct Case {
        const char* name;
        std::function<std::string()> inject;
        int hits, dropped, delivered, undeliverable, rejected;
    };
    // k is captured by value because each Block is a temporary in the cases initializer and must
    // outlive it.
    auto blk = [&](mctest::Block k) { return [&, k] { return b.ctl("block " + proc + " " + k.hex()); }; };
    Case cases[] = {
        {"a port message", blk(mctest::port_block(self, 200)), 1, 0, 1, 0, 0},
        {"destination process 0", blk(mctest::port_block(0, 200)), 1, 0, 1, 0, 0},
        {"message type 3", blk(mctest::port_block(self, 200).u8(6, 3)), 0, 1, 0, 0, 0},
        {"another process", blk(mctest::port_block(static_cast<uint8_t>(self + 4), 200)), 0, 1, 0, 0, 0},
        {"port 0", blk(mctest::port_block(self, 0)), 0, 0, 1, 0, 0},
        {"port 600", blk(mctest::port_block(self, 600)), 0, 0, 0, 1, 0},
        {"an unbound port", blk(mctest::port_block(self, 201)), 0, 0, 0, 1, 0},
        {"a 20-byte datagram", [&] { return b.ctl("datagram " + proc + " " + std::string(40, '1')); }, 0, 0, 0, 0, 1},
        {"a 145-byte datagram", [&] { return b.ctl("datagram " + proc + " " + std::string(290, '1')); }, 0, 0, 0, 0, 1},
        {"a block not from the driver", [&] { return from_outside(mctest::port_block(self, 200).hex()); }, 0, 0, 0, 0, 1},
    };
    // A known-good block to the bound port 200; since blocks arrive in order, its delivery shows
    // the case before it has been handled, and it adds one hit and one delivery to every
    // expectation.
    const std::string sentinel = "block " + proc + " " + mctest::port_block(self, 200).hex();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = qx::cc::dispatcher_counts(d);
        uint32_t rejected = qx::cc::rejected_datagrams();
        int hits = target.hits;
        // Counters are read before injecting, so each case checks only the differences it caused.
        ASSERT_EQ(c.inject(), "ok");
        // Blocks arrive in order: once the sentinel is in, the case has been handled.
        ASSERT_EQ(b.ctl(sentinel), "ok");
        // The dispatcher counts a delivery after the port's callback returns.
        ASSERT_TRUE(wait_for([&] {
            // The waits use >= so a slow dispatcher is tolerated; the exact checks that follow
            // catch any extra delivery or hit.
            return target.hits >= hits + c.hits + 1 &&
                   qx::cc::dispatcher_counts(d).delivered - before.delivered >= uint32_t(c.delivered + 1);
        }));
        auto after = qx::cc::dispatcher_counts(d);
        EXPECT_EQ(target.hits, hits + c.hits + 1);
        EXPECT_EQ(after.dropped - before.dropped, uint32_t(c.dropped));
        EXPECT_EQ(after.delivered - before.delivered, uint32_t(c.delivered + 1));
        EXPECT_EQ(after.undeliverable - before.undeliverable, uint32_t(c.undeliverable));
        EXPECT_EQ(qx::cc::rejected_datagrams() - rejected, uint32_t(c.rejected));
    }
    EXPECT_EQ(QX_CC_Port_Unregister(&target.port), QX_OK);
}

TEST(Icc, PayloadLimits) {
    Cpu1Board b;
    QX_CC_Dispatcher* d = QX_CC_GetDispatcher();
    Counter from, to;
    ASSERT_EQ(from.bind(200), QX_OK);
    ASSERT_EQ(to.bind(201), QX_OK);
    // Destination is this process's port 201 on the local side, with a first field of 0; the bad
    // addresses below change only that field or the port.
    QX_CC_IccAddr self{0, QX_CC_GetChannel()->process, 201};
    QX_CC_IccMsg m{};
    // With 100 parameter bytes the largest accepted length is 108, and 109 is refused before
    // anything is sent.
    m.bytes[21] = 100;  // a remote-call request with 100 parameter bytes fills the payload
    EXPECT_EQ(QX_CC_Port_Send(d, 200, &self, &m, 108, 2, 1), QX_OK);
    // The message loops through the driver back to port 201, and the Counter reads the length it
    // carried.
    ASSERT_TRUE(wait_for([&] { return to.hits == 1; }));
    EXPECT_EQ(to.lastLength, 108u);
    EXPECT_EQ(QX_CC_Port_Send(d, 200, &self, &m, 109, 2, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_Port_SendMsg(&from.port, &self, &m, 109), QX_ERR_NOT_READY);
    QX_CC_IccAddr bad[] = {{0, self.process, 512}, {2, self.process, 201}};
    // A destination port of 512 or a first field of 2 is refused, and so is a source port of 512.
    for (const auto& a : bad) EXPECT_EQ(QX_CC_Port_Send(d, 200, &a, &m, 8, 2, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_Port_Send(d, 512, &self, &m, 8, 2, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_Port_Unregister(&from.port), QX_OK);
    EXPECT_EQ(QX_CC_Port_Unregister(&to.port), QX_OK);
}

TEST(Icc, TraceStamps) {
    qxtest::TempBoard board;
    ASSERT_EQ(QX_OSAL_Init(), QX_OK);  // the board timer gives the stamps
    struct Case {
        uint8_t trace, length, flags;
        std::set<unsigned> written;
    } cases[] = {
        {16, 4, 0, {0, 1, 2, 3, 4}},
        {200, 4, 0, {0, 1, 2, 3, 4, 5, 6, 7}},  // clamped to 48
        {48, 80, 0, {0, 1, 2, 3}},              // the rest would land in the parameters
        {16, 100, 0, {}},
        {32, 8, 2, {0, 1, 2, 3, 4, 5, 6, 7}},   // parameters in shared memory: 8 bytes of data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "trace " << int(c.trace) << " length " << int(c.length));
        // Each message is filled with 0xEE apart from the header fields, so any byte the stamp
        // writes shows up as a change.
        for (unsigned p = 0; p < 8; ++p) {
            QX_CC_IccMsg m;
            std::memset(m.bytes, 0xEE, sizeof m.bytes);
            m.bytes[6] = 1;
            m.bytes[19] = 1;
            m.bytes[20] = c.flags;
            m.bytes[21] = c.length;
            m.bytes[26] = c.trace;
            qx::cc::trace_stamp(&m, p);
            bool changed = false;
            for (size_t i = 0; i < sizeof m.bytes; ++i) {
                // Point p owns 4 bytes counting down from the end of the message: p 0 writes bytes
                // 123 to 126, and p 7 writes bytes 95 to 98.
                bool inStamp = i >= 123 - 4 * p && i < 127 - 4 * p;
                // Every changed byte must lie in point p's window, and p must write something
                // exactly when the case lists it; the length and flags decide how far the stamps
                // may reach.
                if (m.bytes[i] != (i == 6 || i == 19 ? 1 : i == 20 ? c.flags : i == 21 ? c.length : i == 26 ? c.trace : 0xEE)) {
                    EXPECT_TRUE(inStamp) << "byte " << i << " changed by point " << p;
                    changed = true;
                }
            }
            EXPECT_EQ(changed, c.written.count(p) == 1) << "point " << p;
        }
    }
    EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
}

TEST(Icc, ServiceExists) {
    Cpu1Board b(Cpu1Board::Options{Cpu1Board::InProcess, false, {}});
    EXPECT_EQ(QX_CC_ServiceExists(0x10001), QX_ERR_FAILED);  // before QX_OSAL_Init
    ASSERT_EQ(QX_OSAL_Init(), QX_OK);
    // These ids are served by the simulated second CPU; 0x12345 is not, and that gives FAILED, not
    // NOT_READY.
    for (uint32_t id : {258u, 259u, 0x10001u, 0x800001u}) EXPECT_EQ(QX_CC_ServiceExists(id), QX_OK) << id;
    EXPECT_EQ(QX_CC_ServiceExists(0x12345), QX_ERR_FAILED);

    // A service that appears late: the engine is waited for like this.
    ASSERT_EQ(b.ctl("unservice 0x10001"), "ok");
    EXPECT_EQ(QX_CC_ServiceExists(0x10001), QX_ERR_FAILED);
    // The service is registered again only after a delay, so the first check still fails and the
    // loop shows how a caller polls for it, giving up after 5 seconds.
    ASSERT_EQ(b.ctl("late 0x10001 200"), "ok");
    EXPECT_EQ(QX_CC_ServiceExists(0x10001), QX_ERR_FAILED);
    EXPECT_TRUE(wait_for([] { return QX_CC_ServiceExists(0x10001) == QX_OK; }, 5s));
    EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
}

TEST(Icc, ExitNeverHangs) {
    {
        SCOPED_TRACE("the second CPU is gone");
        Cpu1Board b(Cpu1Board::Options{Cpu1Board::InProcess, false, {}});
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);
        // With the second CPU stopped, nothing answers the deregistration, yet exit must return
        // within 2 seconds.
        b.stopCpu1();
        auto t0 = Clock::now();
        EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
        EXPECT_LT(Clock::now() - t0, 2s);
    }
    {
        SCOPED_TRACE("the socket fails");
        Cpu1Board b(Cpu1Board::Options{Cpu1Board::InProcess, false, {}});
        ASSERT_EQ(QX_OSAL_Init(), QX_OK);
        // Shutting down the read side makes every receive fail; after 300 ms the error count must
        // be above 0 but below 50, which shows the dispatcher waits between attempts.
        ASSERT_EQ(shutdown(QX_CC_GetChannel()->socket, SHUT_RD), 0);
        std::this_thread::sleep_for(300ms);
        uint32_t errors = qx::cc::dispatcher_counts(QX_CC_GetDispatcher()).receiveErrors;
        EXPECT_GT(errors, 0u);
        EXPECT_LT(errors, 50u) << "the dispatcher backs off instead of spinning";
        auto t0 = Clock::now();
        EXPECT_EQ(QX_OSAL_Exit(), QX_OK);
        EXPECT_LT(Clock::now() - t0, 2s);
    }
}

}  // namespace

// Stopping the dispatcher while other threads are inside port calls: the
// port table goes only once no call is left in it (run under the sanitizers).
TEST(Icc, StopWhilePortsAreInUse) {
    // Starts and stops the global dispatcher directly; the channel has socket -1, so ports can be
    // used but nothing is received.
    QX_CC_Dispatcher* d = QX_CC_GetDispatcher();
    static QX_CC_IccChannel ch{-1, 0, 0, 1, 0};  // no driver: ports work, nothing is received
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    auto user = [&](uint16_t number) {
        Counter c;
        QX_CC_IccMsg m{};
        const QX_CC_IccAddr dst{1, 1, 200};
        // Each user thread keeps binding, querying, sending and unregistering its own port number;
        // calls are counted even when bind fails because the dispatcher is stopped.
        while (!done.load()) {
            if (c.bind(number) == QX_OK) {
                (void)QX_CC_Port_IsBound(d, number);
                (void)QX_CC_Port_SendMsg(&c.port, &dst, &m, 4);
                (void)QX_CC_Port_Unregister(&c.port);
            }
            (void)QX_CC_Port_IsBound(d, number);
            ++calls;
        }
    };
    std::vector<std::thread> users;
    for (uint16_t n : {300, 301, 302}) users.emplace_back(user, n);
    // Each round waits for at least three more calls after starting, so the stop lands while user
    // threads are busy in port calls.
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(MidSrv_Start(d, &ch), QX_OK);
        const int before = calls.load();
        while (calls.load() < before + 3) std::this_thread::yield();
        ASSERT_EQ(MidSrv_Stop(d), QX_OK);
    }
    // The threads are joined only after the last stop, so they keep calling into a stopped
    // dispatcher, which must fail those calls without touching a freed table.
    done = true;
    for (auto& t : users) t.join();
}
