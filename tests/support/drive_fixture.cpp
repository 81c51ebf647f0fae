#include "support/drive_fixture.h"

#include <errno.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "dc/dev_manager.h"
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
        if (fs::read_symlink(e.path(), ec).string().rfind(root + "/", 0) == 0) {
            errno = EBUSY;
            return -1;
        }
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target, ec)) fs::remove_all(e.path(), ec);
    return 0;
}

const DevMgr_SysOps kOps = {fake_run, fake_mount, fake_umount2};

}  // namespace

std::string make_disc_image(const std::string& dir, const std::map<std::string, std::string>& files, bool udf) {
    const std::string tree = dir + "/tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& [name, content] : files) {
        fs::create_directories(fs::path(tree + "/" + name).parent_path());
        if (name.back() == '/') continue;
        std::ofstream(tree + "/" + name, std::ios::binary) << content;
    }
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
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& [file, content] : files) {
        fs::create_directories(fs::path(tree + "/" + file).parent_path());
        if (file.back() == '/') continue;
        std::ofstream(tree + "/" + file, std::ios::binary) << content;
    }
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

bool patch_image(const std::string& path, uint64_t offset, const std::string& bytes) {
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
    out.swap(g_state.calls);
    return out;
}

}  // namespace qxtest
