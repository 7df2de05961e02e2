// Small file-system helpers shared by the modules that talk to the management service
// through files: descriptor ownership, system error texts and whole-file replacement.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace sys {

// The system's description of an error number, as a person reads it: every text the window
// shows is made with it.
std::string error_text(int err);
// The same followed by " (os error N)": for the job runner's answers, which other programs
// read.
std::string numbered_error_text(int err);

using Fd = common::Fd;

// The path's bytes as text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Creates the directory and every missing parent with `mode` (before the file-creation
// mask); an existing directory is fine. The errno of a failure. For folders of this user's
// own (autostart, layout); folders under the data root are made by place_under, which never
// makes the root or anything above it.
std::optional<int> make_dirs(const std::filesystem::path& dir, mode_t mode);

// Text in quoted form: double quotes around it, with backslash escapes for double quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);

// Writes all bytes, retrying on EINTR and short writes; the errno of a failure.
std::optional<int> write_all(int fd, std::string_view bytes);

// A place under a folder that other local users can write to (the data root): the folder
// that holds the object, reached by walking from `root`'s own descriptor without following
// any link on the way or at the object itself, and the object's name in it. Everything
// done there afterwards goes through the folder's descriptor (openat, renameat, unlinkat),
// never through the path text again, so a link planted in the middle of the path after the
// walk changes nothing. `root` itself is opened by its path: it is this system's setting.
// A path not inside `root` (compared as text) is EXDEV; a link on the way is ELOOP. With
// `make`, missing folders between the root and the object are created with that mode; the
// root itself never is (a missing root is ENOENT, a file in its place ENOTDIR).
struct Place {
  Fd dir;                      // opened O_PATH: for the *at calls only
  std::string name;            // "." for the root itself
  std::filesystem::path path;  // the whole path, for messages
  bool missing = false;        // nothing of that name exists (the folders before it do)
};
common::Result<Place, int> place_under(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::optional<mode_t> make = std::nullopt);
// Calls `each` with the name of every entry of the folder open at `folder` (an O_PATH
// descriptor will do; it stays the caller's), "." and ".." left out. 0, or the errno where
// the folder cannot be listed.
int each_name(int folder, const std::function<void(const char* name)>& each);
// The folder `path` under `root` itself, opened for listing (O_RDONLY | O_DIRECTORY).
common::Result<Fd, int> open_folder_under(const std::filesystem::path& root, const std::filesystem::path& path,
                                          std::optional<mode_t> make = std::nullopt);
// The object's path as the kernel names the descriptor the walk reached, once it was checked
// to be `path` under the root's real location: what another program may be handed, which
// opens it again by name (the window between the check and that open is the other
// program's).
common::Result<std::filesystem::path, int> verified_path_under(const std::filesystem::path& root,
                                                               const std::filesystem::path& path);

// Files another local user could plant or swap are opened through open_regular: never
// blocking (a FIFO or device in place of the file cannot hold the caller), not through a
// link in the last component unless asked, and checked on the open descriptor, so nothing
// can be swapped between the check and the use.
struct Expect {
  bool follow_links = false;         // the user picked the path: its links are theirs
  std::optional<uid_t> owner;        // none: any owner
  bool single_link = false;          // refuse a hard link to a file elsewhere
  std::uint64_t max_size = UINT64_MAX;
};

struct OpenError {
  enum class Kind { System, NotRegular, Owner, Links, TooLarge } kind = Kind::System;
  int err = 0;               // System: the errno
  std::uint64_t found = 0;   // Owner: the owner's uid; Links: the link count; TooLarge: the size
  std::uint64_t wanted = 0;  // Owner: the expected uid
  bool missing() const { return kind == Kind::System && err == ENOENT; }
  // The system's text for System and TooLarge (EFBIG); a plain description otherwise.
  std::string text() const;
};

// Opens the file with `flags` (plus O_NONBLOCK, O_CLOEXEC and, unless links are followed,
// O_NOFOLLOW; `mode` when O_CREAT is among them) and requires a regular file that meets
// `expect`. The descriptor is returned in blocking mode.
common::Result<Fd, OpenError> open_regular(const std::filesystem::path& path, int flags, const Expect& expect = {},
                                           mode_t mode = 0);
common::Result<Fd, OpenError> open_regular(const Place& at, int flags, const Expect& expect = {}, mode_t mode = 0);
// The whole content of a file opened for reading as above; more than `limit` bytes, by its
// size or by what the read finds, is TooLarge.
common::Result<std::string, OpenError> read_regular(const std::filesystem::path& path, std::size_t limit,
                                                    Expect expect = {});
common::Result<std::string, OpenError> read_regular(const Place& at, std::size_t limit, Expect expect = {});
// read_regular for callers that speak errno: EINVAL for a file that is not a regular one,
// EFBIG for one above `limit`; the content goes to `out`.
std::optional<int> read_file(const std::filesystem::path& path, std::string& out, std::size_t limit);

