// Device control's file, directory and sector utilities and its file readers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dc/DC_Api_files.h"
#include "dc/DC_uri.h"
#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "sim/tools/lib/drive_board.h"
#include "support/capture.h"
#include "support/drive_fixture.h"
#include "support/osal_fixture.h"

namespace fs = std::filesystem;

namespace {

using qxtest::kDrive;

TEST(DcFiles, JoinPath) {
    struct Case {
        const char* dir;
        const char* name;
        const char* want;  // nullptr: no path
    };
    const std::string longDir(1020, 'd');
    const Case cases[] = {
        {"/a/", "//b", "/a/b"}, {nullptr, "b", "/b"}, {"/a", "b", "/a/b"}, {"", "b", "/b"},
        {"/a", ".", nullptr},   {"/a", "..", nullptr}, {"/a", "...", "/a/..."},
        {longDir.c_str(), "abc", nullptr},  // 1025 bytes with the terminator: refused, not cut
    };
    for (const auto& c : cases) {
        // Cases show the join: slashes between dir and name collapse, a null or empty dir gives a
        // path from root, "." and ".." give nullptr while "..." is kept.
        char* got = DC_JoinPath(c.dir, c.name);
        if (c.want) {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.want);
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
        }
        // free(nullptr) does nothing, so one free covers both branches.
        std::free(got);
    }
    // 1020 + 1 + 2 = 1023 characters plus the terminator is 1024 bytes, the longest join that
    // still fits.
    char* fits = DC_JoinPath(longDir.c_str(), "ab");
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(std::strlen(fits), 1023u);
    std::free(fits);
    // The result points at the last character when it matches and is nullptr otherwise, including
    // for a null string.
    EXPECT_STREQ(DC_EndsWithChar("ab/", '/'), "/");
    EXPECT_EQ(DC_EndsWithChar("a/b", '/'), nullptr);
    EXPECT_EQ(DC_EndsWithChar(nullptr, '/'), nullptr);
}

