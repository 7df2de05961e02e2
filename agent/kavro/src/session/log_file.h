// The streamer's log file under the data root: one line per record, rotated at 4 MiB to
// "kavro.log.1" and "kavro.log.2".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/log.h"
#include "common/result.h"

namespace session::log {

using Level = common::log::Level;

inline constexpr std::uint64_t kSizeCap = 4 * 1024 * 1024;

// VELLMAR_DATA_ROOT when set and not empty, else the default the three programs share
// (common/data_root.h).
std::filesystem::path data_root();
// <data root>/logs/kavro
std::filesystem::path log_dir();
// Why no log file can live under `root` because of the root itself ("the data root … does
// not exist", "… is not a folder"), in one line; none when the root is a folder. The
// streamer never makes the root: the management service's installer does.
std::optional<std::string> root_problem(const std::filesystem::path& root);
// The level a VELLMAR_KAVRO_LOG value selects ("debug" or "trace" in any ASCII letter
// case; anything else, and an unset variable (nullptr), select info).
Level level_from_env(const char* value);

// "<ms> <LEVEL padded to 5> <target> <message>" without the line feed; control bytes of
// the target and message are escaped, so one record stays one line.
std::string format_line(std::uint64_t wall_ms, const common::log::Record& record);

class FileLogger final : public common::log::Sink {
 public:
  // `dir` lies under `root` (or is it). `root` is reached by its path: it is the setting.
  // Everything below it (the folders down to `dir`, the log file and the rotation's
  // removals and renames) is reached from the root's descriptor one name at a time, never
  // through a link, so whoever can write in the root cannot lead the lines, or the
  // rotation, elsewhere. The folders between them are made when missing; `root` itself,
  // and anything above it, never is.
  FileLogger(std::filesystem::path root, std::filesystem::path dir, std::uint64_t size_cap = kSizeCap);
  ~FileLogger() override;
  // Never reports a failure. While the file cannot be opened (a link on the way, a missing
  // root, something that is not a regular file of ours with one link at its name, ...),
  // and while a full file cannot be moved aside, the line goes to standard error, after one
  // line that says why ("vellmar-kavro: <why>; log lines go to standard error"), said again
  // only after the file was open once more. A line the open file does not take is dropped.
  // The next line tries the file again; a full file that stayed in place is tried again
  // only once its folder has changed.
  void write(const common::log::Record& record) override;
  void flush() override;

 private:
  // What fstat of a folder shows that a name made, removed or renamed in it, or a change of
  // its permissions, changes.
  struct FolderMark {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t links = 0;
    std::int64_t size = 0;
    bool operator==(const FolderMark&) const = default;
  };
  static std::optional<FolderMark> folder_mark(int fd);

  void write_locked(const std::string& line);
  // Why the line cannot go to the file; none when the open file takes it.
  std::optional<std::string> ready_locked();
  // Why the full file stays where it is; none once it was moved to "kavro.log.1" (or was
  // gone already).
  std::optional<std::string> rotate_locked();
  // Why the file cannot be opened; none once it is open.
  std::optional<std::string> open_locked();

  // A full file that the rotation left in place: why, and its folder as it was before that
  // rotation was tried. Nothing is tried again, and no walk from the root is made, for a
  // line while the folder shows the same mark: one fstat of the folder held tells.
  struct Stuck {
    std::string why;
    std::optional<FolderMark> before;
  };

  std::mutex mu_;
  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  common::Fd folder_;  // the folder the open file was found in (O_PATH): rotation works there
  common::Fd file_;
  std::optional<Stuck> stuck_;  // folder_ is kept, file_ closed, while it is set
  bool said_ = false;   // why the lines go to standard error, since the file was last open
  bool broken_ = false;  // an exception escaped while the lock was held
};

// Installs the file logger at `max` as the process logger; the error text when one is
// installed already (nothing changes then).
common::Status<std::string> init(Level max);

}  // namespace session::log
