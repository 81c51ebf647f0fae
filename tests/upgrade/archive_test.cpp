// The package archive reader against archives made by real tools: versions,
// extraction of the "indep_rootfs" tree, and hostile archives.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/upgrade_support.h"
#include "support/package_fixture.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "upgrade/archive.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

// Writes S to P byte for byte and truncates any earlier content; binary mode keeps NUL and CR
// bytes unchanged, which matters for the random-byte "archive".
void spit(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

using outest::random_bytes;

// Every path below ROOT with its type and content, for before/after checks.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> m;
    // The iterator does not follow directory symlinks by default, so a link that points out of
    // ROOT is recorded as a link and its target is never walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        std::string v;
        // symlink_status looks at the entry itself, so a link is recorded as "l:" with its target
        // text, not as the content it leads to; anything neither a link nor a regular file
        // (directories, FIFOs) becomes "d".
        auto type = it->symlink_status().type();
        if (type == fs::file_type::symlink) v = "l:" + fs::read_symlink(p).string();
        else if (type == fs::file_type::regular) v = "f:" + slurp(p);
        else v = "d";
        // Keys are relative to ROOT, so two trees in different places compare equal when their
        // layout, link targets and file contents match; modes and times are not recorded.
        m[p.lexically_relative(root).string()] = v;
    }
    return m;
}

// Lets tests check that extraction leaves the process's working directory where it found it, on
// success and on failure alike.
std::string cwd() { return fs::current_path().string(); }

// A package tree with a burner and a member large enough that a cut archive
// fails inside it.
PackageSpec sample_spec() {
    PackageSpec desc;
    desc.version = "3 7";
    // Seeded random bytes barely compress, so the gzip archive stays about as large as this
    // member, and cutting the file in half lands inside it rather than in trailing padding.
    desc.files = {burner_file(), {"indep_rootfs/lib/data.bin", random_bytes(256 * 1024, 1)}};
    return desc;
}

// Python script taking the stage directory, the output path, then relative names: each member is
// stored deflated under "./" plus its name, and the file's Unix mode goes into the upper 16 bits
// of external_attr so the burner keeps its execute bit.
const char* kZipWithDotSlash = R"(
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for rel in sys.argv[3:]:
        info = zipfile.ZipInfo("./" + rel)
        info.external_attr = (os.stat(os.path.join(stage, rel)).st_mode & 0xFFFF) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, rel), "rb") as f:
            z.writestr(info, f.read())
)";

// One way of building an archive, with the status that read_version_info and extract_indep_rootfs
// must each return for what it builds.
struct Kind {
    const char* name;
    std::function<void(const std::string& stage, const std::string& out)> make;
    QX_Status version;
    QX_Status extract;
};

// Runs tar with STAGE as its directory and the members given as "./version_info" and
// "./indep_rootfs", so member names carry the "./" prefix and version_info is written first.
void tar_kind(const std::string& stage, const std::string& out, std::vector<std::string> opts) {
    std::vector<std::string> argv = {find_program("tar")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"-C", stage, "-cf", out, "./version_info", "./indep_rootfs"});
    run_tool(argv);
}

}  // namespace

