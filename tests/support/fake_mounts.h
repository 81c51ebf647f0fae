// A device table for the package-slot manager's mount-point look-up in tests:
// device key -> mount point, set by the test.
#pragma once

#include <string>

namespace qxtest {

void set_fake_mount(int key, const std::string& path);
void clear_fake_mounts();
// The look-up given to ouImgMan_SetMountPointLookup: -1 for a key not set.
int fake_mount_point(int key, char* out);

}  // namespace qxtest
