// The optical drive of the simulated board: "/dev/scdN" and "/dev/srN" are
// views of the one drive whose state lives in DIR/drive/ (see
// sim/tools/lib/drive_board.h). A board without DIR/drive/ has no drive.
//
// It decodes the MMC packet commands of CDROM_SEND_PACKET on its own and
// answers the CD-ROM driver's requests used by the board. A check condition
// answers 0 with the sense filled, as the board's driver does; with the
// fault "check_eio=1" it answers -1/EIO as upstream Linux does. Plain read and
// lseek read the disc image. Vendor commands are recorded, not interpreted.
#include "sim/devices/drive.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "sim/devices/bus_conf.h"
#include "sim/devices/devices.h"

static_assert(CDROM_SEND_PACKET == 0x5393 && CDROMEJECT == 0x5309 && CDROM_LOCKDOOR == 0x5329);
static_assert(CDROM_DRIVE_STATUS == 0x5326 && CDROM_DISC_STATUS == 0x5327);
static_assert(CDROMREADTOCHDR == 0x5305 && CDROMREADTOCENTRY == 0x5306 && CDROMCLOSETRAY == 0x5319);
static_assert(CGC_DATA_READ == 2 && CGC_DATA_WRITE == 1 && CDROM_PACKET_SIZE == 12);
static_assert(CDS_NO_DISC == 1 && CDS_TRAY_OPEN == 2 && CDS_DISC_OK == 4 && CDS_AUDIO == 100 && CDS_MIXED == 105);

