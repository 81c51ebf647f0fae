/*
 * Keeps a mutex-guarded map from device key to mount-point path. Tests fill or clear the map, and
 * the look-up copies a stored path out, cut to at most QX_OU_IMAGE_PATH_MAX bytes including its
 * terminator.
 */
#include "support/fake_mounts.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "frontend/uniImage_manager.h"

namespace qxtest {

namespace {
std::mutex g_lock;
std::map<int, std::string> g_mounts;
}  // namespace

void set_fake_mount(int key, const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_mounts[key] = path;
}

void clear_fake_mounts() {
    std::lock_guard<std::mutex> g(g_lock);
    g_mounts.clear();
}

int fake_mount_point(int key, char* out) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_mounts.find(key);
    if (it == g_mounts.end()) return -1;
    std::snprintf(out, QX_OU_IMAGE_PATH_MAX, "%s", it->second.c_str());
    return 0;
}

}  // namespace qxtest
