// The permission table: which page, in which window, may call which built-in command.
#include "permissions.h"

#include <gtest/gtest.h>

namespace {

const std::string kProd = "https://kavro.vellmar.app/kavro/a/b?x=1#f";
const std::string kDev = "https://kavro.dev.vellmar.app/kavro";
const std::string kLocal = "vellmar-kavro-viewer://app/index.html";

struct Case {
  const char* command;
  const char* label;
  std::string page;
  bool local;
  bool allowed;
};

TEST(Permissions, Decisions) {
  const auto& t = permissions::table();
  const Case cases[] = {
      // Session pages of the production origin in a session window: window handling only.
      {"window.close", "kavro-a/b", kProd, false, true},
      {"window.minimize", "kavro-a/b", kProd, false, true},
      {"window.toggle_maximize", "kavro-s/t:1", kProd, false, true},
      {"window.start_dragging", "kavro-a/b", kProd, false, true},
      {"window.set_title", "kavro-a/b", kProd, false, false},
      {"log.log", "kavro-a/b", kProd, false, false},
      {"event.emit", "kavro-a/b", kProd, false, false},
      // The placeholder page in "main".
      {"window.close", "main", kLocal, true, false},
      {"window.is_maximized", "main", kLocal, true, true},
      {"event.emit", "main", kLocal, true, true},
      {"path.join", "main", kLocal, true, true},
      {"app.shell_version", "main", kLocal, true, true},
      // The development origin in "main".
      {"event.listen", "main", kDev, false, true},
      {"event.emit", "main", kDev, false, false},
      {"event.emit_to", "main", kDev, false, false},
      // A local page in a session window: nothing.
      {"event.listen", "kavro-a/b", kLocal, true, false},
      {"window.is_maximized", "kavro-a/b", kLocal, true, false},
      // Other hosts, plain http, ports, a label in front: nothing.
      {"event.listen", "main", "https://signin.vellmar.app/x", false, false},
      {"window.close", "kavro-a/b", "http://kavro.vellmar.app/kavro/a/b", false, false},
      {"window.close", "kavro-a/b", "https://kavro.vellmar.app:8443/kavro/a/b", false, false},
      {"window.close", "kavro-a/b", "https://x.kavro.vellmar.app/kavro/a/b", false, false},
      // A remote page claiming to be local gets the local grant only where it holds.
      {"window.close", "main", kProd, false, true},
      // Labels: case matters, "main" is whole, the pattern needs the "kavro-" prefix.
      {"window.close", "Kavro-a/b", kProd, false, false},
      {"window.close", "mainly", kProd, false, false},
      {"window.close", "kavro", kProd, false, false},
      {"window.close", "kavro-", kProd, false, true},
      {"unknown.command", "main", kLocal, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permissions::allowed(t, c.command, c.label, c.page, c.local), c.allowed)
        << c.command << " in " << c.label << " from " << c.page;
}

TEST(Permissions, TableShape) {
  const auto& t = permissions::table();
  EXPECT_EQ(t.size(), 96u);  // 92 local commands, 4 of them shared, 4 remote only
  std::size_t local = 0;
  for (const auto& [name, entries] : t) {
    bool has_local = !entries.empty() && !entries[0].remote_host;
    local += has_local;
    std::size_t expect = 1;
    if (name == "event.listen" || name == "event.unlisten" || name == "window.internal_toggle_maximize" ||
        name == "window.is_maximized")
      expect = 3;
    else if (name == "window.close" || name == "window.minimize" || name == "window.start_dragging" ||
             name == "window.toggle_maximize")
      expect = 2;
    EXPECT_EQ(entries.size(), expect) << name;
  }
  EXPECT_EQ(local, 92u);
}

TEST(Permissions, LabelPatterns) {
  EXPECT_TRUE(permissions::label_matches("*", ""));
  EXPECT_TRUE(permissions::label_matches("a*b*c", "a/x:b::c"));
  EXPECT_FALSE(permissions::label_matches("a*b*c", "a/x:b::cd"));
  EXPECT_TRUE(permissions::label_matches("**x", "yyx"));
  EXPECT_FALSE(permissions::label_matches("main", "Main"));
}

}  // namespace
