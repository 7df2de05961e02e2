#include "process_ctl/script_line.h"

namespace process_ctl {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view last_part(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (char c : word.substr(0, eq))
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// How an interpreter reads its options: short ones that take an argument (attached or the next
// word), short ones after which it runs no file, long ones that take the next word, long ones
// after which it runs no file; whether "+o name" is an option too and "-" alone ends them.
struct Options {
  std::string_view with_argument;
  std::string_view runs_no_file;
  std::vector<std::string_view> long_with_argument;
  std::vector<std::string_view> long_runs_no_file;
  bool shell = false;
};

const Options* options_of(std::string_view interpreter) {
  static const Options python{"WX", "cm", {"--check-hash-based-pycs"}, {"--help", "--version", "--help-env", "--help-xoptions", "--help-all"}};
  static const Options shell{"oO", "cs", {"--rcfile", "--init-file"}, {"--help", "--version"}, true};
  static const Options node{"rC", "ep", {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type"},
                            {"--eval", "--print", "--help", "--version", "--interactive"}};
  static const Options perl{"", "eE", {}, {"--help", "--version"}};
  std::size_t n = 0;
  while (n < interpreter.size() && ((interpreter[n] >= 'a' && interpreter[n] <= 'z') || interpreter[n] == '_')) ++n;
  std::string_view family = interpreter.substr(0, n);
  if (family == "python" || family == "pypy") return &python;
  for (std::string_view s : {"sh", "dash", "bash", "zsh", "ksh", "mksh", "ash", "yash"})
    if (family == s) return &shell;
  if (family == "node" || family == "nodejs") return &node;
  if (family == "perl") return &perl;
  return nullptr;
}

bool listed(const std::vector<std::string_view>& list, std::string_view word) {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

}  // namespace

ScriptRunner script_runner(std::string_view head) {
  if (head.starts_with("\x7f" "ELF")) return {};
  if (!head.starts_with("#!")) return {ScriptRunner::Kind::Shell, {}};
  std::string_view line = head.substr(2);
  line = line.substr(0, line.find('\n'));
  auto parts = words(line);
  if (parts.empty()) return {};
  if (last_part(parts[0]) != "env") return {ScriptRunner::Kind::Path, parts[0]};
  // env's own options and VAR=value settings come before the program's name; -u and -C take
  // the word after them, and -S splits what follows it into the program and its arguments.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view w = parts[i];
    if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
      ++i;
      continue;
    }
    if (w.starts_with("-S") && w.size() > 2) return {ScriptRunner::Kind::Name, w.substr(2)};
    if (w.starts_with('-') || assignment(w)) continue;
    return {ScriptRunner::Kind::Name, w};
  }
  return {};
}

std::optional<std::size_t> script_argument(std::string_view interpreter, const std::vector<std::string_view>& argv) {
  const Options* options = options_of(interpreter);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (!options) {
      if (a.starts_with('-')) continue;
      return i;
    }
    if (a == "--") return i + 1 < argv.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    if (a == "-") {
      if (options->shell) return i + 1 < argv.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
      return std::nullopt;  // the program comes from standard input
    }
    if (a.starts_with("--")) {
      std::string_view name = a.substr(0, a.find('='));
      if (listed(options->long_runs_no_file, name)) return std::nullopt;
      if (name.size() == a.size() && listed(options->long_with_argument, name)) ++i;
      continue;
    }
    if (a.size() > 1 && (a[0] == '-' || (options->shell && a[0] == '+'))) {
      // Letters may be grouped (-uW ignore); one that takes an argument takes the rest of the
      // word, or the next word where nothing is left.
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (options->runs_no_file.find(a[k]) != std::string_view::npos) return std::nullopt;
        if (options->with_argument.find(a[k]) != std::string_view::npos) {
          if (k + 1 == a.size()) ++i;
          break;
        }
      }
      continue;
    }
    return i;
  }
  return std::nullopt;
}

std::vector<std::string_view> handed_to(std::string_view script) {
  std::vector<std::string_view> out;
  while (!script.empty()) {
    std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    auto w = words(line);
    std::size_t i = 0;
    while (i < w.size() && assignment(w[i])) ++i;
    if (i >= w.size() || w[i] != "exec") continue;
    // exec's own options: -a takes a name, -c and -l none.
    for (++i; i < w.size() && w[i].starts_with('-'); ++i)
      if (w[i] == "-a") ++i;
    if (i >= w.size()) continue;
    std::string_view program = w[i];
    if (program.size() >= 2 && (program.front() == '"' || program.front() == '\'') && program.back() == program.front())
      program = program.substr(1, program.size() - 2);
    if (!program.empty() && program.find_first_of("$`\"'") == std::string_view::npos) out.push_back(program);
  }
  return out;
}

std::vector<std::string_view> command_line_args(std::string_view cmdline) {
  std::vector<std::string_view> args;
  while (!cmdline.empty()) {
    std::size_t end = cmdline.find('\0');
    args.push_back(cmdline.substr(0, end));
    cmdline = end == std::string_view::npos ? std::string_view() : cmdline.substr(end + 1);
  }
  return args;
}

}  // namespace process_ctl
