/*
 * Draws the upgrade tool's three TV screens (method choice, package list, burner progress) on one
 * graphics layer and runs the picture pipeline behind them. Each drawing takes the screen
 * semaphore and clears the layer. For every picture it then releases the previous one, feeds the
 * file through a data buffer into the engine's image decoder, and draws the graphics image made
 * from the decoder's output. GuiState holds the engine context, session, layer, pens, brushes,
 * fonts and the current picture. Its screen state and progress notice are also guarded by a mutex,
 * so the key loop and the progress reader can take copies. InitGUI must succeed before any screen
 * can take the lock; ReleaseGUI(ctx, 1) and then CloseGUIEngine take it all down.
 */
#include "frontend/ou_screens.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "frontend/burner.h"
#include "frontend/progress_screen.h"
#include "frontend/uniImage_manager.h"
#include "frontend/utf8_utf16.h"
#include "osal/qx_osal.h"
#include "pe/ImgDecAgent.h"
#include "pe/pe_agent.h"
#include "pe/pe_display.h"
#include "pe/pe_output.h"
#include "upgrade/ou_log.h"

// Limits read by the feed and by LockScreen; the defaults come from the header.
GuiTimes g_guiTimes;

namespace {

using Clock = std::chrono::steady_clock;

// One pen and one brush are made from each entry at InitGUI, at the same index; the bar fills with
// pen 4 and brush 5.
constexpr uint32_t kColours[8] = {0xff000000, 0xffffffff, 0x64ff0000, 0x6400ff00,
                                  0xff0000ff, 0xffffff00, 0xffff00ff, 0xff00ffff};
constexpr uint32_t kLayerW = 720, kLayerH = 480;
// The decoder's input buffer: 0x100000 bytes, 1 MiB.
constexpr uint32_t kDataBufferSize = 0x100000;
constexpr uint32_t kFeedMinimum = 192;  // free bytes the feed waits for
constexpr uint32_t kTextForeground = 0xff000000, kTextBackground = 0xffff00ff;
constexpr int kTextBytes = 100;  // UTF-16 output of one text

// Lines of the screens' own "Failed at line" messages.
constexpr int kMethodLine = 1215, kListLine = 1262, kProgressLine = 1330;

// Packs a text position with x in the high 16 bits and y in the low 16: pos(365, 275) is 365 *
// 65536 + 275.
constexpr uint32_t pos(uint32_t x, uint32_t y) { return x << 16 | y; }

// The progress bar.
constexpr GfxRect kBarRect = {215, 254, 310, 35};
constexpr uint32_t kBarTextPos = pos(365, 275);
// An error notice is longer than the bar: it is drawn smaller, from the bar's
// left end, so that it stays within the bar.
constexpr uint32_t kErrorFontSize = 12;
constexpr uint32_t kErrorTextPos = pos(220, 275);

// What stands in the bar in place of its percentage once a burner run is
// over; kept so that a redraw of the progress screen shows it again.
struct Notice {
    char text[128];  // "" while the run goes on
    bool error;
};

// All GUI objects of the process, with flags telling which exist, so that InitGUI makes only the
// missing ones and ReleaseGUI destroys only the made ones.
struct GuiState {
    QX_PE_Context pe = nullptr;
    uint32_t session = 0;
    uint32_t layer = 0;
    bool hasLayer = false;
    // Indexed like kColours; madePen and madeBrush mark the ones whose creation succeeded.
    uint32_t pens[8] = {};
    uint32_t brushes[8] = {};
    bool madePen[8] = {};
    bool madeBrush[8] = {};
    uint32_t font = 0;
    bool hasFont = false;
    uint32_t errorFont = 0;  // the error notice's
    bool hasErrorFont = false;
    // Semaphore made with count 1, used as the screen lock.
    QX_OSAL_Sem sem = nullptr;

    // The current picture's pipeline; ReleaseGUI(ctx, 0) tears all four down before each new
    // picture.
    QX_OU_Picture* picture = nullptr;
    ImgDecAgent_Handle decoder = nullptr;
    QX_PE_DataBuffer buffer = nullptr;
    ImgDecAgent_SourceDesc source{};

