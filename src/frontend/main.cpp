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
    int fd = open(board::path("/dev/console").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target)
        if (fd != target) dup2(fd, target);
    if (fd > 2) close(fd);
}

void NotAvailable(const char* what) { OU_Log(QX_OU_LOG_ERROR, "%s is not available in this build\n", what); }

// Extraction of the package's root file system tree into the target directory.
int RunExtractionMode(const OU_Settings& s) { return RunRootfsExtraction(s.imageDir, s.extractDir) == QX_OK ? 0 : 1; }

// Starts the screens; 0 when they are up.
int StartGUI() {
    NotAvailable("The GUI");
    return 1;
}

// Interactive upgrade: package slots, remote-control key loop.
int RunInteractiveMode(const OU_Settings&) {
    InitImageMonitor();  // its result does not change the course of the run
    NotAvailable("The remote-control key loop");
    StopImageMonitor();
    return 1;
}

// Burner run on the package directory with the checked burner path.
int RunBurnerMode(const OU_Settings& s) { return RunBurnerAndWait(s.imageDir) == 100 ? 0 : 1; }

// Stops what the GUI modes started (list refresher, screens, presentation engine).
void StopGUIModes() {}

// Runs the chosen mode. Returns the exit status.
int RunMode(OU_Settings& s) {
    if (s.extractDir) return RunExtractionMode(s);  // wins over -i

    if (!s.disableGUI && StartGUI() != 0) return 1;

    int status;
    if (s.interactive) {
        if (s.disableGUI) {
            OU_Log(QX_OU_LOG_ERROR, "Under interactive mode, can't disable GUI\n");
            return 1;
        }
        status = RunInteractiveMode(s);
    } else {
        if (!s.burnerPath) {
            OU_Log(QX_OU_LOG_ERROR, "Need to the specify the path to OU_Burner.\n");
            return 1;
        }
        if (access(s.burnerPath, X_OK) != 0) {
            OU_Log(QX_OU_LOG_ERROR, "%s should be executable.\n", s.burnerPath);
            return 1;
        }
        status = RunBurnerMode(s);
    }
    StopGUIModes();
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
