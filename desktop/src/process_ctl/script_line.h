// What a script names to run it, and a process's command line as /proc gives it: the two
// texts from outside that the check of a process against its entry's script reads.
#pragma once

#include <string_view>
#include <vector>

namespace process_ctl {

// What runs a script that begins with `head` (the kernel reads its first 256 bytes): the
// program its "#!" line names (Path), or through env the program env looks up by name (Name);
// a file without that line runs in the shell (Shell); a program of its own (ELF) or a line
// that names nothing is run by no interpreter (None).
struct ScriptRunner {
  enum class Kind { None, Shell, Path, Name } kind = Kind::None;
  std::string_view text;  // Path: the path; Name: the name; a part of `head`
};
ScriptRunner script_runner(std::string_view head);

// The arguments of a command line read from /proc (each closed by a NUL; the last one's may be
// cut off).
std::vector<std::string_view> command_line_args(std::string_view cmdline);

}  // namespace process_ctl
