/*
 * Supports disc-reader tests by building ISO images from file maps with genisoimage or xorriso,
 * and by reading and patching those images. It also starts and stops the drive layer around each
 * test and checks reads through the simulated drive's command journal. LoaderMounts installs fake
 * run, mount and umount2 operations into the device manager. These operations share g_state with
 * it, which holds the board directory, a failure switch and the recorded calls.
 */
#include "support/drive_fixture.h"

#include <errno.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "dc/dev_manager.h"
#include "dc/disc/atapi.h"
#include "sim/tools/lib/drive_board.h"
#include "sim/devices/drive.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace qxtest {

namespace {

struct State {
    std::mutex m;
    std::string board;
    bool fail = false;
    std::vector<std::string> calls;
};
State g_state;

void record(const std::string& call) {
    std::lock_guard<std::mutex> g(g_state.m);
    g_state.calls.push_back(call);
}

bool extract(const std::string& target) {
    // The board directory is copied under the lock and xorriso runs without it, so a slow
    // extraction does not hold up recording.
    std::string board;
    {
        std::lock_guard<std::mutex> g(g_state.m);
        if (g_state.fail) return false;
        board = g_state.board;
    }
    auto st = qxsim::drive::load(qxsim::drive::drive_dir(board) + "/state");
    auto r = run({"/usr/bin/xorriso", "-osirrox", "on", "-indev", st["image"], "-extract", "/", target});
    return r.status == 0;
}

int fake_run(const char* const argv[], const char*) {
    if (std::string(argv[0]) != "mount") return 0;  // the record of open files
    // argv[2], argv[5] and argv[6] become the type, device and mount point of the recorded line,
    // matching fake_mount's "mount TYPE DEV DIR".
    record(std::string("mount ") + argv[2] + " " + argv[5] + " " + argv[6]);
    return extract(argv[6]) ? 0 : 256;
}

int fake_mount(const char* source, const char* target, const char* type, unsigned long, const void*) {
    record(std::string("mount ") + type + " " + source + " " + target);
    return extract(target) ? 0 : -1;
}

int fake_umount2(const char* target, int) {
    record(std::string("umount ") + target);
    const std::string root = fs::absolute(target).lexically_normal().string();
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The prefix root + "/" matches only files below the mount point: /mnt/a does not catch
        // /mnt/ab/x, nor a descriptor on /mnt/a itself.
        if (fs::read_symlink(e.path(), ec).string().rfind(root + "/", 0) == 0) {
            errno = EBUSY;
            return -1;
        }
    }
    std::error_code ec;
    // A successful unmount empties the mount point but keeps the directory, so the next mount can
    // extract into it.
    for (const auto& e : fs::directory_iterator(target, ec)) fs::remove_all(e.path(), ec);
    return 0;
}

const DevMgr_SysOps kOps = {fake_run, fake_mount, fake_umount2};

}  // namespace

void write_tree(const std::string& tree, const std::map<std::string, std::string>& files) {
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& [name, content] : files) {
        // Parent directories are made before the '/' check, so "empty/" creates tree/empty,
        // because its parent_path drops the trailing separator.
        fs::create_directories(fs::path(tree + "/" + name).parent_path());
        if (name.back() == '/') continue;
        std::ofstream(tree + "/" + name, std::ios::binary) << content;
    }
}

std::string disc_pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Each byte is bits 16 to 23 of a linear congruential state started from the seed, so
        // equal seeds give equal contents.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

void DriveReaderTest::SetUp() {
    // The loader wait is set before ATAPI_Init and put back to 0, 0 after ATAPI_Deinit, so it
    // covers the drive layer's whole life in the test.
    ATAPI_SetLoaderWait(60, 1);
    ATAPI_Init();
}

void DriveReaderTest::TearDown() {
    ATAPI_Deinit();
    ATAPI_SetLoaderWait(0, 0);
}

void DriveReaderTest::insert(const std::string& img, const std::string& profile) {
    ASSERT_FALSE(img.empty());
    ATAPI_CloseDevice(kDrive);
    std::string err;
    ASSERT_TRUE(qxsim::drive_insert(board().dir(), img, {profile}, &err)) << err;
}

void DriveReaderTest::fault(const std::vector<std::string>& items) {
    std::string err;
    ASSERT_TRUE(qxsim::drive_fault(board().dir(), items, &err)) << err;
}

size_t DriveReaderTest::drive_commands() {
    std::istringstream lines(qxsim::drive_journal(board().dir()));
    size_t n = 0;
    for (std::string l; std::getline(lines, l);) ++n;
    qxsim::drive_clear_journal(board().dir());
    return n;
}

std::vector<std::string> DriveReaderTest::read12_counts() {
    std::vector<std::string> counts;
    std::istringstream lines(qxsim::drive_journal(board().dir()));
    for (std::string l; std::getline(lines, l);) {
        // Lines starting "a8 " are READ(12) commands; the 11 characters from offset 18 are their
        // sector count, such as "00 00 00 20".
        if (l.rfind("a8 ", 0) == 0) counts.push_back(l.substr(18, 11));
    }
    qxsim::drive_clear_journal(board().dir());
    return counts;
}

