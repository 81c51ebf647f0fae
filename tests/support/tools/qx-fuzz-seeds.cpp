// qx-fuzz-seeds: writes seed inputs of the fuzz harnesses that take
// structured bytes, made with the test fixtures.
//
//   qx-fuzz-seeds CORPUS_DIR     (normally tests/fuzz/corpus)
//
// CORPUS_DIR/container/  sub-image containers for the burn board's chip, each
//                        after the harness's first byte (the allow flag)
// CORPUS_DIR/boot_package/  the same containers alone
// CORPUS_DIR/package/    package archives made by GNU tar and gzip
// CORPUS_DIR/version_table/  the version-table area of a board's boot loader
// CORPUS_DIR/boot_verdict/   the same after a burn
// CORPUS_DIR/mtdparts/   a board's kernel command line (after the chip-size
//                        and whole-chip bytes of the harness)
// CORPUS_DIR/dc_udf/     UDF discs (genisoimage, pycdlib, mkudffs, the BD
//                        volume, the hostile extents volume) as the
//                        harness's list of sectors
// CORPUS_DIR/dc_usb_descriptors/  usbfs descriptor files of the census tests' devices
// CORPUS_DIR/board_proc_files/    a simulated board's chip file and timer frequency
// CORPUS_DIR/ir_key_records/      key codes as the board tool presses them
// CORPUS_DIR/cc_rpc_queue_blocks/ a reply, a request and a queue record the
//                                 simulated second CPU sent
// CORPUS_DIR/ou_server_http/      what the tests' upgrade server answers (plain,
//                                 chunked, cut short, an error status)
// CORPUS_DIR/netmgr_link/         the kernel's answer to a dump of its links
// CORPUS_DIR/netmgr_files/        this process's cmdline and stat, a carrier file
// CORPUS_DIR/netmgr_wpa_replies/  the WiFi model's replies to a scan, the
//                                 networks' listing and a join, and its events
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "multicpu/cc_internal.h"
#include "sim/tools/lib/remote.h"
#include "sim/tools/lib/wifi_model.h"
#include "support/burn_fixture.h"
#include "support/capture.h"
#include "support/cpu1_fixture.h"
#include "support/upgrade_server.h"
#include "support/package_fixture.h"
#include "support/subprocess.h"
#include "support/udf_image.h"
#include "support/uniimg_fixture.h"
#include "support/usbfs.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void containers(const fs::path& out) {
    qxtest::BurnBoard b;
    const std::string stage = b.fresh_dir("stage");
    const uint64_t v = qxsim::vt_version(2, 0);
    auto data_file = [&](const std::string& name, uint64_t size) {
        const std::string path = stage + "/" + name;
        qxtest::write_sample_file(path, name, v, size);
        return path;
    };
    qxtest::UniImgSpec full = b.sample(2, 0);
    auto row = [&](const std::string& name) {
        for (const auto& e : full.entries)
            if (e.name == name) return e;
        throw std::runtime_error("no row " + name);
    };
    auto seed = [&](const std::string& name, qxtest::UniImgSpec desc, char allow) {
        const std::string path = stage + "/" + name;
        qxtest::write_uniimg(path, desc);
        put(out / "container" / name, std::string(1, allow) + qxtest::slurp(path));
        put(out / "boot_package" / name, qxtest::slurp(path));
        // The same in a package made by GNU tar and gzip.
        put(out / "package_burn" / (name + ".tgz"),
            std::string(1, allow) + qxtest::slurp(qxtest::make_burn_package(stage + "/" + name + ".pkg", desc, "2 0")));
    };
    qxtest::UniImgSpec spec = qxtest::uniimg_for_board(b.dir());
    seed("no-entries", spec, 0);
    qxtest::SubImageSpec rootfs = row("rootfs");
    rootfs.dataFile = data_file("rootfs", 300);
    spec.entries = {rootfs};
    seed("rootfs-300-bytes", spec, 1);
    qxtest::SubImageSpec sysconf = row("sysconf");
    sysconf.dataFile = data_file("sysconf", 64);
    spec.entries = {sysconf, rootfs};
    seed("sysconf-and-rootfs", spec, 0);
    rootfs.size = 301;  // one byte more than the data
    spec.entries = {rootfs};
    seed("rootfs-cut-short", spec, 1);
}

