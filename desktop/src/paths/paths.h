// The data root shared with the management service, and the confinement of paths that the
// page names to that root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sys/fs.h"

namespace paths {

// VELLMAR_DATA_ROOT when set and not empty (taken as it is), else the system default:
// /var/lib/vellmar on Linux.
std::filesystem::path data_root();

// What keeps this user from working under the root, said so that the person can act on it.
struct RootProblem {
  enum class Kind {
    Missing,     // nothing there: no document is either
    NotAFolder,  // something else in its place: no document under it either
    Unreadable,  // this user cannot reach or look into it: what it holds is unknown
    Unwritable,  // a folder this user can read but not change: read, never written
  } kind;
  std::string text;
};
// None when the folder can be read and written.
std::optional<RootProblem> check_root(const std::filesystem::path& root);

// The words of check_root. The one check every write under the root meets: while it answers,
// the write is refused in its words (the page shows the same words as its notice).
std::optional<std::string> root_problem(const std::filesystem::path& root);

// Why a write under the root failed with the errno `err`, for the log or the page: the
// words of root_problem when the root itself is the cause, else the system's text.
std::string write_error(const std::filesystem::path& root, int err);

// Why `place` under the root could not be opened, made or watched (the errno `err`), in
// words for the log: the first folder on the way that is not there, a refusal, a read-only
// mount; never the system's number.
std::string place_error(const std::filesystem::path& root, const std::filesystem::path& place, int err);

// The page's path joined to the root (when relative) and refused when it holds ".." or
// lands outside the root. Symbolic links are not followed; the file need not exist.
common::Result<std::filesystem::path, std::string> resolve_in_root(const std::filesystem::path& root,
                                                                   std::string_view input);

// The path's bytes without trailing "/". Keys compare byte for byte: two different byte
// sequences never compare equal, whatever their text rendering.
std::string compare_key(const std::filesystem::path& path);

// A file's place under the data root, reached from the root's own descriptor with no link
// on the way (sys::place_under; with `make`, missing folders below the root are made, never
// the root). A path outside the root is one its caller named itself: it is reached from its
// parent folder, opened by its path, which must exist.
common::Result<sys::Place, int> place(const std::filesystem::path& path, std::optional<mode_t> make = std::nullopt);

}  // namespace paths