// Info-ZIP stores names without the "./" prefix, so, as with "name without ./" in
// HostileArchivesStayInsideTarget, neither version_info nor the tree is recognised: the version
// fails and extraction reports NO_ROOTFS.
TEST(PackageArchive, KindsOfArchive) {
    const std::vector<Kind> kinds = {
        {"gnu tar gzip", [](auto& s, auto& o) { tar_kind(s, o, {"--format=gnu", "-z"}); }, QX_OK, QX_OK},
        {"pax gzip", [](auto& s, auto& o) { tar_kind(s, o, {"--format=pax", "-z"}); }, QX_OK, QX_OK},
        {"plain tar", [](auto& s, auto& o) { tar_kind(s, o, {"--format=gnu"}); }, QX_OK, QX_OK},
        {"zip with ./ names",
         [](auto& s, auto& o) {
             run_tool({find_program("python3"), "-c", kZipWithDotSlash, s, o, "version_info",
                       "indep_rootfs/OU_tools/OU_Burner", "indep_rootfs/lib/data.bin"});
         },
         QX_OK, QX_OK},
        {"Info-ZIP zip",
         [](auto& s, auto& o) { run_tool({find_program("zip"), "-qr", o, "version_info", "indep_rootfs"}, s); },
         QX_OU_ERR_IMAGE_ACCESS, QX_OU_ERR_NO_ROOTFS},
        {"bzip2 tar", [](auto& s, auto& o) { tar_kind(s, o, {"-j"}); }, QX_OU_ERR_IMAGE_ACCESS,
         QX_OU_ERR_IMAGE_ACCESS},
        {"truncated gzip tar",
         [](auto& s, auto& o) {
             // version_info is the first member, so it still reads after the cut (QX_OK) while
             // extraction runs into the cut inside data.bin and fails.
             tar_kind(s, o, {"--format=gnu", "-z"});
             fs::resize_file(o, fs::file_size(o) / 2);
         },
         QX_OK, QX_OU_ERR_IMAGE_ACCESS},
        {"random bytes", [](auto&, auto& o) { spit(o, random_bytes(100000, 2)); }, QX_OU_ERR_IMAGE_ACCESS,
         QX_OU_ERR_IMAGE_ACCESS},
    };
    const PackageSpec desc = sample_spec();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // A fresh directory per kind keeps one kind's output from satisfying the next kind's
        // checks.
        TempDir dir("qxarc");
        write_tree(dir.file("stage"), desc);
        fs::create_directories(dir.file("out"));
        std::string archive = dir.file("ouimg.bin");
        k.make(dir.file("stage"), archive);

        // Zero-initialised so that a failing read leaves a known value in v.
        QX_OU_Version v{};
        EXPECT_EQ(read_version_info(archive.c_str(), &v), k.version);
        if (k.version == QX_OK) {
            EXPECT_EQ(QX_OU_VersionNumber(v), QX_OU_VersionNumber({7, 3}));
        }

        EXPECT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 0), k.extract);
        if (k.extract == QX_OK) {
            // The extracted tree must match the staged one entry for entry, link targets and file
            // contents included.
            EXPECT_EQ(snapshot(dir.file("out/indep_rootfs")), snapshot(dir.file("stage/indep_rootfs")));
        }
    }
}

TEST(PackageArchive, VersionInfoContents) {
    struct Case {
        std::string text;
        QX_Status result;
        uint32_t major, minor;
    };
    // Rules shown by the cases: two unsigned 32-bit decimals separated by any whitespace, with a
    // trailing newline allowed. A single number, empty text, non-digits, 4294967296 (one past the
    // largest 32-bit value) and a minus sign are refused. So is leading whitespace that pushes the
    // numbers past QX_OU_VERSION_INFO_MAX bytes. On every refusal major and minor must remain 0.
    const std::vector<Case> cases = {
        {"3 7", QX_OK, 3, 7},
        {"3\n7\n", QX_OK, 3, 7},
        {"4294967295\t0", QX_OK, 4294967295u, 0},
        {"3", QX_OU_ERR_IMAGE_ACCESS, 0, 0},
        {"", QX_OU_ERR_IMAGE_ACCESS, 0, 0},
        {"x y", QX_OU_ERR_IMAGE_ACCESS, 0, 0},
        {"4294967296 1", QX_OU_ERR_IMAGE_ACCESS, 0, 0},
        {"3 -7", QX_OU_ERR_IMAGE_ACCESS, 0, 0},
        {std::string(QX_OU_VERSION_INFO_MAX, ' ') + "3 7", QX_OU_ERR_IMAGE_ACCESS, 0, 0},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters go into the trace, so the padded case does not flood the
        // failure output.
        SCOPED_TRACE("version_info: \"" + c.text.substr(0, 20) + "\"");
        TempDir dir("qxver");
        PackageSpec desc;
        desc.version = c.text;
        std::string archive = make_package(dir.path(), desc);
        QX_OU_Version v{};
        EXPECT_EQ(read_version_info(archive.c_str(), &v), c.result);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
    }
}

