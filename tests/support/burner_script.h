// Fixture burners: bash scripts called as the burner is, with
// {path, "--pipe", write descriptor, package directory}.
#pragma once

#include <string>

namespace qxtest {

// A bash script whose BODY can use `say WORDS...`, which writes one line to
// the pipe, and $pkg, the package directory.
std::string burner_script(const std::string& body);

// A 1,500-character "ui_print" line (no newline) whose piece after the first
// 1023 characters reads "set_progress 100 ...": a reader that cut long lines
// into pieces would take it for the burner's success.
std::string long_ui_print_line();

// Writes TEXT to PATH as an executable file; returns PATH.
std::string write_program(const std::string& path, const std::string& text);

}  // namespace qxtest
