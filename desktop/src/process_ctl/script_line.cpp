#include "process_ctl/script_line.h"

namespace process_ctl {

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view last_part(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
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
  // env's own options and VAR=value settings come before the program's name.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (!parts[i].starts_with('-') && parts[i].find('=') == std::string_view::npos) return {ScriptRunner::Kind::Name, parts[i]};
  return {};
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