// With no member named exactly version_info, the reader still returns QX_OK with 9 9, the content
// of "version_info.old", and not 1 1 from "version_infoX/v"; version is nullopt, so no plain
// version_info member is added.
TEST(PackageArchive, FirstMemberNamedVersionInfoDecidesAndMissingOneFails) {
    TempDir dir("qxver");
    PackageSpec desc;
    desc.version = std::nullopt;
    desc.files = {{"version_info.old", "9 9"}, {"version_infoX/v", "1 1"}};
    std::string archive = make_package(dir.path(), desc);
    QX_OU_Version v{};
    EXPECT_EQ(read_version_info(archive.c_str(), &v), QX_OK);
    EXPECT_EQ(QX_OU_VersionNumber(v), QX_OU_VersionNumber({9, 9}));

    desc.files = {burner_file()};
    archive = make_package(dir.path(), desc);
    // Only the burner is left, so no member qualifies; a missing archive file gets the same
    // status, so a caller cannot tell the two apart by status.
    EXPECT_EQ(read_version_info(archive.c_str(), &v), QX_OU_ERR_IMAGE_ACCESS);
    EXPECT_EQ(read_version_info(dir.file("missing.bin").c_str(), &v), QX_OU_ERR_IMAGE_ACCESS);
}

TEST(PackageArchive, ExtractedBurnerRunsAndWorkingDirectoryStays) {
    TempDir dir("qxext");
    PackageSpec desc;
    // "indep_rootfs_not" shares the tree's name as a prefix and "uniimg" sits beside it; neither
    // may land in out.
    desc.files = {burner_file("#!/bin/sh\necho ran \"$1\"\n"), {"indep_rootfs/etc/conf", "a=1\n"},
                  {"indep_rootfs_not/x", "no"}, {"uniimg/uniimg.bin", "container"}};
    std::string archive = make_package(dir.file("pkg"), desc);
    fs::create_directories(dir.file("out"));
    const std::string before = cwd();

    ASSERT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 0), QX_OK);
    EXPECT_EQ(cwd(), before);
    // The argument is echoed back, which proves the extracted script kept both its content and its
    // execute bit.
    RunResult r = run({dir.file("out/indep_rootfs/OU_tools/OU_Burner"), "pkg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran pkg\n");
    EXPECT_EQ(slurp(dir.file("out/indep_rootfs/etc/conf")), "a=1\n");
    // Only the rootfs tree lands, and nothing lands relative to the caller.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.file("out")), {}),
              std::vector<fs::path>{dir.file("out/indep_rootfs")});
    // Nothing may be extracted relative to the caller's working directory.
    EXPECT_FALSE(fs::exists(fs::path(before) / "indep_rootfs"));

    // Failures leave the working directory as well.
    EXPECT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("none").c_str(), 0), QX_OU_ERR_IMAGE_ACCESS);
    EXPECT_EQ(extract_indep_rootfs(dir.file("none.bin").c_str(), dir.file("out").c_str(), 0),
              QX_OU_ERR_IMAGE_ACCESS);
    EXPECT_EQ(cwd(), before);
}

TEST(PackageArchive, RelativeTargetResolvesAgainstWorkingDirectory) {
    TempDir dir("qxrel");
    PackageSpec desc;
    desc.files = {burner_file()};
    std::string archive = make_package(dir.file("pkg"), desc);
    fs::create_directories(dir.file("out"));
    const fs::path before = fs::current_path();
    // "./pkg/../out" only resolves to dir/out relative to this directory; pkg exists because
    // make_package created it.
    fs::current_path(dir.path());
    QX_Status st = extract_indep_rootfs(archive.c_str(), "./pkg/../out", 1);
    // The previous directory is restored before any EXPECT, and the status is held in st, so a
    // failing check cannot leave later tests running from dir.
    fs::current_path(before);
    EXPECT_EQ(st, QX_OK);
    EXPECT_TRUE(fs::exists(dir.file("out/indep_rootfs/OU_tools/OU_Burner")));
}

