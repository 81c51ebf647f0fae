// What the network manager's test files share.
#pragma once

#include <chrono>

namespace nmtest {

// The fallback Wi-Fi secret the tests set (netmgr_wifi_set_secrets).
constexpr char kFallback[] = "QXTESTFALLBK";

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace nmtest