void board_files(const fs::path& out) {
    qxtest::BurnBoard b;
    const std::string block = b.read(0, b.erase_size());
    const std::string area = block.substr(qxsim::kVtOffset, qxsim::kVtArea);
    put(out / "version_table" / "burn-board", area);
    // Every copy the board's table (variant 0); copy 0 the table with one
    // more row than it holds (variant 1), copy 7 marked bad (3).
    std::string flipped = area.substr(0, 12 + 48 * 5);
    flipped[8] = static_cast<char>(flipped[8] + 1);
    const std::string same = area.substr(0, 12 + 48 * 5);
    put(out / "version_copies" / "burn-board", std::string("\0\0", 2) + same + same + same);
    put(out / "version_copies" / "one-copy-reads-a-row-more", std::string("\x01\xc0", 2) + same + flipped + same);
    const uint32_t chip = 64 * b.erase_size();
    std::string head(5, '\0');
    for (int i = 0; i < 4; ++i) head[static_cast<size_t>(i)] = static_cast<char>(chip >> (8 * i));
    put(out / "mtdparts" / "burn-board", head + '\1' + qxtest::slurp(b.dir() + "/proc/cmdline"));

    // The table after the sample 2.5 was burnt over a bad block in rootfs B,
    // on the board the boot verdict's harness makes.
    qxtest::BurnBoard burnt;
    qxtest::BootCheck(burnt).fill_factory_images();
    burnt.fault("bad", "17");
    if (burnt.burn(burnt.sample(2, 5), 0) != QX_OK) throw std::runtime_error("the sample burn failed");
    put(out / "boot_verdict" / "burnt-over-a-bad-block",
        burnt.read(0, burnt.erase_size()).substr(qxsim::kVtOffset, qxsim::kVtArea));
}

void packages(const fs::path& out) {
    qxtest::TempDir work("qx-fuzz-seeds");
    qxtest::PackageSpec desc;
    desc.version = "2 1";
    desc.files = {qxtest::burner_file(), {"indep_rootfs/lib/data.txt", "data\n"}};
    put(out / "burner-and-file.tgz", qxtest::slurp(qxtest::make_package(work.file("a"), desc)));
    desc.files = {{"indep_rootfs/x", "x"}};
    put(out / "plain-tar.tar", qxtest::slurp(qxtest::make_package(work.file("b"), desc, {"--format=ustar"})));
    desc.version = std::nullopt;
    put(out / "no-version.tgz", qxtest::slurp(qxtest::make_package(work.file("c"), desc)));
}

// The non-zero sectors of IMAGE below LIMIT, each as its 4-byte little-endian
// number and its 2048 bytes.
std::string sector_list(const std::string& image, uint32_t limit) {
    std::ifstream in(image, std::ios::binary);
    std::string out;
    std::string s(2048, '\0');
    for (uint32_t n = 0; n < limit && in.read(s.data(), 2048); ++n) {
        if (s.find_first_not_of('\0') == std::string::npos) continue;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
        out += s;
    }
    return out;
}

void udf_discs(const fs::path& out) {
    const fs::path work = fs::temp_directory_path() / ("qx-udf-seeds-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::map<std::string, std::string> tree = {
        {"readme.txt", "readme"}, {"BDMV/index.bdmv", "INDX0200"}, {"a/b/c/d.txt", "deep"}};
    put(out / "genisoimage", sector_list(qxtest::make_udf_genisoimage(work.string(), "g.udf", tree), 300));
    put(out / "pycdlib", sector_list(qxtest::make_udf_pycdlib(work.string(), "p.udf", tree), 600));
    put(out / "mkudffs", sector_list(qxtest::make_udf_mkudffs(work.string(), "m.udf"), 600));
    // The BD volume's structures and small files (its streams left out).
    const qxtest::BdVolume bd = qxtest::make_bd_volume(work.string(), "bd.udf");
    put(out / "bd", sector_list(bd.path, bd.partitionStart + 200));
    // A directory that holds itself, a file of 600 extents of 1 GiB behind a
    // chain of allocation extent descriptors, a partition of 4 G blocks.
    put(out / "extents",
        sector_list(qxtest::make_udf_extent_volume(work.string(), "x.udf", 600, 0xFFFFFFFF), 300));
    fs::remove_all(work);
}

