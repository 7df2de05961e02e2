#include "signal/messages/room.h"

#include <array>

#include "signal/messages/record_io.h"

namespace kavro::signal::messages {

using common::json::Fields;
using common::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kRoleTexts = {"server", "viewer", "host", "doorbell"};

constexpr std::array<std::string_view, 10> kRefusalTexts = {
    "forbidden_type",    "wrong_role",      "unknown_type", "binary_unsupported", "message_too_large",
    "malformed_message", "room_mismatch",   "version_mismatch", "not_permitted", "clipboard_too_large"};

// In the order of the variant's alternatives.
constexpr std::array<std::string_view, 10> kTags = {"hello", "ring",  "viewer-join", "error",     "kill",
                                                    "offer", "answer", "host-ready", "candidate", "bye"};

std::optional<Role> nullable_role(Fields& f, std::string_view key) {
  const Value* v = f.any(key, false);
  if (!v) return std::nullopt;
  auto r = read_role(*v);
  if (!r) {
    f.fail(r.error());
    return std::nullopt;
  }
  return *r;
}

std::optional<Role> required_role(Fields& f, std::string_view key) {
  const std::string* s = f.string(key);
  if (!s) return std::nullopt;
  auto r = role_from_text(*s);
  if (!r) f.fail("member \"" + std::string(key) + "\" is not a role");
  return r;
}

std::string required_text(Fields& f, std::string_view key) {
  const std::string* s = f.string(key);
  return s ? *s : std::string();
}

Peers read_peers(Fields& outer) {
  Peers p;
  const Value* v = outer.object("peers");
  if (!v) return p;
  Fields f(*v);
  auto d = record_io::u32(f, "doorbell");
  auto h = record_io::u32(f, "host");
  auto w = record_io::u32(f, "viewer");
  if (!f.finish()) {
    outer.fail("peers: " + f.error());
    return p;
  }
  p.doorbell = *d;
  p.host = *h;
  p.viewer = *w;
  return p;
}

struct Routing {
  std::optional<std::string> from;
  std::optional<Role> from_role;
  std::optional<std::int64_t> server_time_ms;
};

Routing read_routing(Fields& f) {
  Routing r;
  r.from = record_io::nullable_text(f, "from");
  r.from_role = nullable_role(f, "fromRole");
  r.server_time_ms = record_io::nullable_i64(f, "serverTimeMs");
  return r;
}

template <class T>
void apply(T& m, Routing r) {
  m.from = std::move(r.from);
  m.from_role = r.from_role;
  m.server_time_ms = r.server_time_ms;
}

void write_time(record_io::ObjectWriter& w, const std::optional<std::int64_t>& t) {
  if (t) w.i64("serverTimeMs", *t);
}

// The relayed members that close every participant message: "from", "fromRole", "serverTimeMs".
template <class M>
void write_routing(record_io::ObjectWriter& w, const M& m) {
  w.opt_text("from", m.from);
  if (m.from_role) w.text("fromRole", to_text(*m.from_role));
  write_time(w, m.server_time_ms);
}

struct Writer {
  record_io::ObjectWriter& w;
  void operator()(const Hello& m) {
    w.u64("protocolVersion", m.protocol_version).text("role", to_text(m.role)).text("id", m.id);
    w.opt_text("sid", m.sid).boolean("ctl", m.ctl);
    w.key("peers");
    record_io::ObjectWriter p(out);  // the nested object follows its key in the same buffer
    p.u64("doorbell", m.peers.doorbell).u64("host", m.peers.host).u64("viewer", m.peers.viewer).end();
    write_time(w, m.server_time_ms);
  }
  void operator()(const Ring& m) {
    w.text("sid", m.sid).i64("sentAtMs", m.sent_at_ms);
    write_time(w, m.server_time_ms);
  }
  void operator()(const ViewerJoin& m) {
    w.text("viewer", m.viewer).text("sid", m.sid).boolean("ctl", m.ctl);
    write_time(w, m.server_time_ms);
  }
  void operator()(const Error& m) {
    w.text("code", to_text(m.code));
    write_time(w, m.server_time_ms);
  }
  void operator()(const Kill& m) {
    w.opt_text("sid", m.sid);
    write_time(w, m.server_time_ms);
  }
  void operator()(const Offer& m) {
    w.text("sdp", m.sdp);
    write_routing(w, m);
  }
  void operator()(const Answer& m) {
    w.text("to", m.to).text("sdp", m.sdp).text("mac", m.mac);
    write_routing(w, m);
  }
  void operator()(const HostReady& m) {
    w.text("sid", m.sid).opt_text("to", m.to);
    write_routing(w, m);
  }
  void operator()(const Candidate& m) {
    w.text("candidate", m.candidate).text("sdpMid", m.sdp_mid).u64("sdpMLineIndex", m.sdp_mline_index);
    w.opt_text("to", m.to);
    write_routing(w, m);
  }
  void operator()(const Bye& m) {
    w.opt_text("reason", m.reason).opt_text("to", m.to);
    write_routing(w, m);
  }
  std::string& out;
};

Message read_variant(std::size_t index, Fields& f) {
  switch (index) {
    case 0: {
      Hello m;
      auto v = record_io::u32(f, "protocolVersion");
      auto role = required_role(f, "role");
      m.id = required_text(f, "id");
      m.sid = record_io::nullable_text(f, "sid");
      auto ctl = f.boolean("ctl");
      m.peers = read_peers(f);
      m.server_time_ms = record_io::nullable_i64(f, "serverTimeMs");
      if (v) m.protocol_version = *v;
      if (role) m.role = *role;
      if (ctl) m.ctl = *ctl;
      return {m};
    }
    case 1: {
      Ring m;
      m.sid = required_text(f, "sid");
      m.sent_at_ms = f.i64("sentAtMs").value_or(0);
      m.server_time_ms = record_io::nullable_i64(f, "serverTimeMs");
      return {m};
    }
    case 2: {
      ViewerJoin m;
      m.viewer = required_text(f, "viewer");
      m.sid = required_text(f, "sid");
      m.ctl = f.boolean("ctl").value_or(false);
      m.server_time_ms = record_io::nullable_i64(f, "serverTimeMs");
      return {m};
    }
    case 3: {
      Error m;
      const std::string* code = f.string("code");
      if (code) {
        auto r = refusal_from_text(*code);
        if (r)
          m.code = *r;
        else
          f.fail("member \"code\" is not a refusal code");
      }
      m.server_time_ms = record_io::nullable_i64(f, "serverTimeMs");
      return {m};
    }
    case 4: {
      Kill m;
      m.sid = record_io::nullable_text(f, "sid");
      m.server_time_ms = record_io::nullable_i64(f, "serverTimeMs");
      return {m};
    }
    case 5: {
      Offer m;
      m.sdp = required_text(f, "sdp");
      apply(m, read_routing(f));
      return {m};
    }
    case 6: {
      Answer m;
      m.to = required_text(f, "to");
      m.sdp = required_text(f, "sdp");
      m.mac = required_text(f, "mac");
      apply(m, read_routing(f));
      return {m};
    }
    case 7: {
      HostReady m;
      m.sid = required_text(f, "sid");
      m.to = record_io::nullable_text(f, "to");
      apply(m, read_routing(f));
      return {m};
    }
    case 8: {
      Candidate m;
      m.candidate = required_text(f, "candidate");
      m.sdp_mid = required_text(f, "sdpMid");
      m.sdp_mline_index = record_io::u32(f, "sdpMLineIndex").value_or(0);
      m.to = record_io::nullable_text(f, "to");
      apply(m, read_routing(f));
      return {m};
    }
    default: {
      Bye m;
      m.reason = record_io::nullable_text(f, "reason");
      m.to = record_io::nullable_text(f, "to");
      apply(m, read_routing(f));
      return {m};
    }
  }
}

std::optional<std::size_t> tag_index(std::string_view type) {
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == type) return i;
  return std::nullopt;
}

}  // namespace

