// Shared JSON documents under the data root, read and replaced under one cross-process
// advisory lock ("tmp/json.lock"), which is given up after a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "sys/fs.h"

namespace json_io {

using namespace std::chrono_literals;

enum class LockOutcome : std::uint8_t { Acquired = 0, Timeout = 1, Unavailable = 2 };
std::string_view wire_name(LockOutcome o);
std::string_view log_name(LockOutcome o);

struct Timing {
  common::clock::Duration lock_limit = 2s;
  common::clock::Duration lock_poll = 10ms;
  // Sleeps after a failed first and second attempt of a read or write.
  common::clock::Duration retry_after_first = 100ms;
  common::clock::Duration retry_after_second = 200ms;
  // Called in a conditional write where a slow disk spends its time, once the temporary file
  // is synced and before the document is looked at again: a test saves there as another
  // program would while the disk is slow.
  std::function<void()> after_sync;
};

class LockGuard {
 public:
  LockGuard(common::clock::Duration waited, sys::Fd fd, LockOutcome outcome, bool told = true)
      : waited(waited), fd_(std::move(fd)), outcome(outcome), told(told) {}
  LockGuard(LockGuard&&) = default;
  ~LockGuard();

  common::clock::Duration waited;

 private:
  sys::Fd fd_;

 public:
  LockOutcome outcome;
  // False when the lock could not be had for a reason told before and standing since (a root
  // this user may only read): the read or write goes on without saying so again.
  bool told = true;
};

LockGuard acquire_lock(const Timing& timing = {});

struct WriteOutcome {
  LockOutcome lock = LockOutcome::Acquired;
  std::uint64_t waited_ms = 0;
  std::uint32_t attempts = 0;
  std::uint64_t bytes = 0;
  common::json::Value to_json() const;
};

struct JsonIoError {
  // Changed: a conditional write found the document holding something else than what its
  // change was made from, and wrote nothing; Blank: it found the document blank.
  enum class Kind { Io, InvalidJson, Encode, Changed, Blank } kind;
  std::filesystem::path path;  // Io (none where the data root itself is the cause), InvalidJson, Changed, Blank
  std::string message;         // the system error, the parser's or the encoder's message
  int err = 0;                 // Io: the system's error number where one caused it
  // Io, where the message says what stands in the way at the document's name (a mark, a
  // FIFO): what to do about it.
  std::string todo{};
  std::string display() const;
};

// The documents are small: a bigger file is refused with the read's "File too large" text
// before anything of it is read, and a write of a bigger text fails with the same text
// before the document is touched.
inline constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;

// Process-wide counter that keeps temporary names apart between threads.
extern std::atomic<std::uint64_t> TEMP_SEQ;

common::Result<common::json::Value, JsonIoError> read_json(const std::filesystem::path& path,
                                                           const Timing& timing = {});
// One look at a document, without the lock or a second try: what read_json does each time.
// A file that is not as `expect` says (another's, one with a second name) is refused.
common::Result<common::json::Value, JsonIoError> read_json_once(const std::filesystem::path& path,
                                                                const sys::Expect& expect = {});
// With `made_from`, the write is conditional: under the lock it goes ahead only while the
// document still holds that value (a missing one counting as an empty object; numbers
// compared by value, members regardless of their order, as the page's copy keeps neither
// literal nor order), else it fails with Changed, or Blank for a blank document, and nothing
// is written. The document is looked at again right before the rename, so that what a
// program writing it in place without the lock saved while the new text was written and
// synced is not renamed away: found changed then, the write is withdrawn the same way. A
// write that succeeds under the lock also removes the temporary files this process's earlier
// writes of the document could not remove. A write the system would refuse to put in place
// (sys::replace_problem: a folder where the document belongs, a mark, a sticky folder) fails
// with Io and that refusal's error number and words before any comparison, tried once, and
// makes no temporary file. A conditional write that finds at the name something other than a
// file (a FIFO, a link) fails with Io saying what is there, not with Changed: a fresh read
// would not settle it. Both looks say so, and the second says a mark set meanwhile too.
//
// Who may read what the write leaves: a document that is there keeps its mode, its group and its
// access list (a replacement never opens it wider, nor closes what was opened to the service, a
// group or an account): a writer that may not give the new file a group that may do more with
// it than others, or the list (one naming an account or group its user namespace does not
// know), is refused with Io and words that say so (sys::group_problem,
// sys::access_list_problem), before anything is written; a new one is open as the
// file-creation mask allows (0666 less it), for the service reads it too. One that holds a
// person's own words (`Readers::Owner`) is theirs alone: 0600 when new, and never more than
// read and write for its owner when replaced, with no list and whatever group it gets: its
// group and list are never a reason to refuse it.
enum class Readers { Shared, Owner };
common::Result<WriteOutcome, JsonIoError> write_json(const std::filesystem::path& path,
                                                     const common::json::Value& value, const Timing& timing = {},
                                                     const common::json::Value* made_from = nullptr,
                                                     Readers readers = Readers::Shared);

// Whether two documents hold the same: numbers by value, object members by name.
bool same_content(const common::json::Value& a, const common::json::Value& b);

// "message at line L column C" for a parse failure at a byte offset of text.
std::string describe_parse_error(std::string_view text, std::string_view message, std::size_t offset);
// The member name of a repeated-member failure, if it is one.
std::optional<std::string> repeated_member(const common::json::ParseError& e);
// Where the failure stands: for a repeated member, just after its second occurrence.
std::size_t error_offset(std::string_view text, const common::json::ParseError& e);

}  // namespace json_io
