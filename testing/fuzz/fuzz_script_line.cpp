// A script's first bytes and a process's command line, as the check of a process against its
// entry's script reads them (and the programs the script hands itself over to). The input's first byte says where the one ends and the other
// begins. What the script line names is a word of its first line; the command line's arguments,
// joined again at NULs, are the command line.
#include <algorithm>
#include <string>

#include "process_ctl/script_line.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::size_t cut = std::min<std::size_t>(data[0], rest.size());
  std::string_view head = rest.substr(0, cut);
  std::string_view cmdline = rest.substr(cut);

  auto runner = process_ctl::script_runner(head);
  using Kind = process_ctl::ScriptRunner::Kind;
  if (runner.kind == Kind::Path || runner.kind == Kind::Name) {
    fuzz::check(!runner.text.empty(), "an empty program");
    fuzz::check(runner.text.data() >= head.data() + 2 && runner.text.data() + runner.text.size() <= head.data() + head.size(),
                "the program is not a part of the line");
    fuzz::check(runner.text.find_first_of(" \t\r\n") == std::string_view::npos, "the program is more than a word");
  } else {
    fuzz::check(runner.text.empty(), "a program named without a kind");
  }
  fuzz::check(runner.kind != Kind::Shell || !head.starts_with("#!"), "a \"#!\" line read as none");

  auto args = process_ctl::command_line_args(cmdline);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    fuzz::check(args[i].find('\0') == std::string_view::npos, "an argument holds a NUL");
    if (i > 0) joined += '\0';
    joined += args[i];
  }
  if (!cmdline.empty() && cmdline.back() == '\0') joined += '\0';
  fuzz::check(joined == cmdline, "the arguments are not the command line");

  // The script an interpreter runs is one of its arguments, never its own name.
  for (std::string_view interpreter : {"python3.11", "dash", "bash", "nodejs", "perl5.36", "tclsh", ""}) {
    auto at = process_ctl::script_argument(interpreter, args);
    fuzz::check(!at || (*at >= 1 && *at < args.size()), "the script is no argument of the command line");
  }
  // What a script hands itself over to is a word of it, unquoted, with nothing left to expand.
  for (std::string_view program : process_ctl::handed_to(head)) {
    fuzz::check(!program.empty(), "an empty program handed to");
    fuzz::check(program.data() >= head.data() && program.data() + program.size() <= head.data() + head.size(),
                "the program handed to is not a part of the script");
    fuzz::check(program.find_first_of(" \t\r\n$`\"'") == std::string_view::npos, "the program handed to is not one plain word");
  }
  return 0;
}
