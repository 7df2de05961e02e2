// The clipboard feature's handle on the pasteboard thread: the latest change made at
// the machine (taken on each pass) and a queue of 4 payloads toward the pasteboard.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "clipboard/formats.h"
#include "clipboard/pasteboard_thread.h"
#include "common/result.h"

namespace clipboard::listener {

class Listener {
 public:
  ~Listener();
  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;

  std::optional<formats::Payload> take_update();
  // Queues without waiting; a full queue drops the payload.
  void write(formats::Payload payload);
  void stop();
  bool reads() const { return reads_; }

 private:
  friend common::Result<Listener, std::string> start();
  Listener(std::shared_ptr<mac::Latest> latest, std::shared_ptr<mac::Inbox> inbox, mac::Thread thread, bool reads)
      : latest_(std::move(latest)), inbox_(std::move(inbox)), thread_(std::move(thread)), reads_(reads) {}
  std::shared_ptr<mac::Latest> latest_;
  std::shared_ptr<mac::Inbox> inbox_;
  std::optional<mac::Thread> thread_;
  bool reads_ = false;
};

common::Result<Listener, std::string> start();

}  // namespace clipboard::listener
