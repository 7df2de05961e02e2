#include "common/log.h"

namespace common::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}

namespace {
// Never destroyed: a thread nobody joins may still log while the process exits, after
// the static destructors ran.
std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Sink>>();
  return *slot;
}
}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool install(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> expected;
  return sink_slot().compare_exchange_strong(expected, std::move(sink));
}

std::shared_ptr<Sink> replace(std::shared_ptr<Sink> sink) { return sink_slot().exchange(std::move(sink)); }

std::shared_ptr<Sink> current() { return sink_slot().load(); }

void set_max_level(Level level) { detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed)); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  if (auto sink = sink_slot().load()) sink->write(Record{level, target, message});
}

void flush() {
  if (auto sink = sink_slot().load()) sink->flush();
}

}  // namespace common::log
