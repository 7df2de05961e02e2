#include "session/crash.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "common/log.h"
#include "session/ipc.h"
#include "model/outcome.h"

namespace session::crash {
namespace {

constexpr std::string_view kTarget = "vellmar_kavro::crash";
std::atomic<bool> g_panicked{false};
std::atomic<bool> g_ending{false};
std::mutex g_session_mu;
std::string g_sid;
bool g_has_session = false;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "unnamed";
  return name;
}

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void on_terminate() {
  std::string description;
  try {
    description = describe_current_exception();
  } catch (...) {
    description = "uncaught exception";
  }
  report(description);
  if (g_ending.exchange(true)) {
    // Another thread is already writing the last words; it ends the process.
    while (true) pause();
  }
  std::string sid;
  bool has_session;
  {
    std::lock_guard l(g_session_mu);
    sid = g_sid;
    has_session = g_has_session;
  }
  const auto code = exit_code(Outcome::Failure);
  if (has_session) {
    common::log::info("vellmar_kavro::session::host", "kavro: exiting {} ({})", static_cast<unsigned>(code),
                      ipc::variant_name(ipc::ExitReason::Error));
    (void)ipc::emit_final(STDOUT_FILENO, ipc::Exiting{sid, code, ipc::ExitReason::Error});
  }
  std::_Exit(code);
}

}  // namespace

std::string describe_current_exception() {
  std::string where = "thread '" + thread_name() + "'";
  std::exception_ptr ep = std::current_exception();
  if (!ep) return where + ": terminate called without an active exception";
  std::type_info* type = abi::__cxa_current_exception_type();
  std::string type_name = type ? demangle(type->name()) : "unknown";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return where + ": uncaught " + type_name + ": " + e.what();
  } catch (...) {
    return where + ": uncaught " + type_name;
  }
}

void report(std::string_view description) {
  bool first = !g_panicked.exchange(true);
  if (common::log::enabled(common::log::Level::Error)) {
    common::log::error(kTarget, "vellmar-kavro: panic: {}", description);
    if (first) common::log::error(kTarget, "vellmar-kavro: no minidump was written");
  }
  write_stderr(std::string(description) + "\n");
}

void set_session(std::string sid) {
  std::lock_guard l(g_session_mu);
  g_sid = std::move(sid);
  g_has_session = true;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(on_terminate); });
}

}  // namespace session::crash
