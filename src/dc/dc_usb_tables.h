// The USB checker's device tables: media players reached with MTP and cameras
// reached with PTP, from the published device lists of libmtp and libgphoto2
// (generated into src/dc/generated/dc_usb_tables.cpp by
// scripts/gen-usb-tables.py). Of the product, only the checker includes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct DC_MtpPlayer {
    const char* vendor;
    uint32_t vendorId;
    const char* product;
    uint32_t productId;
    uint32_t flags;
};

struct DC_PtpCamera {
    const char* model;
    uint16_t vendorId;
    uint16_t productId;
    uint32_t flags;
};

extern const DC_MtpPlayer kDcMtpPlayers[];
extern const size_t kDcMtpPlayerCount;
extern const DC_PtpCamera kDcPtpCameras[];
extern const size_t kDcPtpCameraCount;