// A file to read at `path` under `root`, reached by the walk of place_under, where a link as
// the last component counts as the file it names when that file lies under `root` too
// (relative to the link's folder, or absolute and naming a place under the root), is
// reached by the same walk and belongs to the link's owner (any owner when the superuser or
// the root's own owner made the link); a chain of such links is
// followed a few steps. A link leading anywhere else, or through a link, is ELOOP or EXDEV
// like one on the way; a dangling one is ENOENT. Open `at` with `expect`: it carries the
// owner a link's target must have.
struct Followed {
  Place at;
  Expect expect;
};
common::Result<Followed, int> follow_under(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a walk's failure is a refusal: a link or a way out of the root on the path.
inline bool refused(int err) { return err == ELOOP || err == EXDEV; }
// A refused place stays refused until someone mends the tree, and periodic writers try it
// again and again: `refusal_is_news` is true only for the first refusal of `what` since it
// was last reached (`place_reached`), so that the log tells it once. Process-wide.
bool refusal_is_news(const std::filesystem::path& what);
void place_reached(const std::filesystem::path& what);

// The user id of the process at the other end of a connected Unix socket; the errno.
common::Result<uid_t, int> peer_uid(int fd);
// Reads from fd until end of file or until `limit` bytes; appends to out.
std::optional<int> read_up_to(int fd, std::string& out, std::size_t limit);

// Creates a new file that did not exist, without following a symbolic link in its last
// component. Names come from `base` (see replace_file): on a clash the next name is tried,
// so a stale or planted file in a shared folder never receives the data.
struct TempFile {
  Fd fd;
  std::filesystem::path path;
};
common::Result<TempFile, int> create_temp(const std::filesystem::path& dir, std::string_view base, mode_t mode);
// The same in the folder `dir_fd` (named `dir` in the result's path); `name` the bare name.
struct TempIn {
  Fd fd;
  std::string name;
};
common::Result<TempIn, int> create_temp_in(int dir_fd, std::string_view base, mode_t mode);

// What would refuse the rename that replaces the file at `at` where the folder's modes would
// let it through: the checks the system makes before it removes the old file (a folder in
// its place; a folder that lets only a file's owner replace it, where this thread may not
// act as that owner; a file marked immutable or append-only) and before it makes and moves
// the new one in (a folder marked immutable, which lets nothing be made in it, or
// append-only, which lets nothing be renamed out of it), made beforehand with this thread's
// own rights. `err` is what the rename would fail with.
struct ReplaceProblem {
  int err;
  std::string why;   // what stops it
  std::string todo;  // what to do
};
std::optional<ReplaceProblem> replace_problem(const Place& at);
// A file replaced through a new one gets the group a new file gets there (the writer's, or a
// set-group-id folder's) unless the writer gives it the old one, which the calling thread may
// do where its user namespace knows the group and it is in that group, or may act as any
// file's owner. A group the namespace does not know (a rootless container's view of the
// writer's other groups, and of every file of them) shows as the overflow id, which no file
// may be given.
bool may_give_group(gid_t gid);
// Where the file at `at` lets its group do more than others and the writer may not give a new
// file that group: words that say so (the group's members would lose their access). None
// where nothing or no plain file is there. With an access list, the group is its owning-group
// entry: the accounts and groups the list names keep theirs through the list.
std::optional<ReplaceProblem> group_problem(const Place& at);
// The access list of the file at `at` (its "system.posix_acl_access" attribute as the system
// gives it), none where it has none or the file system keeps none.
std::optional<std::string> access_list(const Place& at);
// Where the file at `at` has an access list that a copy saved here could not be given (it names
// an account or group this user namespace does not know): words that say so, as whoever it
// names would lose their access. None elsewhere.
std::optional<ReplaceProblem> access_list_problem(const Place& at);
// In a user namespace of its own, an account it does not know shows as the overflow id
// (65534), and so does that id's own account where a rootless layout maps it: a file or folder
// owned by it as far as this program can tell may belong to anyone outside. Where `at` or its
// folder shows as owned by the overflow id there, words that say so; none elsewhere.
std::optional<std::string> overflow_owner(const Place& at);
// What stands at `at` where a file belongs and no read takes it as one: a FIFO, a socket, a
// device or a link (a folder is replace_problem's). None where nothing or a plain file is
// there. `err` is what a read of it fails with.
std::optional<ReplaceProblem> not_a_file(const Place& at);

// Replaces `target` whole: writes `bytes` to a fresh temporary file beside it, named from
// `temp_base` (first "<temp_base>.tmp", then "<temp_base>.1.tmp", ...), optionally syncs it,
// and renames it over the target. The temporary file is removed on failure. A rename that
// replace_problem knows to be refused is not tried: Refused, and no temporary file is made.
struct ReplaceError {
  // Withdrawn: `before_rename` said no; nothing was renamed. Refused: replace_problem told
  // beforehand that the rename would be refused; nothing was made (a temporary file that the
  // rename cannot take is one that a folder marked append-only does not let go again, and
  // one that an immutable folder does not let be made is tried again in vain).
  enum class Step { Create, Write, Sync, Rename, Withdrawn, Refused } step;
  std::filesystem::path path;  // the temporary file, or the target for Rename
  int err;
};
common::Status<ReplaceError> replace_file(const std::filesystem::path& target, std::string_view temp_base,
                                          std::string_view bytes, mode_t mode, bool sync);
// The same inside the place's folder: the temporary file and the rename stay in it. With
// `before_rename`, asked once the temporary file is complete, right before the rename: false
// withdraws the write (Withdrawn, the temporary file removed). With `keep`, the new file is
// who may read it as the file it replaces was: `keep->mode` whatever the process's file-creation
// mask, that group where one is given, and that access list, or none where none is given
// (not one a default list of the folder would give a new file). It is made owner-only and given
// those last, so that nobody the old file kept out opens it meanwhile.
struct Keep {
  mode_t mode = 0;
  std::optional<gid_t> group;
  std::optional<std::string> access_list;
};
common::Status<ReplaceError> replace_file(const Place& target, std::string_view temp_base, std::string_view bytes,
                                          mode_t mode, bool sync, const std::function<bool()>& before_rename = {},
                                          const Keep* keep = nullptr);

}  // namespace sys
