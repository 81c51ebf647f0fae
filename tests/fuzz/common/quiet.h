// Silences what the product prints while it is fuzzed, from
// LLVMFuzzerInitialize: millions of inputs would fill the logs of a long run
// and bury the reports.
//   quiet_stdout()            standard output goes to /dev/null
//   quiet_stderr(argc, argv)  also standard error: libFuzzer is asked (its
//                             -close_fd_mask=2, put first so that a mask on the
//                             command line wins) to keep a copy of standard
//                             error for its own and the sanitizers' reports
//                             and to close the one the product writes to
// The replay main of builds without libFuzzer passes over the extra argument.
#pragma once

#include <cstdio>
#include <vector>

namespace qxfuzz {

inline void quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::fprintf(stderr, "cannot silence standard output\n");
}

inline void quiet_stderr(int* argc, char*** argv) {
    quiet_stdout();
    static char mask[] = "-close_fd_mask=2";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), mask);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

}  // namespace qxfuzz