std::string_view to_text(Role r) { return kRoleTexts[static_cast<std::size_t>(r)]; }

std::optional<Role> role_from_text(std::string_view s) {
  for (std::size_t i = 0; i < kRoleTexts.size(); ++i)
    if (kRoleTexts[i] == s) return static_cast<Role>(i);
  return std::nullopt;
}

std::string_view to_text(Refusal r) { return kRefusalTexts[static_cast<std::size_t>(r)]; }

std::optional<Refusal> refusal_from_text(std::string_view s) {
  for (std::size_t i = 0; i < kRefusalTexts.size(); ++i)
    if (kRefusalTexts[i] == s) return static_cast<Refusal>(i);
  return std::nullopt;
}

common::Result<std::optional<Role>, std::string> read_role(const Value& v) {
  if (v.is_null()) return std::optional<Role>();
  if (!v.is_string()) return common::err(std::string("a role must be a string"));
  auto r = role_from_text(v.as_string());
  if (!r) return common::err(std::string("not a role"));
  return std::optional<Role>(*r);
}

std::string_view Message::tag() const { return kTags[body.index()]; }

void Message::serialize(std::string& out) const {
  record_io::ObjectWriter w(out);
  w.text("type", tag());
  std::visit(Writer{w, out}, body);
  w.end();
}

std::string Message::serialize() const {
  std::string out;
  out.reserve(128);
  serialize(out);
  return out;
}

common::Result<Message, std::string> Message::deserialize(std::string_view text) {
  auto parsed = record_io::parse_object(text);
  if (!parsed) return common::err(std::move(parsed).error());
  return read(*parsed);
}

common::Result<Message, std::string> Message::read(const Value& root) {
  if (!root.is_object()) return common::err(std::string("not an object"));
  Fields f(root);
  const std::string* type = f.string("type");
  if (!type) return common::err(f.error());
  auto index = tag_index(*type);
  if (!index) return common::err("unknown type \"" + *type + "\"");
  Message m = read_variant(*index, f);
  if (!f.finish()) return common::err(f.error());
  return m;
}

common::Status<Refusal> check_send_right_for_type(Role sender, std::string_view type) {
  auto index = tag_index(type);
  if (!index) return common::err(Refusal::UnknownType);
  bool permitted = false;
  switch (*index) {
    case 0: case 1: case 2: case 3: case 4:
      if (sender != Role::Server) return common::err(Refusal::ForbiddenType);
      return common::ok;
    case 5: permitted = sender == Role::Viewer; break;
    case 6: case 7: permitted = sender == Role::Host; break;
    default: permitted = sender == Role::Viewer || sender == Role::Host; break;
  }
  if (!permitted) return common::err(Refusal::WrongRole);
  return common::ok;
}

}  // namespace kavro::signal::messages
