// A directory of the harness's own below TMPDIR, made once per process and
// removed at its end. Harnesses write files for every input: TMPDIR is made
// /dev/shm, in memory, when it is not set (use_memory_tmpdir, also before the
// first simulated board of a harness is made).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qxfuzz {

inline std::string use_memory_tmpdir() {
    const char* tmp = std::getenv("TMPDIR");
    if (!(tmp && *tmp) && access("/dev/shm", W_OK | X_OK) == 0) setenv("TMPDIR", "/dev/shm", 0);
    tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A base of what holds a simulated board: TMPDIR is set before the board is made.
struct MemoryTmpdir {
    MemoryTmpdir() { use_memory_tmpdir(); }
};

class ScratchDir {
public:
    explicit ScratchDir(const char* tag) {
        std::string pattern = use_memory_tmpdir() + "/qxfuzz-" + tag + "-XXXXXX";
        if (char* made = mkdtemp(pattern.data())) path_ = made;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes BYTES to NAME (replaced).
    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::string path_;
};

}  // namespace qxfuzz
