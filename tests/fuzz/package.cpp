// The package archive "ouimg.bin" as it comes on a stick: its version read,
// its "indep_rootfs" tree extracted, and the whole-archive check a burn makes
// first. Nothing extracted may resolve outside the target, and nothing beside
// the target may change.
#include <filesystem>
#include <string>

#include "common/scratch_dir.h"
#include "upgrade/archive.h"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& p, const std::string& root) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(p, ec);
    const std::string s = real.string();
    return !ec && (s == root || s.starts_with(root + "/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::ScratchDir dir("package");
    if (dir.path().empty()) return 0;
    dir.put("ouimg.bin", std::string(reinterpret_cast<const char*>(data), size));
    std::error_code ec;
    fs::remove_all(dir.file("out"), ec);
    fs::remove_all(dir.file("beside"), ec);
    fs::create_directories(dir.file("out"));
    fs::create_directories(dir.file("beside"));
    const std::string archive = dir.file("ouimg.bin");

    QX_OU_Version v{};
    (void)read_version_info(archive.c_str(), &v);
    (void)extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 1);
    (void)verify_archive(archive.c_str(), nullptr);

    const std::string out = fs::canonical(dir.file("out")).string();
    for (auto it = fs::recursive_directory_iterator(out, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!inside(it->path(), out)) __builtin_trap();  // a link leads out of the target
    }
    if (!fs::is_empty(dir.file("beside"))) __builtin_trap();  // written beside the target
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != "ouimg.bin" && e.path().filename() != "out" && e.path().filename() != "beside")
            __builtin_trap();
    return 0;
}
