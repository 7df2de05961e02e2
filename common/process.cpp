#include "common/process.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace common::process {
namespace {
std::once_flag g_once;
std::atomic<pid_t> g_parent{-1};
}  // namespace

pid_t capture_parent() {
  std::call_once(g_once, [] { g_parent.store(getppid()); });
  return g_parent.load();
}

std::optional<pid_t> parent() {
  pid_t p = g_parent.load();
  if (p < 0) return std::nullopt;
  return p;
}

}  // namespace common::process
