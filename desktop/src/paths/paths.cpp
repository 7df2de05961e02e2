#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "common/data_root.h"
#include "common/text.h"
#include "sys/fs.h"
#include "sys/tools.h"

namespace paths {

std::filesystem::path data_root() { return common::data_root::resolve(sys::tools::platform()); }

std::optional<RootProblem> check_root(const std::filesystem::path& root) {
  using Kind = RootProblem::Kind;
  std::string shown = sys::lossy_utf8(root.native());
  // Where a root chosen through the variable came from matters for what to do about it.
  const char* v = std::getenv("VELLMAR_DATA_ROOT");
  bool chosen = v && *v && root == std::filesystem::path(v);
  // The root is followed while the program runs: a folder that appears, or is opened to
  // this user, is taken up without a new start. Only another root needs one.
  const std::string another = "to use another folder, point VELLMAR_DATA_ROOT at the vellmar service's data folder, "
                              "then exit vellmar from its menu and start it again.";
  const std::string picked = "vellmar picks it up as soon as the folder is there";
  std::string fix = chosen ? picked + "; " + another : "install the vellmar service (it creates that folder); " + picked + ".";
  // A file where the folder belongs keeps the folder from being made: it has to go first.
  std::string clear = chosen ? "remove that file; " + picked + "; " + another
                             : "remove that file and install the vellmar service (it creates that folder); " + picked + ".";
  auto give_access = [](std::string_view can) {
    return common::format("give your user access to it (the vellmar service's installer sets this up); vellmar picks it up "
                          "as soon as it can {} it.",
                          can);
  };
  auto problem = [](Kind kind, std::string text) { return std::optional<RootProblem>(RootProblem{kind, std::move(text)}); };
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      return problem(Kind::Missing, common::format("vellmar's data folder {} does not exist, so nothing here can be changed — {}",
                                                   shown, fix));
    if (e == EACCES)
      return problem(Kind::Unreadable, common::format("vellmar cannot reach its data folder {}: permission denied — {}",
                                                      shown, give_access("read")));
    return problem(Kind::Unreadable, common::format("vellmar cannot reach its data folder {}: {}", shown, sys::error_text(e)));
  }
  if (!S_ISDIR(st.st_mode))
    return problem(Kind::NotAFolder,
                   common::format("vellmar's data folder {} is not a folder: a file stands in its place — {}", shown, clear));
  if (::access(root.c_str(), R_OK | X_OK) != 0)
    return problem(Kind::Unreadable, common::format("vellmar cannot read its data folder {}: permission denied — {}", shown,
                                                    give_access("read")));
  // A folder this user can only read is no place to work either: every marker, report and
  // document written there would be refused, and a folder missing below it stays missing.
  if (::access(root.c_str(), W_OK) != 0) {
    int e = errno;
    if (e == EACCES || e == EPERM)
      return problem(Kind::Unwritable, common::format("vellmar cannot write to its data folder {}: permission denied — {}",
                                                      shown, give_access("write to")));
    if (e == EROFS)
      return problem(Kind::Unwritable,
                     common::format("vellmar cannot write to its data folder {}: the file system it lies on is mounted "
                                    "read-only — have it mounted read-write (the superuser can remount it); vellmar picks "
                                    "it up as soon as it can write to it.",
                                    shown));
    return problem(Kind::Unwritable,
                   common::format("vellmar cannot write to its data folder {}: {}", shown, sys::error_text(e)));
  }
  return std::nullopt;
}

std::optional<std::string> root_problem(const std::filesystem::path& root) {
  auto problem = check_root(root);
  if (!problem) return std::nullopt;
  return std::move(problem->text);
}

std::string write_error(const std::filesystem::path& root, int err) {
  if (auto problem = root_problem(root)) return *problem;
  return sys::error_text(err);
}

std::string place_error(const std::filesystem::path& root, const std::filesystem::path& place, int err) {
  switch (err) {
    case ENOENT: {
      // The first step under the root that is not there is what to make.
      std::filesystem::path at = root;
      const auto rel = place.lexically_relative(root);
      if (!rel.empty() && *rel.begin() != "..")
        for (const auto& part : rel) {
          at /= part;
          struct stat st{};
          if (::lstat(at.c_str(), &st) != 0) return common::format("{} does not exist", sys::lossy_utf8(at.native()));
        }
      return common::format("{} does not exist", sys::lossy_utf8(place.native()));
    }
    case ENOTDIR: return "a file stands where a folder belongs on the way to it";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "the file system it lies on is mounted read-only";
    case ELOOP:
    case EXDEV: return "a link stands on the way to it, and vellmar follows none there";
    default: {
      char buf[256];
      std::string text = strerror_r(err, buf, sizeof buf);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

std::string compare_key(const std::filesystem::path& path) {
  std::string key = path.native();
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

common::Result<std::filesystem::path, std::string> resolve_in_root(const std::filesystem::path& root,
                                                                   std::string_view input) {
  std::string_view trimmed = common::trim(input);
  if (trimmed.empty()) return common::err(std::string("path is empty"));
  // The system reads a path only up to its first NUL: the rest would name another file
  // than the one that was checked.
  if (trimmed.find('\0') != std::string_view::npos)
    return common::err(common::format("path must not contain a NUL byte: {}", sys::quoted(sys::lossy_utf8(trimmed))));

  std::string candidate;
  if (trimmed.front() == '/') {
    candidate = trimmed;
  } else {
    candidate = root.native();
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += trimmed;
  }

  std::string resolved;
  if (candidate.front() == '/') resolved = "/";
  std::size_t i = 0;
  while (i < candidate.size()) {
    std::size_t j = candidate.find('/', i);
    if (j == std::string::npos) j = candidate.size();
    std::string_view comp(candidate.data() + i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..")
      return common::err(common::format("path must not contain '..': {}", sys::lossy_utf8(trimmed)));
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    resolved += comp;
  }

  std::filesystem::path out(resolved);
  std::string root_key = compare_key(root);
  std::string key = compare_key(out);
  if (key == root_key || key.starts_with(root_key + "/")) return out;
  return common::err(common::format("path escapes the vellmar data directory: {}", sys::lossy_utf8(resolved)));
}

common::Result<sys::Place, int> place(const std::filesystem::path& path, std::optional<mode_t> make) {
  auto at = sys::place_under(data_root(), path, make);
  if (at || at.error() != EXDEV) return at;
  // Its folder must exist already: nothing above a path is made here.
  return sys::place_under(path.parent_path(), path, make);
}

}  // namespace paths
