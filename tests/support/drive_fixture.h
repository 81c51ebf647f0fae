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

namespace qxtest {

// An ISO 9660 image with Rock Ridge names (and a UDF bridge when `udf`) made
// by genisoimage at DIR/disc.iso from FILES (name -> content; a name ending in
// '/' is an empty directory). Returns the image's path ("" on failure).
std::string make_disc_image(const std::string& dir, const std::map<std::string, std::string>& files, bool udf);

// An ISO 9660 image made from FILES (as above) at DIR/NAME by genisoimage, or
// by xorriso -as mkisofs when XORRISO, with OPTIONS ("-J", "-R", ...) before
// the output. Returns the image's path ("" on failure).
std::string make_iso(const std::string& dir, const std::string& name, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& options, bool xorriso = false);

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