// Directories get the times and modes the archive gives them once everything
// below them has landed, a read-only one too.
TEST(PackageArchive, DirectoriesTakeTheirTimesAndModesFromTheArchive) {
    TempDir dir("qxdirs");
    PackageSpec desc;
    desc.files = {burner_file(), {"indep_rootfs/etc/conf", "a=1\n"}};
    const std::string archive =
        make_package(dir.file("pkg"), desc, {"--format=gnu", "-z", "--mtime=@981173106", "--mode=a-w"});
    fs::create_directories(dir.file("out"));
    ASSERT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 1), QX_OK);
    for (const std::string d : {"indep_rootfs", "indep_rootfs/etc", "indep_rootfs/OU_tools"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.file("out/" + d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mtime, 981173106) << d;
        // Directories stored with mode 0755 lose their write bits under a-w and must come out as
        // 0555.
        EXPECT_EQ(st.st_mode & 07777, 0555u) << d;
    }
    // The file inside the read-only etc still has its content, so it was written before its
    // directory's mode was applied.
    EXPECT_EQ(slurp(dir.file("out/indep_rootfs/etc/conf")), "a=1\n");
}

TEST(PackageArchive, WithoutRootfsTargetUntouchedAndEarlierTreeReplaced) {
    TempDir dir("qxnoroot");
    fs::create_directories(dir.file("out/indep_rootfs/OU_tools"));
    spit(dir.file("out/indep_rootfs/OU_tools/OU_Burner"), "old burner");
    spit(dir.file("out/keep"), "keep");
    const auto before = snapshot(dir.file("out"));

    PackageSpec none;
    // "indep_rootfsX/a" only starts with the tree's name, so this package has no rootfs tree at
    // all.
    none.files = {{"uniimg/uniimg.bin", "x"}, {"indep_rootfsX/a", "x"}};
    std::string archive = make_package(dir.file("pkg1"), none);
    EXPECT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 0), QX_OU_ERR_NO_ROOTFS);
    // The refused extraction must leave the target exactly as it was, old burner included.
    EXPECT_EQ(snapshot(dir.file("out")), before);

    // A package whose tree lacks a burner must not leave the old one to run.
    PackageSpec noBurner;
    noBurner.files = {{"indep_rootfs/readme", "new"}};
    archive = make_package(dir.file("pkg2"), noBurner);
    // A successful extraction replaces out/indep_rootfs as a whole: the earlier OU_tools directory
    // disappears, while siblings of the tree such as out/keep stay.
    EXPECT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 0), QX_OK);
    EXPECT_FALSE(fs::exists(dir.file("out/indep_rootfs/OU_tools")));
    EXPECT_EQ(slurp(dir.file("out/indep_rootfs/readme")), "new");
    EXPECT_EQ(slurp(dir.file("out/keep")), "keep");
}

namespace {

// Writes pax tars from rows of (name, type, link, data); an argument "@PATH"
// begins the next archive. Types: f file, d directory, l symbolic link, h hard link.
const char* kTarsFromRows = R"(
import io, sys, tarfile
archives, rows = [], None
for arg in sys.argv[1:]:
    if arg.startswith("@"):
        rows = []
        archives.append((arg[1:], rows))
    else:
        rows.append(arg)
for out, rows in archives:
    with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as t:
        for i in range(0, len(rows), 4):
            name, kind, link, data = rows[i:i + 4]
            info = tarfile.TarInfo(name)
            info.mode = 0o755 if kind == "d" else 0o644
            info.type = {"f": tarfile.REGTYPE, "d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE,
                         "h": tarfile.LNKTYPE}[kind]
            info.linkname = link
            payload = data.encode()
            info.size = len(payload)
            t.addfile(info, io.BytesIO(payload) if payload else None)
)";

// One member for kTarsFromRows, passed as four arguments in this order; link is read only for "l"
// and "h" rows, and empty data writes no payload.
struct Row {
    std::string name, type, link, data;
};

}  // namespace