    // Read and written under g_stateLock.
    OU_ScreenState screen{};
    Notice notice{};
};

GuiState g;
// Written by FeedPictureFile without g_stateLock.
OU_FeedStats g_feedStats{};
// Guards the screen state for readers outside the screen lock (small copies).
std::mutex g_stateLock;

void failed_at(int line) { OU_Log(QX_OU_LOG_ERROR, "Failed at line %d\n", line); }

bool is_error(QX_Status st) { return st < 0; }

// Draws TEXT at POSITION with FONT; false when nothing could be drawn.
bool draw_text(const char* text, uint32_t position, uint32_t font) {
    // Room for 50 UTF-16 units. The converter's result is halved into the unit count for
    // GfxDrawText, so a result below 1 counts as a conversion failure.
    uint16_t units[kTextBytes / 2];
    int outBytes = kTextBytes;
    uint32_t inBytes = static_cast<uint32_t>(std::strlen(text));
    int r = Utf8ToUtf16(units, &outBytes, text, &inBytes);
    if (r < 1) {
        OU_Log(QX_OU_LOG_ERROR, "str to unicode error!\n");
        return false;
    }
    return GfxDrawText(g.session, g.layer, font, units, static_cast<uint32_t>(r / 2), position, 0,
                       kTextForeground, kTextBackground, nullptr, nullptr) == QX_OK;
}

bool draw_text(const char* text, uint32_t position) { return draw_text(text, position, g.font); }

// The bar for VALUE (kept within 0..100) in its cleared rectangle, with the
// percentage beside it, or NOTICE in its place when there is one. False when
// a step failed.
bool draw_bar(int32_t value, const Notice& notice) {
    // Example: value 50 gives right = 215 + 50 * 310 / 100 = 370, half the 310-pixel bar; a value
    // of 150 is drawn as 100.
    const int32_t v = std::clamp<int32_t>(value, 0, 100);
    const bool shown = notice.text[0] != '\0';
    bool ok = true;
    // The clear takes what stood in the bar before, an earlier percentage too.
    const GfxRect area = kBarRect;
    if (GfxClearLayer(g.session, g.layer, 0xffffffff, &area, nullptr, nullptr) != QX_OK) {
        failed_at(383);
        ok = false;
    }
    const uint32_t right = 215 + static_cast<uint32_t>(v) * 310 / 100;
    const uint32_t points[4] = {GFX_POINT(215, 254), GFX_POINT(right, 254), GFX_POINT(right, 290),
                                GFX_POINT(215, 290)};
    if (GfxFillPolygon(g.session, g.layer, 4, points, g.pens[4], g.brushes[5], nullptr, nullptr) != QX_OK) {
        failed_at(shown ? 420 : 388);
        ok = false;
    }
    char percent[16];
    std::snprintf(percent, sizeof percent, "%d%%", v);
    // Only an error notice takes the smaller font and the left position, and only when that font
    // was made; any other notice stands where the percentage would.
    const bool small = shown && notice.error && g.hasErrorFont;
    if (!draw_text(shown ? notice.text : percent, small ? kErrorTextPos : kBarTextPos,
                   small ? g.errorFont : g.font)) {
        failed_at(shown ? 420 : 400);
        ok = false;
    }
    return ok;
}

// A copy taken under the mutex, so the bar is drawn without holding it.
Notice current_notice() {
    std::lock_guard<std::mutex> lk(g_stateLock);
    return g.notice;
}

bool update_layer() { return GfxUpdateLayer(g.session, g.layer, 0, nullptr, 0) == QX_OK; }

// A new current picture (the previous one must have been released).
void new_picture(const char* file) {
    // Zeroed, so imageId, width and height start at 0; when allocation fails g.picture stays null
    // and draw_picture stops.
    g.picture = static_cast<QX_OU_Picture*>(std::calloc(1, sizeof(QX_OU_Picture)));
    if (g.picture) g.picture->file = file;
}

// Makes FILE the current picture and draws it at DST (null: the whole layer;
// a rectangle with width 0 takes the picture's own size). QX_ERR_FAILED when
// it cannot be made; *drawOk cleared when the drawing failed.
QX_Status draw_picture(const char* file, uint32_t kind, const GfxRect* dst, bool* drawOk) {
    // The previous picture's decoder, buffer and image go first, so only one picture exists at a
    // time.
    ReleaseGUI(g.pe, 0);
    new_picture(file);
    if (!g.picture) return QX_ERR_FAILED;
    if (Decode_File(g.pe, kind) != QX_OK) return QX_ERR_FAILED;
    GfxRect r{};
    const GfxRect* where = nullptr;
    if (dst) {
        r = *dst;
        // A width of 0 takes the decoded size: kOwnSizeAt(300, 420) with a 100 x 40 picture
        // becomes {300, 420, 100, 40}.
        if (r.w == 0) {
            r.w = static_cast<uint16_t>(g.picture->width);
            r.h = static_cast<uint16_t>(g.picture->height);
        }
        where = &r;
    }
    // A failed draw is only recorded; the screen goes on to its next picture.
    if (GfxDrawImage(g.session, g.picture->imageId, nullptr, g.layer, where, nullptr, 0) != QX_OK) *drawOk = false;
    return QX_OK;
}

// Starts a screen: number, cleared layer.
void begin_screen(int screen, int line) {
    {
        // The screen number is set before drawing, so GetScreenState reports it even when a
        // picture fails.
        std::lock_guard<std::mutex> lk(g_stateLock);
        g.screen.screen = screen;
    }
    if (is_error(GfxClearLayer(g.session, g.layer, 0xffffffff, nullptr, nullptr, nullptr))) failed_at(line);
}

// Always QX_OK: a failed layer update or drawing is only logged.
QX_Status end_screen(bool drawOk) {
    if (!update_layer()) drawOk = false;
    if (!drawOk) OU_Log(QX_OU_LOG_ERROR, "fail to draw image\n");
    return QX_OK;
}

const GfxRect kOwnSizeAt(uint16_t x, uint16_t y) { return GfxRect{x, y, 0, 0}; }

// The screens without the lock.
QX_Status method_screen(uint32_t action) {
    // UP (3) selects method 0 and DOWN (4) method 1; ENTER keeps the stored method.
    if (action == 3 || action == 4) {
        std::lock_guard<std::mutex> lk(g_stateLock);
        g.screen.method = action == 3 ? 0 : 1;
    }
    begin_screen(QX_OU_SCREEN_METHOD, kMethodLine);
    bool ok = true;
    if (draw_picture("bg.jpg", QX_OU_PICTURE_JPEG, nullptr, &ok) != QX_OK) return QX_ERR_FAILED;
    const bool second = g.screen.method == 1;
    const GfxRect a = kOwnSizeAt(250, 225), b = kOwnSizeAt(250, 300);
    if (draw_picture(second ? "img1.png" : "img2.png", QX_OU_PICTURE_PNG, &a, &ok) != QX_OK) return QX_ERR_FAILED;
    if (draw_picture(second ? "img4.png" : "img3.png", QX_OU_PICTURE_PNG, &b, &ok) != QX_OK) return QX_ERR_FAILED;
    return end_screen(ok);
}

// Where the return button is on a list of R rows.
uint32_t return_button(int r) { return r == 0 ? 1 : static_cast<uint32_t>(r); }

// The selection on the list VIEW (R rows) that keeps what S highlighted.
uint32_t kept_selection(const OU_ScreenState& s, const OU_ImageListView& view, int r) {
    if (s.screen != QX_OU_SCREEN_IMAGE_LIST) return 0;  // the list is entered: its first row
    // On a row, the highlight follows that row's package by serial. Example: 3 rows, selection 1
    // holding serial 42, and the new view has 42 in row 2, giving 2. A serial of 0 never matches.
    if (s.selection < static_cast<uint32_t>(s.rows)) {
        const uint32_t serial = s.serials[s.selection];
        for (int i = 0; i < r; ++i)
            if (serial != 0 && view.serials[i] == serial) return static_cast<uint32_t>(i);
        return return_button(r);  // the highlighted package has gone
    }
    // The return button stays selected; selection 0 on an empty list stays 0.
    return s.selection != 0 ? return_button(r) : 0;
}

QX_Status list_screen(uint32_t action) {
    static OU_ImageListView view;
    GetImageListView(&view);
    // At most QX_OU_IMAGE_ROWS rows are shown, whatever the view holds.
    const int r = std::min(view.count, QX_OU_IMAGE_ROWS);
    uint32_t sel;
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        OU_ScreenState& s = g.screen;
        sel = kept_selection(s, view, r);
        // UP stops at row 0. DOWN stops at the return button, which is 1 on an empty list, so
        // there DOWN from 0 takes the button.
        if (action == QX_OU_SCREEN_UP) {
            if (sel > 0) --sel;
        } else if (action == QX_OU_SCREEN_DOWN) {
            if (sel < return_button(r)) ++sel;
        }
        s.selection = sel;
        s.rows = r;
        // What each row shows is what OK takes: the package of the row as drawn.
        for (int i = 0; i < QX_OU_IMAGE_ROWS; ++i) {
            s.slots[i] = i < r ? view.slots[i] : 0;
            s.serials[i] = i < r ? view.serials[i] : 0;
            if (i < r)
                std::memcpy(s.dirs[i], view.dirs[i], sizeof s.dirs[i]);
            else
                s.dirs[i][0] = '\0';
        }
    }
    begin_screen(QX_OU_SCREEN_IMAGE_LIST, kListLine);
    bool ok = true;
    if (draw_picture("bg2.jpg", QX_OU_PICTURE_JPEG, nullptr, &ok) != QX_OK) return QX_ERR_FAILED;
    if (!draw_text("Current System Infomation...", pos(250, 160))) ok = false;
    for (int i = 0; i < r; ++i)
        if (!draw_text(view.rows[i], pos(220, 278 + 25 * static_cast<uint32_t>(i)))) ok = false;
    // Selection 0 on an empty list highlights nothing, not the button.
    const bool onReturn = sel >= static_cast<uint32_t>(r) && sel != 0;
    const GfxRect ret = kOwnSizeAt(300, 420);
    if (draw_picture(onReturn ? "return2.png" : "return1.png", QX_OU_PICTURE_PNG, &ret, &ok) != QX_OK)
        return QX_ERR_FAILED;
    // The highlight bar's top is 260 + 25 * sel; for row 2 that is y 310, with the row's text
    // drawn at y 328.
    if (r != 0 && sel != static_cast<uint32_t>(r)) {
        const GfxRect bar = {210, static_cast<uint16_t>(260 + 25 * sel), 300, 25};
        if (draw_picture("select.png", QX_OU_PICTURE_PNG, &bar, &ok) != QX_OK) return QX_ERR_FAILED;
    }
    return end_screen(ok);
}

