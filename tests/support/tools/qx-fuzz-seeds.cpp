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
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "multicpu/cc_internal.h"
#include "sim/tools/lib/remote.h"
#include "support/burn_fixture.h"
#include "support/capture.h"
#include "support/cpu1_fixture.h"
#include "support/package_fixture.h"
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
    put(out / "version_table" / "burn-board", block.substr(qxsim::kVtOffset, qxsim::kVtArea));
    const uint32_t chip = 64 * b.erase_size();
    std::string head(5, '\0');
    for (int i = 0; i < 4; ++i) head[static_cast<size_t>(i)] = static_cast<char>(chip >> (8 * i));
    put(out / "mtdparts" / "burn-board", head + '\1' + qxtest::slurp(b.dir() + "/proc/cmdline"));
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
