// State of the simulated optical drive (DIR/drive/, described in
// sim/tools/lib/drive_board.h). The model and the board tools read and write
// it through these calls, under a lock file so that processes take turns.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qxsim::drive {

using KeyValues = std::map<std::string, std::string>;

std::string drive_dir(const std::string& boardDir);
bool exists(const std::string& boardDir);

KeyValues load(const std::string& path);
bool save(const std::string& path, const KeyValues& kv);
int64_t get_int(const KeyValues& kv, const std::string& key, int64_t fallback);

// The count of the changes saved in a drive directory DRIVE_DIR
// (DRIVE_DIR/generation, mapped shared by every process): save() advances it,
// so that a model keeps what it read until the count moves.
class Generation {
public:
    explicit Generation(const std::string& driveDir);
    ~Generation();
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    // False when the count cannot be had: then nothing read may be kept.
    bool read(uint64_t* count) const;
    void advance();

private:
    int fd_ = -1;
    uint64_t* count_ = nullptr;
};

// Holds DIR/drive/lock (flock) while it lives.
class Lock {
public:
    explicit Lock(const std::string& boardDir);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace qxsim::drive