QX_Status progress_screen(uint32_t action) {
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        // ENTER and UP clear the cancel highlight and DOWN sets it; ENTER also drops the stored
        // notice, so the bar shows the percentage again.
        if (action == 3 || action == 0) g.screen.cancel = 0;
        if (action == 4) g.screen.cancel = 1;
        if (action == QX_OU_SCREEN_ENTER) g.notice = {};  // a burner run starts
    }
    begin_screen(QX_OU_SCREEN_PROGRESS, kProgressLine);
    bool ok = true;
    if (draw_picture("bg3.jpg", QX_OU_PICTURE_JPEG, nullptr, &ok) != QX_OK) return QX_ERR_FAILED;
    const GfxRect at = kOwnSizeAt(300, 420);
    if (draw_picture(g.screen.cancel ? "cancel2.png" : "cancel1.png", QX_OU_PICTURE_PNG, &at, &ok) != QX_OK)
        return QX_ERR_FAILED;
    // The percentage comes from GetLastProgress and the notice from the stored copy, so a redraw
    // shows what the last bar drawing showed.
    if (!draw_bar(GetLastProgress(), current_notice())) ok = false;
    return end_screen(ok);
}

// Runs a screen under the screen lock.
template <typename F>
QX_Status locked(F&& draw) {
    // When the lock cannot be had, nothing is drawn.
    if (!LockScreen()) return QX_ERR_FAILED;
    QX_Status st = draw();
    UnlockScreen();
    return st;
}

