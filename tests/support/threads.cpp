/*
 * Counts this process's threads from the entries of /proc/self/task, and waits for that count to
 * settle or to reach a target. Both waits poll the count, because a joined thread can stay listed
 * for a moment.
 */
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
    int same = 0;
    // Samples every 20 ms and returns after five equal samples in a row, or after 100 samples.
    for (int i = 0; i < 100 && same < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = thread_count();
        same = now == n ? same + 1 : 0;
        n = now;
    }
    return n;
}

bool thread_count_becomes(size_t n) {
    return wait_for([n] { return thread_count() == n; });
}

}  // namespace qxtest
