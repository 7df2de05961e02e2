// Screenshots and videos for an issue report, copied under fresh random names into
// "ipc/issue-attachments", where the management side takes them from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "sys/fs.h"

namespace issue_attachments {

inline constexpr std::uint64_t kMaxImage = 8388608;
inline constexpr std::uint64_t kMaxVideo = 104857600;

enum class Kind { Png, Jpeg, Webp };
enum class VideoKind { Mp4, Mov, Webm };

struct Staged {
  std::string id;
  std::uint64_t size = 0;
  Kind kind = Kind::Png;
  std::string preview;
  common::json::Value to_json() const;
};

struct StagedVideo {
  std::string id;
  std::uint64_t size = 0;
  VideoKind kind = VideoKind::Mp4;
  std::string name;
  common::json::Value to_json() const;
};

// SipHash-1-3 of the bytes under the two keys.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
// 32 lower-case hexadecimal digits, unique per naming attempt.
std::string random_hex();

// The staging folder (created when missing), reached from the data root without a link on
// the way; every staged file is made and removed through it.
common::Result<sys::Fd, std::string> ensure_dir(const std::filesystem::path& dir);
struct Created {
  std::string name;
  sys::Fd file;
};
common::Result<Created, std::string> create_staged(int folder, const std::filesystem::path& dir,
                                                   std::string_view extension, std::string_view label);
// Copies head then the rest of `source`, stopping after limit + 1 bytes; the staged file
// is closed, and removed (by its name in `folder`) on failure.
common::Result<std::uint64_t, std::string> fill(sys::Fd staged, int folder, const std::string& name,
                                                std::string_view head, sys::Fd source, std::uint64_t limit);

common::Result<Staged, std::string> stage_bytes(const std::filesystem::path& dir, std::string_view bytes);
common::Result<Staged, std::string> stage_file(const std::filesystem::path& dir, const std::filesystem::path& path);
common::Result<StagedVideo, std::string> stage_video(const std::filesystem::path& dir,
                                                     const std::filesystem::path& path, std::uint64_t room);
common::Result<std::uint64_t, std::string> discard(const std::filesystem::path& dir, const std::vector<std::string>& ids);
// Whether the name is one a staging gives: 32 lower-case hexadecimal digits, ".", and one
// of the kinds' extensions.
bool is_staged_name(std::string_view name);
// Removes what reports that were never sent left behind (a window reloaded or a program
// ended with the report open): every file of this user's that carries a staged name and was
// last written before `written_before`, but those in `keep` (the files of this program's
// reports still being sent). A file written since may be going out with a report of another
// program of this user's on the same data folder, or of this one before it was ended while
// the service carries its report on: the caller sets `written_before` back by the longest
// such a report may take. Other users' files are theirs to send. Nothing is removed where
// the folder is missing or not a plain one; files that cannot be removed are left. A sweep
// moves each file aside into a folder of its own (".sweep.<pid>.<n>") before it removes it;
// the folders that sweeps of programs now gone left there (ended midway) are cleared too:
// the leftovers in them removed under the same checks, the other staged files put back at
// their names, and the folder removed once empty. A folder whose program may still be
// running (its process id alive and running this program) is left. The number removed.
common::Result<std::uint64_t, std::string> sweep(const std::filesystem::path& dir, const std::set<std::string>& keep,
                                                 std::chrono::system_clock::time_point written_before);
// The picture of this user's staged screenshot `id` as the staging answered it (a data URL),
// read again from its file: a report kept from an earlier run shows its screenshots.
common::Result<std::string, std::string> preview(const std::filesystem::path& dir, std::string_view id);
// Dates the named staged files of this user's now, as a report takes them: a sweep anywhere
// then counts their age from the send, not from when they were staged. Names that are not a
// staging's, and files that are not this user's plain files, are left as they are.
void date_now(const std::filesystem::path& dir, const std::set<std::string>& ids);

}  // namespace issue_attachments
