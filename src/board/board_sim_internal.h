// Internals of the simulated backend, shared by board.cpp and board_sim.cpp.
#pragma once

#ifdef QX_SIMULATED_BOARD

#include <memory>
#include <string>
#include <string_view>

#include "board/board_sim.h"

namespace board::sim {

std::string current_dir();
std::string resolve(std::string_view boardPath);
int open(const char* boardPath, int flags, mode_t mode);
int nl_socket(int protocol);
std::shared_ptr<Device> find(int fd);
// Forgets and closes a model's descriptor; false when fd is not a model's.
bool release(int fd);

}  // namespace board::sim

#endif
