// qx-board's commands. Each file of this folder adds its own with QXBOARD_COMMAND.
#pragma once

namespace qxboard {

// argv[0] is the command's name; the result is the exit status.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
    const char* name;
    const char* usage;  // "up DIR [KEY=VALUE...]"
    const char* help;   // one line
    CommandFn run;
};

bool add_command(const Command& c);

}  // namespace qxboard

#define QXBOARD_COMMAND(id, name, usage, help, fn) \
    static const bool qxboard_registered_##id = ::qxboard::add_command({name, usage, help, fn})
