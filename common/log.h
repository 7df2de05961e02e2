// The levelled logger facade every module calls. A program installs one process-wide sink
// (the streamer installs its file sink); until then, and above the maximum level, records
// are dropped without being formatted. Safe to call from any thread.
//
//   common::log::info("vellmar_kavro::session::host", "kavro: viewer {} joined", id);
//
// Text from outside that reaches a message must pass through common::escape_control (or
// common::visible_ascii) first; the facade does not change messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace common::log {

// Off admits nothing; each level admits itself and those before it.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
const char* level_name(Level level);

struct Record {
  Level level;
  std::string_view target;   // module path, e.g. "vellmar_kavro::session::host"
  std::string_view message;  // already formatted
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process sink; false when one is installed already (the first stays).
bool install(std::shared_ptr<Sink> sink);
// Replaces the process sink whatever is installed (tests); returns the previous one.
std::shared_ptr<Sink> replace(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current();

void set_max_level(Level level);
Level max_level();
namespace detail {
extern std::atomic<std::uint8_t> max_level;
}
// One comparison: records above the maximum level cost nothing more.
inline bool enabled(Level level) {
  return level != Level::Off &&
         static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Hands one formatted record to the sink (when the level admits it).
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... A>
void log(Level level, std::string_view target, std::string_view fmt, const A&... args) {
  if (!enabled(level)) return;
  write(level, target, common::format(fmt, args...));
}
template <class... A>
void error(std::string_view target, std::string_view fmt, const A&... args) { log(Level::Error, target, fmt, args...); }
template <class... A>
void warn(std::string_view target, std::string_view fmt, const A&... args) { log(Level::Warn, target, fmt, args...); }
template <class... A>
void info(std::string_view target, std::string_view fmt, const A&... args) { log(Level::Info, target, fmt, args...); }
template <class... A>
void debug(std::string_view target, std::string_view fmt, const A&... args) { log(Level::Debug, target, fmt, args...); }
template <class... A>
void trace(std::string_view target, std::string_view fmt, const A&... args) { log(Level::Trace, target, fmt, args...); }

// For a failure that repeats (dropped datagrams, refused sends): the first `first`
// occurrences are logged, then every `every`-th, each with the running count.
//
//   if (auto n = drops_.hit()) common::log::warn(T, "kavro: datagram dropped ({} so far)", *n);
class Thinned {
 public:
  explicit Thinned(std::uint64_t first = 5, std::uint64_t every = 100) : first_(first), every_(every) {}
  // Counts one occurrence; the running count when this one is to be logged, else none.
  std::optional<std::uint64_t> hit() {
    std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= first_ || (every_ != 0 && n % every_ == 0)) return n;
    return std::nullopt;
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t first_;
  std::uint64_t every_;
  std::atomic<std::uint64_t> count_{0};
};

// A sink that keeps records in memory, for tests.
class MemorySink final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  void write(const Record& r) override {
    std::lock_guard l(mu_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Number of records whose message contains `part`.
  std::size_t count(std::string_view part) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& line : lines_)
      if (line.message.find(part) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a MemorySink at the given level for a scope (tests), then restores the previous
// sink and level.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace)
      : sink_(std::make_shared<MemorySink>()), prev_(replace(sink_)), prev_level_(max_level()) {
    set_max_level(level);
  }
  ~ScopedCapture() {
    set_max_level(prev_level_);
    replace(prev_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Sink> prev_;
  Level prev_level_;
};

}  // namespace common::log