TEST(PackageArchive, HostileArchivesStayInsideTarget) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        QX_Status result;
    };
    // Names that climb out, and links or hard links whose target resolves outside out, fail with
    // IMAGE_ACCESS; names outside "./indep_rootfs/" (absolute or without "./") are not the tree,
    // hence NO_ROOTFS. In "links chained back out", sub/up leads to out, d leads through it to
    // out, and l = d/.. resolves to the case directory above out. The nested link's
    // "../../../../etc/passwd" stays within out from a/b/c, but from indep_rootfs, where the hard
    // link lands, it climbs three levels past out.
    const std::vector<Case> cases = {
        {"climbing name", {{"./indep_rootfs/../../x", "f", "", "pwned"}}, QX_OU_ERR_IMAGE_ACCESS},
        {"absolute name", {{"/aindep_rootfs/x", "f", "", "pwned"}}, QX_OU_ERR_NO_ROOTFS},
        {"name without ./", {{"indep_rootfs/x", "f", "", "pwned"}}, QX_OU_ERR_NO_ROOTFS},
        {"link to outside, file through it",
         {{"./indep_rootfs/l", "l", "{dir}/outside", ""}, {"./indep_rootfs/l/x", "f", "", "pwned"}},
         QX_OU_ERR_IMAGE_ACCESS},
        {"relative link climbing out, file through it",
         {{"./indep_rootfs/l", "l", "../../outside", ""}, {"./indep_rootfs/l/x", "f", "", "pwned"}},
         QX_OU_ERR_IMAGE_ACCESS},
        {"links chained back out",
         {{"./indep_rootfs/sub/", "d", "", ""},
          {"./indep_rootfs/sub/up", "l", "../..", ""},
          {"./indep_rootfs/d", "l", "sub/up", ""},
          {"./indep_rootfs/l", "l", "d/..", ""}},
         QX_OU_ERR_IMAGE_ACCESS},
        {"absolute hard link carrying data", {{"./indep_rootfs/h", "h", "{dir}/outside/victim", "pwned"}},
         QX_OU_ERR_IMAGE_ACCESS},
        {"climbing hard link", {{"./indep_rootfs/h", "h", "./indep_rootfs/../../outside/victim", "pwned"}},
         QX_OU_ERR_IMAGE_ACCESS},
        {"hard link to a member outside the tree",
         {{"./other", "f", "", "x"}, {"./indep_rootfs/h", "h", "./other", ""}}, QX_OU_ERR_IMAGE_ACCESS},
        {"hard link to a nested link that climbs out from where it lands",
         {{"./indep_rootfs/a/b/c/l", "l", "../../../../etc/passwd", ""},
          {"./indep_rootfs/h", "h", "./indep_rootfs/a/b/c/l", ""}},
         QX_OU_ERR_IMAGE_ACCESS},
        {"links and hard links that stay inside",
         {{"./indep_rootfs/bin/busybox", "f", "", "bb"},
          {"./indep_rootfs/bin/sh", "l", "busybox", ""},
          {"./indep_rootfs/lib/up", "l", "../bin/busybox", ""},
          {"./indep_rootfs/top", "l", "../indep_rootfs/bin", ""},
          {"./indep_rootfs/bin/hard", "h", "./indep_rootfs/bin/busybox", ""}},
         QX_OK},
    };
    // Every case in a directory of its own; "{dir}" in a row stands for it.
    TempDir top("qxhostile");
    // All archives come from one interpreter run, each begun by its "@path" argument.
    std::vector<std::string> argv = {find_program("python3"), "-c", kTarsFromRows};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string dir = top.file("case" + std::to_string(i));
        fs::create_directories(dir + "/out");
        fs::create_directories(dir + "/outside");
        spit(dir + "/outside/victim", "victim");
        argv.push_back("@" + dir + "/ouimg.bin");
        for (const auto& r : cases[i].rows) {
            for (std::string f : {r.name, r.type, r.link, r.data}) {
                // Replaces the first "{dir}" (5 characters) with the case's directory, so absolute
                // link targets point at that case's own "outside" folder.
                if (auto at = f.find("{dir}"); at != std::string::npos) f.replace(at, 5, dir);
                argv.push_back(f);
            }
        }
    }
    run_tool(argv);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string dir = top.file("case" + std::to_string(i));
        // The snapshot covers the whole case directory, including ouimg.bin and outside/victim.
        const auto before = snapshot(dir);

        EXPECT_EQ(extract_indep_rootfs((dir + "/ouimg.bin").c_str(), (dir + "/out").c_str(), 0), c.result);
        auto after = snapshot(dir);
        // Entries under out/ are dropped, since extraction may change them; everything else must
        // be byte-for-byte unchanged.
        std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("out/"); });
        EXPECT_EQ(after, before);
        // The "absolute name" case must not have written anything at the file system root.
        EXPECT_FALSE(fs::exists("/aindep_rootfs"));
        // Nothing extracted resolves outside the target.
        const fs::path out = fs::canonical(dir + "/out");
        for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
            std::error_code ec;
            // weakly_canonical resolves every link on the path, following dangling ones as far as
            // they exist; an error counts as a failure.
            const fs::path real = fs::weakly_canonical(it->path(), ec);
            EXPECT_TRUE(!ec && real.string().starts_with(out.string())) << it->path() << " -> " << real;
        }
        if (c.result == QX_OK) {
            // lib/up reaches busybox through "../bin/busybox", and the hard link shares busybox's
            // inode, giving a link count of 2.
            EXPECT_EQ(slurp(dir + "/out/indep_rootfs/lib/up"), "bb");
            EXPECT_EQ(fs::hard_link_count(dir + "/out/indep_rootfs/bin/hard"), 2u);
        } else {
            // A link leading out of the target is never made.
            EXPECT_FALSE(fs::is_symlink(dir + "/out/indep_rootfs/l"));
        }
    }
}

