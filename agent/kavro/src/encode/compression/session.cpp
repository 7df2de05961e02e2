#include "encode/compression/session.h"

#include <mutex>

namespace encode::compression {
namespace {
std::mutex g_mu;
std::shared_ptr<System> g_system;
}  // namespace

Status parameter_set_at(const FormatDescription& fd, size_t index, const uint8_t** bytes, size_t* size,
                        size_t* count, int* nal_length_size) {
  if (fd.query_status != kOk) return fd.query_status;
  if (count) *count = fd.parameter_sets.size();
  if (nal_length_size) *nal_length_size = fd.nal_length_size;
  if (bytes) *bytes = nullptr;
  if (size) *size = 0;
  if (index >= fd.parameter_sets.size()) return fd.parameter_sets.empty() && index == 0 ? kOk : kInvalidParameter;
  if (bytes) *bytes = fd.parameter_sets[index].data();
  if (size) *size = fd.parameter_sets[index].size();
  return kOk;
}

System& system() {
  std::lock_guard l(g_mu);
  if (!g_system) g_system = make_linux_system();
  return *g_system;
}

void install(std::shared_ptr<System> s) {
  std::lock_guard l(g_mu);
  g_system = std::move(s);
}

}  // namespace encode::compression
