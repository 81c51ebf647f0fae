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
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/burn_fixture.h"
#include "support/capture.h"
#include "support/package_fixture.h"
#include "support/udf_image.h"
#include "support/uniimg_fixture.h"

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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
