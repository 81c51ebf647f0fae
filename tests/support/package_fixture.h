// Upgrade packages for tests: a package directory holding "ouimg.bin", made by
// GNU tar and gzip from a version and a tree, with "version_info" as the first
// member and every path beginning with "./", as the packaging tools make them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

// One file of a package tree, by its path below the package root
// ("indep_rootfs/OU_tools/OU_Burner", "uniimg/uniimg.bin", ...).
struct TreeFile {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};

struct PackageSpec {
    std::optional<std::string> version = "1 0";  // text of "version_info"; nullopt leaves it out
    std::vector<TreeFile> files;                 // the rest of the tree, any members
    // Members copied from files: (path below the package root, file to copy).
    std::vector<std::pair<std::string, std::string>> copies;
};

// The external burner of a package: an executable script at its usual place.
TreeFile burner_file(const std::string& script = "#!/bin/sh\necho burner \"$@\"\n");

// Writes the tree of SPEC ("version_info" included) below STAGE.
void write_tree(const std::string& stage, const PackageSpec& desc);

// The top-level names of SPEC as archive operands, "./version_info" first.
std::vector<std::string> tree_operands(const PackageSpec& desc);

// Writes PKG_DIR/ouimg.bin (made when missing) from SPEC with GNU tar and gzip;
// TAR_OPTIONS replace the default "--format=gnu -z". Returns the archive path.
std::string make_package(const std::string& pkgDir, const PackageSpec& desc,
                         const std::vector<std::string>& tarOptions = {"--format=gnu", "-z"});

// Absolute path of a program found on PATH (throws when there is none).
std::string find_program(const std::string& name);

// Runs ARGV (fork and exec) in CWD; throws with its output when it fails.
void run_tool(const std::vector<std::string>& argv, const std::string& cwd = "");

// Files that outside tools make alike every time are made once per build tree.
// MAKE writes them into the empty directory it is given, which is kept under
// the build directory (test-files/, named after a digest of RECIPE); this call
// and every later one with the same RECIPE copy its files into DIR (made when
// missing). RECIPE must name everything the files depend on: the tools'
// command lines, with the directory MAKE is given written as kMadeDir.
inline constexpr const char* kMadeDir = "@made@";
void made_once(const std::string& recipe, const std::string& dir,
               const std::function<void(const std::string& into)>& make);

// ARGV with every kMadeDir in its words replaced by DIR.
std::vector<std::string> in_made_dir(std::vector<std::string> argv, const std::string& dir);

}  // namespace qxtest
