// Watching the three shared documents the page shows (configuration, process states,
// service status): one event per changed document 120 ms after its first change, however
// busy its folder is meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "sys/fs.h"

namespace watchers {

using namespace std::chrono_literals;

enum class VellmarFile : std::uint8_t { Config = 0, AppStates = 1, ServiceStatus = 2 };
std::string_view name(VellmarFile f);

struct Target {
  std::filesystem::path path;
  std::string key;
  VellmarFile file;
};

struct FileChange {
  VellmarFile file;
  std::string path;
  std::uint64_t at = 0;  // ms since the Unix epoch
  common::json::Value to_json() const;
};

using Callback = std::function<void(const FileChange&)>;

// The targets for a data root (made canonical when possible), in reporting order.
std::vector<Target> targets(const std::filesystem::path& root);
// Reports and empties the pending set, in order, all with the same time.
void flush(std::set<VellmarFile>& pending, const std::vector<Target>& targets, const Callback& callback);

class WatchHandle {
 public:
  WatchHandle(sys::Fd wake, std::thread thread) : wake_(std::move(wake)), thread_(std::move(thread)) {}
  // Stops watching; pending changes are still reported before the thread ends.
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

 private:
  sys::Fd wake_;
  std::thread thread_;
};

struct Options {
  // How long after the first change of a document the changed documents are reported.
  std::chrono::milliseconds settle = 120ms;
  // The pace at which a watch the system refused for want of room (the account's watch
  // limit, memory) is placed again, and how long a document folder may be missing from a
  // root this user may write before it is made again as at the start.
  std::chrono::milliseconds retry = 1s;
  // Told, once the changes settle, each document folder of a root this user may write
  // ("config", "tmp") where another folder stands now than before, on the watcher's thread:
  // what the program keeps in it goes into the one standing there.
  std::function<void(std::string_view folder)> replaced;
};

// Watches the root's document folders, made first where missing, and the root's own name in
// the folder above it: the root moved away, back, or replaced reports every document once it
// settles, since what a read met meanwhile may have been none of it. Each document folder is
// followed by its name: the folder standing there now is watched (never one that went away,
// nor what a link there points at), and each change of what stands there reports that folder's
// documents; one gone from a root this user may write is made again as at the start. A root
// this user can read but not write is watched as it stands: nothing is made in it, and a
// folder it lacks (said in the log) is watched from the moment it appears; any other problem
// of the root is refused in its words. A watch the system refuses for want of room is said
// once in the log and placed again at the retry pace; what it watches is then reported. So is
// the notifier itself (this account's notifiers all in use by other programs): the watcher
// starts without one, says so once however often it is started anew meanwhile, and once the
// system lets it have one it watches as at the start and reports every document. What
// the watcher holds does not grow with the rate of changes, and it stops between two reads.
common::Result<std::unique_ptr<WatchHandle>, std::string> spawn(const std::filesystem::path& root, Callback callback,
                                                               Options options = {});

}  // namespace watchers