void forget_buffer() {
    // A destroy that fails is tried once more; the record is forgotten either
    // way, so that the next picture never starts on a used buffer.
    if (QX_PE_DestroyDataBuffer(g.pe, g.buffer) != QX_OK && QX_PE_DestroyDataBuffer(g.pe, g.buffer) != QX_OK)
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot destroy the picture's data buffer\n", "ReleaseGUI");
    g.buffer = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

QX_Status InitGUI(void) {
    // Each resource is made only when missing, so a call after a partial failure goes on from
    // where that one stopped.
    if (!g.pe) {
        QX_Status st = QX_PE_Init(&g.pe);
        if (st != QX_OK) {
            // Reset to null so that the next call starts the engine afresh.
            g.pe = nullptr;
            OU_Log(QX_OU_LOG_ERROR, "QX_PE_Init failed:0x%x\n", static_cast<unsigned>(st));
            return st;
        }
    }
    if (is_error(QX_PE_SetOutputFormat(g.pe, 0, 9, nullptr))) failed_at(796);
    static uint8_t sink[1508];
    std::memset(sink, 0, sizeof sink);
    QX_PE_GetSinkInfo(g.pe, 1, sink, sizeof sink);
    // The output mode is set only when the first byte of the sink information is nonzero.
    if (sink[0] != 0 && is_error(QX_PE_SetOutputMode(g.pe, 1, 0, 2, 1))) failed_at(804);
    if (!g.session) {
        uint32_t s = 0;
        // A session id of 0 counts as failure, since GUIShown and ReleaseGUI take 0 as no session.
        if (GfxOpen(g.pe, 3, "LAYER2", &s) != QX_OK || s == 0) {
            OU_Log(QX_OU_LOG_ERROR, "fail to open GFX\n");
            return QX_ERR_FAILED;
        }
        g.session = s;
    }
    if (!g.hasLayer) {
        // The layer size is packed like pos: width high 16 bits, height low.
        if (GfxCreateLayer(g.session, 80, 0, kLayerW << 16 | kLayerH, 0, 1, nullptr, 0, &g.layer) != QX_OK) {
            OU_Log(QX_OU_LOG_ERROR, "fail to create layer\n");
            return QX_ERR_FAILED;
        }
        g.hasLayer = true;
    }
    // A pen or brush that fails stays unmarked; InitGUI goes on without it.
    for (int k = 0; k < 8; ++k)
        if (!g.madePen[k]) g.madePen[k] = GfxCreatePen(g.session, 1, kColours[k], &g.pens[k]) == QX_OK;
    for (int k = 0; k < 8; ++k)
        if (!g.madeBrush[k]) g.madeBrush[k] = GfxCreateSolidBrush(g.session, kColours[k], &g.brushes[k]) == QX_OK;
    if (!g.hasFont) {
        // A font failure is logged but does not stop InitGUI.
        QX_Status st = GfxCreateFont(g.session, 0, nullptr, 16, 1, 0, &g.font);
        if (is_error(st)) failed_at(850);
        g.hasFont = st == QX_OK;
    }
    if (!g.hasErrorFont)  // without it the error notice takes the font above
        g.hasErrorFont = GfxCreateFont(g.session, 0, nullptr, kErrorFontSize, 1, 0, &g.errorFont) == QX_OK;
    // Count 1: the lock is free when made.
    if (!g.sem && QX_OSAL_Sem_Create(&g.sem, 1) != QX_OK) {
        g.sem = nullptr;
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot make the screen lock\n", "InitGUI");
        return QX_ERR_FAILED;
    }
    // Takes the lock just made; its result is InitGUI's result.
    return DrawMethodScreen(g.pe, QX_OU_SCREEN_ENTER);
}

QX_Status ReleaseGUI(QX_PE_Context context, uint8_t all) {
    QX_PE_Context ctx = context ? context : g.pe;
    // The source is removed before the decoder is destroyed, and only when a buffer was set as its
    // source.
    if (g.decoder && g.buffer) ImgDecAgent_RemoveSource(g.decoder, &g.source);
    if (g.decoder) {
        ImgDecAgent_Destroy(g.decoder);
        g.decoder = nullptr;
    }
    if (g.buffer) forget_buffer();
    if (g.picture) {
        if (g.picture->imageId) GfxDestroyObject(g.session, g.picture->imageId);
        std::free(g.picture);
        g.picture = nullptr;
    }
    g.source = {};
    // ALL = 0 ends here, keeping the session, layer, pens, fonts and lock for the next picture.
    if (!all) return QX_OK;

    if (g.session) {
        for (int k = 0; k < 8; ++k)
            if (g.madePen[k]) GfxDestroyObject(g.session, g.pens[k]);
        for (int k = 0; k < 8; ++k)
            if (g.madeBrush[k]) GfxDestroyObject(g.session, g.brushes[k]);
        if (g.hasFont) GfxDestroyObject(g.session, g.font);
        if (g.hasErrorFont) GfxDestroyObject(g.session, g.errorFont);
        if (g.hasLayer) GfxDestroyObject(g.session, g.layer);
        GfxClose(g.session);
    }
    // Flags and ids are reset even when there was no session, so the next InitGUI makes everything
    // again.
    std::fill(std::begin(g.madePen), std::end(g.madePen), false);
    std::fill(std::begin(g.madeBrush), std::end(g.madeBrush), false);
    g.hasFont = g.hasErrorFont = g.hasLayer = false;
    g.session = g.layer = g.font = g.errorFont = 0;
    if (g.sem) QX_OSAL_Sem_Destroy(&g.sem);
    g.sem = nullptr;
    {
        // Cleared under the mutex, so readers never get a stale selection or notice.
        std::lock_guard<std::mutex> lk(g_stateLock);
        g.screen = {};
        g.notice = {};
    }
    (void)ctx;
    return QX_OK;
}

QX_PE_Context GetGUIContext(void) { return g.pe; }

QX_Status CloseGUIEngine(void) {
    if (!g.pe) return QX_OK;
    // g.pe is dropped whatever the close returns.
    QX_Status st = QX_PE_Close(g.pe);
    g.pe = nullptr;
    return st;
}

bool GUIShown(void) { return g.session != 0 && g.hasLayer; }

QX_Status Decode_File(QX_PE_Context context, uint32_t kind) {
    // Works on the picture new_picture set; without one nothing is decoded.
    if (!g.picture || !g.picture->file) return QX_ERR_FAILED;
    const char* file = g.picture->file;
    struct stat st {};
    // stat gives the size the decoder is told. A missing file is logged with the working
    // directory, since picture names are relative to it.
    if (stat(file, &st) != 0) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
        OU_Log(QX_OU_LOG_ERROR, "%s: \"%s\" is current dir!\n", "Decode_File", cwd);
        OU_Log(QX_OU_LOG_ERROR, "%s: \"%s\" not exist!\n", "Decode_File", file);
        return QX_ERR_FAILED;
    }
    std::printf("PicCtlr:file size is %d\n", static_cast<int>(st.st_size));
    QX_Status res = CreatePictureDecoder(context, kind, static_cast<uint32_t>(st.st_size));
    if (res != QX_OK) {
        failed_at(1169);
        return res;
    }
    std::printf("file decoder implemented\n");
    uint16_t w = 0, h = 0;
    res = FeedPictureFile(context, file, &w, &h);
    // Stored even when the feed failed; they stay 0 unless the decoder reported a size.
    g.picture->width = w;
    g.picture->height = h;
    if (res != QX_OK) {
        failed_at(1176);
        return res;
    }
    std::printf("file data feed implemented\n");
    res = DisplayPicture(context, w, h);
    if (res != QX_OK) {
        failed_at(1183);
        return res;
    }
    std::printf("file display implemented\n");
    return res;
}