namespace qxsim::drive {

std::string drive_dir(const std::string& boardDir) { return boardDir + "/drive"; }

bool exists(const std::string& boardDir) {
    struct stat st {};
    return ::stat(drive_dir(boardDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

KeyValues load(const std::string& path) {
    KeyValues kv;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

bool save(const std::string& path, const KeyValues& kv) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [k, v] : kv) out << k << '=' << v << '\n';
        if (!out.flush()) return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

int64_t get_int(const KeyValues& kv, const std::string& key, int64_t fallback) {
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 0);
    return (end && *end == 0) ? v : fallback;
}

Lock::Lock(const std::string& boardDir) {
    fd_ = ::open((drive_dir(boardDir) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}
Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kRaw = 2352;

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
    bool check() const { return key || asc || ascq; }
};

std::string hex_cdb(const uint8_t* cdb) {
    std::string s;
    char b[4];
    for (int i = 0; i < 12; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", cdb[i]);
        s += b;
    }
    return s;
}

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

class OpticalDrive : public board::sim::Device {
public:
    OpticalDrive(int fd, std::string dir) : Device(fd), dir_(std::move(dir)) {}

    ssize_t read(void* buf, size_t count) override {
        Lock l(dir_);
        KeyValues st = load(state_path());
        if (!has_disc(st)) return fail(ENOMEDIUM);
        int img = ::open(st["image"].c_str(), O_RDONLY | O_CLOEXEC);
        if (img < 0) return fail(EIO);
        ssize_t n = ::pread(img, buf, count, pos_);
        ::close(img);
        if (n > 0) pos_ += n;
        return n;
    }
    ssize_t write(const void*, size_t) override { return fail(EROFS); }
    off_t lseek(off_t offset, int whence) override {
        Lock l(dir_);
        KeyValues st = load(state_path());
        if (!has_disc(st)) return fail(ENOMEDIUM);
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? image_size(st) : -1;
        if (base < 0 || base + offset < 0) return fail(EINVAL);
        pos_ = base + offset;
        return pos_;
    }
    void* mmap(void*, size_t, int, int, off_t) override {
        errno = ENODEV;
        return MAP_FAILED;
    }

    int ioctl(unsigned long request, void* arg) override {
        Lock l(dir_);
        KeyValues st = load(state_path());
        KeyValues faults = load(fault_path());
        const int64_t slow = get_int(faults, "slow_ms", 0);
        if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
        char req[16];
        std::snprintf(req, sizeof req, "0x%04lx", request);
        if (faults.count("ioctl_fail") && get_int(faults, "ioctl_fail", -1) == static_cast<int64_t>(request)) {
            journal(std::string("ioctl ") + req + " -> -1 EIO");
            return fail(EIO);
        }
        if (request == CDROM_SEND_PACKET) return packet(static_cast<cdrom_generic_command*>(arg), st, faults);
        int answer = 0;
        int err = 0;
        switch (request) {
            case CDROMEJECT:
                if (get_int(st, "locked", 0)) {
                    err = EBUSY;
                } else {
                    st["tray"] = "open";
                    st["disc"] = "0";
                    save(state_path(), st);
                }
                break;
            case CDROMCLOSETRAY:
                st["tray"] = "closed";
                save(state_path(), st);
                break;
            case CDROM_LOCKDOOR:
                st["locked"] = reinterpret_cast<uintptr_t>(arg) ? "1" : "0";
                save(state_path(), st);
                break;
            case CDROM_DRIVE_STATUS:
                answer = st["tray"] == "open" ? CDS_TRAY_OPEN : has_disc(st) ? CDS_DISC_OK : CDS_NO_DISC;
                break;
            case CDROM_DISC_STATUS: answer = disc_status(st); break;
            case CDROMREADTOCHDR: answer = toc_header(st, static_cast<cdrom_tochdr*>(arg), &err); break;
            case CDROMREADTOCENTRY: answer = toc_entry(st, static_cast<cdrom_tocentry*>(arg), &err); break;
            default: err = ENOTTY;
        }
        if (err) {
            journal(std::string("ioctl ") + req + " -> -1 " + std::strerror(err));
            return fail(err);
        }
        journal(std::string("ioctl ") + req + " -> " + std::to_string(answer));
        return answer;
    }

private:
    int fail(int e) {
        errno = e;
        return -1;
    }
    std::string state_path() const { return drive_dir(dir_) + "/state"; }
    std::string fault_path() const { return drive_dir(dir_) + "/faults"; }
    void journal(const std::string& line) const { bus::append_line(dir_ + "/journal/drive", line); }

    static bool has_disc(KeyValues& st) { return st["tray"] != "open" && st["disc"] == "1"; }
    static bool blank(KeyValues& st) { return get_int(st, "blank", 0) != 0; }
    static int64_t image_size(KeyValues& st) {
        struct stat s {};
        if (::stat(st["image"].c_str(), &s) != 0) return 0;
        return s.st_size;
    }
    static uint32_t sector_size(KeyValues& st) { return st["cd"] == "audio" ? kRaw : kSector; }
    static uint32_t sectors(KeyValues& st) {
        if (blank(st)) return 0;
        return static_cast<uint32_t>(image_size(st) / sector_size(st));
    }
    static uint16_t profile(KeyValues& st) {
        const std::string& p = st["profile"];
        if (p == "dvd") return blank(st) ? 0x11 : 0x10;
        if (p == "bd") return blank(st) ? 0x41 : 0x40;
        if (p.empty() || p == "cd") return blank(st) ? 0x09 : 0x08;
        return static_cast<uint16_t>(std::strtoul(p.c_str(), nullptr, 0));
    }
    static int disc_status(KeyValues& st) {
        if (st["tray"] == "open") return CDS_TRAY_OPEN;
        if (!has_disc(st)) return CDS_NO_DISC;
        if (blank(st)) return CDS_NO_INFO;
        const std::string& k = st["cd"];
        if (k == "audio") return CDS_AUDIO;
        if (k == "data2") return CDS_DATA_2;
        if (k == "xa1") return CDS_XA_2_1;
        if (k == "xa2") return CDS_XA_2_2;
        if (k == "mixed") return CDS_MIXED;
        return CDS_DATA_1;
    }
    // Tracks: "mixed" has a data track 1 and an audio track 2 from the middle
    // of the image; "audio" has audio_tracks (default 1) equal tracks.
    static int track_count(KeyValues& st) {
        if (st["cd"] == "mixed") return 2;
        if (st["cd"] == "audio") return static_cast<int>(std::max<int64_t>(1, get_int(st, "audio_tracks", 1)));
        return 1;
    }
    static uint32_t track_start(KeyValues& st, int track) {
        const int n = track_count(st);
        if (track > n) return sectors(st);  // lead-out
        return static_cast<uint32_t>(static_cast<uint64_t>(sectors(st)) * (track - 1) / n);
    }
    int toc_header(KeyValues& st, cdrom_tochdr* h, int* err) {
        if (!h) return *err = EFAULT, -1;
        if (!has_disc(st) || blank(st)) return *err = ENOMEDIUM, -1;
        h->cdth_trk0 = 1;
        h->cdth_trk1 = static_cast<uint8_t>(track_count(st));
        return 0;
    }
    int toc_entry(KeyValues& st, cdrom_tocentry* e, int* err) {
        if (!e) return *err = EFAULT, -1;
        if (!has_disc(st) || blank(st)) return *err = ENOMEDIUM, -1;
        int track = e->cdte_track == CDROM_LEADOUT ? track_count(st) + 1 : e->cdte_track;
        if (track < 1 || track > track_count(st) + 1) return *err = EINVAL, -1;
        uint32_t lba = track_start(st, track);
        bool data = st["cd"] != "audio" && !(st["cd"] == "mixed" && track == 2);
        e->cdte_adr = 1;
        e->cdte_ctrl = data ? 4 : 0;
        e->cdte_datamode = data ? 1 : 0;
        if (e->cdte_format == CDROM_MSF) {
            uint32_t f = lba + 150;
            e->cdte_addr.msf.minute = static_cast<uint8_t>(f / (60 * 75));
            e->cdte_addr.msf.second = static_cast<uint8_t>(f / 75 % 60);
            e->cdte_addr.msf.frame = static_cast<uint8_t>(f % 75);
        } else {
            e->cdte_addr.lba = static_cast<int>(lba);
        }
        return 0;
    }

    // Counts a planned fault down; true when this command takes it.
    bool take(KeyValues& faults, const std::string& key) {
        int64_t n = get_int(faults, key, 0);
        if (n <= 0) return false;
        faults[key] = std::to_string(n - 1);
        save(fault_path(), faults);
        return true;
    }

    bool read_image(KeyValues& st, uint64_t offset, uint8_t* out, size_t len) {
        int img = ::open(st["image"].c_str(), O_RDONLY | O_CLOEXEC);
        if (img < 0) return false;
        ssize_t n = ::pread(img, out, len, static_cast<off_t>(offset));
        ::close(img);
        if (n < 0) return false;
        if (static_cast<size_t>(n) < len) std::memset(out + n, 0, len - n);
        return true;
    }

    // Fills DATA (the answer of a read command) and returns the sense.
    Sense command(const uint8_t* c, std::vector<uint8_t>& data, const std::vector<uint8_t>& in, KeyValues& st,
                  KeyValues& faults) {
        const uint8_t op = c[0];
        const bool disc = has_disc(st);
        if (faults.count("fail_op") && get_int(faults, "fail_op", -1) == op) return {5, 0x24, 0x00};
        // Vendor commands are the firmware's business: recorded only.
        if (op == 0xF0) {
            st["diag"] = "1";
            save(state_path(), st);
            return {};
        }
        if (op == 0xF7 || op == 0xFA) {
            const std::string fw = drive_dir(dir_) + "/firmware";
            ::mkdir(fw.c_str(), 0755);
            int n = static_cast<int>(get_int(st, "firmware_blocks", 0));
            char name[32];
            std::snprintf(name, sizeof name, "/%03d.bin", n);
            bus::store_file(fw + name, in);
            st["firmware_blocks"] = std::to_string(n + 1);
            save(state_path(), st);
            return {};
        }
        if (op == 0xF5) return {};
        if (op == 0xF2) {
            const std::string vpath = drive_dir(dir_) + "/variable";
            std::vector<uint8_t> v = bus::load_file(vpath, 0);
            struct stat s {};
            if (::stat(vpath.c_str(), &s) != 0) return {5, 0x24, 0};
            v = bus::load_file(vpath, static_cast<size_t>(s.st_size));
            data.assign(4 + v.size(), 0);
            put_be16(data.data(), static_cast<uint16_t>(get_int(st, "variable_len", static_cast<int64_t>(v.size()))));
            std::memcpy(data.data() + 4, v.data(), v.size());
            ::unlink(vpath.c_str());
            st.erase("variable_len");
            save(state_path(), st);
            return {};
        }
        if (op == 0x03) {  // REQUEST SENSE: the last sense
            data.assign(18, 0);
            data[0] = 0x70;
            data[2] = static_cast<uint8_t>(get_int(st, "last_key", 0));
            data[7] = 10;
            data[12] = static_cast<uint8_t>(get_int(st, "last_asc", 0));
            data[13] = static_cast<uint8_t>(get_int(st, "last_ascq", 0));
            return {};
        }
        if (op == 0x12) {  // INQUIRY
            data.assign(96, 0);
            data[0] = 0x05;
            data[1] = 0x80;
            data[4] = 91;
            std::string vendor = st.count("vendor") ? st["vendor"] : "QXSIM   ";
            std::string product = st.count("product") ? st["product"] : "SIM OPTICAL     ";
            std::memcpy(data.data() + 8, vendor.data(), std::min<size_t>(vendor.size(), 88));
            if (vendor.size() <= 8) std::memcpy(data.data() + 16, product.data(), std::min<size_t>(product.size(), 16));
            return {};
        }
        if (op == 0x46) {  // GET CONFIGURATION
            data.assign(8, 0);
            put_be32(data.data(), 4);
            if (disc || st["tray"] != "open") put_be16(data.data() + 6, disc ? profile(st) : 0);
            return {};
        }
        if (op == 0x4A) {  // GET EVENT STATUS NOTIFICATION
            data.assign(8, 0);
            put_be16(data.data(), 6);
            data[2] = 0x04;
            data[3] = c[4];
            struct stat s {};
            if (::stat((drive_dir(dir_) + "/variable").c_str(), &s) == 0) {
                data[6] = 0xF0;
                data[7] = 0x01;
            } else {
                data[5] = disc ? 0x02 : 0x00;
            }
            return {};
        }
        if (op == 0xBD) {  // MECHANISM STATUS
            data.assign(8, 0);
            bool open = st["tray"] == "open";
            if (get_int(faults, "door_bit_wrong", 0)) open = !open;
            data[1] = open ? 0x10 : 0x00;
            return {};
        }
        if (op == 0x1B) {  // START STOP UNIT
            if ((c[4] & 0x03) == 0x03) st["tray"] = "closed";
            if ((c[4] & 0x03) == 0x02 && !get_int(st, "locked", 0)) st["tray"] = "open";
            save(state_path(), st);
            return {};
        }
        if (op == 0xB6) return {};  // SET STREAMING: the descriptor is journalled
        // Commands that need a disc.
        if (take(faults, "notready")) return {2, 0x04, 0x01};
        if (take(faults, "attention")) return {6, 0x28, 0x00};
        if (op == 0x00) return disc ? Sense{} : Sense{2, 0x3A, 0x00};
        if (!disc) return {2, 0x3A, 0x00};
        const uint32_t total = sectors(st);
        if (op == 0x25) {  // READ CAPACITY
            data.assign(8, 0);
            put_be32(data.data(), total ? total - 1 : 0);
            put_be32(data.data() + 4, static_cast<uint32_t>(get_int(st, "blocklen", kSector)));
            return {};
        }
        if (op == 0x51) {  // READ DISC INFORMATION
            data.assign(34, 0);
            put_be16(data.data(), 32);
            data[2] = blank(st) ? 0x00 : 0x0E;  // blank, or complete and finalised
            data[3] = 1;
            data[4] = 1;
            data[5] = 1;
            data[6] = 1;
            return {};
        }
        if (op == 0xAD) {  // READ DISC STRUCTURE, format 0
            data.assign(4 + 2048, 0);
            if (c[1] == 1) {  // BD: disc information units
                data[4] = 'D';
                data[5] = 'I';
                data[7] = 0x08;
                data[12] = 'B';
                data[13] = 'D';
                std::string t = st.count("bdtype") ? st["bdtype"] : "O";
                data[14] = static_cast<uint8_t>(t.empty() ? 'O' : t[0]);
                data[16] = static_cast<uint8_t>((get_int(st, "layers", 1) & 7) << 4);
                data[20] = 0x01;
            } else {
                data[4] = static_cast<uint8_t>(get_int(st, "book", 0) << 4);
                data[6] = static_cast<uint8_t>(((get_int(st, "layers", 1) - 1) & 3) << 5);
            }
            return {};
        }
        if (op == 0x28 || op == 0xA8 || op == 0xBE) {
            const uint32_t lba = be32(c + 2);
            const uint32_t count = op == 0x28 ? be16(c + 7) : op == 0xA8 ? be32(c + 6) : (c[6] << 16 | c[7] << 8 | c[8]);
            if (op != 0xBE && st["cd"] == "audio") return {5, 0x64, 0x00};
            if (static_cast<uint64_t>(lba) + count > total) return {5, 0x21, 0x00};
            for (const auto& b : split_list(faults["bad"]))
                if (uint64_t bad = std::strtoull(b.c_str(), nullptr, 0); bad >= lba && bad < lba + count)
                    return {3, 0x11, 0x00};
            const uint32_t size = op == 0xBE ? kRaw : kSector;
            data.assign(static_cast<size_t>(count) * size, 0);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* out = data.data() + static_cast<size_t>(i) * size;
                if (op != 0xBE || sector_size(st) == kRaw) {
                    if (!read_image(st, static_cast<uint64_t>(lba + i) * sector_size(st), out, size))
                        return {3, 0x11, 0x00};
                    continue;
                }
                // A data sector as READ CD gives it: sync, header, user data, EDC/ECC (zeros here).
                out[0] = 0;
                std::memset(out + 1, 0xFF, 10);
                uint32_t f = lba + i + 150;
                out[12] = static_cast<uint8_t>(f / (60 * 75));
                out[13] = static_cast<uint8_t>(f / 75 % 60);
                out[14] = static_cast<uint8_t>(f % 75);
                out[15] = 1;
                if (!read_image(st, static_cast<uint64_t>(lba + i) * kSector, out + 16, kSector)) return {3, 0x11, 0x00};
            }
            return {};
        }
        return {5, 0x20, 0x00};  // invalid command operation code
    }

    int packet(cdrom_generic_command* cgc, KeyValues& st, KeyValues& faults) {
        if (!cgc) return fail(EFAULT);
        const uint8_t* c = cgc->cmd;
        std::vector<uint8_t> in;
        if (cgc->data_direction == CGC_DATA_WRITE && cgc->buffer && cgc->buflen)
            in.assign(cgc->buffer, cgc->buffer + cgc->buflen);
        std::vector<uint8_t> data;
        Sense s = command(c, data, in, st, faults);
        if (c[0] != 0x03) {  // REQUEST SENSE reports the previous one
            st = load(state_path());
            st["last_key"] = std::to_string(s.key);
            st["last_asc"] = std::to_string(s.asc);
            st["last_ascq"] = std::to_string(s.ascq);
            save(state_path(), st);
        }
        if (cgc->data_direction == CGC_DATA_READ && cgc->buffer && !s.check()) {
            size_t n = std::min<size_t>(data.size(), cgc->buflen);
            if (n) std::memcpy(cgc->buffer, data.data(), n);
        }
        uint8_t* sense = reinterpret_cast<uint8_t*>(cgc->sense);
        if (sense) {
            std::memset(sense, 0, 18);
            if (s.check()) {
                sense[0] = 0x70;
                sense[2] = s.key;
                sense[7] = 10;
                sense[12] = s.asc;
                sense[13] = s.ascq;
            }
        }
        const bool eio = s.check() && get_int(faults, "check_eio", 0);
        char line[160];
        std::snprintf(line, sizeof line, "%s %s %u -> %d sense %x/%02x/%02x", hex_cdb(c).c_str(),
                      cgc->data_direction == CGC_DATA_WRITE  ? "write"
                      : cgc->data_direction == CGC_DATA_READ ? "read"
                                                             : "none",
                      cgc->buflen, eio ? -1 : 0, s.key, s.asc, s.ascq);
        std::string l = line;
        if (c[0] == 0xB6 && !in.empty()) {  // the streaming descriptor
            l += " data";
            for (uint8_t b : in) {
                char h[4];
                std::snprintf(h, sizeof h, " %02x", b);
                l += h;
            }
        }
        journal(l);
        cgc->stat = s.check() ? 2 : 0;
        if (eio) return fail(EIO);
        return 0;
    }

    std::string dir_;
    off_t pos_ = 0;
};

}  // namespace

}  // namespace qxsim::drive

namespace qxsim {

std::unique_ptr<board::sim::Device> open_drive(const std::string&, const std::string&, int) {
    const std::string dir = board::dir();
    if (!drive::exists(dir)) {
        errno = ENOENT;
        return nullptr;
    }
    // The model's own descriptor: an empty memory file, so that the program
    // holds a real descriptor; every request goes to the model.
    int fd = ::memfd_create("optical-drive", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<drive::OpticalDrive>(fd, dir);
}

}  // namespace qxsim