void usb_descriptors(const fs::path& out) {
    qxtest::TempDir root("qx-usb-seeds");
    for (const qxtest::UsbDevice& d :
         {qxtest::usb_root_hub("root-hub"), qxtest::usb_keyboard("keyboard"), qxtest::usb_listed_camera("listed-camera"),
          qxtest::usb_unlisted_camera("unlisted-camera")}) {
        qxtest::usbfs_add(root.path(), d);
        put(out / d.file, qxtest::slurp(root.file(d.file)));
    }
}

// The first byte picks the file in the harness.
void board_proc_files(const fs::path& out) {
    qxtest::TempBoard b;
    put(out / "chip-file", std::string(1, '\0') + qxtest::slurp(b.file("proc/qx52kt4404")));
    put(out / "timer-frequency", std::string(1, '\1') + qxtest::slurp(b.file("proc/qx52kt4404_timerfreq")));
}

void ir_keys(const fs::path& out) {
    qxtest::TempBoard b;
    const int fifo = open(b.file("dev/tovi").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) throw std::runtime_error("cannot open the remote's FIFO");
    auto press = [&](const std::string& name, const std::vector<uint32_t>& codes) {
        std::string err;
        if (!qxsim::send_keys(b.dir(), codes, &err)) throw std::runtime_error(err);
        std::string bytes(4 * codes.size(), '\0');
        if (read(fifo, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short read of the remote's FIFO");
        put(out / name, bytes);
    };
    press("down-down-ok", {qxsim::kKeyDown, qxsim::kKeyDown, qxsim::kKeyOk});
    press("up-exit-unknown", {qxsim::kKeyUp, qxsim::kKeyExit, 0x12345678});
    close(fifo);
}

// Blocks the simulated second CPU sends to a port of this process, as the
// dispatcher hands them over.
struct CaughtBlocks {
    std::mutex m;
    std::condition_variable cv;
    std::vector<QX_CC_IccMsg> blocks;

    static int take(void* context, QX_CC_IccMsg* block) {
        auto* self = static_cast<CaughtBlocks*>(context);
        std::lock_guard<std::mutex> hold(self->m);
        self->blocks.push_back(*block);
        self->cv.notify_all();
        return QX_OK;
    }
    QX_CC_IccMsg next(size_t i) {
        std::unique_lock<std::mutex> hold(m);
        if (!cv.wait_for(hold, std::chrono::seconds(10), [&] { return blocks.size() > i; }))
            throw std::runtime_error("the second CPU sent nothing");
        return blocks[i];
    }
};

// The harness's records: kind, kept header fields (none), for a reply the
// call's room and function, then the block.
void cc_blocks(const fs::path& out) {
    qxtest::Cpu1Board b;
    CaughtBlocks caught;
    QX_CC_Port port{};
    if (QX_CC_Port_Register(&port, QX_CC_GetDispatcher(), &caught, CaughtBlocks::take, 0, QX_CC_PORT_ATTRIBUTE,
                            QX_CC_KIND_RPC) != QX_OK)
        throw std::runtime_error("no port");
    const QX_CC_IccChannel* ch = QX_CC_GetChannel();
    auto record = [](std::string head, const QX_CC_IccMsg& m) {
        return head + std::string(reinterpret_cast<const char*>(m.bytes), sizeof m.bytes);
    };
    // A request: the port serves an id, the second CPU calls it (and gives up on the reply).
    QX_CC_ServiceRecord r{0x7E01, qx::cc::kServiceRecordKind, QX_CC_SERVICE_RPC, ch->cpu, ch->process, port.port, 1};
    if (QX_CC_ICC_RegisterService(&r) != QX_OK) throw std::runtime_error("no service");
    b.ctl("call 0x7e01 1 0102030405 100");
    const std::string request = record(std::string("\1\0", 2), caught.next(0));
    // A queue record to the port.
    const QX_CC_IccAddr self{ch->cpu, ch->process, port.port};
    b.ctl("sendaddr " + std::to_string(QX_CC_IccAddr_ToU32(&self)) + " 7 1 2");
    const std::string queued = record(std::string("\2\0", 2), caught.next(1));
    // The reply of the second CPU's test service to a call sent from the port:
    // function 1 answers with its four parameter bytes.
    b.ctl("service 0x7001");
    QX_CC_ServiceRecord test{};
    if (qx::cc::lookup_service(0x7001, &test) != QX_OK) throw std::runtime_error("no test service");
    QX_CC_IccMsg call{};
    call.bytes[qx::cc::at::rpcLength] = 4;
    qx::cc::put16(&call, qx::cc::at::rpcFunction, 1);
    qx::cc::put32(&call, qx::cc::at::rpcData, 0x04030201);
    const QX_CC_IccAddr service{test.cpu, test.process, test.port};
    if (QX_CC_Port_SendMsg(&port, &service, &call, 12) != QX_OK) throw std::runtime_error("call not sent");
    const std::string reply = record(std::string("\0\0\4\1\0", 5), caught.next(2));
    QX_CC_Port_Unregister(&port);
    put(out / "reply-of-four-bytes", reply);
    put(out / "request-of-five-bytes", request);
    put(out / "queue-record", queued);
    put(out / "all-three", reply + request + queued);
}

// The whole answer of SERVER to one request on a connection of its own.
std::string http_exchange(const qxtest::UpgradeServer& server, const std::string& request) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("the upgrade server does not answer");
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(s);
    return answer;
}

// The harness's records: the exchange, then each answer after its 16-bit length.
void http_answers(const fs::path& out) {
    qxtest::TempDir root("qx-http-seeds");
    qxtest::UpgradeServer server(root.path());
    if (!server.running()) throw std::runtime_error("no upgrade server");
    server.put("ou", R"({"has_update": true, "major_version": 3, "minor_version": 7})");
    server.put("list", R"({"URLs": ["http://127.0.0.1:8780/pkg/a.bin", "http://127.0.0.1:8780/pkg/b.bin"], )"
                       R"("total_size": 300})");
    server.put("a.bin", std::string(100, 'a'));
    server.put("b.bin", std::string(200, 'b'));
    auto post = [&](const std::string& path) {
        return http_exchange(server, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Content-Length: 7\r\n\r\ninfo={}");
    };
    auto get = [&](const std::string& path) {
        return http_exchange(server, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    auto record = [](char what, const std::vector<std::string>& answers) {
        std::string r(1, what);
        for (const auto& a : answers) {
            r += static_cast<char>(a.size() & 0xff);
            r += static_cast<char>(a.size() >> 8);
            r += a;
        }
        return r;
    };
    put(out / "version-reply", record(0, {post("/ou")}));
    put(out / "version-refused", record(0, {post("/m/status=500/ou")}));
    put(out / "list-and-two-files", record(1, {post("/list"), get("/a.bin"), get("/b.bin")}));
    put(out / "list-and-chunked-files", record(1, {post("/list"), get("/m/chunked/a.bin"), get("/m/chunked/b.bin")}));
    put(out / "file-cut-short", record(2, {get("/m/short/b.bin")}));
    put(out / "file-longer-than-announced", record(2, {get("/m/longcl=50/a.bin")}));
}

void dump_links(const fs::path& out);

// The datagrams the kernel answers a dump of its links with (RTM_NEWLINK
// messages, then NLMSG_DONE), each a seed: in a network of a child's own, with
// a wired and a WiFi name on the two ends of a veth pair.
void link_dump(const fs::path& out) {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("no child for the link dump");
    if (child == 0) {
        try {
            if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("no network of its own");
            for (const auto& args : std::vector<std::vector<std::string>>{
                     {"link", "add", "eth0", "type", "veth", "peer", "name", "wlif0"},
                     {"link", "set", "eth0", "up"},
                     {"link", "set", "wlif0", "up"}}) {
                std::vector<std::string> argv{"/usr/sbin/ip"};
                argv.insert(argv.end(), args.begin(), args.end());
                if (qxtest::run(argv).status != 0) throw std::runtime_error("ip refused the veth pair");
            }
            dump_links(out);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qx-fuzz-seeds: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the link dump failed");
}

void dump_links(const fs::path& out) {
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) throw std::runtime_error("no routing socket");
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    if (send(s, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
        close(s);
        throw std::runtime_error("the link dump is refused");
    }
    std::vector<char> buf(65536);
    for (int n = 0; n < 4; ++n) {
        const ssize_t got = recv(s, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        put(out / ("links-" + std::to_string(n)), std::string(buf.data(), static_cast<size_t>(got)));
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) break;
    }
    close(s);
}

std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The harness's first byte picks the reader.
void netmgr_files(const fs::path& out) {
    put(out / "pid-file", std::string(1, '\0') + std::to_string(getpid()) + "\n");
    put(out / "cmdline", std::string(1, '\1') + file_text("/proc/self/cmdline"));
    put(out / "stat", std::string(1, '\2') + file_text("/proc/self/stat"));
    put(out / "carrier", std::string(1, '\3') + file_text("/sys/class/net/lo/carrier"));
    put(out / "mounts", std::string(1, '\4') + "rootfs / rootfs rw 0 0\nproc /proc proc rw,relatime 0 0\n"
                                          "tmpfs /home/plovan/root tmpfs rw,relatime 0 0\n");
}

// The WiFi model's replies to the requests of the network manager's steps, as
// the harness's records (after its steps and index bytes).
void wpa_replies(const fs::path& out) {
    qxtest::TempDir root("qx-wpa-seeds");
    const std::string daemon = root.path() + "/wlif0", client = root.path() + "/client";
    qxsim::WifiModel model(daemon);
    if (!model.start()) throw std::runtime_error("no WiFi model");
    for (int n = 0; n < 3; ++n)
        model.add_bss("bssid=00:11:22:33:44:0" + std::to_string(n) + "\nfreq=2437\nqual=0\nnoise=-92\nlevel=-6" +
                      std::to_string(n) + "\nflags=" + (n ? "[WPA2-PSK-CCMP][ESS]" : "[ESS]") + "\nssid=Net" +
                      std::to_string(n) + "\n");
    model.configure(0, {{"ssid", "\"Net1\""}, {"proto", "WPA2"}, {"key_mgmt", "WPA-PSK"}, {"pairwise", "CCMP"}});
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{}, it{};
    me.sun_family = it.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", client.c_str());
    std::snprintf(it.sun_path, sizeof it.sun_path, "%s", daemon.c_str());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&it), sizeof it) != 0)
        throw std::runtime_error("the WiFi model does not answer");
    auto record = [](const std::string& r) {
        return std::string{static_cast<char>(r.size() & 0xff), static_cast<char>(r.size() >> 8)} + r;
    };
    auto ask = [&](const std::string& cmd) {
        char buf[4096];
        if (send(s, cmd.data(), cmd.size(), 0) < 0) throw std::runtime_error("the WiFi model does not answer");
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        return record(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
    };
    std::string scan;
    for (int n = 0; n <= 10; ++n) scan += ask("BSS " + std::to_string(n));
    std::string list = ask("LIST_NETWORKS");
    for (const char* field : {"proto", "key_mgmt", "pairwise"}) list += ask(std::string("GET_NETWORK 0 ") + field);
    put(out / "scan", std::string{1, 0} + scan);
    put(out / "networks", std::string{2, 0} + list);
    // Join scan entry 2 (a WPA2 network): a new network, its settings, its selection.
    std::string join = scan + ask("LIST_NETWORKS") + ask("ADD_NETWORK");
    for (const char* set : {"ssid \"Net2\"", "key_mgmt WPA-PSK", "proto WPA2", "pairwise CCMP", "psk \"a passphrase\""})
        join += ask(std::string("SET_NETWORK 1 ") + set);
    put(out / "scan-and-join", std::string{5, 2} + join + ask("SELECT_NETWORK 1"));
    put(out / "disable", std::string{0x10, 0} + ask("DISABLE_NETWORK 0"));
    close(s);
    model.stop();
    put(out / "events", std::string{0x20, 0} + record("CTRL-EVENT-SCAN-RESULTS ") +
                            record("CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:02 completed [id=1 id_str=]") +
                            record("CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:02 reason=3") +
                            record("WPS-AP-AVAILABLE"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-fuzz-seeds CORPUS_DIR\n");
        return 2;
    }
    try {
        containers(fs::path(argv[1]));
        packages(fs::path(argv[1]) / "package");
        board_files(fs::path(argv[1]));
        udf_discs(fs::path(argv[1]) / "dc_udf");
        usb_descriptors(fs::path(argv[1]) / "dc_usb_descriptors");
        board_proc_files(fs::path(argv[1]) / "board_proc_files");
        ir_keys(fs::path(argv[1]) / "ir_key_records");
        cc_blocks(fs::path(argv[1]) / "cc_rpc_queue_blocks");
        http_answers(fs::path(argv[1]) / "ou_server_http");
        link_dump(fs::path(argv[1]) / "netmgr_link");
        netmgr_files(fs::path(argv[1]) / "netmgr_files");
        wpa_replies(fs::path(argv[1]) / "netmgr_wpa_replies");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