QX_Status CreatePictureDecoder(QX_PE_Context context, uint32_t kind, uint32_t size) {
    // A new decoder is made for every picture.
    ImgDecAgent_CreateRecord rec = {kind, 0, 0};
    g.decoder = ImgDecAgent_Create(context, &rec);
    if (!g.decoder) {
        OU_Log(QX_OU_LOG_ERROR, "fail to create image\n");
        return QX_ERR_FAILED;
    }
    // An existing buffer is reused; ReleaseGUI(ctx, 0) forgets it, so each draw_picture gets a
    // fresh one.
    if (!g.buffer) {
        if (is_error(QX_PE_CreateDataBuffer(context, kDataBufferSize, &g.buffer)) || !g.buffer) {
            g.buffer = nullptr;
            failed_at(489);
            return QX_ERR_FAILED;
        }
    }
    // Kept in g.source so that ReleaseGUI removes this same source.
    g.source = {};
    g.source.imageKind = kind;
    g.source.sourceKind = IMGDEC_SOURCE_DATA_BUFFER;
    g.source.source = g.buffer;
    g.source.size = size;
    if (is_error(ImgDecAgent_SetSource(g.decoder, &g.source, 3))) {
        failed_at(501);
        return QX_ERR_FAILED;
    }
    if (is_error(ImgDecAgent_Start(g.decoder))) {
        failed_at(504);
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

QX_Status FeedPictureFile(QX_PE_Context context, const char* path, uint16_t* width, uint16_t* height) {
    if (!g.decoder || !g.buffer) return QX_ERR_FAILED;  // no decoder made for it
    FILE* f = std::fopen(path, "rbe");
    if (!f) {
        OU_Log(QX_OU_LOG_ERROR, "failed to open %s\n", path);
        return QX_ERR_FAILED;
    }
    // The file is closed on every return.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    const auto start = Clock::now();
    g_feedStats = {};
    auto lastProgress = start;
    int misses = 0;
    // Too little room: the decoder has not read yet. The first misses ask
    // again at once, later ones back off; no progress for too long fails.
    auto wait_for_room = [&]() -> bool {
        // misses counts polls since the last write: the first 64 only yield, later ones sleep 100
        // µs more each, up to 2 ms; miss 70 sleeps 600 µs.
        ++misses;
        ++g_feedStats.waits;
        // The stall is measured from the last write, or from the start, not per wait.
        if (Clock::now() - lastProgress > std::chrono::milliseconds(g_guiTimes.feedStall)) return false;
        if (misses > 64) std::this_thread::sleep_for(std::chrono::microseconds(std::min(misses - 64, 20) * 100));
        else std::this_thread::yield();
        return true;
    };
    // feof becomes true only after a read has met the end, so the last pass reads 0 bytes.
    while (!std::feof(f)) {
        uint32_t space = 0;
        QX_Status st = QX_PE_GetBufferSpace(context, g.buffer, &space);
        if (is_error(st)) {
            failed_at(537);
            return st;
        }
        // Below 192 free bytes the feed waits rather than writing small chunks.
        if (space < kFeedMinimum) {
            if (!wait_for_room()) break;
            continue;
        }
        uint32_t length = space;
        void* area = nullptr;
        st = QX_PE_GetBufferWritePointer(context, g.buffer, &length, &area);
        if (is_error(st)) {
            failed_at(546);
            return st;
        }
        // The write pointer may offer less than the free space, or no area at all.
        if (length < kFeedMinimum || !area) {
            if (!wait_for_room()) break;
            continue;
        }
        size_t n = std::fread(area, 1, length, f);
        if (std::ferror(f)) {
            OU_Log(QX_OU_LOG_ERROR, "%s: cannot read %s\n", "FeedPictureFile", path);
            return QX_ERR_FAILED;
        }
        if (n > 0) {
            st = QX_PE_WriteBuffer(context, g.buffer, nullptr, static_cast<uint32_t>(n));
            if (is_error(st)) {
                failed_at(563);
                return st;
            }
            lastProgress = Clock::now();
            misses = 0;
            g_feedStats.bytes += n;
        }
    }
    // Only the stall's break leaves the loop before end of file.
    if (!std::feof(f)) {
        OU_Log(QX_OU_LOG_ERROR, "%s: the decoder took no data for %d ms\n", "FeedPictureFile", g_guiTimes.feedStall);
        return QX_ERR_TIMEOUT;
    }
    // feedNs covers the writes only; endNs covers only the end of input.
    const auto fed = Clock::now();
    QX_Status end = ImgDecAgent_EndOfInput(g.decoder);
    g_feedStats.feedNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(fed - start).count());
    g_feedStats.endNs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - fed).count());
    if (end != QX_OK) {
        *width = *height = 0;
        return end;
    }
    ImgDecAgent_PictureInfo info{};
    // When the size cannot be read, the caller's values are left as they are.
    if (ImgDecAgent_GetPictureInfo(g.decoder, &info) == QX_OK) {
        *width = static_cast<uint16_t>(info.width);
        *height = static_cast<uint16_t>(info.height);
    }
    return QX_OK;
}

