// Threads of the test's own process, for tests that check that a stop leaves
// none behind.
#pragma once

#include <cstddef>

namespace qxtest {

// The threads /proc/self/task lists now.
size_t thread_count();

// A thread that was joined can stay listed for a moment, and for longer under
// qemu-arm, whose host thread ends only after the program's thread has.

// The count once it has stood still for 100 ms (waits at most 2 s).
size_t settled_thread_count();

// Waits (at most 10 s) until exactly N threads are listed; true when so.
bool thread_count_becomes(size_t n);

}  // namespace qxtest
