// Plugging and unplugging media inside the sandbox: an image is attached to a
// loop device (under a second one, which a pull leaves without a medium), the
// disk's /sys/block files are written (removable, and uevent
// with a PHYSDEVPATH line that names "usb" for USB disks), and its nodes are
// made in /dev with the loop device's numbers, first the partition (sda1,
// mmcblk0p1), then the whole disk, as the board's device manager would.
#pragma once

#include <string>

namespace qxsim {

enum class PlugBus { usb, sd, sata };

// "usb", "sd" or "sata".
bool plug_bus_from_name(const std::string& text, PlugBus* bus);

// First free disk name for the bus: sda, sdb, ... or mmcblk0, mmcblk1, ...
std::string plug_next_name(PlugBus bus);

// Name of the first partition node of a disk: sda -> sda1, mmcblk0 -> mmcblk0p1.
std::string plug_partition_name(const std::string& disk);

struct PlugOptions {
    bool partition = true;  // make the first partition's node before the disk's
};

// Attaches the image file as disk `name`.
bool plug(const std::string& name, const std::string& image, PlugBus bus, std::string* err,
          const PlugOptions& opt = {});
// The same with an image opened read-write before (for example outside the sandbox).
bool plug(const std::string& name, int imageFd, PlugBus bus, std::string* err, const PlugOptions& opt = {});

// Pulls the disk: removes its nodes and /sys/block files, makes every later
// read of it fail with EIO (its mounted file systems are shut down, and the
// device itself, read through a descriptor opened before, has no medium) and
// lets its loop devices go (at once, or when the last mount or descriptor of
// the disk is gone).
bool unplug(const std::string& name, std::string* err);

}  // namespace qxsim
