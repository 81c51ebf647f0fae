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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "sim/devices/bus_conf.h"
#include "sim/devices/devices.h"

// Building stops here if the system's cdrom header gives any of these request numbers or constants
// a value other than the one this model decodes and answers with.
static_assert(CDROM_SEND_PACKET == 0x5393 && CDROMEJECT == 0x5309 && CDROM_LOCKDOOR == 0x5329);
static_assert(CDROM_DRIVE_STATUS == 0x5326 && CDROM_DISC_STATUS == 0x5327);
static_assert(CDROMREADTOCHDR == 0x5305 && CDROMREADTOCENTRY == 0x5306 && CDROMCLOSETRAY == 0x5319);
static_assert(CGC_DATA_READ == 2 && CGC_DATA_WRITE == 1 && CDROM_PACKET_SIZE == 12);
static_assert(CDS_NO_DISC == 1 && CDS_TRAY_OPEN == 2 && CDS_DISC_OK == 4 && CDS_AUDIO == 100 && CDS_MIXED == 105);

namespace qxsim::drive {

// The drive's files live in the "drive" subdirectory of the board directory; every other path of
// the model is built from this one.
std::string drive_dir(const std::string& boardDir) { return boardDir + "/drive"; }

// True only when the path exists and is a directory; a plain file named "drive" counts as no
// drive.
bool exists(const std::string& boardDir) {
    struct stat st {};
    return ::stat(drive_dir(boardDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One "key=value" per line: lines without '=' or starting with it are skipped, the value runs to
// the line's end and may hold further '=' ("image=/a=b" gives key "image", value "/a=b"), and a
// later line for the same key overrides an earlier one. A missing file gives an empty map.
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

// Writes PATH.new and renames it over PATH, so a reader sees either the whole old file or the
// whole new one. A failed flush or rename returns false and leaves PATH as it was.
bool save(const std::string& path, const KeyValues& kv) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [k, v] : kv) out << k << '=' << v << '\n';
        if (!out.flush()) return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
    // The counter sits in PATH's own directory; moving it tells every model sharing the drive to
    // read the files again.
    Generation(path.substr(0, path.rfind('/'))).advance();
    return true;
}

// The counter is a uint64_t in DIR/generation, mapped shared so every process sees the same word.
// A file shorter than that is grown with zeros, so a new file starts at count 0; on any failure
// nothing is mapped and read() reports false.
Generation::Generation(const std::string& driveDir) {
    fd_ = ::open((driveDir + "/generation").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    if (st.st_size < static_cast<off_t>(sizeof *count_) && ::ftruncate(fd_, sizeof *count_) != 0) return;
    void* m = ::mmap(nullptr, sizeof *count_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED) count_ = static_cast<uint64_t*>(m);
}

Generation::~Generation() {
    if (count_) ::munmap(count_, sizeof *count_);
    if (fd_ >= 0) ::close(fd_);
}

// False when nothing is mapped; refresh() then reads the files again on every request.
bool Generation::read(uint64_t* count) const {
    if (!count_) return false;
    *count = __atomic_load_n(count_, __ATOMIC_ACQUIRE);
    return true;
}

// An atomic add on the shared mapping, so two processes advancing at once both count.
void Generation::advance() {
    if (count_) __atomic_fetch_add(count_, 1, __ATOMIC_ACQ_REL);
}

// Base 0 in strtoll: "16", "0x10" and "020" all give 16. A missing or empty value, or one with
// trailing text such as "12ms", gives FALLBACK.
int64_t get_int(const KeyValues& kv, const std::string& key, int64_t fallback) {
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 0);
    return (end && *end == 0) ? v : fallback;
}

// Blocks until the exclusive flock on drive/lock is held; closing the descriptor in the destructor
// releases it. When the file cannot be opened, nothing is locked.
Lock::Lock(const std::string& boardDir) {
    fd_ = ::open((drive_dir(boardDir) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}
Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// kSector is the sector size of data images and of plain reads; kRaw is used for audio images and
// for the sectors READ CD builds.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kRaw = 2352;

// Big-endian: bytes 00 00 01 00 give 256.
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

// All three fields zero means the command ended without a check condition.
struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
    bool check() const { return key || asc || ascq; }
};

// The 12 command bytes as two hex digits each, separated by single spaces: 12*3-1 = 35 characters.
std::string hex_cdb(const uint8_t* cdb) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(12 * 3 - 1, ' ');
    for (int i = 0; i < 12; ++i) {
        s[3 * i] = kDigits[cdb[i] >> 4];
        s[3 * i + 1] = kDigits[cdb[i] & 15];
    }
    return s;
}

// Empty items are dropped: "5,,7," gives {"5", "7"}.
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
    // dir_ is declared before generation_, so it is already set when the counter is built from it.
    // lock_ is the same file Lock uses and is taken by Held.
    OpticalDrive(int fd, std::string dir) : Device(fd), dir_(std::move(dir)), generation_(drive_dir(dir_)) {
        lock_ = ::open((drive_dir(dir_) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }

    ~OpticalDrive() override {
        for (int fd : {image_, lock_, journal_})
            if (fd >= 0) ::close(fd);
    }

    // The copy keeps state_ free of the empty keys has_disc's lookups would add. pos_ moves only
    // by the bytes read; at or past the image's end the read returns 0.
    ssize_t read(void* buf, size_t count) override {
        Held h(*this);
        KeyValues st = state_;
        if (!has_disc(st)) return fail(ENOMEDIUM);
        if (image_ < 0) return fail(EIO);
        ssize_t n = ::pread(image_, buf, count, pos_);
        if (n > 0) pos_ += n;
        return n;
    }
    ssize_t write(const void*, size_t) override { return fail(EROFS); }
    // SEEK_END counts from the image size of the last refresh. A position past the end is allowed
    // and later reads return 0 there: with a 4096-byte image, lseek(-2048, SEEK_END) gives 2048.
    // Any other whence is EINVAL.
    off_t lseek(off_t offset, int whence) override {
        Held h(*this);
        KeyValues st = state_;
        if (!has_disc(st)) return fail(ENOMEDIUM);
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? imageSize_ : -1;
        if (base < 0 || base + offset < 0) return fail(EINVAL);
        pos_ = base + offset;
        return pos_;
    }
    void* mmap(void*, size_t, int, int, off_t) override {
        errno = ENODEV;
        return MAP_FAILED;
    }

    // The fast path holds only this model's mutex, released when the block ends, before Held takes
    // it again. With any fault planned it is skipped, so slow_ms and ioctl_fail apply; 0xF2, 0xF7
    // and 0xFA are skipped because they write or remove drive files besides state and faults.
    int ioctl(unsigned long request, void* arg) override {
        if (request == CDROM_SEND_PACKET && arg) {
            // Most commands change nothing in the drive's files: tried first
            // without the lock across processes, they take it only when they
            // would change something.
            std::lock_guard<std::mutex> hold(mutex_);
            refresh();
            auto* cgc = static_cast<cdrom_generic_command*>(arg);
            const uint8_t op = cgc->cmd[0];
            if (faults_.empty() && op != 0xF2 && op != 0xF7 && op != 0xFA) {
                scratch_ = state_;  // reuses the nodes of the last copy
                KeyValues faults;
                const int r = packet(cgc, scratch_, faults, false);
                // Any result but kNeedsLock, including -1 for a null command, is the final answer;
                // only a command that would change the files runs again under both locks.
                if (r != kNeedsLock) return r;
            }
        }
        // From here on the request holds both locks, and refresh() has read the files again if the
        // counter moved.
        Held h(*this);
        KeyValues st = state_;
        KeyValues faults = faults_;
        // The delay is taken while both locks are held, so the drive's other requests, in any
        // process, wait behind it.
        const int64_t slow = get_int(faults, "slow_ms", 0);
        if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
        // Request numbers are formatted as "0x" and four hex digits, e.g. "0x5309" for CDROMEJECT;
        // ioctl_fail is read with base 0, so the same text matches.
        char req[16];
        std::snprintf(req, sizeof req, "0x%04lx", request);
        if (faults.count("ioctl_fail") && get_int(faults, "ioctl_fail", -1) == static_cast<int64_t>(request)) {
            journal(std::string("ioctl ") + req + " -> -1 EIO");
            return fail(EIO);
        }
        if (request == CDROM_SEND_PACKET) return packet(static_cast<cdrom_generic_command*>(arg), st, faults, true);
        int answer = 0;
        int err = 0;
        switch (request) {
            // A locked door refuses with EBUSY and changes nothing; otherwise the tray opens and
            // the disc is gone.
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
                // The argument is the integer itself, not a pointer: nonzero locks, zero unlocks.
                st["locked"] = reinterpret_cast<uintptr_t>(arg) ? "1" : "0";
                save(state_path(), st);
                break;
            case CDROM_DRIVE_STATUS:
                // An open tray is reported before the disc is looked at.
                answer = st["tray"] == "open" ? CDS_TRAY_OPEN : has_disc(st) ? CDS_DISC_OK : CDS_NO_DISC;
                break;
            case CDROM_DISC_STATUS: answer = disc_status(st); break;
            case CDROMREADTOCHDR: answer = toc_header(st, static_cast<cdrom_tochdr*>(arg), &err); break;
            case CDROMREADTOCENTRY: answer = toc_entry(st, static_cast<cdrom_tocentry*>(arg), &err); break;
            default: err = ENOTTY;
        }
        // Every answer, failure or not, leaves one journal line; unknown requests end here with
        // ENOTTY.
        if (err) {
            journal(std::string("ioctl ") + req + " -> -1 " + std::strerror(err));
            return fail(err);
        }
        journal(std::string("ioctl ") + req + " -> " + std::to_string(answer));
        return answer;
    }

private:
    // One request: the model's own lock, then the drive's across processes.
    class Held {
    public:
        // The mutex is taken before the flock, so threads of one process queue on the mutex and
        // only one of them waits on the file lock. The files are read again once both are held.
        explicit Held(OpticalDrive& d) : d_(d), hold_(d.mutex_) {
            if (d_.lock_ >= 0) ::flock(d_.lock_, LOCK_EX);
            d_.refresh();
        }
        // The flock is released in the body, before hold_ is destroyed, so the mutex is let go
        // last.
        ~Held() {
            if (d_.lock_ >= 0) ::flock(d_.lock_, LOCK_UN);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        OpticalDrive& d_;
        std::lock_guard<std::mutex> hold_;
    };

    // What the drive's files hold, read again when the count moved; the
    // image and the journal are opened (and the image's size taken) with them.
    void refresh() {
        uint64_t now = 0;
        const bool counted = generation_.read(&now);
        // With the counter mapped and unchanged since the last load, the cached maps stand.
        // Without a counter, loaded_ stays false and every call reloads.
        if (counted && loaded_ && now == seen_) return;
        state_ = settled(load(state_path()));
        faults_ = settled(load(fault_path()));
        seen_ = now;
        loaded_ = counted;
        // The image and the journal are reopened on each load, so a new image name or a cleared
        // journal takes effect at the next request.
        open_image(state_);
        open_journal();
    }

    // Without the keys looked up but never set (no change of what was read).
    static KeyValues settled(KeyValues kv) {
        // Drops every empty value, which is all that map operator[] lookups of absent keys leave.
        std::erase_if(kv, [](const auto& item) { return item.second.empty(); });
        return kv;
    }
    // KV (keys looked up but never set aside) holds what SETTLED holds.
    static bool same(const KeyValues& kv, const KeyValues& settled) {
        // Empty values in KV are skipped; the count of the others must equal SETTLED's size, so
        // SETTLED holds no extra key. {tray=closed, disc=""} matches {tray=closed}.
        size_t n = 0;
        for (const auto& [k, v] : kv) {
            if (v.empty()) continue;
            auto it = settled.find(k);
            if (it == settled.end() || it->second != v) return false;
            ++n;
        }
        return n == settled.size();
    }

    // Sets errno and returns -1, the failing answer of every request.
    int fail(int e) {
        errno = e;
        return -1;
    }
    std::string state_path() const { return drive_dir(dir_) + "/state"; }
    std::string fault_path() const { return drive_dir(dir_) + "/faults"; }
    // A line of DIR/journal/drive, kept open from one reading of the drive's
    // files to the next (drive_clear_journal removes it and moves the count).
    void journal(const std::string& line) {
        const std::string l = line + "\n";
        // After one failed write the journal is closed and stays silent until the next reload
        // reopens it.
        if (journal_ >= 0 && ::write(journal_, l.data(), l.size()) < 0) {
            ::close(journal_);
            journal_ = -1;
        }
    }
    void open_journal() {
        if (journal_ >= 0) ::close(journal_);
        // The journal lives in the board directory's journal/, not in drive/; mkdir fails
        // harmlessly when the directory exists.
        const std::string dir = dir_ + "/journal";
        ::mkdir(dir.c_str(), 0755);
        journal_ = ::open((dir + "/drive").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }

    // operator[] adds empty "tray" and "disc" keys when absent; settled() and same() ignore them.
    static bool has_disc(KeyValues& st) { return st["tray"] != "open" && st["disc"] == "1"; }
    static bool blank(KeyValues& st) { return get_int(st, "blank", 0) != 0; }
    // Keeps the image the state names open, with its size, from one reading
    // of the state to the next: it is opened again when the state names
    // another file or the file was replaced. False when it cannot be opened
    // (no image, of size 0).
    bool open_image(const KeyValues& st) {
        struct stat s {};
        const auto named = st.find("image");
        const std::string path = named == st.end() ? "" : named->second;
        if (path.empty() || ::stat(path.c_str(), &s) != 0) {
            if (image_ >= 0) ::close(image_);
            image_ = -1;
            imageSize_ = 0;
            return false;
        }
        // The file is reopened only when the name changed or the path now names another file
        // (device or inode changed). A failed open leaves image_ at -1, so the next call tries
        // again even under the same name.
        if (image_ < 0 || path != imagePath_ || s.st_dev != imageDev_ || s.st_ino != imageIno_) {
            if (image_ >= 0) ::close(image_);
            image_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            imagePath_ = path;
            imageDev_ = s.st_dev;
            imageIno_ = s.st_ino;
        }
        // The size is taken at every call, so an image that grew in place is seen without
        // reopening.
        imageSize_ = image_ >= 0 ? s.st_size : 0;
        return image_ >= 0;
    }
    static uint32_t sector_size(KeyValues& st) { return st["cd"] == "audio" ? kRaw : kSector; }
    // Whole sectors only, rounded down: a 10485760-byte data image has 5120. A blank disc has
    // none.
    uint32_t sectors(KeyValues& st) const {
        if (blank(st)) return 0;
        return static_cast<uint32_t>(imageSize_ / sector_size(st));
    }
    // Names other than dvd, bd and cd are parsed as numbers with base 0; text that is not a number
    // gives 0.
    static uint16_t profile(KeyValues& st) {
        const std::string& p = st["profile"];
        if (p == "dvd") return blank(st) ? 0x11 : 0x10;
        if (p == "bd") return blank(st) ? 0x41 : 0x40;
        if (p.empty() || p == "cd") return blank(st) ? 0x09 : 0x08;
        return static_cast<uint16_t>(std::strtoul(p.c_str(), nullptr, 0));
    }
    // Checked in order: open tray, no disc, blank, then the "cd" kind; an unknown or missing kind
    // is CDS_DATA_1.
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
        // An audio_tracks value below 1 counts as 1.
        if (st["cd"] == "audio") return static_cast<int>(std::max<int64_t>(1, get_int(st, "audio_tracks", 1)));
        return 1;
    }
    uint32_t track_start(KeyValues& st, int track) const {
        const int n = track_count(st);
        // Any track past the last is the lead-out, at the end of the disc.
        if (track > n) return sectors(st);  // lead-out
        // Tracks split the sectors evenly, rounded down: with 1000 sectors, "mixed" starts track 2
        // at 500, and three audio tracks start at 0, 333 and 666, with the lead-out at 1000.
        return static_cast<uint32_t>(static_cast<uint64_t>(sectors(st)) * (track - 1) / n);
    }
    int toc_header(KeyValues& st, cdrom_tochdr* h, int* err) {
        // The comma expression sets *err and returns -1, which ioctl turns into a failing answer.
        if (!h) return *err = EFAULT, -1;
        if (!has_disc(st) || blank(st)) return *err = ENOMEDIUM, -1;
        h->cdth_trk0 = 1;
        h->cdth_trk1 = static_cast<uint8_t>(track_count(st));
        return 0;
    }
    int toc_entry(KeyValues& st, cdrom_tocentry* e, int* err) {
        if (!e) return *err = EFAULT, -1;
        if (!has_disc(st) || blank(st)) return *err = ENOMEDIUM, -1;
        // CDROM_LEADOUT asks for the track after the last; otherwise any number from 1 to the
        // lead-out is accepted.
        int track = e->cdte_track == CDROM_LEADOUT ? track_count(st) + 1 : e->cdte_track;
        if (track < 1 || track > track_count(st) + 1) return *err = EINVAL, -1;
        uint32_t lba = track_start(st, track);
        bool data = st["cd"] != "audio" && !(st["cd"] == "mixed" && track == 2);
        e->cdte_adr = 1;
        e->cdte_ctrl = data ? 4 : 0;
        e->cdte_datamode = data ? 1 : 0;
        // LBA plus 150 frames, 75 frames a second: LBA 0 is 00:02:00, and LBA 5120 gives 5270
        // frames, so 01:10:20.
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

    // Counts a planned fault down (the caller saves FAULTS); true when this command takes it.
    bool take(KeyValues& faults, const std::string& key) {
        // Each call uses one count: "2" becomes "1", then "0", after which the fault no longer
        // fires.
        int64_t n = get_int(faults, key, 0);
        if (n <= 0) return false;
        faults[key] = std::to_string(n - 1);
        return true;
    }

    // LEN bytes of the image from OFFSET in one call (zeros past its end).
    bool read_image(uint64_t offset, uint8_t* out, size_t len) {
        if (image_ < 0) return false;
        size_t got = 0;
        while (got < len) {
            const ssize_t n = ::pread(image_, out + got, len - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        std::memset(out + got, 0, len - got);
        return true;
    }

    // Fills DATA (the answer of a command; a sector read goes straight to
    // DIRECT when it holds DIRECT_LEN bytes or more) and returns the sense;
    // changes of the state and the faults go to ST and FAULTS, which the
    // caller saves.
    Sense command(const uint8_t* c, std::vector<uint8_t>& data, uint8_t* direct, size_t directLen,
                  const std::vector<uint8_t>& in, KeyValues& st, KeyValues& faults) {
        const uint8_t op = c[0];
        const bool disc = has_disc(st);
        // A planned fail_op applies before everything else, vendor commands included.
        if (faults.count("fail_op") && get_int(faults, "fail_op", -1) == op) return {5, 0x24, 0x00};
        // Vendor commands are the firmware's business: recorded only.
        if (op == 0xF0) {
            st["diag"] = "1";
            return {};
        }
        // Each data block is stored as firmware/NNN.bin, numbered by firmware_blocks: the first is
        // 000.bin, the next 001.bin.
        if (op == 0xF7 || op == 0xFA) {
            const std::string fw = drive_dir(dir_) + "/firmware";
            ::mkdir(fw.c_str(), 0755);
            int n = static_cast<int>(get_int(st, "firmware_blocks", 0));
            char name[32];
            std::snprintf(name, sizeof name, "/%03d.bin", n);
            bus::store_file(fw + name, in);
            st["firmware_blocks"] = std::to_string(n + 1);
            return {};
        }
        if (op == 0xF5) return {};
        // Without drive/variable the command fails with a check condition. Otherwise the answer is
        // a 4-byte header whose first two bytes hold variable_len (default: the file's size),
        // followed by the file's bytes; the file and variable_len are both removed, so it is
        // answered once.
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
            return {};
        }
        if (op == 0x03) {  // REQUEST SENSE: the last sense
            data.assign(18, 0);
            data[0] = 0x70;
            // packet() stores every command's sense except this one's, so this returns the sense
            // of the command before it.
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
            // A vendor string up to 8 bytes leaves the product at byte 16; a longer one may run up
            // to 88 bytes and the product is not written.
            std::memcpy(data.data() + 8, vendor.data(), std::min<size_t>(vendor.size(), 88));
            if (vendor.size() <= 8) std::memcpy(data.data() + 16, product.data(), std::min<size_t>(product.size(), 16));
            return {};
        }
        if (op == 0x46) {  // GET CONFIGURATION
            data.assign(8, 0);
            put_be32(data.data(), 4);
            // The profile field holds profile(st) only with a disc; with none it stays 0.
            if (disc || st["tray"] != "open") put_be16(data.data() + 6, disc ? profile(st) : 0);
            return {};
        }
        if (op == 0x4A) {  // GET EVENT STATUS NOTIFICATION
            data.assign(8, 0);
            put_be16(data.data(), 6);
            data[2] = 0x04;
            // Byte 4 of the command is echoed back in byte 3. While drive/variable exists, bytes 6
            // and 7 are set in place of the media byte 5.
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
            // door_bit_wrong inverts the reported tray position without changing the state.
            if (get_int(faults, "door_bit_wrong", 0)) open = !open;
            data[1] = open ? 0x10 : 0x00;
            return {};
        }
        if (op == 0x1B) {  // START STOP UNIT
            // Only the two low bits of byte 4 matter: 3 closes the tray, 2 opens it unless locked;
            // other values change nothing, and the disc key is left alone.
            if ((c[4] & 0x03) == 0x03) st["tray"] = "closed";
            if ((c[4] & 0x03) == 0x02 && !get_int(st, "locked", 0)) st["tray"] = "open";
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
            // The last LBA, so one less than the sector count, or 0 on an empty disc; the block
            // length comes from blocklen, 2048 by default.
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
                // layers=2 gives byte 16 = 0x20 here; in the other branch, byte 6 = (2-1)<<5 =
                // 0x20 too.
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
            // The count is 2 bytes at 7 for 0x28, 4 bytes at 6 for 0xA8, and 3 bytes at 6 for
            // 0xBE. The command 28 00 00 00 00 10 00 00 04 reads 4 sectors from LBA 16.
            const uint32_t count = op == 0x28 ? be16(c + 7) : op == 0xA8 ? be32(c + 6) : (c[6] << 16 | c[7] << 8 | c[8]);
            if (op != 0xBE && st["cd"] == "audio") return {5, 0x64, 0x00};
            // Summed in 64 bits so a large LBA cannot wrap: with 5120 sectors, LBA 5119 with count
            // 2 is refused.
            if (static_cast<uint64_t>(lba) + count > total) return {5, 0x21, 0x00};
            if (const auto bads = faults.find("bad"); bads != faults.end()) {
                // Entries are parsed with base 0; one listed sector inside the range fails the
                // whole command, and nothing is read.
                for (const auto& b : split_list(bads->second))
                    if (uint64_t bad = std::strtoull(b.c_str(), nullptr, 0); bad >= lba && bad < lba + count)
                        return {3, 0x11, 0x00};
            }
            const uint32_t size = op == 0xBE ? kRaw : kSector;
            const size_t need = static_cast<size_t>(count) * size;
            uint8_t* into = direct;
            // The sectors go straight into the caller's buffer when it holds them all; data then
            // stays empty and packet() copies nothing more.
            if (!direct || directLen < need) {
                data.assign(need, 0);
                into = data.data();
            }
            // The command's sectors in one read of the image.
            if (op != 0xBE || sector_size(st) == kRaw) {
                // Plain reads, and READ CD on an audio image, take the sectors as stored. READ CD
                // of audio LBA 10 reads from offset 10*2352 = 23520.
                if (!read_image(static_cast<uint64_t>(lba) * sector_size(st), into, need)) return {3, 0x11, 0x00};
                return {};
            }
            // READ CD on a 2048-byte image: each user sector is read once and wrapped in a raw
            // sector built here.
            std::vector<uint8_t> user(static_cast<size_t>(count) * kSector);
            if (!read_image(static_cast<uint64_t>(lba) * kSector, user.data(), user.size())) return {3, 0x11, 0x00};
            std::memset(into, 0, need);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* out = into + static_cast<size_t>(i) * size;
                // A data sector as READ CD gives it: sync, header, user data, EDC/ECC (zeros here).
                out[0] = 0;
                std::memset(out + 1, 0xFF, 10);
                // The same LBA+150 frame count as the TOC: LBA 16 writes 00:02:16 in bytes 12 to
                // 14.
                uint32_t f = lba + i + 150;
                out[12] = static_cast<uint8_t>(f / (60 * 75));
                out[13] = static_cast<uint8_t>(f / 75 % 60);
                out[14] = static_cast<uint8_t>(f % 75);
                out[15] = 1;
                std::memcpy(out + 16, user.data() + static_cast<size_t>(i) * kSector, kSector);
            }
            return {};
        }
        return {5, 0x20, 0x00};  // invalid command operation code
    }

    // Answers a packet command; without LOCKED, kNeedsLock before anything
    // is answered when the command would change the drive's files.
    static constexpr int kNeedsLock = -2;
    int packet(cdrom_generic_command* cgc, KeyValues& st, KeyValues& faults, bool locked) {
        if (!cgc) return fail(EFAULT);
        const uint8_t* c = cgc->cmd;
        std::vector<uint8_t> in;
        if (cgc->data_direction == CGC_DATA_WRITE && cgc->buffer && cgc->buflen)
            in.assign(cgc->buffer, cgc->buffer + cgc->buflen);
        std::vector<uint8_t> data;
        const bool reads = cgc->data_direction == CGC_DATA_READ && cgc->buffer;
        // A read without a buffer passes no direct target; the answer is still built in data but
        // never copied out.
        Sense s = command(c, data, reads ? cgc->buffer : nullptr, reads ? cgc->buflen : 0, in, st, faults);
        // Storing the sense changes the state only when it differs from the stored one, so
        // repeating the same sense stays on the unlocked path.
        if (c[0] != 0x03) {  // REQUEST SENSE reports the previous one
            st["last_key"] = std::to_string(s.key);
            st["last_asc"] = std::to_string(s.asc);
            st["last_ascq"] = std::to_string(s.ascq);
        }
        // The files are written only when the command changed what they hold.
        const bool faultsMoved = !same(faults, faults_), stateMoved = !same(st, state_);
        if ((faultsMoved || stateMoved) && !locked) return kNeedsLock;
        if (faultsMoved) save(fault_path(), faults);
        // settled() keeps the empty keys of lookups out of the file.
        if (stateMoved) save(state_path(), settled(st));
        // On a check condition the caller's buffer is left as it was; otherwise at most buflen
        // bytes are copied.
        if (reads && !s.check()) {
            size_t n = std::min<size_t>(data.size(), cgc->buflen);
            if (n) std::memcpy(cgc->buffer, data.data(), n);
        }
        uint8_t* sense = reinterpret_cast<uint8_t*>(cgc->sense);
        // All 18 sense bytes are zeroed; a sense is filled in only on a check condition.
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
        // With check_eio set, a check condition becomes -1/EIO; without it the answer is 0 and the
        // caller reads the sense and stat.
        const bool eio = s.check() && get_int(faults, "check_eio", 0);
        char line[160];
        // One line per command, e.g. the 12 hex command bytes, then "read 8192 -> 0 sense
        // 0/00/00".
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
        // A check condition is reported in stat as 2, otherwise 0.
        cgc->stat = s.check() ? 2 : 0;
        if (eio) return fail(EIO);
        return 0;
    }

    std::string dir_;
    std::mutex mutex_;
    Generation generation_;
    int lock_ = -1;
    int journal_ = -1;
    bool loaded_ = false;  // STATE_ and FAULTS_ are what the files held at count SEEN_
    uint64_t seen_ = 0;
    KeyValues state_;
    KeyValues faults_;
    KeyValues scratch_;  // what a command makes of STATE_
    off_t pos_ = 0;
    int image_ = -1;
    std::string imagePath_;
    dev_t imageDev_ = 0;
    ino_t imageIno_ = 0;
    int64_t imageSize_ = 0;
};

}  // namespace

}  // namespace qxsim::drive

namespace qxsim {

// The paths and flags are ignored: every name routed here opens the one drive of the current board
// directory. Each open makes its own model, with its own position, image and journal descriptors,
// while all of them share the state through the drive's files.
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
