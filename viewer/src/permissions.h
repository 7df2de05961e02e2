// Which of the shell's built-in commands a page may call, from which windows and from which
// page origins. Two grants make the table: local pages in the home window get the shell's
// default sets of its nine facility groups; pages of the service's two web origins get a
// few window and event commands in the home window and in every session window. A command
// outside the table is refused everywhere, and nothing is ever added at run time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

struct Entry {
  // None: local pages (served from the program's own assets); a host: remote pages over
  // https on that host, any path, query and fragment.
  std::optional<std::string> remote_host;
  std::vector<std::string> windows;  // window-label patterns: '*' stands for any run
};

// Command ("<facility>.<name>", e.g. "window.close") to its entries, in order.
using Table = std::map<std::string, std::vector<Entry>, std::less<>>;

const Table& table();

// A window-label pattern against a label; letter case matters.
bool label_matches(std::string_view pattern, std::string_view label);

// The decision for one call from a page in the window `label`; `page` is the page's current
// address and `local` whether the program serves it from its own assets.
bool allowed(const Table& table, std::string_view command, std::string_view label, std::string_view page, bool local);

}  // namespace permissions
