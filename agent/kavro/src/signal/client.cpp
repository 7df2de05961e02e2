#include "signal/client.h"

#include <array>

#include "bundle/keys.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"

namespace kavro::signal::client {

namespace {

constexpr std::string_view kLog = "vellmar_kavro::signal::client";

using messages::Refusal;

Effect refuse(Refusal r) { return Effect{Effect::Refuse{r}}; }

}  // namespace

messages::Message bye(std::optional<std::string_view> to, std::string_view reason) {
  messages::Bye b;
  b.reason = std::string(reason);
  if (to) b.to = std::string(*to);
  return {b};
}

common::Result<Envelope, std::string> Envelope::read(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return common::err(parsed.error().message);
  Envelope e;
  e.root = std::move(parsed).value();
  common::json::Fields f(e.root);
  f.allow_unknown();
  const std::string* type = f.string("type");
  if (type) e.type = *type;
  if (const auto* from = f.any("from", false); from && !from->is_null()) {
    if (from->is_string())
      e.from = from->as_string();
    else
      f.fail("\"from\" is not a string");
  }
  if (const auto* role = f.any("fromRole", false)) {
    auto r = messages::read_role(*role);
    if (r)
      e.from_role = *r;
    else
      f.fail(r.error());
  }
  if (const auto* code = f.any("code", false)) e.code = *code;
  if (!f.finish()) return common::err(f.error());
  return e;
}

std::string kid_of(std::string_view token) {
  constexpr std::string_view kUnreadable = "<unreadable>";
  auto bytes = common::base64::decode_url(token.substr(0, token.find('.')));
  if (!bytes) return std::string(kUnreadable);
  auto header = common::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!header || !header->is_object()) return std::string(kUnreadable);
  const auto* kid = header->get("kid");
  if (!kid || !kid->is_string()) return std::string(kUnreadable);
  return common::visible_ascii(kid->as_string());
}

SignalClient::SignalClient(const bundle::Bundle& b, bundle::Keyset keyset, bundle::DerivedKey session_key,
                           const common::clock::Clock& clock)
    : site_(b.site),
      machine_(b.machine),
      sid_(b.sid),
      keyset_(std::move(keyset)),
      admission_(b.enablement.max_viewers),
      clock_(&clock),
      token_clock_(b.now, clock),
      session_key_(std::move(session_key)),
      ctl_(b.ctl) {}

common::Result<SignalClient, bundle::BundleError> SignalClient::from_bundle(const bundle::Bundle& b,
                                                                           const common::clock::Clock& clock) {
  auto keyset = bundle::Keyset::from_bundle(b);
  if (!keyset) return common::err(keyset.error());
  auto key = b.session_key();
  if (!key) return common::err(key.error());
  return SignalClient(b, std::move(*keyset), std::move(*key), clock);
}

common::Result<Effects, std::string> SignalClient::drive(SignalTransport& transport, const Incoming& incoming) {
  Effects effects;
  if (const auto* t = std::get_if<IncomingText>(&incoming)) {
    effects = handle_at(t->text, clock_->now());
  } else if (std::holds_alternative<IncomingBinary>(incoming)) {
    effects.push_back(refuse(Refusal::BinaryUnsupported));
  } else {
    const auto& c = std::get<IncomingClosed>(incoming);
    std::optional<dial::AuthSignal> signal;
    if (c.code == 4401) {
      signal = dial::AuthSignal::Auth;
      if (last_error_code_ == "token_expired") signal = dial::AuthSignal::TokenExpired;
      if (last_error_code_ == "unknown_kid") signal = dial::AuthSignal::UnknownKid;
    }
    effects.push_back(Effect{Effect::ServerError{c.reason, signal}});
  }
  Effects kept;
  for (auto& e : effects) {
    if (auto* send = std::get_if<Effect::Send>(&e.v)) {
      std::string text;
      text.reserve(128);
      send->message.serialize(text);
      auto r = transport.send_text(text);
      if (!r) return common::err(std::move(r).error());
      continue;
    }
    if (const auto* exit = std::get_if<Effect::Exit>(&e.v)) transport.close(1000, ipc::to_string(exit->reason));
    kept.push_back(std::move(e));
  }
  return kept;
}

