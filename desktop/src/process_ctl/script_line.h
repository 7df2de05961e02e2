// What a script names to run it, and a process's command line as /proc gives it: the two
// texts from outside that the check of a process against its entry's script reads.
#pragma once

#include <cstddef>
#include <optional>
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

// Which argument of a command line (argv[0] first) is the script file that the interpreter
// runs, its options read as that interpreter reads them (`interpreter`: the last part of its
// image's path, as python3.11 or dash): an option's own argument is no script, and code given
// on the command line (-c), a module (-m) or standard input runs no file at all (none). An
// interpreter not known here: the first argument that is no option.
std::optional<std::size_t> script_argument(std::string_view interpreter, const std::vector<std::string_view>& argv);

// The programs a shell script hands itself over to: the word after each `exec` that begins a
// command at the start of one of its lines (its quotes removed), as written (a path or a name).
std::vector<std::string_view> handed_to(std::string_view script);

// The arguments of a command line read from /proc (each closed by a NUL; the last one's may be
// cut off).
std::vector<std::string_view> command_line_args(std::string_view cmdline);

}  // namespace process_ctl
