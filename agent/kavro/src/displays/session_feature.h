// The slice of the session's features frame that the displays feature is built
// against: the feature interface, the outbox a feature queues into, its requests and
// the status record members. The session module owns the frame; this declares only
// what the displays feature touches, so that the session can adopt or replace it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture/types.h"
#include "common/clock.h"
#include "common/result.h"
#include "signal/channel.h"

namespace session {

using Channel = kavro::signal::messages::channel::Channel;
using DisplayInfo = kavro::signal::messages::channel::DisplayInfo;

struct SessionHandle {};

// The display the displays feature wants captured: its index in the list offered to
// viewers and its output.
struct SelectDisplay {
  uint32_t index = 0;
  capture::OutputInfo output;
  bool operator==(const SelectDisplay&) const = default;
};

using FeatureRequest = std::variant<SelectDisplay>;

class Outbox {
 public:
  virtual ~Outbox() = default;
  // False when the byte budget is spent.
  virtual bool send(Channel channel, std::string payload) = 0;
  // False when 8 requests are already queued.
  virtual bool request(FeatureRequest request) = 0;
};

enum class DisplayState { Ok, Headless };  // written "ok" and "headless"

struct FeatureStatus {
  std::optional<DisplayState> displays;
};

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string name() const = 0;
  virtual common::Status<std::string> start(SessionHandle& handle) = 0;
  virtual void stop() = 0;
  virtual common::Status<std::string> on_message(Channel channel, bool has_control, std::span<const uint8_t> bytes) = 0;
  virtual void poll(common::clock::Instant now, Outbox& outbox) = 0;
  virtual void on_sas_result(bool ok) = 0;
  virtual void status(FeatureStatus& status) = 0;
  virtual std::vector<DisplayInfo> hello_displays() = 0;
};

}  // namespace session