Effects SignalClient::handle_at(std::string_view text, common::clock::Instant now) {
  if (text.size() > kMaxText) return {refuse(Refusal::MessageTooLarge)};
  auto env = Envelope::read(text);
  if (!env) return {refuse(Refusal::MalformedMessage)};
  auto right = messages::check_send_right_for_type(env->from_role.value_or(messages::Role::Server), env->type);
  if (!right) return {refuse(right.error())};
  const std::string& type = env->type;
  if (type == "hello") return on_hello(*env);
  if (type == "kill") return on_kill(*env);
  if (type == "error") return on_error(*env);
  if (type == "viewer-join") return on_viewer_join(*env, now);
  if (type == "offer") return on_offer(*env);
  if (type == "candidate") return on_candidate(*env);
  if (type == "bye") return on_bye(*env);
  return {};  // "ring", "answer", "host-ready"
}

Effects SignalClient::on_hello(const Envelope& env) {
  auto m = messages::Message::read(env.root);
  if (!m) return {refuse(Refusal::MalformedMessage)};
  const auto& hello = std::get<messages::Hello>(m->body);
  if (hello.protocol_version != 1)
    return {Effect{Effect::Send{bye(std::nullopt, "version_mismatch")}},
            Effect{Effect::Exit{ipc::ExitReason::Error, session::Outcome::VersionMismatch}}};
  if (hello.role != messages::Role::Host || (hello.sid && *hello.sid != sid_))
    return {refuse(Refusal::RoomMismatch), Effect{Effect::Exit{ipc::ExitReason::Error, session::Outcome::Failure}}};
  return {};
}

Effects SignalClient::on_kill(const Envelope& env) {
  auto m = messages::Message::read(env.root);
  if (!m) return {refuse(Refusal::MalformedMessage)};
  const auto& kill = std::get<messages::Kill>(m->body);
  if (!kill.sid || *kill.sid == sid_) return {Effect{Effect::Exit{ipc::ExitReason::Kill, session::Outcome::Ended}}};
  return {};
}

Effects SignalClient::on_error(const Envelope& env) {
  // The code comes from outside and ends up in log lines: visible ASCII only.
  std::string code = env.code && env.code->is_string() ? common::visible_ascii(env.code->as_string())
                                                       : std::string("malformed_message");
  last_error_code_ = code;
  auto signal = dial::auth_signal_of(code);
  return {Effect{Effect::ServerError{std::move(code), signal}}};
}

Effects SignalClient::on_viewer_join(const Envelope& env, common::clock::Instant now) {
  auto m = messages::Message::read(env.root);
  if (!m) return {refuse(Refusal::MalformedMessage)};
  auto& join = std::get<messages::ViewerJoin>(m->body);
  if (join.sid != sid_) return {refuse(Refusal::RoomMismatch)};
  if (viewers_.count(join.viewer)) return {};
  if (auto admitted = admission_.admit(join.viewer, now); !admitted) {
    auto denial = std::move(admitted).error();
    return {Effect{Effect::Send{bye(join.viewer, admission::to_string(denial.reason))}},
            Effect{Effect::Denied{std::move(denial)}}};
  }
  bool ctl = join.ctl && ctl_;
  viewers_[join.viewer] = Viewer{std::nullopt, std::nullopt, ctl};
  return {Effect{Effect::ViewerJoined{std::move(join.viewer), ctl}}};
}

Effects SignalClient::on_offer(const Envelope& env) {
  if (!env.from) return {refuse(Refusal::MalformedMessage)};
  auto it = viewers_.find(*env.from);
  if (it == viewers_.end())
    return {Effect{Effect::Denied{admission::Denial{*env.from, admission::DenialReason::UnknownViewer}}}};
  auto m = messages::Message::read(env.root);
  if (!m) return {refuse(Refusal::MalformedMessage)};
  auto& offer = std::get<messages::Offer>(m->body);
  auto fp = bundle::fingerprint_from_sdp(offer.sdp);
  if (!fp) {
    drop_viewer(*env.from);
    return {Effect{Effect::Send{bye(*env.from, "offer_fingerprint_missing")}},
            Effect{Effect::Denied{admission::Denial{*env.from, admission::DenialReason::OfferFingerprintMissing}}}};
  }
  it->second.offer_fingerprint = *fp;
  return {Effect{Effect::Offer{*env.from, std::move(offer.sdp), std::move(*fp)}}};
}

Effects SignalClient::on_candidate(const Envelope& env) {
  if (!env.from) return {refuse(Refusal::MalformedMessage)};
  if (!viewers_.count(*env.from))
    return {Effect{Effect::Denied{admission::Denial{*env.from, admission::DenialReason::UnknownViewer}}}};
  auto m = messages::Message::read(env.root);
  if (!m) return {refuse(Refusal::MalformedMessage)};
  auto& c = std::get<messages::Candidate>(m->body);
  return {Effect{Effect::Candidate{*env.from, std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index}}};
}

