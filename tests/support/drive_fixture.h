// Discs for the simulated optical drive, and a stand-in for mounting them.
//
// "./loader" cannot be mounted here (no iso9660/udf in the kernel): while a
// LoaderMounts lives, the device table's mounts extract the drive's current
// disc image (xorriso) into the mount point and are recorded; its unmount
// refuses with EBUSY while this process has a file open below the mount
// point, and otherwise empties it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/osal_fixture.h"

namespace qxtest {

// The simulated optical drive.
constexpr const char* kDrive = "/dev/scd0";

// Writes FILES (name -> content; a name ending in '/' is an empty directory)
// below the directory TREE, which is made afresh.
void write_tree(const std::string& tree, const std::map<std::string, std::string>& files);

// N bytes of a pattern that differs with SEED (file contents of the discs).
std::string disc_pattern(size_t n, uint32_t seed);

// A test of the disc readers: the drive layer started on an OSAL board.
class DriveReaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const TempBoard& board() const { return osal_.board(); }
    // Puts IMG in the drive (a fresh descriptor for it).
    void insert(const std::string& img, const std::string& profile = "profile=dvd");
    void fault(const std::vector<std::string>& items);
    // The sector counts ("00 00 00 20") of the READ(12) commands since the last call.
    std::vector<std::string> read12_counts();
    // The number of commands the drive received since the last call of this or read12_counts.
    size_t drive_commands();
    // The whole file of an open reader HANDLE (closed at the end), "<none>"
    // for a handle below 0; "<error>" is appended when a read fails.
    static std::string slurp(int handle, int32_t (*read)(int32_t, void*, uint32_t), int32_t (*close)(int32_t));
    // On the open reader H of a 200,000-byte file holding DATA: 100,000 bytes
    // read from 1000 take one partial sector, one run of 32 sectors and one
    // tail of 17; then the seeks from the start, the position and the end,
    // and those outside the file. H is left at position 0.
    void check_read_and_seek(int h, int32_t (*read)(int32_t, void*, uint32_t),
                             int64_t (*seek)(int32_t, int64_t, int), const std::string& data);

    OsalBoard osal_;
};

// An ISO 9660 image with Rock Ridge names (and a UDF bridge when `udf`) made
// by genisoimage at DIR/disc.iso from FILES (name -> content; a name ending in
// '/' is an empty directory). Returns the image's path ("" on failure).
std::string make_disc_image(const std::string& dir, const std::map<std::string, std::string>& files, bool udf);

// An ISO 9660 image made from FILES (as above) at DIR/NAME by genisoimage, or
// by xorriso -as mkisofs when XORRISO, with OPTIONS ("-J", "-R", ...) before
// the output. Returns the image's path ("" on failure).
std::string make_iso(const std::string& dir, const std::string& name, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& options, bool xorriso = false);

// N bytes of the image at PATH from byte OFFSET on (fewer at its end).
std::string read_image(const std::string& path, uint64_t offset, size_t n);

// Overwrites BYTES of the image at PATH from byte OFFSET on.
bool patch_image(const std::string& path, uint64_t offset, const std::string& bytes);

class LoaderMounts {
public:
    explicit LoaderMounts(const std::string& boardDir);
    ~LoaderMounts();
    LoaderMounts(const LoaderMounts&) = delete;
    LoaderMounts& operator=(const LoaderMounts&) = delete;

    // Every later mount fails.
    void fail(bool on);
    // "mount iso9660 DEV DIR", "mount udf DEV DIR", "umount DIR", in order; taken.
    std::vector<std::string> take_calls();
    void clear() { take_calls(); }
};

}  // namespace qxtest
