// The front end's screens on the TV: the method screen, the package list and
// the progress screen of a burner run, drawn through the graphics client on
// one 720 x 480 layer. Pictures are JPEG and PNG files of the working
// directory, decoded by the presentation engine's image decoder (fed through a
// 1 MiB data buffer) and made into graphics images by the decoder's id.
//
// One GUI per process: InitGUI makes it, ReleaseGUI(ctx, 1) takes it down.
// Every screen function returns 0 or QX_ERR_FAILED (a picture that cannot be
// made ends the screen there); drawing failures are printed and otherwise
// ignored.
#pragma once

#include <cstdint>

#include "frontend/uniImage_manager.h"
#include "gfx/GfxAgent.h"
#include "osal/qx_types.h"

// Screens.
#define QX_OU_SCREEN_METHOD 1
#define QX_OU_SCREEN_IMAGE_LIST 2
#define QX_OU_SCREEN_PROGRESS 3

// Screen actions: draw, and the remote's UP and DOWN.
#define QX_OU_SCREEN_ENTER 0
#define QX_OU_SCREEN_UP 3
#define QX_OU_SCREEN_DOWN 4

// Picture kinds of the image decoder.
#define QX_OU_PICTURE_JPEG 1
#define QX_OU_PICTURE_PNG 2

// The current picture (one at a time, from its decoding to its release).
struct QX_OU_Picture {
    uint32_t imageId;  // graphics image made from the decoder's picture (0: none yet)
    uint32_t reserved0;
    uint32_t width;
    uint32_t height;
    const char* file;  // relative to the working directory
    uint32_t reserved1;
};

// Engine, output, graphics session, layer, pens, brushes, font and the screen
// lock; then the method screen. 0 or the first error that stops it (a failed
// engine start, session or layer, or the method screen's failure).
QX_Status InitGUI(void);
// ALL = 0: releases the current picture and what its decoding made (decoder,
// data buffer, graphics image), as far as they exist. ALL = 1: the same, then
// the GUI's graphics objects, layer, session and screen lock. Always 0.
QX_Status ReleaseGUI(QX_PE_Context context, uint8_t all);
// The engine context InitGUI opened (null before and after).
QX_PE_Context GetGUIContext(void);
// Closes the engine context InitGUI opened, when there is one (after
// ReleaseGUI(ctx, 1)).
QX_Status CloseGUIEngine(void);
// True while a graphics session with its layer exists.
bool GUIShown(void);

// The picture pipeline on the current picture (see ou_screens.cpp).
QX_Status Decode_File(QX_PE_Context context, uint32_t kind);
QX_Status CreatePictureDecoder(QX_PE_Context context, uint32_t kind, uint32_t size);
// Copies the file into the data buffer in chunks of the free space, ends the
// decoder's input and reads the picture's size. QX_ERR_FAILED for a file that
// cannot be opened or read; QX_ERR_TIMEOUT when the decoder took no data for
// g_guiTimes.feedStall ms; the decoder's end-of-input result when it is not 0.
QX_Status FeedPictureFile(QX_PE_Context context, const char* path, uint16_t* width, uint16_t* height);
QX_Status DisplayPicture(QX_PE_Context context, uint32_t width, uint32_t height);

QX_Status DrawMethodScreen(QX_PE_Context context, uint32_t action);
// Takes the screen lock itself (not recursive: callers must not hold it).
QX_Status DrawImageListScreen(QX_PE_Context context, uint32_t action);
QX_Status DrawProgressScreen(QX_PE_Context context, uint32_t action);

// The screen lock: held for every whole drawing (screens and the progress
// bar) and by the key loop while it releases the current picture. False when
// it could not be had within its limit (or there is no GUI).
bool LockScreen(void);
void UnlockScreen(void);

// Screen state, for the key loop.
//
// The list's selection follows what the user highlighted, not a position: a
// redraw (the refresher's, after media came or went) keeps the highlight on
// the same package wherever its row has moved, keeps the return button, and
// puts the highlight on the return button when the highlighted package has
// gone. On an empty list nothing is highlighted (selection 0) until DOWN
// takes the return button; the first row that comes then is highlighted.
// Entering the list from another screen starts at its first row.
struct OU_ScreenState {
    int screen;              // QX_OU_SCREEN_*, 0 before the first screen
    int method;              // 0 or 1
    uint32_t selection;      // list: 0..rows-1 a row, rows (1 on an empty list) the return button
    int rows;                // list: rows shown at the last drawing
    int cancel;              // progress: cancel highlight, 0 or 1
    uint32_t slots[QX_OU_IMAGE_ROWS];                   // list: the package slot of each row shown
    uint32_t serials[QX_OU_IMAGE_ROWS];                 // list: its package's serial (0: none)
    char dirs[QX_OU_IMAGE_ROWS][QX_OU_IMAGE_PATH_MAX];  // list: its package directory ("" unknown)
};
// A copy of the state, as of the last drawing. Taken while the caller holds
// the screen lock, it is what the TV shows.
void GetScreenState(OU_ScreenState* out);

// The last picture feed: bytes pushed into the data buffer, time the pushing
// took, and the time of the decoder's end of input after it (for the bench).
struct OU_FeedStats {
    uint64_t bytes;
    uint64_t feedNs;
    uint64_t endNs;
    uint32_t waits;  // polls that found too little room
};
void GetLastFeedStats(OU_FeedStats* out);

// Limits of the picture feed, in milliseconds (tests shorten them).
struct GuiTimes {
    int feedStall = 5000;  // longest time the decoder may take no data
    int screenLock = 60000;  // longest wait for the screen lock
};
extern GuiTimes g_guiTimes;
