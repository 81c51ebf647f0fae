// Event 51: the server's notices, handed to the notification callbacks this
// client registered with the server (named by token).
#include <mutex>

#include "gfx/gfx_internal.h"
#include "osal/byte_order.h"

namespace {

// Notification callbacks handed to the server, by token.
constexpr int kNotifySlots = 16;
// Tokens are this base plus slot plus one, so slot 0 gets base+1 and slot 15 gets base+16. The
// base value itself is never handed out as a token.
constexpr uint32_t kNotifyTokenBase = 0x4E460000;
std::mutex g_notifyLock;
// A null entry marks a free slot, and a slot is reused once its callback is unregistered.
GfxNotifyCallback g_notify[kNotifySlots] = {};

}  // namespace

// Takes the first free slot under the lock and fails with QX_ERR_FULL once all 16 slots are taken.
// Registering the same callback twice uses two slots and yields two tokens.
QX_Status GfxRegisterNotify(GfxNotifyCallback callback, uint32_t* token) {
    if (!callback || !token) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_notifyLock);
    for (int i = 0; i < kNotifySlots; ++i)
        if (!g_notify[i]) {
            g_notify[i] = callback;
            *token = kNotifyTokenBase + static_cast<uint32_t>(i) + 1;
            return QX_OK;
        }
    return QX_ERR_FULL;
}

// Clears only the first slot that holds this callback. A null callback never matches and gives
// QX_ERR_NOT_FOUND.
QX_Status GfxUnregisterNotify(GfxNotifyCallback callback) {
    std::lock_guard<std::mutex> g(g_notifyLock);
    for (auto& slot : g_notify)
        if (slot == callback && callback) {
            slot = nullptr;
            return QX_OK;
        }
    return QX_ERR_NOT_FOUND;
}

int GfxEventHandler(uint32_t event, void* payload, void*) {
    if (event != QX_PE_EVENT_GFX || !payload) return QX_ERR_BAD_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(payload);
    uint32_t value = qx::get_le32(p);
    GfxNotifyCallback fn = nullptr;
    // Accepts exactly the tokens the register call can hand out, base+1 through base+16. Any other
    // value makes the event a no-op.
    if (value > kNotifyTokenBase && value <= kNotifyTokenBase + kNotifySlots) {
        // Only the lookup holds the lock, and the callback runs after it is released.
        std::lock_guard<std::mutex> g(g_notifyLock);
        fn = g_notify[value - kNotifyTokenBase - 1];
    }
    // Passes the words at offsets 4, 12, 8 and 16, in that order, so the payload spans at least 20
    // bytes.
    if (fn) fn(qx::get_le32(p + 4), qx::get_le32(p + 12), qx::get_le32(p + 8), qx::get_le32(p + 16));
    return 0;
}
