#include "support/threads.h"

#include <dirent.h>

#include <chrono>
#include <thread>

#include "support/sandbox.h"

namespace qxtest {

size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

size_t settled_thread_count() {
    size_t n = thread_count();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = thread_count();
        if (now == n) break;
        n = now;
    }
    return n;
}

bool thread_count_becomes(size_t n) {
    return wait_for([n] { return thread_count() == n; });
}

}  // namespace qxtest
