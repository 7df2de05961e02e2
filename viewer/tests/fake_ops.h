// Window operations against an in-memory set of windows, recording every call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "windows/routing.h"

struct FakeWindow {
  common::url::Url address;
  std::optional<windows::Point> position;  // as built; none: centred
  double width = 0, height = 0;
  bool minimized = false;
  double scale = 1;
  windows::PhysicalPosition outer{100, 50};
  bool address_fails = false;
};

inline FakeWindow showing(const common::url::Url& address) {
  FakeWindow w;
  w.address = address;
  return w;
}

class FakeOps : public windows::Ops {
 public:
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<std::string> calls;
  bool fail_build = false;
  bool fail_queries = false;
  std::set<std::string, std::less<>> closing_windows;  // their close has begun

  bool exists(std::string_view label) override { return windows.count(label) > 0; }
  bool closing(std::string_view label) override { return closing_windows.count(label) > 0; }
  common::Result<common::url::Url, windows::Error> address(std::string_view label) override {
    calls.push_back("address " + std::string(label));
    auto it = windows.find(label);
    if (it == windows.end() || it->second.address_fails) return common::err(std::string("no address"));
    return it->second.address;
  }
  windows::Status navigate(std::string_view label, const common::url::Url& url) override {
    calls.push_back("navigate " + std::string(label) + " " + url.serialize());
    windows.find(label)->second.address = url;
    return common::ok;
  }
  common::Result<bool, windows::Error> minimized(std::string_view label) override {
    if (fail_queries) return common::err(std::string("gone"));
    return windows.find(label)->second.minimized;
  }
  common::Result<double, windows::Error> scale_factor(std::string_view label) override {
    if (fail_queries) return common::err(std::string("gone"));
    return windows.find(label)->second.scale;
  }
  common::Result<windows::PhysicalPosition, windows::Error> outer_position(std::string_view label) override {
    if (fail_queries) return common::err(std::string("gone"));
    return windows.find(label)->second.outer;
  }
  windows::Status unminimize(std::string_view label) override { return request("unminimize", label); }
  windows::Status show(std::string_view label) override { return request("show", label); }
  windows::Status focus(std::string_view label) override { return request("focus", label); }
  windows::Status build(std::string_view label, const common::url::Url& url, double w, double h,
                        std::optional<windows::Point> position) override {
    calls.push_back("build " + std::string(label) + " " + url.serialize());
    if (fail_build) return common::err(std::string("no window"));
    FakeWindow fw = showing(url);
    fw.position = position;
    fw.width = w;
    fw.height = h;
    // A built window's outer frame sits where it was put (scale 1); centred ones at (400, 300).
    fw.outer = position ? windows::PhysicalPosition{static_cast<int>(position->x), static_cast<int>(position->y)}
                        : windows::PhysicalPosition{400, 300};
    windows.emplace(std::string(label), fw);
    return common::ok;
  }

 private:
  windows::Status request(const char* what, std::string_view label) {
    calls.push_back(std::string(what) + " " + std::string(label));
    return common::ok;
  }
};
