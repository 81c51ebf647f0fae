/*
 * Keeps one process-wide map from decoder id to a shared, read-only picture behind a single mutex.
 * Lending replaces any picture already held under that id. Borrowing hands back a shared copy, or
 * null when the id has none.
 */
#include "sim/cpu1/picture_store.h"

#include <map>
#include <mutex>

namespace qxsim::cpu1 {
namespace {
std::mutex g_lock;
std::map<uint32_t, std::shared_ptr<const Picture>>& pictures() {
    static std::map<uint32_t, std::shared_ptr<const Picture>> m;
    return m;
}
}  // namespace

void lend_picture(uint32_t decoderId, std::shared_ptr<const Picture> picture) {
    std::lock_guard<std::mutex> g(g_lock);
    pictures()[decoderId] = std::move(picture);
}

void take_back_picture(uint32_t decoderId) {
    std::lock_guard<std::mutex> g(g_lock);
    pictures().erase(decoderId);
}

std::shared_ptr<const Picture> borrow_picture(uint32_t decoderId) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = pictures().find(decoderId);
    return it == pictures().end() ? nullptr : it->second;
}

}  // namespace qxsim::cpu1
