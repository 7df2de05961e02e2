#include <cstdio>
#include <mutex>

#include "platform/linux/x11_backend.h"
#include "platform/roles.h"

namespace platform {
namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Backend>& installed() {
  static std::shared_ptr<Backend> b;
  return b;
}
std::shared_ptr<Backend>& x11_default() {
  static std::shared_ptr<Backend> b;
  return b;
}

}  // namespace

std::string Power::describe(uint32_t status) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "iokit 0x%x", status);
  return buf;
}

Backend& backend() {
  std::lock_guard lock(slot_mutex());
  if (installed()) return *installed();
  if (!x11_default()) x11_default() = x11::make_backend();
  return *x11_default();
}

std::shared_ptr<Backend> install(std::shared_ptr<Backend> b) {
  std::lock_guard lock(slot_mutex());
  auto previous = std::move(installed());
  installed() = std::move(b);
  return previous;
}

}  // namespace platform
