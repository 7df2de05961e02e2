#include "signal/messages/control.h"

#include <array>

#include "signal/messages/record_io.h"

namespace kavro::signal::messages::channel {

using common::json::Fields;

namespace {

constexpr std::array<std::string_view, 10> kTags = {"hello-host", "quality", "display",  "idr",      "sas",
                                                    "mute",       "lease",   "sas-result", "lease-ok", "ended"};

std::string text_of(Fields& f, std::string_view key) {
  const std::string* s = f.string(key);
  return s ? *s : std::string();
}

std::vector<DisplayInfo> read_displays(Fields& f) {
  std::vector<DisplayInfo> out;
  const common::json::Array* a = f.array("displays");
  if (!a) return out;
  for (const auto& entry : *a) {
    auto d = read_display_info(entry);
    if (!d) {
      f.fail(d.error());
      return {};
    }
    out.push_back(*d);
  }
  return out;
}

Control read_record(std::size_t index, Fields& f) {
  switch (index) {
    case 0: {
      HelloHost h;
      h.codec = text_of(f, "codec");
      h.width = record_io::u32(f, "width").value_or(0);
      h.height = record_io::u32(f, "height").value_or(0);
      h.displays = read_displays(f);
      h.streamer_epoch = f.i64("streamerEpoch").value_or(0);
      h.protocol_version = record_io::u32(f, "protocolVersion").value_or(0);
      h.clipboard_reads = f.boolean("clipboardReads").value_or(false);
      return {h};
    }
    case 1: {
      Quality q;
      q.preset = text_of(f, "preset");
      q.max_bitrate_kbps = record_io::u32(f, "maxBitrateKbps").value_or(0);
      q.max_fps = record_io::u32(f, "maxFps").value_or(0);
      return {q};
    }
    case 2: return {Display{record_io::u32(f, "index").value_or(0)}};
    case 3: f.allow_unknown(); return {Idr{}};
    case 4: f.allow_unknown(); return {Sas{}};
    case 5: return {Mute{f.boolean("on").value_or(false)}};
    case 6: return {Lease{text_of(f, "token")}};
    case 7: return {SasResult{f.boolean("ok").value_or(false)}};
    case 8: return {LeaseOk{f.i64("expiresAt").value_or(0)}};
    default: return {Ended{text_of(f, "reason")}};
  }
}

struct Writer {
  record_io::ObjectWriter& w;
  std::string& out;
  void operator()(const HelloHost& h) {
    w.text("codec", h.codec).u64("width", h.width).u64("height", h.height).key("displays");
    out.push_back('[');
    for (std::size_t i = 0; i < h.displays.size(); ++i) {
      if (i) out.push_back(',');
      write_display_info(out, h.displays[i]);
    }
    out.push_back(']');
    w.i64("streamerEpoch", h.streamer_epoch)
        .u64("protocolVersion", h.protocol_version)
        .boolean("clipboardReads", h.clipboard_reads);
  }
  void operator()(const Quality& q) {
    w.text("preset", q.preset).u64("maxBitrateKbps", q.max_bitrate_kbps).u64("maxFps", q.max_fps);
  }
  void operator()(const Display& d) { w.u64("index", d.index); }
  void operator()(const Idr&) {}
  void operator()(const Sas&) {}
  void operator()(const Mute& m) { w.boolean("on", m.on); }
  void operator()(const Lease& l) { w.text("token", l.token); }
  void operator()(const SasResult& s) { w.boolean("ok", s.ok); }
  void operator()(const LeaseOk& l) { w.i64("expiresAt", l.expires_at); }
  void operator()(const Ended& e) { w.text("reason", e.reason); }
};

}  // namespace

std::string_view Control::tag() const { return kTags[body.index()]; }

bool Control::host_only() const {
  return std::holds_alternative<HelloHost>(body) || std::holds_alternative<SasResult>(body) ||
         std::holds_alternative<LeaseOk>(body) || std::holds_alternative<Ended>(body);
}

void Control::serialize(std::string& out) const {
  record_io::ObjectWriter w(out);
  w.text("t", tag());
  std::visit(Writer{w, out}, body);
  w.end();
}

std::string Control::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

common::Result<Control, std::string> Control::deserialize(std::string_view text) {
  return record_io::read_tagged<Control>(text, kTags, read_record);
}

}  // namespace kavro::signal::messages::channel
