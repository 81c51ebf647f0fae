// What the upgrade's test files share.
#pragma once

#include <random>
#include <string>

#include "upgrade/online_upgrade.h"

namespace outest {

// N bytes of a pseudo-random stream that SEED picks.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The upgrade's status now.
inline QX_OU_Status status() {
    QX_OU_Status s{};
    QX_OU_GetStatus(&s);
    return s;
}

}  // namespace outest
