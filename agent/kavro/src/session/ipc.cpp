#include "session/ipc.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/json.h"
#include "common/secret.h"
#include "common/text.h"

namespace ipc {

using common::json::Value;

namespace {

Value to_value(const Ready& e) {
  Value codecs = Value::array();
  for (const auto& c : e.codecs) codecs.push(c);
  return Value::object()
      .set("type", "ready")
      .set("sid", e.sid)
      .set("pid", e.pid)
      .set("version", e.version)
      .set("protocolVersion", e.protocol_version)
      .set("codecs", std::move(codecs))
      .set("displays", e.displays);
}
Value to_value(const ViewerJoined& e) {
  return Value::object().set("type", "viewer_joined").set("sid", e.sid).set("viewer", e.viewer).set("ctl", e.ctl).set("codec", e.codec);
}
Value to_value(const ViewerLeft& e) {
  return Value::object().set("type", "viewer_left").set("sid", e.sid).set("viewer", e.viewer).set("reason", to_string(e.reason));
}
Value to_value(const SasRequest& e) {
  return Value::object().set("type", "sas_request").set("sid", e.sid).set("viewer", e.viewer);
}
Value to_value(const TokenNeeded& e) { return Value::object().set("type", "token_needed").set("sid", e.sid); }
Value to_value(const HostEvent& e) {
  Value v = Value::object().set("type", "host_event").set("sid", e.sid).set("kind", to_string(e.kind));
  v.set_opt("viewer", e.viewer).set_opt("reason", e.reason);
  return v;
}
Value to_value(const Status& e) {
  Value v = Value::object();
  v.set("type", "status")
      .set("sid", e.sid)
      .set("viewers", e.viewers)
      .set("controllers", e.controllers)
      .set("indicator", bundle::to_string(e.indicator))
      .set("bitrateKbps", e.bitrate_kbps)
      .set("fps", e.fps)
      .set("path", to_string(e.path))
      .set("display", e.display)
      .set("uptimeS", e.uptime_s);
  if (e.desktop) v.set("desktop", to_string(*e.desktop));
  if (e.audio) v.set("audio", to_string(*e.audio));
  if (e.displays) v.set("displays", to_string(*e.displays));
  if (e.input_dropped) v.set("inputDropped", e.input_dropped);
  if (e.denials) v.set("denials", e.denials);
  v.set_opt("encoder", e.encoder);
  if (e.tiers >= 2) v.set("tiers", e.tiers);
  if (const auto& w = e.weakest) {
    v.set("preset", w->preset).set("targetKbps", w->target_kbps).set("rungFps", w->rung_fps).set("rungResolution", w->rung_resolution);
    if (w->rung_index) v.set("rungIndex", w->rung_index);
    v.set("governor", to_string(w->governor));
  }
  if (e.idrs) v.set("idrs", e.idrs);
  return v;
}
Value to_value(const Exiting& e) {
  return Value::object().set("type", "exiting").set("sid", e.sid).set("code", static_cast<unsigned>(e.code)).set("reason", to_string(e.reason));
}

std::timed_mutex& output_lock() {
  static std::timed_mutex mu;
  return mu;
}

common::Status<std::string> write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::err(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return common::ok;
}

}  // namespace

std::string serialize(const Event& event) {
  std::string out;
  out.reserve(128);
  common::json::write_to(out, std::visit([](const auto& e) { return to_value(e); }, event));
  return out;
}

common::Status<std::string> emit(int fd, const Event& event) {
  std::string line = serialize(event);
  line += '\n';
  std::lock_guard lock(output_lock());
  return write_all(fd, line);
}

common::Status<std::string> emit_final(int fd, const Event& event) {
  std::string line = serialize(event);
  line += '\n';
  // A thread that died while writing may hold the lock for good; a torn line beats silence.
  bool locked = output_lock().try_lock_for(std::chrono::milliseconds(200));
  auto r = write_all(fd, line);
  if (locked) output_lock().unlock();
  return r;
}

// g++ 12 under the sanitizers reports the moves of a Kill's optionals into the result as
// possibly uninitialised; every path constructs them.
#pragma GCC diagnostic push
#if !defined(__clang__)  // a g++ warning only (the fuzz tree builds with clang)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
common::Result<Control, ControlError> parse_control(std::string_view line) {
  using common::err;
  auto parsed = common::json::parse(line);
  if (!parsed) return err(ControlError{});
  Value& root = parsed.value();
  struct Wiper {
    Value& v;
    ~Wiper() { common::json::wipe_strings(v); }
  } wiper{root};

  const Value* type = root.get("type");
  if (!type || !type->is_string()) return err(ControlError{});
  common::json::Fields f(root);
  f.string("type");
  const std::string& t = type->as_string();
  if (t == "kill") {
    const std::string* sid = f.string("sid", false);
    const std::string* reason = f.string("reason", false);
    const auto kill_reason = reason ? kill_reason_from(*reason) : std::nullopt;
    if (!f.finish() || (reason && !kill_reason)) return err(ControlError{});
    Control c(std::in_place_type<Kill>);
    auto& kill = std::get<Kill>(c);
    if (sid) kill.sid.emplace(*sid);
    kill.reason = kill_reason;
    return c;
  }
  if (t == "sas_result") {
    auto ok = f.boolean("ok");
    if (!f.finish()) return err(ControlError{});
    return Control(SasResult{*ok});
  }
  if (t == "token") {
    auto token = f.string("host_token");
    // Sent later as a bearer header: visible ASCII only.
    if (!f.finish() || !common::is_visible_ascii(*token)) return err(ControlError{});
    return Control(Token{bundle::Secret(*token)});
  }
  return err(ControlError{});
}
#pragma GCC diagnostic pop

}  // namespace ipc
