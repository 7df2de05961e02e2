// Following the data root while the program runs. The service makes the root, possibly after
// this program started (at login, before the service's first run), and it may be made again,
// turned into a folder where a file stood, or opened to this user later: each time it becomes
// a folder that can be worked in, what lives on it is started again, without a new start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

namespace paths {

using namespace std::chrono_literals;

// A folder by identity: one made again at the same path is another folder, also when the
// file system hands it the inode number of the one that went (its birth time differs where
// the file system keeps one).
struct Folder {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born_s = 0;
  std::uint32_t born_ns = 0;
  bool operator==(const Folder&) const = default;
};

// The root as a folder that can be worked in, or why not (the words of root_problem).
common::Result<Folder, std::string> root_folder(const std::filesystem::path& root);

// What the page is told about the root: while a follower of `root` runs, the problem it saw
// at its last look (none: usable), which it tells again at each change; otherwise what
// root_problem answers now. A page that read the root itself could catch a state that passed
// between two looks, and the follower, seeing no change after it, would never correct it.
std::optional<std::string> seen_problem(const std::filesystem::path& root);

// A thread ("vellmar-root") that looks at the root every `every` (one stat and the access
// checks) and calls `arrived` when it becomes a folder that can be worked in, or another
// folder stands in its place (answering false when what lives on it could not be started
// there, because it went again meanwhile: the next look that finds it usable then calls it
// again), and `lost` with the reason when it stops being one. Beside
// these, `changed` hears every change of what keeps this user from working in the root (one
// problem becoming another, or none, or the same problem of another folder standing in its
// place), so that whoever shows it says what is wrong now; it
// comes before `arrived` or `lost` of the same look, and what it tells is seen_problem's
// answer before it is told. All three run on that thread and must not wait on the caller's
// event loop. `found` is what root_folder answered when the caller started its own work on
// the root.
class RootFollower {
 public:
  using Arrived = std::function<bool()>;
  using Lost = std::function<void(const std::string& why)>;
  using Changed = std::function<void(const std::optional<std::string>& problem)>;
  static common::Result<std::unique_ptr<RootFollower>, std::string> start(std::filesystem::path root,
                                                                          const common::Result<Folder, std::string>& found,
                                                                          Arrived arrived, Lost lost, Changed changed,
                                                                          std::chrono::milliseconds every = 1s);
  // Stops the thread and waits for it (a call of `arrived` under way finishes first).
  ~RootFollower();
  RootFollower(const RootFollower&) = delete;
  RootFollower& operator=(const RootFollower&) = delete;

 private:
  RootFollower(std::filesystem::path root, const common::Result<Folder, std::string>& found, Arrived arrived, Lost lost,
               Changed changed, std::chrono::milliseconds every)
      : root_(std::move(root)),
        seen_(found ? std::optional<Folder>(*found) : std::nullopt),
        problem_(found ? std::nullopt : std::optional<std::string>(found.error())),
        arrived_(std::move(arrived)),
        lost_(std::move(lost)),
        changed_(std::move(changed)),
        every_(every) {}
  void loop();
  // Makes what this follower saw the answer of seen_problem for its root.
  void publish();

  const std::filesystem::path root_;
  std::optional<Folder> seen_;          // the follower thread's own
  std::optional<std::string> problem_;  // the follower thread's own
  std::optional<Folder> there_;         // the folder at the path at the last look (the thread's own)
  const Arrived arrived_;
  const Lost lost_;
  const Changed changed_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace paths
