#include "sim/tools/lib/plug.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace qxsim {

namespace {

bool fail(std::string* err, const std::string& what) {
    if (err) *err = what + ": " + std::strerror(errno);
    return false;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return static_cast<bool>(f.flush());
}

bool read_dev_numbers(int n, dev_t* dev) {
    std::ifstream f("/sys/class/block/loop" + std::to_string(n) + "/dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(f >> maj >> colon >> min) || colon != ':') return false;
    *dev = makedev(maj, min);
    return true;
}

// Our own node of loop device n (in /dev/loop/, out of sight of a watch on /dev/).
int open_loop_node(int n, dev_t dev) {
    std::string node = "/dev/loop/" + std::to_string(n);
    struct stat st {};
    if (lstat(node.c_str(), &st) == 0 && (!S_ISBLK(st.st_mode) || st.st_rdev != dev)) unlink(node.c_str());
    if (mknod(node.c_str(), S_IFBLK | 0600, dev) != 0 && errno != EEXIST) return -1;
    return open(node.c_str(), O_RDWR | O_CLOEXEC);
}

// Binds `backing` to a free loop device with `flags`; its index goes to *n,
// its numbers to *dev. The backing descriptor stays the caller's.
bool bind_free(int ctl, int backing, uint32_t flags, int* n, dev_t* dev) {
    for (int attempt = 0; attempt < 32; ++attempt) {
        *n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (*n < 0) return false;
        if (!read_dev_numbers(*n, dev)) continue;
        int lfd = open_loop_node(*n, *dev);
        if (lfd < 0) continue;
        loop_config cfg{};
        cfg.fd = static_cast<uint32_t>(backing);
        cfg.info.lo_flags = flags;
        // Another process may have taken the same free device: then try again.
        // Our node names only a device bound to our backing file, so that
        // nothing we let go later can be someone else's.
        const bool ok = ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0;
        const int e = errno;
        close(lfd);
        if (ok) return true;
        unlink(("/dev/loop/" + std::to_string(*n)).c_str());
        errno = e;
    }
    return false;
}

// The node in /dev/loop of loop device `dev` ("" when there is none).
std::string loop_node(dev_t dev) {
    std::string found;
    DIR* d = opendir("/dev/loop");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string p = std::string("/dev/loop/") + e->d_name;
        struct stat st {};
        if (e->d_name[0] != '.' && lstat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
            found = p;
            break;
        }
    }
    closedir(d);
    return found;
}

// Lets loop device `dev` go (deferred by the kernel while it is open or
// mounted) and forgets its node: the device may serve another sandbox next.
void let_go(dev_t dev) {
    const std::string node = loop_node(dev);
    if (node.empty()) return;
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    unlink(node.c_str());
}

// The device that loop device `dev` reads from, when it is one of our loop
// devices (0 when not).
dev_t lower_of(dev_t dev) {
    const std::string node = loop_node(dev);
    int fd = node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    loop_info64 info{};
    const bool ok = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    const dev_t lower = ok ? static_cast<dev_t>(info.lo_rdevice) : 0;
    return lower != 0 && !loop_node(lower).empty() ? lower : 0;
}

// The disk is two loop devices: the lower one reads the image, the upper
// one (the disk's nodes) reads the lower one with direct I/O. At the pull
// the lower one shrinks to nothing, and every read of the upper one, which
// keeps its size, finds no data: it fails with EIO, as a disk that is gone.
bool attach(int img, dev_t* dev, std::string* err) {
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) return fail(err, "cannot open /dev/loop-control");
    int n = -1;
    dev_t lower = 0;
    bool ok = bind_free(ctl, img, 0, &n, &lower);
    if (ok) {
        const int lowerFd = open(("/dev/loop/" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
        ok = lowerFd >= 0 && bind_free(ctl, lowerFd, LO_FLAGS_DIRECT_IO, &n, dev);
        const int e = errno;
        if (lowerFd >= 0) close(lowerFd);
        if (!ok) let_go(lower);
        errno = e;
    }
    int e = errno;
    close(ctl);
    errno = e;
    if (!ok) return fail(err, "cannot attach the image to a loop device");
    return true;
}

// Lets the disk's loop devices go. A pulled disk first loses its medium: its
// cached sectors are dropped and every later read of it fails.
void detach(dev_t dev, bool pulled) {
    const dev_t lower = lower_of(dev);
    if (pulled) {
        const std::string node = loop_node(lower ? lower : dev);
        int fd = node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC);
        loop_info64 info{};
        if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            info.lo_sizelimit = 1;  // less than a sector
            ioctl(fd, LOOP_SET_STATUS64, &info);
        }
        if (fd >= 0) close(fd);
        const std::string upper = loop_node(dev);
        fd = upper.empty() ? -1 : open(upper.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ioctl(fd, BLKFLSBUF, 0);
            close(fd);
        }
    }
    let_go(dev);  // the upper device first: it holds the lower one
    if (lower) let_go(lower);
}