TEST(DcFiles, CreateAndRemove) {
    // The pid keeps concurrent runs apart; remove_all first clears anything left by a failed run.
    const fs::path root = fs::temp_directory_path() / ("dcfiles-" + std::to_string(getpid()));
    fs::remove_all(root);
    const std::string r = root.string();
    EXPECT_EQ(QX_DC_CreateDir((r + "/x/y/z").c_str()), 0);
    // Creating an existing tree again succeeds, and below, doubled and trailing slashes are
    // accepted.
    EXPECT_EQ(QX_DC_CreateDir((r + "/x/y/z").c_str()), 0);
    EXPECT_EQ(QX_DC_CreateDir((r + "/a//b/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(r + "/a/b"));
    EXPECT_EQ(QX_DC_CreateDir((r + "/" + std::string(1100, 'p')).c_str()), static_cast<int32_t>(QX_ERR_FAILED));
    std::ofstream(r + "/x/y/z/f") << "f";
    // A path that runs through a regular file cannot be created.
    EXPECT_EQ(QX_DC_CreateDir((r + "/x/y/z/f/g").c_str()), static_cast<int32_t>(QX_ERR_FAILED));

    // A missing path counts as removed.
    EXPECT_EQ(QX_DC_RemovePath((r + "/missing").c_str(), 0), 0);
    {
        qxtest::FdCapture cap(r + "-out");
        // With flag 0 a non-empty directory is not removed and the failure is printed with the
        // path.
        EXPECT_EQ(QX_DC_RemovePath((r + "/x").c_str(), 0), static_cast<int32_t>(QX_ERR_FAILED));
        EXPECT_NE(cap.text().find("unable to remove `" + r + "/x'"), std::string::npos);
    }
    // A link to a directory is removed, not followed.
    fs::create_directories(r + "/keep/inner");
    std::ofstream(r + "/keep/inner/k") << "k";
    fs::create_directory_symlink(r + "/keep", r + "/x/link");
    EXPECT_EQ(QX_DC_RemovePath((r + "/x").c_str(), 1), 0);
    EXPECT_FALSE(fs::exists(r + "/x"));
    EXPECT_TRUE(fs::exists(r + "/keep/inner/k"));

    QX_DC_FileInfo info{};
    EXPECT_EQ(QX_DC_GetFileInfo((r + "/keep/inner/k").c_str(), &info), 0);
    EXPECT_EQ(info.size, 1u);
    EXPECT_GE(info.year, 120u);
    EXPECT_LE(info.month, 11);
    EXPECT_EQ(QX_DC_GetFileInfo((r + "/none").c_str(), &info), static_cast<int32_t>(QX_ERR_FAILED));

    QX_DC_DirHandle h = nullptr;
    ASSERT_EQ(QX_DC_OpenDir((r + "/keep").c_str(), &h), 0);
    std::vector<std::string> names;
    char name[256];
    while (QX_DC_ReadDir(h, name) == 0) names.push_back(name);
    EXPECT_EQ(QX_DC_CloseDir(h), 0);
    EXPECT_NE(std::find(names.begin(), names.end(), "inner"), names.end());
    EXPECT_EQ(QX_DC_OpenDir((r + "/none").c_str(), &h), static_cast<int32_t>(QX_ERR_FAILED));
    // A null path gives QX_ERR_POINTER, apart from the QX_ERR_FAILED of a missing directory.
    EXPECT_EQ(QX_DC_OpenDir(nullptr, &h), static_cast<int32_t>(QX_ERR_POINTER));
    fs::remove_all(root);
    fs::remove(r + "-out");
}

class DcDriveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ATAPI_SetLoaderWait(60, 1);
        ATAPI_Init();
        ISO_ReaderInit();
        DC_URI_Init();
    }
    void TearDown() override {
        DC_URI_Free();
        // ISO_ReaderInit is called again on teardown so reader slots left by a test do not reach
        // the next one.
        ISO_ReaderInit();
        ATAPI_Deinit();
        ATAPI_SetLoaderWait(0, 0);
    }
    const qxtest::TempBoard& board() const { return osal_.board(); }
    void insert(const std::string& img) {
        ASSERT_FALSE(img.empty());
        std::string err;
        ASSERT_TRUE(qxsim::drive_insert(board().dir(), img, {"profile=dvd"}, &err)) << err;
    }
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        std::istringstream lines(qxsim::drive_journal(board().dir()));
        for (std::string l; std::getline(lines, l);) {
            // Keeps lines starting "28 ": each byte takes 3 characters, so substr(6, 11) is bytes
            // 2–5 (the start sector) and substr(21, 5) bytes 7–8 (the count); "00 00 00 64/00 20"
            // is 32 sectors from 100.
            if (l.rfind("28 ", 0) == 0) out.push_back(l.substr(6, 11) + "/" + l.substr(21, 5) + (l.find("-> 0") != std::string::npos ? "" : " fail"));
        }
        return out;
    }
    qxtest::OsalBoard osal_;
};

TEST_F(DcDriveFiles, ReadSectors) {
    // 200 sectors, sector N filled with N + 1 (mod 256).
    const std::string img = board().file("s.img");
    {
        std::ofstream out(img, std::ios::binary);
        for (int i = 0; i < 200; ++i) out << std::string(2048, static_cast<char>(i + 1));
    }
    insert(img);
    qxsim::drive_clear_journal(board().dir());
    std::vector<uint8_t> buf(70000, 0xEE);
    // 70000 bytes from sector 100 span 35 sectors, yet the journal shows two 32-sector reads at
    // 0x64 and 0x84; 32 × 2048 = 65536 puts sector 132 (value 133) at byte 65536, and byte 69999
    // falls in sector 134 (value 135).
    ASSERT_EQ(QX_DC_ReadSectors(kDrive, buf.data(), 70000, 100), 0);
    EXPECT_EQ(buf[0], 101);
    EXPECT_EQ(buf[65535], 132);
    EXPECT_EQ(buf[65536], 133);
    EXPECT_EQ(buf[69999], 135);
    EXPECT_EQ(reads(), (std::vector<std::string>{"00 00 00 64/00 20", "00 00 00 84/00 20"}));

    // The disc's last 3 sectors: 32 cannot be had, the 3 needed can.
    qxsim::drive_clear_journal(board().dir());
    std::vector<uint8_t> tail(3 * 2048);
    ASSERT_EQ(QX_DC_ReadSectors(kDrive, tail.data(), 3 * 2048, 197), 0);
    EXPECT_EQ(tail[0], 198);
    EXPECT_EQ(tail[3 * 2048 - 1], 200);
    const auto r = reads();
    // The first read asks for 32 sectors and fails past sector 199; the second asks 0xc5 = 197 for
    // just 3.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "00 00 00 c5/00 03");
    // A start at 300 lies beyond the 200 sectors.
    EXPECT_EQ(QX_DC_ReadSectors(kDrive, tail.data(), 2048, 300), static_cast<int32_t>(QX_DC_ERR_FAILED));
}