std::string DriveReaderTest::slurp(int handle, int32_t (*read)(int32_t, void*, uint32_t), int32_t (*close)(int32_t)) {
    if (handle < 0) return "<none>";
    std::string out;
    std::vector<char> buf(70000);
    for (;;) {
        const int32_t n = read(handle, buf.data(), static_cast<uint32_t>(buf.size()));
        if (n <= 0) {
            if (n < 0) out += "<error>";
            break;
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(close(handle), 0);
    return out;
}

void DriveReaderTest::check_read_and_seek(int h, int32_t (*read)(int32_t, void*, uint32_t),
                                          int64_t (*seek)(int32_t, int64_t, int), const std::string& data) {
    ASSERT_EQ(data.size(), 200000u);
    ASSERT_EQ(seek(h, 1000, 0), 1000);
    // Discards the journal so the counts below cover only the next read.
    read12_counts();
    std::vector<char> buf(100000);
    ASSERT_EQ(read(h, buf.data(), 100000), 100000);
    EXPECT_TRUE(std::string(buf.data(), buf.size()) == data.substr(1000, 100000));
    // With 2048-byte sectors, bytes 1000 to 100,999 span sectors 0 to 49: the partial sector 0,
    // then 32 sectors (0x20), then 17 (0x11).
    EXPECT_EQ(read12_counts(), (std::vector<std::string>{"00 00 00 01", "00 00 00 20", "00 00 00 11"}));
    // Whence 0 counts from the start, 1 from the current position and 2 from the end. After the
    // read the position is 101,000, so +10 gives 101,010. From the end, a positive offset counts
    // back, so 5 gives 199,995.
    EXPECT_EQ(seek(h, 10, 1), 101010);
    EXPECT_EQ(seek(h, 0, 2), 200000);
    EXPECT_EQ(read(h, buf.data(), 10), 0);
    EXPECT_EQ(seek(h, 5, 2), 199995);
    EXPECT_EQ(read(h, buf.data(), 100), 5);
    EXPECT_EQ(std::string(buf.data(), 5), data.substr(199995));
    // Targets past the end or before the start, and whence 3, give -1; the result 199,999 shows
    // that an offset of 1 from the end is allowed.
    EXPECT_EQ(seek(h, 200001, 0), -1);
    EXPECT_EQ(seek(h, -1, 0), -1);
    EXPECT_EQ(seek(h, 1, 2), 199999);
    EXPECT_EQ(seek(h, 0, 3), -1);
    EXPECT_EQ(seek(h, 0, 0), 0);
    EXPECT_EQ(read(h, buf.data(), 0), 0);
}

std::string make_disc_image(const std::string& dir, const std::map<std::string, std::string>& files, bool udf) {
    const std::string tree = dir + "/tree";
    write_tree(tree, files);
    const std::string img = dir + "/disc.iso";
    std::vector<std::string> argv = {"/usr/bin/genisoimage", "-quiet", "-R", "-o", img};
    if (udf) argv.push_back("-udf");
    argv.push_back(tree);
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? img : "";
}

std::string make_iso(const std::string& dir, const std::string& name, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& options, bool xorriso) {
    const std::string tree = dir + "/tree-" + name;
    write_tree(tree, files);
    const std::string img = dir + "/" + name;
    fs::remove(img);
    std::vector<std::string> argv;
    if (xorriso) {
        argv = {"/usr/bin/xorriso", "-as", "mkisofs", "-quiet"};
    } else {
        argv = {"/usr/bin/genisoimage", "-quiet"};
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-o");
    argv.push_back(img);
    argv.push_back(tree);
    auto r = run(argv, {{}, "", tree, std::chrono::milliseconds(60000)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? img : "";
}

std::string read_image(const std::string& path, uint64_t offset, size_t n) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
}

bool patch_image(const std::string& path, uint64_t offset, const std::string& bytes) {
    // Opening with in | out keeps an existing file untruncated, and the open fails when the file
    // is missing, which returns false.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) return false;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

LoaderMounts::LoaderMounts(const std::string& boardDir) {
    {
        std::lock_guard<std::mutex> g(g_state.m);
        g_state.board = boardDir;
        g_state.fail = false;
        g_state.calls.clear();
    }
    DevMgr_SetSysOps(&kOps);
}

LoaderMounts::~LoaderMounts() { DevMgr_SetSysOps(nullptr); }

void LoaderMounts::fail(bool on) {
    std::lock_guard<std::mutex> g(g_state.m);
    g_state.fail = on;
}

std::vector<std::string> LoaderMounts::take_calls() {
    std::lock_guard<std::mutex> g(g_state.m);
    std::vector<std::string> out;
    // Swapping hands over the calls and leaves the record empty in one locked step.
    out.swap(g_state.calls);
    return out;
}

}  // namespace qxtest