// A mount point as /proc/PID/mountinfo writes it (octal escapes for blanks and
// backslashes).
std::string unescape(const std::string& field) {
    std::string out;
    auto octal = [&](size_t i) { return i < field.size() && field[i] >= '0' && field[i] <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The stick is pulled: the file systems mounted from it are shut down (every
// read fails with EIO, of cached data too, as when the kernel loses a disk).
void shut_down_mounts(dev_t dev) {
    constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);  // FS_IOC_SHUTDOWN
    constexpr uint32_t kNoLogFlush = 2;
    // PID 1 shares this mount namespace (a process that joined it from
    // outside is not in the /proc it sees).
    std::ifstream mounts("/proc/1/mountinfo");
    const std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream in(line);
        std::string id, parent, devField, root, point;
        if (!(in >> id >> parent >> devField >> root >> point) || devField != number) continue;
        int fd = open(unescape(point).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        uint32_t how = kNoLogFlush;
        ioctl(fd, kShutdown, &how);  // refused by file systems without it
        close(fd);
    }
}

// A disk name is one component: no "/" and no leading ".".
bool good_name(const std::string& name, std::string* err) {
    if (!name.empty() && name.find('/') == std::string::npos && name[0] != '.') return true;
    if (err) *err = "bad disk name '" + name + "'";
    return false;
}

bool is_partition_of(const std::string& disk, const std::string& node) {
    if (node.size() <= disk.size() || node.compare(0, disk.size(), disk) != 0) return false;
    size_t i = disk.size();
    if (std::isdigit(static_cast<unsigned char>(disk.back()))) {
        if (node[i] != 'p') return false;
        ++i;
    }
    if (i >= node.size()) return false;
    for (; i < node.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(node[i]))) return false;
    return true;
}

}  // namespace

bool plug_bus_from_name(const std::string& text, PlugBus* bus) {
    if (text == "usb") *bus = PlugBus::usb;
    else if (text == "sd") *bus = PlugBus::sd;
    else if (text == "sata") *bus = PlugBus::sata;
    else return false;
    return true;
}

std::string plug_next_name(PlugBus bus) {
    struct stat st {};
    if (bus == PlugBus::sd) {
        for (int n = 0; n < 8; ++n) {
            std::string name = "mmcblk" + std::to_string(n);
            if (stat(("/sys/block/" + name).c_str(), &st) != 0) return name;
        }
        return "";
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        std::string name = std::string("sd") + c;
        if (stat(("/sys/block/" + name).c_str(), &st) != 0) return name;
    }
    return "";
}

std::string plug_partition_name(const std::string& disk) {
    if (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()))) return disk + "p1";
    return disk + "1";
}

bool plug(const std::string& name, const std::string& image, PlugBus bus, std::string* err,
          const PlugOptions& opt) {
    int img = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (img < 0) return fail(err, "cannot open image " + image);
    bool ok = plug(name, img, bus, err, opt);
    close(img);
    return ok;
}

bool plug(const std::string& name, int image, PlugBus bus, std::string* err, const PlugOptions& opt) {
    if (!good_name(name, err)) return false;
    dev_t dev = 0;
    if (!attach(image, &dev, err)) return false;
    std::string sys = "/sys/block/" + name;
    std::vector<std::string> made;  // nodes
    // What goes wrong after the image is bound takes back what was made.
    auto undo = [&](const std::string& what) {
        fail(err, what);
        for (const auto& p : made) unlink(p.c_str());
        unlink((sys + "/removable").c_str());
        unlink((sys + "/uevent").c_str());
        rmdir(sys.c_str());
        detach(dev, false);
        return false;
    };

    if (mkdir(sys.c_str(), 0755) != 0 && errno != EEXIST) return undo("cannot make " + sys);
    std::string phys = bus == PlugBus::usb ? "/devices/platform/ehci-hcd/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0"
                     : bus == PlugBus::sd  ? "/devices/platform/sdhci/mmc_host/mmc0/mmc0:0001"
                                           : "/devices/platform/ahci/host1/target1:0:0/1:0:0:0";
    std::string uevent = "MAJOR=" + std::to_string(major(dev)) + "\nMINOR=" + std::to_string(minor(dev)) +
                         "\nDEVTYPE=disk\nDEVNAME=" + name + "\nPHYSDEVPATH=" + phys + "\n";
    if (!write_text(sys + "/removable", bus == PlugBus::sata ? "0\n" : "1\n") ||
        !write_text(sys + "/uevent", uevent))
        return undo("cannot write " + sys);

    std::vector<std::string> nodes;
    if (opt.partition) nodes.push_back(plug_partition_name(name));
    nodes.push_back(name);
    for (const auto& n : nodes) {
        std::string p = "/dev/" + n;
        if (mknod(p.c_str(), S_IFBLK | 0660, dev) != 0) return undo("cannot make " + p);
        made.push_back(p);
    }
    return true;
}

bool unplug(const std::string& name, std::string* err) {
    if (!good_name(name, err)) return false;
    std::vector<std::string> parts;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d))
            if (is_partition_of(name, e->d_name)) parts.push_back(e->d_name);
        closedir(d);
    }
    parts.push_back(name);  // partitions first, the whole disk last
    std::set<dev_t> devs;
    for (const auto& n : parts) {
        struct stat st {};
        if (lstat(("/dev/" + n).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) devs.insert(st.st_rdev);
    }
    // The medium goes first, as when a stick leaves its socket: every read fails
    // from here on. Only then do the nodes go, which is what the hot-plug manager
    // sees; it must not find the mount point still held open by this shutdown.
    for (dev_t dev : devs) {
        shut_down_mounts(dev);
        detach(dev, true);
    }
    bool found = false;
    for (const auto& n : parts)
        if (unlink(("/dev/" + n).c_str()) == 0) found = true;
    std::string sys = "/sys/block/" + name;
    unlink((sys + "/removable").c_str());
    unlink((sys + "/uevent").c_str());
    if (rmdir(sys.c_str()) == 0) found = true;
    if (!found) {
        if (err) *err = "no disk named " + name;
        return false;
    }
    return true;
}

}  // namespace qxsim