Effects SignalClient::on_bye(const Envelope& env) {
  if (!env.from) return {refuse(Refusal::MalformedMessage)};
  if (!drop_viewer(*env.from)) return {};
  return {Effect{Effect::ViewerLeft{*env.from, ipc::LeftReason::Bye}}};
}

messages::Message SignalClient::host_ready(std::optional<std::string_view> viewer) const {
  messages::HostReady r;
  r.sid = sid_;
  if (viewer) r.to = std::string(*viewer);
  return {r};
}

common::Status<std::string> SignalClient::set_host_fingerprint(std::string_view viewer, std::string_view fingerprint) {
  auto fp = bundle::canonical_fingerprint(fingerprint);
  if (!fp) return common::err(std::string(bundle::kNotAFingerprint));
  host_fingerprints_.insert_or_assign(std::string(viewer), std::move(*fp));
  return common::ok;
}

common::Result<messages::Message, std::string> SignalClient::answer(std::string_view viewer,
                                                                   std::string_view answer_sdp) const {
  auto host = host_fingerprints_.find(viewer);
  if (host == host_fingerprints_.end()) return common::err(std::string("no host fingerprint yet"));
  auto fp = bundle::fingerprint_from_sdp(answer_sdp);
  if (!fp) return common::err(std::string("the answer carries no fingerprint"));
  if (*fp != host->second) return common::err(std::string("the answer's fingerprint is not this host's"));
  bundle::DerivedKey key = bundle::derive_viewer_key(session_key_, viewer);
  std::string mac = bundle::host_fp_mac(key, sid_, viewer, host->second);
  key.wipe();
  messages::Answer a;
  a.to = std::string(viewer);
  a.sdp = std::string(answer_sdp);
  a.mac = std::move(mac);
  return messages::Message{a};
}

common::Status<std::string> SignalClient::set_viewer_dtls_fingerprint(std::string_view viewer,
                                                                      std::string_view fingerprint) {
  auto fp = bundle::canonical_fingerprint(fingerprint);
  if (!fp) return common::err(std::string(bundle::kNotAFingerprint));
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return common::err(std::string("no such viewer"));
  it->second.dtls_fingerprint = std::move(*fp);
  return common::ok;
}

common::Result<bundle::Claims, admission::Denial> SignalClient::verify_viewer_token(std::string_view viewer,
                                                                                    std::string_view token) {
  auto deny = [&](admission::DenialReason r) { return common::err(admission::Denial{std::string(viewer), r}); };
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return deny(admission::DenialReason::UnknownViewer);
  const auto& expected_fp = it->second.dtls_fingerprint ? it->second.dtls_fingerprint : it->second.offer_fingerprint;
  if (!expected_fp) return deny(admission::DenialReason::OfferFingerprintMissing);
  bundle::Expected expected{bundle::kAudienceHost, site_, machine_, std::string_view(sid_),
                            std::string_view(*expected_fp)};
  auto claims = keyset_.verify(token, expected, token_clock_, jti_seen_);
  if (!claims) {
    if (claims.error() == bundle::TokenError::UnknownKid)
      common::log::warn(kLog, "kavro: viewer token signed with unknown kid {}", kid_of(token));
    return deny(admission::from_token_error(claims.error()));
  }
  if (!claims->viewer || *claims->viewer != viewer) return deny(admission::DenialReason::ViewerMismatch);
  return std::move(claims).value();
}

Effects SignalClient::end_viewer(std::string_view viewer, ipc::LeftReason reason) {
  if (!drop_viewer(viewer)) return {};
  return {Effect{Effect::Send{bye(viewer, ipc::to_string(reason))}},
          Effect{Effect::ViewerLeft{std::string(viewer), reason}}};
}

bool SignalClient::drop_viewer(std::string_view viewer) {
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return false;
  viewers_.erase(it);
  if (auto h = host_fingerprints_.find(viewer); h != host_fingerprints_.end()) host_fingerprints_.erase(h);
  admission_.release();
  return true;
}

const Viewer* SignalClient::viewer(std::string_view id) const {
  auto it = viewers_.find(id);
  return it == viewers_.end() ? nullptr : &it->second;
}

}  // namespace kavro::signal::client