// "ouimg.bin" as a FIFO nobody writes to, or a directory: refused at once.
TEST(PackageArchive, OnlyARegularFileIsRead) {
    TempDir dir("qxfifo");
    fs::create_directories(dir.file("out"));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir.file("directory"));
    for (const std::string& path : {fifo, dir.file("directory")}) {
        SCOPED_TRACE(path);
        // Opening a FIFO for reading blocks until a writer appears, so the calls run on another
        // thread and a blocked open hangs only that thread, not the test.
        auto calls = std::async(std::launch::async, [&] {
            QX_OU_Version v{};
            QX_Status version = read_version_info(path.c_str(), &v);
            QX_Status extract = extract_indep_rootfs(path.c_str(), dir.file("out").c_str(), 1);
            return std::make_pair(version, extract);
        });
        if (calls.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader blocked on " << path;
            // Watchdog: writers let the blocked opens go.
            while (calls.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                // With O_NONBLOCK a write-open succeeds only while a reader is waiting, and
                // closing at once gives that reader end of file; the loop repeats because both
                // calls can block in turn.
                int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        // get() is reached only once the future is ready, so it does not block.
        const auto [version, extract] = calls.get();
        EXPECT_EQ(version, QX_OU_ERR_IMAGE_ACCESS);
        EXPECT_EQ(extract, QX_OU_ERR_IMAGE_ACCESS);
    }
}

// A file member that fails to be extracted (a package cut short inside it, a
// file system that fills up) leaves no file under its name that looks
// complete; the members before it stay.
TEST(PackageArchive, AMemberThatFailsLeavesNoFileBehind) {
    PackageSpec desc;
    desc.files = {{"indep_rootfs/OU_tools/0-first", "first\n"},
                  {"indep_rootfs/OU_tools/OU_Burner", random_bytes(6 << 20, 7)}};
    // --sort=name puts "0-first" before "OU_Burner" ('0' sorts before 'O'), so the first file is
    // complete before the burner fails.
    const std::vector<std::string> sorted = {"--format=gnu", "-z", "--sort=name"};
    // Checks that the first file is intact and is the only entry in OU_tools: no partial burner
    // and no temporary file under another name.
    auto left_behind = [](const std::string& out) {
        EXPECT_EQ(slurp(out + "/indep_rootfs/OU_tools/0-first"), "first\n");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out + "/indep_rootfs/OU_tools")) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"0-first"});
    };
    {
        SCOPED_TRACE("the package cut short inside the burner");
        TempDir dir("qxcut");
        const std::string archive = make_package(dir.file("pkg"), desc, sorted);
        ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(fs::file_size(archive) * 7 / 10)), 0);
        fs::create_directories(dir.file("out"));
        EXPECT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 1), QX_OU_ERR_IMAGE_ACCESS);
        left_behind(dir.file("out"));
    }
    in_sandbox([&] {
        SCOPED_TRACE("a 4 MiB file system");
        const std::string archive = make_package("/tmp/pkg", desc, sorted);
        fs::create_directories("/tmp/small");
        // A tmpfs capped at 4 MiB runs out of space partway through the burner.
        ASSERT_EQ(mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=4m"), 0);
        EXPECT_EQ(extract_indep_rootfs(archive.c_str(), "/tmp/small", 1), QX_OU_ERR_IMAGE_ACCESS);
        left_behind("/tmp/small");
    });
}

