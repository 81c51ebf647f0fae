#include "frontend/ir_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "board/board.h"
#include "frontend/burner.h"
#include "frontend/entry.h"
#include "frontend/ou_screens.h"
#include "frontend/progress_screen.h"
#include "frontend/settings.h"
#include "frontend/uniImage_manager.h"
#include "osal/qx_osal.h"
#include "upgrade/ou_log.h"

KeyLoopTimes g_keyLoopTimes;

namespace {

int g_irFd = -1;
std::atomic<bool> g_stop{false};
QX_OSAL_Task g_reader = nullptr;  // the progress reader the loop started

void pause_ms(int ms) {
    if (ms > 0) QX_OSAL_Task_Sleep(static_cast<uint32_t>(ms));
}

}  // namespace

int ReadIRKey(uint32_t* code) {
    pollfd p{g_irFd, POLLIN, 0};
    int r = poll(&p, 1, g_keyLoopTimes.wakeup);
    if (r <= 0 || !(p.revents & POLLIN)) return 0;
    unsigned char b[4];
    ssize_t n = board::read(g_irFd, b, sizeof b);
    if (n != static_cast<ssize_t>(sizeof b)) {
        OU_Log(QX_OU_LOG_ERROR, "read IR error.\n");
        pause_ms(g_keyLoopTimes.pass);
        return 0;
    }
    *code = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return 1;
}

namespace {

// Removes what an earlier extraction left, without following links, so that
// only the chosen package's burner can run.
bool clear_extracted_tree() {
    std::error_code ec;
    std::filesystem::remove_all(QX_OU_EXTRACTED_TREE, ec);
    if (ec) {
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot remove %s (%s)\n", "IRKeyLoop", QX_OU_EXTRACTED_TREE,
               ec.message().c_str());
        return false;
    }
    return true;
}

// OK on the package list, with ST the list as the TV showed it when the key
// was read. *leave is set with the loop's result when the loop must end.
QX_Status list_ok(QX_PE_Context ctx, const OU_ScreenState& st, bool* leave) {
    const int r = st.rows;
    const uint32_t s = st.selection;
    if (r != 0 || s != 0) StopRefreshImageList();
    if (s >= static_cast<uint32_t>(r) && s != 0) return DrawMethodScreen(ctx, QX_OU_SCREEN_ENTER);
    if (r == 0) return QX_OK;

    // The package of the highlighted row as drawn, as long as it is still
    // there (its stick may have gone since the row was drawn).
    if (st.dirs[s][0] == '\0' || !ouImgMan_HoldsPackage(st.slots[s], st.serials[s])) {
        OU_Log(QX_OU_LOG_ERROR, "%s: the package of row %u has gone; list redrawn\n", "IRKeyLoop", s);
        QX_Status drawn = DrawImageListScreen(ctx, QX_OU_SCREEN_ENTER);
        StartRefreshImageList(ctx);
        return drawn;
    }
    const char* dir = st.dirs[s];

    // Nothing is written for this burn while another burn holds the chip:
    // the bar says so, and EXIT leaves.
    if (QX_Status busy = TakeBurnLock()) {
        QX_Status screen = DrawProgressScreen(ctx, QX_OU_SCREEN_ENTER);
        DrawProgressNotice(OU_ErrorText(static_cast<uint32_t>(busy)), true);
        if (screen != QX_OK) *leave = true;
        return screen;
    }
    if (mkdir(QX_OU_EXTRACT_DIR, 0755) != 0 && errno != EEXIST)
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot make %s (%s)\n", "IRKeyLoop", QX_OU_EXTRACT_DIR, strerror(errno));
    if (!clear_extracted_tree()) {
        *leave = true;
        return QX_OU_ERR_SYSTEM;
    }
    QX_Status res = RunRootfsExtraction(dir, QX_OU_EXTRACT_DIR);
    if (res != QX_OK) {
        *leave = true;
        return res;
    }
    g_ouSettings.burnerPath = QX_OU_EXTRACTED_BURNER;
    res = RunBurner(dir);
    if (res != QX_OK) {
        *leave = true;
        return res;
    }
    QX_Status screen = DrawProgressScreen(ctx, QX_OU_SCREEN_ENTER);
    // The burner always gets its reader, whatever the screen showed.
    SetProgressQuit(false);
    if (QX_OSAL_Task_Create(&g_reader, DrawProgressBarProc, nullptr) != QX_OK) {
        g_reader = nullptr;
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot start the progress reader\n", "IRKeyLoop");
    }
    if (screen != QX_OK) *leave = true;
    return screen;
}

