#include "paths/follow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "applog/applog.h"
#include "paths/paths.h"
#include "sys/proc.h"

namespace paths {

namespace {

// The folder standing at the path now, whether or not this user may work in it.
std::optional<Folder> standing(const std::filesystem::path& root) {
  struct statx st{};
  if (::statx(AT_FDCWD, root.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
    return std::nullopt;
  Folder f{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino};
  if (st.stx_mask & STATX_BTIME) f.born_s = st.stx_btime.tv_sec, f.born_ns = st.stx_btime.tv_nsec;
  return f;
}

}  // namespace

common::Result<Folder, std::string> root_folder(const std::filesystem::path& root) {
  if (auto problem = root_problem(root)) return common::err(*problem);
  auto f = standing(root);
  // Gone again between the two looks: said as the root's problem of the moment.
  if (!f) return common::err(root_problem(root).value_or(sys::error_text(errno)));
  return *f;
}

namespace {

// The last follower to look publishes what it saw; one runs per program.
struct Published {
  std::mutex mu;
  const RootFollower* by = nullptr;
  std::string key;
  std::optional<std::string> problem;
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

std::optional<std::string> seen_problem(const std::filesystem::path& root) {
  {
    Published& p = published();
    std::lock_guard lock(p.mu);
    if (p.by && p.key == compare_key(root)) return p.problem;
  }
  return root_problem(root);
}

void RootFollower::publish() {
  Published& p = published();
  std::lock_guard lock(p.mu);
  p.by = this;
  p.key = compare_key(root_);
  p.problem = problem_;
}

common::Result<std::unique_ptr<RootFollower>, std::string> RootFollower::start(
    std::filesystem::path root, const common::Result<Folder, std::string>& found, Arrived arrived, Lost lost,
    Changed changed, std::chrono::milliseconds every) {
  std::unique_ptr<RootFollower> f(
      new RootFollower(std::move(root), found, std::move(arrived), std::move(lost), std::move(changed), every));
  f->publish();
  // What stands there as the caller's work on it started, taken as near that as this can.
  f->there_ = found ? std::optional<Folder>(*found) : standing(f->root_);
  try {
    f->thread_ = std::thread([p = f.get()] { p->loop(); });
  } catch (const std::system_error& e) {
    return common::err(std::string(e.what()));
  }
  return f;
}

RootFollower::~RootFollower() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Published& p = published();
  std::lock_guard lock(p.mu);
  if (p.by == this) p.by = nullptr;
}

void RootFollower::loop() {
  sys::proc::name_thread("vellmar-root");
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, every_, [this] { return stopping_; })) return;
    lock.unlock();
    applog::guard([] { return std::string("following the data folder failed"); }, [this] {
      auto now = root_folder(root_);
      std::optional<std::string> problem = now ? std::nullopt : std::optional<std::string>(now.error());
      // Another folder in its place that keeps this user out the same way (one it can only
      // read, made again): the same words, but of another folder, which whoever shows or
      // watches the root takes up anew.
      std::optional<Folder> there = now ? std::optional<Folder>(*now) : standing(root_);
      const bool other = problem && problem == problem_ && there && there_ && *there != *there_;
      there_ = there;
      if (problem != problem_ || other) {
        problem_ = problem;
        // Published before it is told: whoever hears the change and asks finds it, or a later one.
        publish();
        changed_(problem_);
      }
      if (now && *now != seen_) {
        seen_ = *now;
        if (!arrived_()) seen_.reset();
      } else if (!now && seen_) {
        seen_.reset();
        lost_(now.error());
      }
    });
    lock.lock();
  }
}

}  // namespace paths
