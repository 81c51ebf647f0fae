// Text commands of the simulated second CPU (listed in cpu1.h).
#include <cstdlib>
#include <memory>
#include <sstream>

#include "sim/cpu1/engine.h"
#include "sim/cpu1/pe_engine.h"

namespace qxsim::cpu1 {

namespace {

// Parses all of s as a signed 64-bit number with strtoll base 0, so "42", "0x2a" and "052" all
// give 42. It fails on an empty string, on trailing characters ("12a") and on values out of range.
// *v is written only on success.
bool number(const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so errno is cleared first; otherwise an earlier error
    // would reject a good number.
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 0);
    if (errno || !end || *end) return false;
    *v = x;
    return true;
}

}  // namespace

// Builds one "ID OSPID" line per registered process, in procs_ order, and drops the final newline.
// With no processes the reply is an empty string.
std::string Engine::describe_process_list() {
    std::string out;
    for (auto& [id, p] : procs_) out += fmt("%u %u\n", id, p.osPid);
    if (!out.empty()) out.pop_back();
    return out;
}

// Splits text on whitespace and picks a branch by the first word. Each branch either calls done
// now, or hands done to a callee or to callbacks that answer later ("call", "pe", shm and cbuf).
void Engine::command(const std::string& text, Done done) {
    std::istringstream in(text);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.empty()) return done("error empty command");
    const std::string& cmd = t[0];
    // n[i] holds the value of token i only after num(i) has run; every other entry stays 0.
    std::vector<int64_t> n(t.size(), 0);
    // num(i) is false both when token i is missing and when it is not a number, so one check
    // covers arity and syntax.
    auto num = [&](size_t i) { return i < t.size() && number(t[i], &n[i]); };
    auto usage = [&] { done("error usage: " + text); };

    if (cmd == "ping") return done("pong");
    if (cmd == "procs") return done(describe_process_list());
    // shm_command runs before the remaining names and answers through done itself when it returns
    // true.
    if (shm_command(t, done)) return;
    if (cmd == "gfx") return done(gfx_command(t));
    if (cmd == "pe") {
        // The reply is the usage error when there is no presentation engine or when it rejects the
        // words.
        if (!pe_ || !pe_->command(t, done)) done("error usage: " + text);
        return;
    }
    if (cmd == "violations") {
        // check_shm runs first, so its findings are already among the violations that are listed.
        check_shm();
        std::string out;
        for (auto& v : violations()) out += v + "\n";
        if (!out.empty()) out.pop_back();
        // The copy for the reply is taken before the list is cleared, so "violations clear" still
        // reports what it forgets.
        if (t.size() > 1 && t[1] == "clear") {
            std::lock_guard<std::mutex> g(violationsLock_);
            violations_.clear();
        }
        return done(out);
    }
    if (cmd == "stats") return done(fmt("in %llu out %llu undeliverable %llu", (unsigned long long)blocksIn_,
                                        (unsigned long long)blocksOut_, (unsigned long long)dropped_));
    if (cmd == "calls") return done(std::to_string(callsInFlight_));
    if (cmd == "flush") {
        flush_delayed(true);
        return done("ok");
    }
    if (cmd == "reset") {
        reset_second_cpu();
        return done("ok");
    }
    if (cmd == "quit") {
        // The reply goes out before quit sets the stop flag; the loop ends at its next turn.
        done("bye");
        return quit();
    }
    if (cmd == "lookup") {
        if (!num(1)) return usage();
        auto it = services_.find(static_cast<uint32_t>(n[1]));
        if (it == services_.end()) return done("none");
        const Service& s = it->second;
        return done(fmt("%u %u %u %u %u", s.cpu, s.proc, s.port, s.kind, s.size));
    }
    if (cmd == "count") {
        if (!num(1)) return usage();
        // operator[] inserts 0 for an ID never seen, so an unknown ID answers "0" rather than an
        // error.
        return done(std::to_string(requestsSeen_[static_cast<uint32_t>(n[1])]));
    }
    if (cmd == "service") {
        if (!num(1)) return usage();
        // An ID held by any process, or by the second CPU, is refused.
        if (services_.count(static_cast<uint32_t>(n[1]))) return done("error in use");
        add_service(static_cast<uint32_t>(n[1]), test_service());
        return done("ok");
    }
    if (cmd == "unservice") {
        if (!num(1)) return usage();
        return done(remove_service(static_cast<uint32_t>(n[1])) ? "ok" : "error none");
    }
    if (cmd == "late") {
        if (!num(1) || !num(2)) return usage();
        auto id = static_cast<uint32_t>(n[1]);
        // n[2] is in milliseconds. start_service runs from run_timers on the loop thread once it
        // is due: "late 0x500 200" registers 0x500 about 200 ms later.
        after(n[2], [this, id] { start_service(id); });
        return done("ok");
    }
    if (cmd == "fault") {
        if (t.size() < 2) return usage();
        const std::string& kind = t[1];
        if (kind == "clear") {
            // Resetting to a default Faults ends every kind of scripted fault at once.
            faults_ = Faults{};
            return done("ok");
        }
        // Each row maps a KIND word to its Faults member, and says whether a VALUE token comes
        // before the optional count.
        struct Row {
            const char* name;
            Fault Faults::*fault;
            bool hasValue;
        };
        static const Row rows[] = {
            {"delay", &Faults::delay, true},        {"drop", &Faults::drop, false},
            {"dup", &Faults::dup, false},           {"reorder", &Faults::reorder, false},
            {"status", &Faults::status, true},      {"length", &Faults::length, true},
            {"refuse-register", &Faults::refuseRegister, false},
            {"register-id", &Faults::registerId, true},
            {"refuse-service", &Faults::refuseService, false},
        };
        for (const Row& r : rows) {
            if (kind != r.name) continue;
            // i steps past the value when there is one, so the count comes from the next token.
            // "fault delay 300 2" gives value 300 and count 2; "fault drop 5" gives count 5.
            size_t i = 2;
            Fault f;
            if (r.hasValue) {
                if (!num(i)) return usage();
                f.value = n[i++];
            }
            // The count defaults to 1. Fault::take never runs a negative count down, so -1 applies
            // to every event, while 0 leaves the fault inactive.
            f.count = 1;
            if (i < t.size()) {
                if (!num(i)) return usage();
                f.count = static_cast<int>(n[i]);
            }
            // The fault is written through the member pointer and replaces any earlier fault of
            // the same kind.
            faults_.*r.fault = f;
            return done("ok");
        }
        return usage();
    }
    if (cmd == "call") {
        Bytes params;
        if (!num(1) || !num(2) || t.size() < 4 || !from_hex(t[3], &params)) return usage();
        int64_t timeout = 5000, count = 1;
        if (t.size() > 4 && !number(t[4], &timeout)) return usage();
        // The optional timeout and count are parsed only when present. The count must lie within
        // 1..300.
        if (t.size() > 5 && (!number(t[5], &count) || count < 1 || count > 300)) return usage();
        // All callbacks share the batch. lines[i] keeps request order whatever order the answers
        // arrive in, and left counts the answers still missing.
        struct Batch {
            std::vector<std::string> lines;
            size_t left;
            Done done;
        };
        auto batch = std::make_shared<Batch>();
        batch->lines.resize(static_cast<size_t>(count));
        batch->left = static_cast<size_t>(count);
        batch->done = std::move(done);
        for (size_t i = 0; i < static_cast<size_t>(count); ++i)
            call(static_cast<uint32_t>(n[1]), static_cast<uint16_t>(n[2]), params, timeout,
                 [batch, i](const std::string& r) {
                     batch->lines[i] = r;
                     // Only the last answer, the one that brings left to zero, joins the lines and
                     // calls done. count is at least 1, so pop_back always removes a newline.
                     if (--batch->left) return;
                     std::string out;
                     for (auto& l : batch->lines) out += l + "\n";
                     out.pop_back();
                     batch->done(out);
                 });
        return;
    }
    if (cmd == "send" || cmd == "sendaddr") {
        if (!num(1) || !num(2) || !num(3) || !num(4)) return usage();
        auto code = static_cast<uint32_t>(n[2]), p1 = static_cast<uint32_t>(n[3]), p2 = static_cast<uint32_t>(n[4]);
        if (cmd == "sendaddr") {
            auto a = static_cast<uint32_t>(n[1]);
            // ADDR packs the CPU in bits 0-7, the process in bits 8-15 and the port in bits 16-31:
            // 0x00050301 is CPU 1, process 3, port 5.
            bool ok = send_queue_msg(a & 0xFF, (a >> 8) & 0xFF, static_cast<uint16_t>(a >> 16), code, p1, p2);
            return done(ok ? "ok" : "error bad address");
        }
        auto it = services_.find(static_cast<uint32_t>(n[1]));
        if (it == services_.end()) return done("error no service");
        // The address comes from the registry here, so the result of send_queue_msg is not
        // checked.
        send_queue_msg(it->second.cpu, it->second.proc, it->second.port, code, p1, p2);
        return done("ok");
    }
    if (cmd == "block" || cmd == "datagram") {
        Bytes bytes;
        // PROC must lie within 0..255 to fit the uint8_t process id.
        if (!num(1) || n[1] < 0 || n[1] > 255 || t.size() < 3 || !from_hex(t[2], &bytes)) return usage();
        auto proc = static_cast<uint8_t>(n[1]);
        if (!procs_.count(proc)) return done("error no process");
        if (cmd == "block") {
            // A block holds at most kBlockSize bytes. It is copied after kNetlinkHeader into a
            // zeroed datagram, so shorter HEX is zero-padded, and deliver fills in the header. A
            // datagram is sent exactly as given.
            if (bytes.size() > kBlockSize) return usage();
            Bytes d(kDatagramSize, 0);
            std::copy(bytes.begin(), bytes.end(), d.begin() + kNetlinkHeader);
            deliver(proc, std::move(d), true);
        } else {
            deliver(proc, std::move(bytes), false);
        }
        return done("ok");
    }
    done("error unknown command: " + cmd);
}

}  // namespace qxsim::cpu1
