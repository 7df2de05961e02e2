// GCC 12 with the sanitizers reports the kill item's variant as maybe uninitialized where it
// is built (a false positive of its variant analysis, as in run.cpp).
// Clang (the fuzz build) has no such warning and would warn of the unknown name instead.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "session/ends.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "model/outcome.h"

namespace session::ends {
namespace {

constexpr std::string_view T = "vellmar_kavro";

struct State {
  std::mutex mu;
  bool bundle = false;
  std::optional<common::queue::Sender<host::FromService>> to_loop;
  int pending = 0;  // a signal taken between the bundle and `attach`
};

State& state() {
  static State* s = new State();  // the thread may outlive main's return
  return *s;
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The signal as the process would have had it without this thread.
[[noreturn]] void die_of(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set = ending_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

// Whether the session took it; false: the session is gone, and so is this watch.
bool end_session(common::queue::Sender<host::FromService>& to_loop, int sig) {
  common::log::info(T, "kavro: {} received, ending the session as a kill does", signal_name(sig));
  return to_loop.send(host::FromService(ipc::Control(ipc::Kill{}))).ok();
}

void run(std::optional<pid_t> parent) {
  const sigset_t set = ending_signals();
  for (;;) {
    timespec second{1, 0};
    const int sig = sigtimedwait(&set, nullptr, &second);
    std::unique_lock l(state().mu);
    if (sig > 0) {
      if (!state().bundle) die_of(sig);
      if (!state().to_loop) {
        state().pending = sig;
        continue;
      }
      auto to_loop = std::move(*state().to_loop);
      state().to_loop.reset();
      l.unlock();
      (void)end_session(to_loop, sig);
      break;
    }
    if (!state().bundle && parent && ::getppid() != *parent) {
      common::log::error(T, "vellmar-kavro: no bundle on stdin: the app that started this streamer is gone");
      std::fputs("vellmar-kavro: no bundle on stdin: the app that started this streamer is gone\n", stderr);
      std::fflush(nullptr);
      std::_Exit(exit_code(Outcome::BundleRefused));
    }
  }
  // A second signal finds this thread unblocked and ends the process as the signal would.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void watch(std::optional<pid_t> parent) {
  const sigset_t set = ending_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([parent] {
      pthread_setname_np(pthread_self(), "kavro-ends");
      run(parent);
      // Stays, unblocked, for the second signal.
      for (;;) ::pause();
    }).detach();
  } catch (const std::system_error& e) {
    // Without the thread the signals end the process as they always did.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    common::log::warn(T, "kavro: could not start the thread that takes SIGTERM and SIGINT: {}", e.what());
  }
}

void bundle_taken() {
  std::lock_guard l(state().mu);
  state().bundle = true;
}

void attach(common::queue::Sender<host::FromService> to_loop) {
  std::unique_lock l(state().mu);
  if (!state().pending) {
    state().to_loop.emplace(std::move(to_loop));
    return;
  }
  const int sig = std::exchange(state().pending, 0);
  l.unlock();
  (void)end_session(to_loop, sig);
}

}  // namespace session::ends
