#include "support/package_fixture.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "support/board_fixture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace qxtest {

TreeFile burner_file(const std::string& script) { return {"indep_rootfs/OU_tools/OU_Burner", script, 0755}; }

void write_tree(const std::string& stage, const PackageSpec& desc) {
    auto put = [&](const std::string& rel, const std::string& content, mode_t mode) {
        fs::path p = fs::path(stage) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + p.string());
        fs::permissions(p, static_cast<fs::perms>(mode));
    };
    if (desc.version) put("version_info", *desc.version, 0644);
    for (const auto& f : desc.files) put(f.path, f.content, f.mode);
    for (const auto& [rel, source] : desc.copies) {
        fs::path p = fs::path(stage) / rel;
        fs::create_directories(p.parent_path());
        fs::copy_file(source, p, fs::copy_options::overwrite_existing);
    }
}

std::vector<std::string> tree_operands(const PackageSpec& desc) {
    std::vector<std::string> ops;
    if (desc.version) ops.push_back("./version_info");
    std::set<std::string> tops;
    for (const auto& f : desc.files) tops.insert("./" + f.path.substr(0, f.path.find('/')));
    for (const auto& c : desc.copies) tops.insert("./" + c.first.substr(0, c.first.find('/')));
    tops.erase("./version_info");
    ops.insert(ops.end(), tops.begin(), tops.end());
    return ops;
}

std::string make_package(const std::string& pkgDir, const PackageSpec& desc,
                         const std::vector<std::string>& tarOptions) {
    fs::create_directories(pkgDir);
    std::string archive = fs::absolute(fs::path(pkgDir) / "ouimg.bin").string();
    TempDir stage("qxpkg");
    write_tree(stage.path(), desc);
    std::vector<std::string> argv = {find_program("tar")};
    argv.insert(argv.end(), tarOptions.begin(), tarOptions.end());
    for (const char* a : {"--sort=name", "-C"}) argv.push_back(a);
    argv.push_back(stage.path());
    argv.push_back("-cf");
    argv.push_back(archive);
    for (const auto& op : tree_operands(desc)) argv.push_back(op);
    run_tool(argv);
    return archive;
}

std::string find_program(const std::string& name) {
    std::string path = which(name);
    if (path.empty()) throw std::runtime_error("program not found: " + name);
    return path;
}

void run_tool(const std::vector<std::string>& argv, const std::string& cwd) {
    RunOptions opt;
    opt.cwd = cwd;
    RunResult r = run(argv, opt);
    if (r.status != 0 || r.timedOut)
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err + r.out);
}

}  // namespace qxtest
