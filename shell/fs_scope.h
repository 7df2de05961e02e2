// Which paths the page's file-system questions may reach, and how a path is walked to its
// object without being led elsewhere by links planted along the way.
//
// A path is refused before anything is touched when it is empty, relative, holds a NUL byte
// or a ".." component, or matches no allow pattern (or a deny pattern). The walk then opens
// one component at a time from "/" without following links; a link met on the way is read
// and its target, joined with the rest of the path, must pass the scope again before the
// walk goes on. What the caller acts on is the opened parent folder and a last name, never
// the path string again.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace shell::fs_scope {

// Patterns over absolute paths, component by component: "*" and "?" stay inside one
// component, "**" spans any number of them (none included); names that begin with a dot
// match like any other.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool allows(std::string_view absolute_path) const;
};

bool glob_match(std::string_view pattern, std::string_view absolute_path);

// The names of a path, without empty ones and ".": "a//./b/" gives a, b. The views point into `p`.
std::vector<std::string_view> components(std::string_view p);

using Fd = common::Fd;

struct Resolved {
  Fd parent;         // the folder that holds the object (opened O_PATH)
  std::string name;  // the object's name in it ("." for "/" itself)
  std::string path;  // the object's absolute path with every link resolved
  bool missing = false;  // nothing of that name exists (the folders before it do)
};

// The text every refusal carries.
std::string forbidden(std::string_view path);

// Walks `path` inside `scope`. With `follow_last` a link as the last component is resolved
// too (and must stay inside the scope); without, the link itself is the object.
common::Result<Resolved, std::string> resolve(const Scope& scope, std::string_view path, bool follow_last = true);

// Walks `relative` from the folder `dir` and refuses every link on the way, the last
// component included (ELOOP), and every way out (EXDEV for ".." or an absolute path). The
// kernel does it in one call where it can (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); otherwise the folders are opened one at a time without following
// links. With `make`, missing folders before the last name are created with that mode.
// `path` in the result is `relative` as walked; "" or "." gives the folder itself as
// parent "." with name ".".
common::Result<Resolved, int> beneath(int dir, std::string_view relative, std::optional<mode_t> make = std::nullopt);

// Tests reach the component walk on a kernel that has openat2 through this switch.
void use_kernel_walk(bool on);

}  // namespace shell::fs_scope