// A path below a directory through openat2 and through the walk that stands
// in for it: the same files, the same refusals.
TEST_F(DcDriveFiles, OpenBeneath) {
    const std::string root = board().file("root");
    fs::create_directories(root + "/sub/deeper");
    std::ofstream(root + "/sub/a.txt") << "inside";
    std::ofstream(board().file("secret")) << "outside";
    fs::create_symlink("sub/a.txt", root + "/rel.txt");
    fs::create_symlink("../a.txt", root + "/sub/deeper/back.txt");
    // "top" resolves through deeper/../.. back to root, so paths through it stay inside; "up",
    // "sub-up" and the absolute link leave root.
    fs::create_symlink("deeper/../..", root + "/sub/top");
    fs::create_symlink(board().file("secret"), root + "/abs.txt");
    fs::create_symlink("..", root + "/up");
    fs::create_symlink("sub/../..", root + "/sub-up");
    fs::create_symlink("loop", root + "/loop");
    struct Case {
        const char* rel;
        const char* content;  // nullptr: refused with ERR
        int err;
    };
    const Case cases[] = {
        {"sub/a.txt", "inside", 0},
        {"/sub//a.txt", "inside", 0},
        {"rel.txt", "inside", 0},
        {"sub/deeper/back.txt", "inside", 0},
        {"sub/top/rel.txt", "inside", 0},
        {"sub/../sub/./a.txt", "inside", 0},
        {"abs.txt", nullptr, EXDEV},
        {"up/secret", nullptr, EXDEV},
        {"sub-up/secret", nullptr, EXDEV},
        {"../secret", nullptr, EXDEV},
        {"sub/deeper/../../../secret", nullptr, EXDEV},
        {"loop", nullptr, ELOOP},
        {"none", nullptr, ENOENT},
        {"sub/a.txt/x", nullptr, ENOTDIR},
    };
    // The walk takes this directory descriptor, open_beneath the path string; both run the same
    // table.
    const int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (bool walk : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(walk ? "walk " : "openat2 ") + c.rel);
            // errno is cleared before the call and copied straight after, before the checks can
            // change it.
            errno = 0;
            const int fd = walk ? dc_files::open_beneath_walk(dir, c.rel, O_RDONLY)
                                : dc_files::open_beneath(root.c_str(), c.rel, O_RDONLY);
            const int err = errno;
            if (!c.content) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(err, c.err) << std::strerror(err);
                continue;
            }
            ASSERT_GE(fd, 0) << std::strerror(err);
            char got[16] = {0};
            EXPECT_EQ(read(fd, got, sizeof got), static_cast<ssize_t>(std::strlen(c.content)));
            EXPECT_STREQ(got, c.content);
            // Every descriptor handed out must carry close-on-exec.
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        }
        // The empty path is the directory itself.
        const int self = walk ? dc_files::open_beneath_walk(dir, "", O_RDONLY)
                              : dc_files::open_beneath(root.c_str(), "", O_RDONLY);
        struct stat st;
        ASSERT_GE(self, 0);
        EXPECT_EQ(fstat(self, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        close(self);
    }
    close(dir);
}

int g_closes = 0;
// Counts closes while still releasing the slot through ISO_ReaderClose.
int32_t counting_close(int32_t h) {
    ++g_closes;
    return ISO_ReaderClose(h);
}

