/*
 * Writes fixture burners: a bash header wrapped around a body, saved as an executable file.
 */
#include "support/burner_script.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace qxtest {

std::string burner_script(const std::string& body) {
    return "#!/bin/bash\n"
           "fd=$2\n"
           "pkg=$3\n"
           "say() { echo \"$*\" >&$fd; }\n" +
           body + "\n";
}

std::string long_ui_print_line() {
    std::string line = "ui_print ";
    // The 9 characters of "ui_print " plus 1014 x's make 1023, so "set_progress 100 " starts at
    // the 1024th character; y's then pad the line to 1500.
    line.append(1023 - line.size(), 'x');
    line += "set_progress 100 ";
    line.append(1500 - line.size(), 'y');
    return line;
}

std::string write_program(const std::string& path, const std::string& text) {
    {
        // The inner scope closes the stream, which flushes TEXT, before chmod runs.
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("write_program: cannot write " + path);
    }
    if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("write_program: chmod " + path);
    return path;
}

}  // namespace qxtest
