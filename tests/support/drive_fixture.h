// Discs for the simulated optical drive, and a stand-in for mounting them.
//
// "./loader" cannot be mounted here (no iso9660/udf in the kernel): while a
// LoaderMounts lives, the device table's mounts extract the drive's current
// disc image (xorriso) into the mount point and are recorded; its unmount
// refuses with EBUSY while this process has a file open below the mount
// point, and otherwise empties it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qxtest {

// An ISO 9660 image with Rock Ridge names (and a UDF bridge when `udf`) made
// by genisoimage at DIR/disc.iso from FILES (name -> content; a name ending in
// '/' is an empty directory). Returns the image's path ("" on failure).
std::string make_disc_image(const std::string& dir, const std::map<std::string, std::string>& files, bool udf);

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
