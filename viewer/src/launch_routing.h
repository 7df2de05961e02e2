// The roads by which a page address reaches launch::handle: the first instance's own
// arguments (inline, in the setup step), links the system asks the application to open,
// later starts of the program, and the delayed home page of a bare start. Everything but
// the first instance's arguments runs on a detached worker thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace viewer {

// A worker's wait before it goes on: `length` on the real clock, or, given `wait`, whatever
// that takes (a test's own, which ends when the test lets it, so that its cases hold by their
// order on a machine of any pace).
struct Delay {
  Delay(std::chrono::milliseconds length, std::function<void(std::chrono::milliseconds)> wait = {})
      : length(length), wait(std::move(wait)) {}
  void operator()() const;

  std::chrono::milliseconds length;
  std::function<void(std::chrono::milliseconds)> wait;
};

inline constexpr std::chrono::milliseconds kHomeDelay{500};

// The setup step's launch part, with the program's arguments (program path first).
windows::Status setup(const std::shared_ptr<Host>& app, const std::vector<std::string>& argv, Hold hold,
                      Delay home_delay = kHomeDelay);
// A notification of newly opened links: a JSON array of URL strings; anything else is
// dropped without a word.
void on_open_urls(const std::shared_ptr<Host>& app, std::string_view payload);
// A later start's argument vector (program path first).
void on_second_instance(const std::shared_ptr<Host>& app, const std::vector<std::string>& argv);

void forward(const std::shared_ptr<Host>& app, std::vector<std::string> request);
// After `delay`, the home page unless links have arrived by then. `hold` is released once
// the attempt is over, whatever its outcome.
void open_home_unless_linked(std::shared_ptr<Host> app, Hold hold, Delay delay = kHomeDelay);

// Starts a detached worker; false (after logging) when no thread could be made.
bool start_worker(std::function<void()> body);

}  // namespace viewer
