#include "launch_routing.h"

#include <exception>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/url.h"
#include "launch.h"

namespace viewer {

namespace {

constexpr std::string_view kLog = "vellmar_kavro_viewer";

void handle_logged(Host& app, const std::vector<std::string>& request) {
  auto r = launch::handle(app.ops(), app.cascade(), app.data_dir(), request);
  if (!r) common::log::error(kLog, "could not open a window: {}", r.error());
}

}  // namespace

void Delay::operator()() const {
  if (wait) wait(length);
  else std::this_thread::sleep_for(length);
}

bool start_worker(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        common::log::error(kLog, "a worker failed: {}", e.what());
      } catch (...) {
        common::log::error(kLog, "a worker failed");
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {
    common::log::error(kLog, "could not start a worker: {}", e.what());
    return false;
  }
}

void forward(const std::shared_ptr<Host>& app, std::vector<std::string> request) {
  start_worker([app, request = std::move(request), hold = app->hold()] { handle_logged(*app, request); });
}

void open_home_unless_linked(std::shared_ptr<Host> app, Hold hold, Delay delay) {
  start_worker([app = std::move(app), hold = std::move(hold), delay = std::move(delay)]() mutable {
    delay();
    if (!app->current_links()) handle_logged(*app, {});
    // Released after the attempt: a home page that failed leaves no window, and the
    // application may then end instead of running on without one.
    hold.reset();
  });
}

windows::Status setup(const std::shared_ptr<Host>& app, const std::vector<std::string>& argv, Hold hold,
                      Delay home_delay) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (!args.empty()) return launch::handle(app->ops(), app->cascade(), app->data_dir(), args);
  if (auto links = app->current_links()) {
    for (auto& link : *links) {
      auto url = common::url::parse(link);
      forward(app, {url ? url->serialize() : link});
    }
    return common::ok;
  }
  open_home_unless_linked(app, std::move(hold), std::move(home_delay));
  return common::ok;
}

void on_open_urls(const std::shared_ptr<Host>& app, std::string_view payload) {
  auto v = common::json::parse(payload);
  if (!v || !v->is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return;
    auto url = common::url::parse(item.as_string());
    if (!url) return;
    links.push_back(url->serialize());
  }
  for (auto& link : links) forward(app, {std::move(link)});
}

void on_second_instance(const std::shared_ptr<Host>& app, const std::vector<std::string>& argv) {
  forward(app, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
}

}  // namespace viewer
