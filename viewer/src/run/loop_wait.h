// Window work from a worker thread: queries wait for the event loop's answer, commands are
// posted in order. A loop that drops the closure (it is ending) fails the wait instead of
// leaving the worker blocked for ever.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "common/result.h"
#include "shell/main_thread.h"

namespace run {

template <class F>
auto on_loop(F fn) -> common::Result<std::invoke_result_t<F>, std::string> {
  try {
    return shell::run_on_main(std::move(fn)).get();
  } catch (const std::future_error&) {
    return common::err(std::string("the event loop dropped the request"));
  }
}

inline common::Status<std::string> post(std::function<void()> fn) {
  if (shell::on_main_thread()) {
    fn();
    return common::ok;
  }
  if (!shell::post_to_main(std::move(fn))) return common::err(std::string("the event loop has ended"));
  return common::ok;
}

}  // namespace run