QX_Status DisplayPicture(QX_PE_Context context, uint32_t, uint32_t) {
    // Plane 3 is shown over the whole 720 x 480 layer.
    QX_PE_EnablePlane(context, 3, 1);
    const QX_PE_Rect r = {0, 0, kLayerW, kLayerH};
    QX_PE_SetPlaneRect(context, 3, &r, &r);
    uint32_t id = 0;
    // The image is made from the decoder's remote handle; the width and height arguments are not
    // used.
    if (GfxCreateImage(g.session, 0, ImgDecAgent_GetRemoteHandle(g.decoder), &id) != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "fail to create load image\n");
        return QX_ERR_FAILED;
    }
    g.picture->imageId = id;
    return QX_OK;
}

QX_Status DrawMethodScreen(QX_PE_Context, uint32_t action) {
    return locked([&] { return method_screen(action); });
}

QX_Status DrawImageListScreen(QX_PE_Context, uint32_t action) {
    return locked([&] { return list_screen(action); });
}

QX_Status DrawProgressScreen(QX_PE_Context, uint32_t action) {
    return locked([&] { return progress_screen(action); });
}

bool LockScreen(void) {
    if (!g.sem) return false;
    // Milliseconds become nanoseconds; the 60000 ms default is 6e10 ns, beyond 32 bits.
    const uint64_t ns = static_cast<uint64_t>(g_guiTimes.screenLock) * 1000000u;
    if (QX_OSAL_Sem_TimedWait(g.sem, ns) != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "%s: the screen stayed busy for %d ms\n", "LockScreen", g_guiTimes.screenLock);
        return false;
    }
    return true;
}

