// A program of the build run in the background while the test drives it (for
// example ou_gui -i pressed by remote keys): fork and exec, output to a file,
// a bounded wait for its end, killed when the test leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qxtest {

class Child {
public:
    // ENV entries "KEY=VALUE" are added to (or replace in) the environment;
    // standard output and error go to OUTPUT ("" = /dev/null); CWD "" inherits.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
          const std::string& output);
    ~Child();  // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to LIMIT for the end: its exit status (128 + signal), or -1 when
    // it still runs.
    int wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace qxtest
