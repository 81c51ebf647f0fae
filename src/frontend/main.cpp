// ou_gui: the online-upgrade tool. Reads the command line, prints the banner,
// puts the console on the standard descriptors, starts the OS layer and runs
// one mode: extraction (-r), the burner run (package directory operand), the
// interactive upgrade (-i); --reboot resets the board while the options are
// read. The exit status is 0 when the mode did its work, non-zero otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "board/board.h"
#include "frontend/burner.h"
#include "frontend/entry.h"
#include "frontend/ir_keys.h"
#include "frontend/ou_screens.h"
#include "frontend/uniImage_manager.h"
#include "osal/qx_osal.h"
#include "upgrade/ou_log.h"

namespace {

void PrintBanner(const OU_Settings& s) {
    OU_Log(QX_OU_LOG_PROGRESS, "============================================\n");
    OU_Log(QX_OU_LOG_PROGRESS, " OU GUI (revision %d)\n", 0);
    if (s.interactive)
        OU_Log(QX_OU_LOG_PROGRESS, "\tImage Dir is for user to select\n");
    else
        OU_Log(QX_OU_LOG_PROGRESS, "\tImage Dir=%s\n", s.imageDir ? s.imageDir : "(null)");
    OU_Log(QX_OU_LOG_PROGRESS, "============================================\n");
}

// The console becomes standard input, output and error (left as they are when
// it cannot be opened).
void OpenConsole() {
    fflush(nullptr);
    int fd = board::open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target)
        if (fd != target) dup2(fd, target);
    if (fd > 2) board::close(fd);
}

// Extraction of the package's root file system tree into the target directory.
int RunExtractionMode(const OU_Settings& s) { return RunRootfsExtraction(s.imageDir, s.extractDir) == QX_OK ? 0 : 1; }

// The list screen's redraw after each pass of the package-list refresher.
void RedrawImageList(void*) { DrawImageListScreen(GetGUIContext(), QX_OU_SCREEN_ENTER); }

// Interactive upgrade: package slots, remote-control key loop.
int RunInteractiveMode(const OU_Settings&) {
    SetImageListDraw(RedrawImageList);
    InitImageMonitor();  // its result does not change the course of the run
    OpenIR();            // without a remote the key loop says so and fails
    QX_Status st = IRKeyLoop();
    CloseIR();
    StopImageMonitor();  // the refresher too
    SetImageListDraw(nullptr);
    return st == QX_OK ? 0 : 1;
}

// Burner run on the package directory with the checked burner path.
int RunBurnerMode(const OU_Settings& s) { return RunBurnerAndWait(s.imageDir) == 100 ? 0 : 1; }

// Stops what the GUI modes started: the list refresher, the screens, the
// presentation engine; before the OS layer stops (the engine's event thread
// reads the shared window).
void StopGUIModes() {
    StopRefreshImageList();
    ReleaseGUI(GetGUIContext(), 1);
    CloseGUIEngine();
}

// Runs the chosen mode. Returns the exit status.
int RunMode(OU_Settings& s) {
    if (s.extractDir) return RunExtractionMode(s);  // wins over -i

    if (s.interactive && s.disableGUI) {
        OU_Log(QX_OU_LOG_ERROR, "Under interactive mode, can't disable GUI\n");
        return 1;
    }
    const bool gui = !s.disableGUI;
    if (gui && InitGUI() != QX_OK) {
        StopGUIModes();  // what the failed start made
        return 1;
    }

    int status = 1;
    if (s.interactive) {
        status = RunInteractiveMode(s);
    } else if (!s.burnerPath) {
        OU_Log(QX_OU_LOG_ERROR, "Need to the specify the path to OU_Burner.\n");
    } else if (access(s.burnerPath, X_OK) != 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s should be executable.\n", s.burnerPath);
    } else {
        status = RunBurnerMode(s);
    }
    if (gui) StopGUIModes();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status = ParseOptions(argc, argv, &g_ouSettings);
    if (status != OU_OPTIONS_CONTINUE) return status;
    PrintBanner(g_ouSettings);
    OpenConsole();

    QX_Status err = QX_OSAL_Init();
    if (err != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "QX_OSAL_Init failed: 0x%08X\n", static_cast<unsigned>(err));
        return 1;
    }
    status = RunMode(g_ouSettings);
    QX_OSAL_Exit();
    return status;
}