void UnlockScreen(void) {
    // Posts only when the lock exists, matching LockScreen's failure without it.
    if (g.sem) QX_OSAL_Sem_Post(g.sem);
}

void GetScreenState(OU_ScreenState* out) {
    // Copied under the mutex.
    std::lock_guard<std::mutex> lk(g_stateLock);
    *out = g.screen;
}

// ---------------------------------------------------------------------------
// The progress reader's drawing.

void GetLastFeedStats(OU_FeedStats* out) { *out = g_feedStats; }

// True whenever the GUI exists, whichever screen is shown.
bool ProgressScreenShown() { return GUIShown(); }

void DrawProgressBar(int32_t value) {
    if (!LockScreen()) return;
    // An empty notice always draws the percentage and leaves the stored notice alone, so a later
    // progress-screen redraw still shows it.
    bool ok = draw_bar(value, Notice{});
    if (!update_layer()) ok = false;
    UnlockScreen();
    if (!ok) OU_Log(QX_OU_LOG_ERROR, "fail to draw image\n");
}

void DrawProgressNotice(const char* text, bool error) {
    Notice notice{};
    // Text longer than 127 bytes is cut.
    std::snprintf(notice.text, sizeof notice.text, "%s", text);
    notice.error = error;
    {
        std::lock_guard<std::mutex> lk(g_stateLock);
        // Stored before the lock is taken, so a redraw shows it even when this drawing cannot run.
        g.notice = notice;
    }
    if (!LockScreen()) return;
    bool ok = draw_bar(GetLastProgress(), notice);
    if (!update_layer()) ok = false;
    UnlockScreen();
    if (!ok) OU_Log(QX_OU_LOG_ERROR, "fail to draw image\n");
}

// ENTER clears the cancel highlight and the stored notice before drawing.
void ShowProgressScreen() { DrawProgressScreen(g.pe, QX_OU_SCREEN_ENTER); }