TEST_F(DcDriveFiles, Readers) {
    // Seeded with a non-null value so the checks show each call writes nullptr when it hands out
    // no reader.
    QX_DC_FileReader* r = reinterpret_cast<QX_DC_FileReader*>(1);
    EXPECT_EQ(QX_DC_GetURIReader("http://host/a.mp4", &r), 0);
    EXPECT_EQ(r, nullptr);
    // Before any alias is added, a file URI is not mapped.
    EXPECT_EQ(QX_DC_GetURIReader("file:///usb/a.mp4", &r), static_cast<int32_t>(QX_DC_ERR_URI_NOT_MAPPED));
    EXPECT_EQ(r, nullptr);

    const std::string media = board().file("media");
    fs::create_directories(media + "/sub");
    std::ofstream(media + "/sub/a.mp4") << "movie";
    std::ofstream(board().file("secret")) << "secret";
    ASSERT_EQ(mkfifo((media + "/fifo").c_str(), 0600), 0);
    DC_URI_Add("file:///usb/", (media + "/").c_str());
    ASSERT_EQ(QX_DC_GetURIReader("file:///usb/sub/a.mp4", &r), 0);
    ASSERT_NE(r, nullptr);
    char buf[16] = {0};
    EXPECT_EQ(r->read(r->handle, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "movie");
    EXPECT_EQ(r->seek(r->handle, 1, SEEK_SET), 1);
    EXPECT_STREQ(r->path, "file:///usb/sub/a.mp4");
    EXPECT_EQ(QX_DC_CloseReader(r), 0);
    EXPECT_EQ(QX_DC_CloseReader(nullptr), 0);
    // Climbs out of the alias, a FIFO, a directory and a missing file are all refused with
    // QX_DC_ERR_FAILED.
    for (const char* bad : {"file:///usb/../secret", "file:///usb/sub/../../secret", "file:///usb/fifo",
                            "file:///usb/sub", "file:///usb/none"}) {
        EXPECT_EQ(QX_DC_GetURIReader(bad, &r), static_cast<int32_t>(QX_DC_ERR_FAILED)) << bad;
        EXPECT_EQ(r, nullptr);
    }
    // Links on the medium are followed only while they stay inside the
    // aliased directory; a URI that goes on with the name of the directory
    // itself names something beside it.
    fs::create_symlink(board().file("secret"), media + "/abs.txt");
    fs::create_symlink("..", media + "/up");
    fs::create_symlink("sub/a.mp4", media + "/rel.txt");
    std::ofstream(media + "-secret") << "beside";
    DC_URI_Add("file:///cd", media.c_str());
    // "up/media/sub/a.mp4" ends at a file inside the alias but is refused because its path passes
    // through a link that leaves it.
    for (const char* bad : {"file:///usb/abs.txt", "file:///usb/up/secret", "file:///usb/up/media/sub/a.mp4",
                            "file:///cd-secret", "file:///cd/../secret"}) {
        EXPECT_EQ(QX_DC_GetURIReader(bad, &r), static_cast<int32_t>(QX_DC_ERR_FAILED)) << bad;
        EXPECT_EQ(r, nullptr);
    }
    for (const char* good : {"file:///usb/rel.txt", "file:///usb/sub/../rel.txt", "file:///cd/sub/a.mp4"}) {
        ASSERT_EQ(QX_DC_GetURIReader(good, &r), 0) << good;
        ASSERT_NE(r, nullptr);
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(r->read(r->handle, buf, sizeof buf), 5) << good;
        EXPECT_STREQ(buf, "movie");
        EXPECT_EQ(QX_DC_CloseReader(r), 0);
    }

    // A disc with both structures is read as ISO 9660.
    insert(qxtest::make_disc_image(board().file("img"), {{"Movies/clip.mp4", "clip on disc"}}, true));
    // The lower-case path finds the file stored as "Movies/clip.mp4".
    ASSERT_EQ(QX_DC_GetRead12Reader(kDrive, "/movies/clip.mp4", &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->open, nullptr);
    EXPECT_EQ(r->read(r->handle, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "clip");
    // Whence 2 with offset 0 seeks to the end: 12 is the length of "clip on disc".
    EXPECT_EQ(r->seek(r->handle, 0, 2), 12);
    // Swapping in counting_close shows CloseReader closes through the reader's own close exactly
    // once; the slot then reads -1.
    r->close = counting_close;
    const int32_t slot = r->handle;
    EXPECT_EQ(QX_DC_CloseReader(r), 0);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(ISO_ReaderRead(slot, buf, 1), -1);
    EXPECT_EQ(QX_DC_GetRead12Reader(kDrive, "/movies/none.mp4", &r), static_cast<int32_t>(QX_DC_ERR_FAILED));
    EXPECT_EQ(r, nullptr);

    // Neither structure.
    const std::string blank = board().file("blank.img");
    // 40 zeroed sectors hold neither structure, so no reader can be made.
    std::ofstream(blank, std::ios::binary) << std::string(40 * 2048, '\0');
    insert(blank);
    EXPECT_EQ(QX_DC_GetRead12Reader(kDrive, "/a", &r), static_cast<int32_t>(QX_DC_ERR_FAILED));
}

}  // namespace
