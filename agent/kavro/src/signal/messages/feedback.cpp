#include "signal/messages/feedback.h"

#include <algorithm>
#include <array>

#include "signal/messages/record_io.h"

namespace kavro::signal::messages::channel {

using common::json::Fields;

namespace {

constexpr std::array<std::string_view, 4> kTags = {"fb", "stats", "ping", "pong"};

Feedback read_record(std::size_t index, Fields& f) {
  switch (index) {
    case 0: {
      Fb r;
      r.frame_id = record_io::u32(f, "frameId").value_or(0);
      r.t_arrival_us = f.i64("tArrivalUs").value_or(0);
      r.t_decode_us = f.i64("tDecodeUs").value_or(0);
      r.t_present_us = f.i64("tPresentUs").value_or(0);
      r.clock_offset_us = f.i64("clockOffsetUs").value_or(0);
      return {r};
    }
    case 1: {
      Stats r;
      r.decode_queue = record_io::u32(f, "decodeQueue").value_or(0);
      r.frames_dropped = record_io::u32(f, "framesDropped").value_or(0);
      r.jitter_ms = f.f64("jitterMs").value_or(0);
      r.rtt_ms = f.f64("rttMs").value_or(0);
      r.width_css = record_io::u32(f, "widthCss").value_or(0);
      r.height_css = record_io::u32(f, "heightCss").value_or(0);
      return {r};
    }
    case 2: return {Ping{f.u64("id").value_or(0), f.i64("tUs").value_or(0)}};
    default: return {Pong{f.u64("id").value_or(0), f.i64("tUs").value_or(0), f.i64("hostUs").value_or(0)}};
  }
}

struct Writer {
  record_io::ObjectWriter& w;
  void operator()(const Fb& r) {
    w.u64("frameId", r.frame_id)
        .i64("tArrivalUs", r.t_arrival_us)
        .i64("tDecodeUs", r.t_decode_us)
        .i64("tPresentUs", r.t_present_us)
        .i64("clockOffsetUs", r.clock_offset_us);
  }
  void operator()(const Stats& r) {
    w.u64("decodeQueue", r.decode_queue)
        .u64("framesDropped", r.frames_dropped)
        .f64("jitterMs", r.jitter_ms)
        .f64("rttMs", r.rtt_ms)
        .u64("widthCss", r.width_css)
        .u64("heightCss", r.height_css);
  }
  void operator()(const Ping& r) { w.u64("id", r.id).i64("tUs", r.t_us); }
  void operator()(const Pong& r) { w.u64("id", r.id).i64("tUs", r.t_us).i64("hostUs", r.host_us); }
};

}  // namespace

Feedback Feedback::pong(const Ping& ping, std::int64_t session_clock_us) {
  return {Pong{ping.id, ping.t_us, std::max<std::int64_t>(0, session_clock_us)}};
}

void Feedback::serialize(std::string& out) const {
  record_io::ObjectWriter w(out);
  w.text("t", kTags[body.index()]);
  std::visit(Writer{w}, body);
  w.end();
}

std::string Feedback::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

common::Result<Feedback, std::string> Feedback::deserialize(std::string_view text) {
  return record_io::read_tagged<Feedback>(text, kTags, read_record);
}

}  // namespace kavro::signal::messages::channel
