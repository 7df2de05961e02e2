// The host's side of the room protocol: refuses what it will not act on, admits viewers,
// checks their offers, candidates and tokens, builds answers, and turns room traffic into
// ordered effects for the session loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/bundle_secret.h"
#include "bundle/token.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "model/ipc_words.h"
#include "model/outcome.h"
#include "signal/admission.h"
#include "signal/dial.h"
#include "signal/messages/room.h"
#include "signal/transport.h"

namespace kavro::signal::client {

struct Viewer {
  std::optional<std::string> offer_fingerprint;
  std::optional<std::string> dtls_fingerprint;
  bool ctl = false;
};

struct Effect {
  struct Send {
    messages::Message message;
  };
  struct ViewerJoined {
    std::string viewer;
    bool ctl = false;
  };
  struct Offer {
    std::string viewer;
    std::string sdp;
    std::string fingerprint;
  };
  struct Candidate {
    std::string viewer;
    std::string candidate;
    std::string sdp_mid;
    std::uint32_t sdp_mline_index = 0;
  };
  struct ViewerLeft {
    std::string viewer;
    ipc::LeftReason reason = ipc::LeftReason::Bye;
  };
  struct Denied {
    admission::Denial denial;
  };
  struct ServerError {
    std::string code;
    std::optional<dial::AuthSignal> signal;
  };
  struct Refuse {
    messages::Refusal refusal;
  };
  struct Exit {
    ipc::ExitReason reason = ipc::ExitReason::Error;
    session::Outcome outcome = session::Outcome::Failure;
  };
  std::variant<Send, ViewerJoined, Offer, Candidate, ViewerLeft, Denied, ServerError, Refuse, Exit> v;
};
using Effects = std::vector<Effect>;

// The first reading of an inbound text: only "type", "from", "fromRole" and "code", beside
// the parsed text that the message's own reader takes next.
struct Envelope {
  common::json::Value root;
  std::string type;
  std::optional<std::string> from;
  std::optional<messages::Role> from_role;
  std::optional<common::json::Value> code;
  static common::Result<Envelope, std::string> read(std::string_view text);
};

// A "bye" with "reason" and, when given, "to".
messages::Message bye(std::optional<std::string_view> to, std::string_view reason);

// The key id of a token's header, cut to visible ASCII, or "<unreadable>".
std::string kid_of(std::string_view token);

class SignalClient {
 public:
  static constexpr std::size_t kMaxText = 65536;

  static common::Result<SignalClient, bundle::BundleError> from_bundle(
      const bundle::Bundle& b, const common::clock::Clock& clock = common::clock::system());

  // One poll result: sends the room messages among its effects (stopping at the first
  // failed send, whose error is returned) and returns the others in order.
  common::Result<Effects, std::string> drive(SignalTransport& transport, const Incoming& incoming);
  Effects handle_at(std::string_view text, common::clock::Instant now);

  messages::Message host_ready(std::optional<std::string_view> viewer) const;
  // Records the canonical fingerprint of the certificate of the peer bound for `viewer`;
  // each viewer's answer is checked against its own peer's fingerprint.
  common::Status<std::string> set_host_fingerprint(std::string_view viewer, std::string_view fingerprint);
  common::Result<messages::Message, std::string> answer(std::string_view viewer, std::string_view answer_sdp) const;
  common::Status<std::string> set_viewer_dtls_fingerprint(std::string_view viewer, std::string_view fingerprint);
  common::Result<bundle::Claims, admission::Denial> verify_viewer_token(std::string_view viewer,
                                                                        std::string_view token);
  Effects end_viewer(std::string_view viewer, ipc::LeftReason reason);
  bool drop_viewer(std::string_view viewer);

  const Viewer* viewer(std::string_view id) const;
  std::size_t viewer_count() const { return viewers_.size(); }
  const std::optional<std::string>& last_error_code() const { return last_error_code_; }
  const admission::Admission& admission() const { return admission_; }

 private:
  SignalClient(const bundle::Bundle& b, bundle::Keyset keyset, bundle::DerivedKey session_key,
               const common::clock::Clock& clock);

  Effects on_hello(const Envelope& env);
  Effects on_kill(const Envelope& env);
  Effects on_error(const Envelope& env);
  Effects on_viewer_join(const Envelope& env, common::clock::Instant now);
  Effects on_offer(const Envelope& env);
  Effects on_candidate(const Envelope& env);
  Effects on_bye(const Envelope& env);

  std::string site_;
  std::string machine_;
  std::string sid_;
  bundle::Keyset keyset_;
  admission::Admission admission_;
  std::map<std::string, std::string, std::less<>> host_fingerprints_;
  std::optional<std::string> last_error_code_;
  const common::clock::Clock* clock_;
  bundle::TokenClock token_clock_;
  bundle::JtiSet jti_seen_;
  bundle::DerivedKey session_key_;
  std::map<std::string, Viewer, std::less<>> viewers_;
  bool ctl_ = false;
};

}  // namespace kavro::signal::client
