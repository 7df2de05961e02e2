// The panic hook: an exception that escapes a thread is recorded in the log, reported on
// standard error and, once a session accepted its bundle, ends the process with the
// "exiting" event (code 20, reason "error").
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace session::crash {

// Installs the terminate handler (once per process).
void install();

// Logs "vellmar-kavro: panic: {}" and, on the first panic of the process only,
// "vellmar-kavro: no minidump was written"; writes the report to standard error.
void report(std::string_view description);

// The running thread's name and the exception in flight, for the report.
std::string describe_current_exception();

// From now on a fatal exception writes "exiting" for this session before the process ends.
void set_session(std::string sid);

// Runs a thread body; an exception escaping it is reported and ends the body (not the
// process). Returns false when that happened.
template <class F>
bool run_guarded(F&& body) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (...) {
    report(describe_current_exception());
    return false;
  }
}

}  // namespace session::crash
