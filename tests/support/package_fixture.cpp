/*
 * Builds upgrade-package archives and caches tool-made files for tests. make_package writes a
 * PackageSpec into a temporary stage with write_tree, then runs tar over the operands from
 * tree_operands, so "./version_info" comes first. run_tool throws with the tool's output on
 * failure. made_once keeps generated files under the build tree's test-files directory, named by
 * an FNV-1a digest of a recipe. It makes them in a temporary directory renamed into place, then
 * copies them into each caller's directory.
 */
#include "support/package_fixture.h"

#include <unistd.h>

#include <cstdio>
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
        // Permissions are set after the write, so the umask does not narrow the requested mode.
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
    // The top-level name is the part before the first '/', e.g. "indep_rootfs/OU_tools/OU_Burner"
    // gives "./indep_rootfs". The set sorts names and drops duplicates.
    for (const auto& f : desc.files) tops.insert("./" + f.path.substr(0, f.path.find('/')));
    for (const auto& c : desc.copies) tops.insert("./" + c.first.substr(0, c.first.find('/')));
    // Removed so that "./version_info" is named once, in the first place, even when a file or copy
    // lists it.
    tops.erase("./version_info");
    ops.insert(ops.end(), tops.begin(), tops.end());
    return ops;
}

std::string make_package(const std::string& pkgDir, const PackageSpec& desc,
                         const std::vector<std::string>& tarOptions) {
    fs::create_directories(pkgDir);
    // Made absolute so that it names the same file whichever directory tar works in.
    std::string archive = fs::absolute(fs::path(pkgDir) / "ouimg.bin").string();
    TempDir stage("qxpkg");
    write_tree(stage.path(), desc);
    std::vector<std::string> argv = {find_program("tar")};
    argv.insert(argv.end(), tarOptions.begin(), tarOptions.end());
    // --sort=name orders members within each directory by name, and -C makes tar read the operands
    // from the stage.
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

namespace {

// FNV-1a: the name of a recipe's directory; the recipe itself is kept beside
// the files and compared, so that two recipes of one digest never mix.
std::string digest(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    // 64-bit FNV-1a: each byte is XORed in, then the sum is multiplied by the FNV prime, wrapping
    // modulo 2^64.
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char b[17];
    // Always exactly 16 hex digits, zero-padded.
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

constexpr const char* kRecipeFile = ".recipe";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<std::string> in_made_dir(std::vector<std::string> argv, const std::string& dir) {
    const std::string token = kMadeDir;
    for (auto& word : argv)
        for (size_t at = word.find(token); at != std::string::npos; at = word.find(token, at + dir.size()))
            word.replace(at, token.size(), dir);
    return argv;
}

void made_once(const std::string& recipe, const std::string& dir,
               const std::function<void(const std::string& into)>& make) {
    const fs::path store = fs::path(QX_BUILD_DIR) / "test-files";
    const fs::path kept = store / digest(recipe);
    fs::create_directories(store);
    // The recipe file is written only after MAKE succeeds, so its presence marks a complete entry.
    if (!fs::exists(kept / kRecipeFile)) {
        // Made aside, then renamed into place whole: processes that make the
        // same files at once each make their own, and the first rename wins.
        // (A directory of mkdtemp's: process numbers repeat across the
        // sandboxes' process namespaces.)
        std::string part = (store / (kept.filename().string() + ".part-XXXXXX")).string();
        if (!mkdtemp(part.data())) throw std::runtime_error("mkdtemp " + part + " failed");
        const fs::path made = part;
        try {
            make(made.string());
            // Written inside the temporary directory, so the entry appears with its recipe in one
            // rename.
            std::ofstream(made / kRecipeFile, std::ios::binary) << recipe;
        } catch (...) {
            fs::remove_all(made);
            throw;
        }
        std::error_code ec;
        // Fails when another process already renamed its own copy into place. The later copy is
        // then thrown away.
        fs::rename(made, kept, ec);
        if (ec) fs::remove_all(made);
    }
    fs::create_directories(dir);
    // A different recipe with the same digest holds the entry, so the files are made straight into
    // DIR, uncached.
    if (read_all(kept / kRecipeFile) != recipe) {
        make(dir);  // another recipe of the same digest holds the place
        return;
    }
    // Copies every kept entry except the recipe, recursively, overwriting files already in DIR.
    for (const auto& e : fs::directory_iterator(kept))
        if (e.path().filename() != kRecipeFile)
            fs::copy(e.path(), fs::path(dir) / e.path().filename(),
                     fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

}  // namespace qxtest
