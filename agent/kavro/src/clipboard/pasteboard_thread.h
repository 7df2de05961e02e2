// The pasteboard thread "kavro-clipboard": all use of the general pasteboard during a
// session. It polls the change count four times a second, publishes what another
// application copied (text or a picture) into a shared slot, writes what viewers send,
// and never publishes its own writes back.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/formats.h"
#include "common/result.h"

namespace clipboard::mac {

inline constexpr int64_t kTickNs = 250'000'000;
inline constexpr uint64_t kMaxPixels = 67'108'864;

// The latest change read at the machine and not yet taken.
struct Latest {
  std::mutex m;
  std::optional<formats::Payload> payload;
};

// The viewers' payloads on their way to the thread (at most 4), and the stop signal.
struct Inbox {
  static constexpr size_t kCapacity = 4;
  std::mutex m;
  std::condition_variable cv;
  std::deque<formats::Payload> writes;
  bool stop = false;    // the thread is told to end
  bool closed = false;  // the listener is gone
};

class Thread {
 public:
  static common::Result<Thread, std::string> spawn(std::shared_ptr<Latest> latest, std::shared_ptr<Inbox> inbox);
  Thread(Thread&&) = default;
  Thread& operator=(Thread&&) = default;
  ~Thread() { stop(); }
  // Tells the thread to end and waits for it.
  void stop();

 private:
  Thread() = default;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<std::string> fault_;  // what ended the thread abnormally
  std::thread thread_;
};

// The thread's body.
void run(Latest& latest, Inbox& inbox);

// "default", "ask", "allow", "deny" or "unknown"; nothing without an access behaviour.
std::optional<std::string> pasteboard_access();
// True without an access behaviour or when it is "always allow"; false when there
// is no pasteboard at all.
bool reads_general_pasteboard();
// Reads the string once (which makes the system ask), then the access text.
std::optional<std::string> read_once();

// Text bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(const std::vector<uint8_t>& bytes);

}  // namespace clipboard::mac
