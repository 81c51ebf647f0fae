/*
 * Reads the command line into OU_Settings, prints the usage texts, resets the board by writing a
 * request to the system manager device, and runs the rootfs extraction. ParseOptions acts on some
 * options while it parses: --reboot never returns, and --log opens the log file at that point.
 * g_ouSettings holds settings shared with other files; RunRootfsExtraction reads its
 * allow-any-version flag.
 */
#include "frontend/entry.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "upgrade/online_upgrade.h"
#include "upgrade/ou_log.h"

OU_Settings g_ouSettings;

namespace {

// Long-only options start at 256 so that their codes never equal a short option character that
// getopt_long returns.
enum LongOption { kReboot = 256, kLog, kVersionCheck, kDisableGUI, kBurner };

const option kLongOptions[] = {
    {"reboot", no_argument, nullptr, kReboot},
    {"log", required_argument, nullptr, kLog},
    {"versioncheck", no_argument, nullptr, kVersionCheck},
    {"disableGUI", no_argument, nullptr, kDisableGUI},
    {"burner", required_argument, nullptr, kBurner},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void Usage(int argc, char** argv) {
    // Without argv[0] the texts use the name ou_gui.
    const char* name = argc > 0 && argv && argv[0] ? argv[0] : "ou_gui";
    OU_Log(QX_OU_LOG_PROGRESS,
           "Usage 1:\n%s -r rootfs_for_ou_dir ou_image_dir\n   Extract root file system for online upgrade to\n"
           "    rootfs_for_ou_dir from image under ou_image_dir\n    and exit!\n\n",
           name);
    OU_Log(QX_OU_LOG_PROGRESS,
           "Usage 2:\n%s ou_image_dir\n   Burn online upgrade image under ou_image_dir\n"
           "    (also known as non-interactive mode) and exit.\n\n",
           name);
    OU_Log(QX_OU_LOG_PROGRESS,
           "Usage 3:\n%s -i\n   Interactive online upgrade.\n   User could select OU method and image.\n\n", name);
    OU_Log(QX_OU_LOG_PROGRESS, "Usage 4:\n%s --reboot\n   Reboot the system.\n\n", name);
    OU_Log(QX_OU_LOG_PROGRESS, "Usage 5:\n%s -h\n   Print this message and exit.\n\n", name);
    OU_Log(QX_OU_LOG_PROGRESS,
           "Extra flags that can be combined with above usages:\n   --log LOGPATH\n"
           "     Keep online upgrade log as a file LOGPATH.\n   --versioncheck\n"
           "     Don't burn the image with a lower version.\n      By default, any image could be upgraded.\n"
           "   --diableGUI\n     Note: Can't disable GUI under interactive mode.\n\n");
}

int ParseOptions(int argc, char** argv, OU_Settings* settings) {
    *settings = OU_Settings{};
    optind = 0;  // start afresh (glibc), also when called again
    for (;;) {
        int c = getopt_long(argc, argv, "ir:h", kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'h':
            Usage(argc, argv);
            return 0;
        case 'i':
            settings->interactive = 1;
            break;
        case 'r':
            settings->extractDir = optarg;
            break;
        case kReboot:
            // RebootSystem never returns, so control does not run on into the --log case.
            RebootSystem();
        case kLog:
            OU_OpenLogFile(optarg);
            break;
        case kVersionCheck:
            settings->allowAnyVersion = 0;
            break;
        case kDisableGUI:
            settings->disableGUI = 1;
            break;
        case kBurner:
            settings->burnerPath = optarg;
            break;
        // getopt_long returns '?' for an unknown option or a missing argument, and never ':',
        // since the option string does not start with ':'.
        default:
            Usage(argc, argv);
            return 1;
        }
    }
    // Only the interactive mode does without a package directory; the first argument left after
    // the options is taken and any further ones are ignored. With -r it is the package the rootfs
    // comes from.
    if (!settings->interactive) {
        if (optind >= argc) {
            OU_Log(QX_OU_LOG_PROGRESS, "Missing online upgrade image directory!\n\n");
            Usage(argc, argv);
            return 1;
        }
        settings->imageDir = argv[optind];
    }
    return OU_OPTIONS_CONTINUE;
}

QX_Status WriteSystemManager(int offset, const void* data, int length) {
    if (offset < 0 || length < 0 || (!data && length > 0)) return QX_ERR_BAD_ARGUMENT;
    int fd = board::open("/dev/bsm", O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "open SM error\n");
        return QX_ERR_DEVICE_OPEN;
    }
    QX_Status result = QX_OK;
    if (board::lseek(fd, offset, SEEK_SET) < 0) {
        fprintf(stderr, "lseek SM error\n");
        result = QX_ERR_FAILED;
    } else if (board::write(fd, data, static_cast<size_t>(length)) != length) {
        fprintf(stderr, "write SM error\n");
        result = QX_ERR_FAILED;
    }
    // The device is closed on every path once it was opened.
    board::close(fd);
    return result;
}

void RebootSystem() {
    // Buffered file data is flushed before the reset so that nothing written so far is lost.
    sync();
    // The reset request: the 32-bit word 255, little-endian, at offset 5.
    const unsigned char request[4] = {0xff, 0x00, 0x00, 0x00};
    QX_Status result = WriteSystemManager(5, request, sizeof request);
    if (result != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "Cannot reset the board (0x%08X)\n", static_cast<unsigned>(result));
        exit(1);
    }
    // pause returns after each caught signal, hence the loop.
    for (;;) pause();  // the board resets under us
}

QX_Status RunRootfsExtraction(const char* packageDir, const char* targetDir) {
    // QX_OU_Stop is called only when the start succeeded; a start failure skips the extraction but
    // is still logged below.
    QX_Status result = QX_OU_Start(g_ouSettings.allowAnyVersion);
    if (result == QX_OK) {
        result = QX_OU_ExtractRootfs(packageDir, targetDir);
        QX_OU_Stop();
    }
    if (result != QX_OK) OU_Log(QX_OU_LOG_ERROR, "%s\n", OU_ErrorText(static_cast<uint32_t>(result)));
    return result;
}