// One key on the screen ST.
QX_Status dispatch(QX_PE_Context ctx, uint32_t key, const OU_ScreenState& st, bool* leave) {
    if (key == QX_OU_IR_KEY_EXIT) {
        *leave = true;
        return QX_OK;
    }
    switch (st.screen) {
    case QX_OU_SCREEN_METHOD:
        if (key == QX_OU_IR_KEY_UP) return DrawMethodScreen(ctx, QX_OU_SCREEN_UP);
        if (key == QX_OU_IR_KEY_DOWN) return DrawMethodScreen(ctx, QX_OU_SCREEN_DOWN);
        if (key == QX_OU_IR_KEY_OK && st.method == 1) {
            StartRefreshImageList(ctx);
            return DrawImageListScreen(ctx, QX_OU_SCREEN_ENTER);
        }
        return QX_OK;
    case QX_OU_SCREEN_IMAGE_LIST:
        if (key == QX_OU_IR_KEY_UP) return DrawImageListScreen(ctx, QX_OU_SCREEN_UP);
        if (key == QX_OU_IR_KEY_DOWN) return DrawImageListScreen(ctx, QX_OU_SCREEN_DOWN);
        if (key == QX_OU_IR_KEY_OK) return list_ok(ctx, st, leave);
        return QX_OK;
    case QX_OU_SCREEN_PROGRESS:
        if (key == QX_OU_IR_KEY_UP && st.cancel == 1) return DrawProgressScreen(ctx, QX_OU_SCREEN_UP);
        if (key == QX_OU_IR_KEY_DOWN && st.cancel == 0) return DrawProgressScreen(ctx, QX_OU_SCREEN_DOWN);
        return QX_OK;
    default:
        return QX_OK;
    }
}

// The reader of a burn the loop started: stopped (the burner left to itself)
// and joined, so that nobody draws on a GUI about to be released.
void stop_reader() {
    if (!g_reader) return;
    StopProgressReader();
    QX_OSAL_Task_Join(&g_reader);
    g_reader = nullptr;
}

}  // namespace

QX_Status OpenIR(void) {
    if (g_irFd >= 0) return QX_OK;
    g_irFd = board::open("/dev/tovi", O_RDWR | O_CLOEXEC);
    if (g_irFd < 0) {
        g_irFd = -1;
        return 1;
    }
    return QX_OK;
}

QX_Status CloseIR(void) {
    if (g_irFd >= 0) board::close(g_irFd);
    g_irFd = -1;
    return QX_OK;
}

void StopIRKeyLoop(void) { g_stop.store(true); }

QX_Status IRKeyLoop(void) {
    if (g_irFd < 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: no remote control (%s cannot be opened); interactive upgrade ends\n",
               "IRKeyLoop", "/dev/tovi");
        return QX_ERR_DEVICE_OPEN;
    }
    g_stop.store(false);
    QX_PE_Context ctx = GetGUIContext();
    QX_Status result = QX_OK;
    bool leave = false;
    while (!leave && !g_stop.load()) {
        uint32_t key = 0;
        if (!ReadIRKey(&key)) continue;
        OU_Log(QX_OU_LOG_ERROR, "IR key value=0x%08x\n", key);
        // The current picture goes while no other thread draws (the lock is
        // not recursive: it is dropped before the screens take it again). The
        // key acts on the screen as it is on the TV now, whatever the
        // refresher draws afterwards.
        static OU_ScreenState shown;
        if (LockScreen()) {
            ReleaseGUI(ctx, 0);
            GetScreenState(&shown);
            UnlockScreen();
        } else {
            GetScreenState(&shown);
        }
        result = dispatch(ctx, key, shown, &leave);
        if (result != QX_OK) leave = true;
        if (!leave) pause_ms(g_keyLoopTimes.pass);
    }
    stop_reader();
    return result;
}
