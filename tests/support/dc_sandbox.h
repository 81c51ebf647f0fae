// Inside the sandbox: what device control finds on a board besides the media
// (the stand-in programs of install_shims and a usbfs tree with only the root
// hub, for the USB device checker), and short unmount retries.
#pragma once

#include <cstdint>

namespace qxtest {

void prepare_device_control(uint32_t umountAttempts = 4, uint32_t umountIntervalMs = 50);

}  // namespace qxtest
