// An application handle over the fake window set, safe to use from worker threads, with a
// settable link list and a recording link opener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "fake_ops.h"
#include "host.h"
#include "launch_routing.h"

class LockedOps : public windows::Ops {
 template <class F>
  auto with(F f) -> decltype(f()) {
    std::lock_guard lock(mu_);
    return f();
  }

 public:
  LockedOps(FakeOps& inner, std::mutex& mu) : inner_(inner), mu_(mu) {}
  bool exists(std::string_view l) override { return with([&] { return inner_.exists(l); }); }
  bool closing(std::string_view l) override { return with([&] { return inner_.closing(l); }); }
  common::Result<common::url::Url, windows::Error> address(std::string_view l) override {
    return with([&] { return inner_.address(l); });
  }
  windows::Status navigate(std::string_view l, const common::url::Url& u) override {
    return with([&] { return inner_.navigate(l, u); });
  }
  common::Result<bool, windows::Error> minimized(std::string_view l) override { return with([&] { return inner_.minimized(l); }); }
  common::Result<double, windows::Error> scale_factor(std::string_view l) override {
    return with([&] { return inner_.scale_factor(l); });
  }
  common::Result<windows::PhysicalPosition, windows::Error> outer_position(std::string_view l) override {
    return with([&] { return inner_.outer_position(l); });
  }
  windows::Status unminimize(std::string_view l) override { return with([&] { return inner_.unminimize(l); }); }
  windows::Status show(std::string_view l) override { return with([&] { return inner_.show(l); }); }
  windows::Status focus(std::string_view l) override { return with([&] { return inner_.focus(l); }); }
  windows::Status build(std::string_view l, const common::url::Url& u, double w, double h,
                        std::optional<windows::Point> p) override {
    return with([&] { return inner_.build(l, u, w, h, p); });
  }

 private:
  FakeOps& inner_;
  std::mutex& mu_;
};

class FakeHost : public viewer::Host {
 public:
  explicit FakeHost(std::filesystem::path dir) : dir_(std::move(dir)), locked_(fake_, mu_) {}
  windows::Ops& ops() override { return locked_; }
  windows::Cascade& cascade() override { return cascade_; }
  common::Result<std::filesystem::path, std::string> data_dir() override { return dir_; }
  std::optional<std::vector<std::string>> current_links() override {
    std::lock_guard lock(mu_);
    return links;
  }
  std::optional<std::string> start_link_opener(const std::string& link) override {
    std::lock_guard lock(mu_);
    opened.push_back(link);
    return opener_error;
  }

  viewer::Hold hold() override { return nullptr; }

  // Under the lock.
  template <class F>
  auto inspect(F f) {
    std::lock_guard lock(mu_);
    return f(fake_);
  }
  void set_links(std::vector<std::string> l) {
    std::lock_guard lock(mu_);
    links = std::move(l);
  }
  std::optional<std::vector<std::string>> links;
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  FakeOps fake_;
  LockedOps locked_;
  windows::Cascade cascade_;
};

struct LogLines : common::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const common::log::Record& r) override {
    std::lock_guard l(mu);
    lines.push_back(std::string(common::log::level_name(r.level)) + " " + std::string(r.message));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return lines;
  }
};

// Polls `done` until it holds, for up to a minute: a busy machine may take that long to run
// what a quiet one runs at once. Only a failure waits so long.
inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Delays that end when the test lets them, not when a clock says: each wait begun blocks until
// it is released, oldest first, or until the gates are opened for good. A worker may outlive
// the test: what it waits on lives as long as it does.
class Gates {
 public:
  viewer::Delay delay(std::chrono::milliseconds length = std::chrono::milliseconds(500)) {
    return {length, [s = s_](std::chrono::milliseconds) {
              std::unique_lock lock(s->mu);
              const std::size_t mine = s->begun++;
              s->cv.notify_all();
              s->cv.wait(lock, [&] { return s->open || s->released > mine; });
            }};
  }
  // Waits begun so far.
  std::size_t begun() {
    std::lock_guard lock(s_->mu);
    return s_->begun;
  }
  // Lets the oldest wait not released yet go on (also one that begins later).
  void release() {
    std::lock_guard lock(s_->mu);
    ++s_->released;
    s_->cv.notify_all();
  }
  // Lets every wait go on, now and from now on.
  void open() {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t begun = 0;
    std::size_t released = 0;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};
