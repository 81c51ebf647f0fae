/*
 * Answers the board's ICMP echo requests to the gateway from a thread that runs in the sandbox's
 * namespace but uses raw sockets made in the "lan" namespace. The constructor switches into "lan",
 * opens an ICMP socket for receiving and a raw IP socket for sending, switches back, then starts
 * loop(). loop() polls the receiving socket and an eventfd that the destructor signals. Each
 * matching request goes to answer(), which plays a copy of the current script, act by act.
 * send_ip() wraps every built ICMP message in a hand-made IPv4 header.
 */
#include "support/icmp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qxtest {

namespace {

const char kGateway[] = "192.168.77.1";
const char kOther[] = "192.168.77.9";

uint32_t addr(const char* quad) {
    in_addr a{};
    inet_pton(AF_INET, quad, &a);
    return a.s_addr;
}

// RFC 1071 over network-order words, stored big-endian at bytes 2 and 3.
void put_checksum(std::vector<uint8_t>& icmp) {
    // The checksum is computed over the message with its own field zeroed, so any old value there
    // must be cleared first.
    icmp[2] = icmp[3] = 0;
    uint32_t sum = 0;
    // Adds 16-bit big-endian words, padding an odd last byte with zero. The carries are then
    // folded back: 0x1fffe becomes 0xfffe + 1 = 0xffff, whose complement 0x0000 is stored.
    for (size_t i = 0; i < icmp.size(); i += 2)
        sum += static_cast<uint32_t>(icmp[i] << 8) + (i + 1 < icmp.size() ? icmp[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    icmp[2] = static_cast<uint8_t>(c >> 8);
    icmp[3] = static_cast<uint8_t>(c);
}

std::string sys_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

IcmpPeer::IcmpPeer() {
    // Keeps a handle on the current namespace so the thread can return to it after making the
    // sockets in "lan".
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int lan = open("/run/netns/lan", O_RDONLY | O_CLOEXEC);
    if (self < 0 || lan < 0) {
        error_ = sys_error("no network namespace lan");
    } else if (setns(lan, CLONE_NEWNET) != 0) {
        error_ = sys_error("setns lan");
    } else {
        // Sockets belong to the namespace they were made in.
        rx_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        tx_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (rx_ < 0 || tx_ < 0) error_ = sys_error("raw socket");
        // Runs even when a socket failed, because setns moved this thread and the rest of the test
        // must go on in its own namespace.
        if (setns(self, CLONE_NEWNET) != 0) error_ = sys_error("setns back");
    }
    if (self >= 0) close(self);
    if (lan >= 0) close(lan);
    // Made even after an earlier error, so the destructor's wake-up and close logic sees the same
    // descriptor set in every case.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (error_.empty() && wake_ < 0) error_ = sys_error("eventfd");
    // The thread starts only when nothing failed, so a peer for which ok() is false has no thread
    // to join.
    if (error_.empty()) thread_ = std::thread([this] { loop(); });
}

IcmpPeer::~IcmpPeer() {
    // stop_ is set before the eventfd write, so the woken poll in loop() or answer() sees it and
    // returns.
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {rx_, tx_, wake_})
        if (fd >= 0) close(fd);
}

void IcmpPeer::script(std::vector<Act> acts) {
    std::lock_guard<std::mutex> g(lock_);
    script_ = std::move(acts);
}

void IcmpPeer::loop() {
    const uint32_t gw = addr(kGateway);
    while (!stop_) {
        pollfd p[2] = {{rx_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Waits without a timeout. EINTR goes round again, and any other poll error ends the
        // thread.
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        // A wake-up from the eventfd alone leads back to the stop_ check.
        if (!(p[0].revents & POLLIN)) continue;
        std::vector<uint8_t> d(2048);
        const ssize_t n = recv(rx_, d.data(), d.size(), MSG_DONTWAIT);
        // 28 bytes is the smallest IPv4 header (20) plus an ICMP header (8). The raw ICMP socket
        // delivers the IP header too.
        if (n < 28) continue;
        d.resize(static_cast<size_t>(n));
        // IHL counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes.
        const size_t ihl = (d[0] & 0x0fu) * 4u;
        uint32_t dst;
        std::memcpy(&dst, &d[16], 4);
        // Keeps only echo requests (ICMP type 8) addressed to the gateway, whose header and ICMP
        // header both fit in what was received.
        if (ihl < 20 || d.size() < ihl + 8 || d[ihl] != 8 || dst != gw) continue;
        ++requests_;
        answer(d);
        ++answered_;
    }
}

void IcmpPeer::answer(const std::vector<uint8_t>& request) {
    std::vector<Act> acts;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A copy is taken so that script() can replace the script while acts are still waiting out
        // their delays.
        acts = script_;
    }
    const size_t ihl = (request[0] & 0x0fu) * 4u;
    uint32_t board;
    // The request's source address is the board's, and every answer is sent to it.
    std::memcpy(&board, &request[12], 4);
    const uint32_t gw = addr(kGateway), other = addr(kOther);
    const std::vector<uint8_t> echo(request.begin() + static_cast<long>(ihl), request.end());
    // What an error message quotes: the request's IP header and 8 bytes more.
    const std::vector<uint8_t> quote(request.begin(), request.begin() + static_cast<long>(ihl) + 8);
    auto error_quoting = [](uint8_t type, std::vector<uint8_t> q) {
        // Error header: the type, code 1, a zero checksum that send_ip fills in, then four unused
        // bytes, followed by the quote.
        std::vector<uint8_t> m{type, 1, 0, 0, 0, 0, 0, 0};
        m.insert(m.end(), q.begin(), q.end());
        return m;
    };
    for (const Act& a : acts) {
        if (a.delayMs > 0) {
            pollfd p{wake_, POLLIN, 0};
            // The delay is a poll on the eventfd, so the destructor cuts it short. Any readiness,
            // or stop_, drops the rest of the script.
            if (poll(&p, 1, a.delayMs) != 0 || stop_) return;
        }
        std::vector<uint8_t> m = echo;
        switch (a.kind) {
            case reply:
                // Type 0 turns the echoed request into a reply with the same identifier, sequence
                // and payload. send_ip recomputes the checksum.
                m[0] = 0;
                send_ip(gw, board, m);
                break;
            case reply_other_id:
                m[0] = 0;
                // Bytes 4 and 5 hold the identifier. Flipping bits there gives an identifier that
                // differs from the board's.
                m[4] ^= 0x5a;
                m[5] ^= 0xa5;
                send_ip(gw, board, m);
                break;
            case reply_from_other:
                m[0] = 0;
                send_ip(other, board, m);
                break;
            case ping_board:
                // The type stays 8, so this is a fresh echo request to the board, with identifier
                // 0x0707.
                m[4] = m[5] = 7;
                send_ip(other, board, m);
                break;
            case unreachable:
                send_ip(gw, board, error_quoting(3, quote));
                break;
            case unreachable_other: {
                std::vector<uint8_t> q = quote;
                // Offset ihl + 4 is the quoted request's identifier, so the error appears to be
                // about another request.
                q[ihl + 4] ^= 0x5a;
                send_ip(gw, board, error_quoting(3, q));
                break;
            }
            case short_icmp:
                // Sends ICMP messages of 0, 1, 3 and 7 bytes cut from the echo, with no checksum
                // filled in.
                for (size_t len : {0, 1, 3, 7}) send_ip(gw, board, std::vector<uint8_t>(m.begin(), m.begin() + static_cast<long>(len)), false);
                break;
            case odd_garbage: {
                std::vector<uint8_t> junk(37);
                // The bytes run 42, 49, 56 and so on, wrapping modulo 256. The first byte, 42, is
                // the ICMP type.
                for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(42 + 7 * i);
                send_ip(gw, board, junk);                      // unknown type, odd length
                send_ip(gw, board, junk, false);               // and a wrong checksum
                // 12 bytes end inside the quoted 20-byte IP header.
                std::vector<uint8_t> cut(quote.begin(), quote.begin() + 12);
                send_ip(gw, board, error_quoting(3, cut));     // a quote cut inside its header
                std::vector<uint8_t> longer = quote;
                // 0x4f is version 4 with IHL 15, that is 60 bytes, while the quote itself holds
                // only ihl + 8 bytes.
                longer[0] = 0x4f;                              // a quoted header of 60 bytes
                send_ip(gw, board, error_quoting(3, longer));
                std::vector<uint8_t> udp = quote;
                udp[9] = IPPROTO_UDP;                          // about another protocol
                // Type 11 reports time exceeded, here quoting a header whose protocol field says
                // UDP.
                send_ip(gw, board, error_quoting(11, udp));
                std::vector<uint8_t> v6 = quote;
                // 0x65 claims IP version 6 for the quoted header.
                v6[0] = 0x65;
                send_ip(gw, board, error_quoting(3, v6));
                break;
            }
        }
    }
}

bool IcmpPeer::send_ip(uint32_t src, uint32_t dst, std::vector<uint8_t> icmp, bool checksum) {
    // Messages shorter than 4 bytes have no checksum field, so they are always sent without one.
    if (checksum && icmp.size() >= 4) put_checksum(icmp);
    // The kernel fills in the total length, the identification and the
    // header checksum.
    std::vector<uint8_t> d{0x45, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_ICMP, 0, 0};
    // Grows the header to 20 bytes, with zeros where the source and destination addresses go.
    d.resize(20);
    std::memcpy(&d[12], &src, 4);
    std::memcpy(&d[16], &dst, 4);
    d.insert(d.end(), icmp.begin(), icmp.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dst;
    // True only when the whole datagram was accepted. The callers in answer() ignore the result.
    return sendto(tx_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}

}  // namespace qxtest