// Member names are outside text: the extraction's lines show their control
// characters escaped.
TEST(PackageArchive, MemberNamesReachTheConsoleEscaped) {
    TempDir dir("qxesc");
    PackageSpec desc;
    // The name holds a screen-clearing escape, CR, LF and text shaped like a second "x
    // ./indep_rootfs/..." extraction line, which a raw console would show as if real.
    desc.files = {burner_file(), {"indep_rootfs/\x1b[2Jwiped\r\nx ./indep_rootfs/fake", "x\n"}};
    const std::string archive = make_package(dir.file("pkg"), desc);
    fs::create_directories(dir.file("out"));
    const std::string log = dir.file("log");
    {
        FdCapture capture(log);
        // The capture ends with this scope, so the log is complete before it is read.
        EXPECT_EQ(extract_indep_rootfs(archive.c_str(), dir.file("out").c_str(), 0), QX_OK);
    }
    const std::string out = slurp(log);
    // Each control byte appears as \x plus two upper-case hex digits (ESC as \x1B, CR as \x0D, LF
    // as \x0A), so the only real newline is the one ending the line.
    EXPECT_TRUE(contains_in_order(out, {"x ./indep_rootfs/\\x1B[2Jwiped\\x0D\\x0Ax ./indep_rootfs/fake\n"})) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

// The bytes this process has read so far (read and pread alike).
uint64_t bytes_read() {
    // rchar counts bytes passed through read-family calls, page-cache hits included, so it
    // measures what the process read whether or not the disk was touched.
    std::istringstream io(slurp("/proc/self/io"));
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The check of a whole package reads the archive to its end and no further: a
// long tail after a plain archive is not read, too much data after the end
// inside a compressed stream is refused, and a file larger than any package
// is refused before it is read.
TEST(PackageArchive, TheCheckStopsAtTheArchivesEnd) {
    TempDir dir("qxtail");
    PackageSpec desc;
    desc.files = {burner_file()};
    const std::string plain = make_package(dir.file("plain"), desc, {"--format=gnu"});
    const off_t size = static_cast<off_t>(fs::file_size(plain));
    // Extending with truncate leaves a sparse hole; reading to the end would add 256 MiB to rchar,
    // far above the 16 MiB bound.
    ASSERT_EQ(truncate(plain.c_str(), size + (off_t{256} << 20)), 0);  // a hole of 256 MiB behind it
    const uint64_t before = bytes_read();
    EXPECT_EQ(verify_archive(plain.c_str(), nullptr), QX_OK);
    EXPECT_LT(bytes_read() - before, uint64_t{16} << 20);

    // A gzip stream that goes on past the tar's end with more than padding.
    const std::string tar = slurp(dir.file("plain/ouimg.bin")).substr(0, static_cast<size_t>(size));
    const std::string stage = dir.file("stage");
    fs::create_directories(stage);
    // 2 MiB of zeros after the tar's end is more than its end padding, so the gzip stream carries
    // data past the archive's end.
    spit(stage + "/ouimg.bin", tar + std::string(2 << 20, '\0'));
    // -n leaves out name and time, so the output does not change between runs; gzip replaces the
    // file with ouimg.bin.gz.
    run_tool({find_program("gzip"), "-n", stage + "/ouimg.bin"});
    EXPECT_EQ(verify_archive((stage + "/ouimg.bin.gz").c_str(), nullptr), QX_OU_ERR_IMAGE_ACCESS);

    // Makes the file one byte over QX_OU_PACKAGE_MAX without writing data; the message must state
    // the limit as 4294967296 bytes.
    ASSERT_EQ(truncate(plain.c_str(), static_cast<off_t>(QX_OU_PACKAGE_MAX) + 1), 0);
    const std::string log = dir.file("log");
    {
        FdCapture capture(log);
        QX_OU_Version v{};
        EXPECT_EQ(read_version_info(plain.c_str(), &v), QX_OU_ERR_IMAGE_ACCESS);
        EXPECT_EQ(verify_archive(plain.c_str(), nullptr), QX_OU_ERR_IMAGE_ACCESS);
    }
    EXPECT_TRUE(contains_in_order(slurp(log), {"larger than the largest package (4294967296 bytes)"})) << slurp(log);
}
