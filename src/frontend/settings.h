// Settings of the front end: filled from the command line by ParseOptions and
// read by every part of the front end. Written only while the options are
// read, except `burnerPath`, which the interactive mode sets before each start
// of the burner. The strings point into argv (or at literals).
#pragma once

#include <cstdint>

struct OU_Settings {
    uint8_t interactive = 0;             // -i
    const char* extractDir = nullptr;    // -r DIR: extract the package's root file system into DIR
    const char* imageDir = nullptr;      // the package directory (first operand, not with -i)
    uint8_t disableGUI = 0;              // --disableGUI: no screens in the burner run
    const char* burnerPath = nullptr;    // --burner PATH
    uint8_t allowAnyVersion = 1;         // --versioncheck clears it; handed to QX_OU_Start
};

// The process-wide settings.
extern OU_Settings g_ouSettings;
