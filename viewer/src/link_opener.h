// Starts the desktop's opener for web links (/usr/bin/xdg-open, by its path, never a name
// looked up on the search path) with one link, its standard streams on the null device; it is
// neither waited for nor watched. The operating system's error text when it could not be
// started. Unit tests stand a program in for it in this process; nothing from outside does.
#pragma once

#include <optional>
#include <string>

namespace viewer {

// The program the link goes to.
std::string link_opener_program();
// Tests only: the program the links go to instead; empty gives the desktop's back.
void use_link_opener_for_tests(std::string program);
std::optional<std::string> start_link_opener(const std::string& link);

}  // namespace viewer
