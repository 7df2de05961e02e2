// An application handle over the fake window set, safe to use from worker threads, with a
// settable link list and a recording link opener.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "fake_ops.h"
#include "host.h"

class LockedOps : public windows::Ops {
 template <class F>
  auto with(F f) -> decltype(f()) {
    std::lock_guard lock(mu_);
    return f();
  }

 public:
  LockedOps(FakeOps& inner, std::mutex& mu) : inner_(inner), mu_(mu) {}
  bool exists(std::string_view l) override { return with([&] { return inner_.exists(l); }); }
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

// Polls `done` for up to two seconds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}
