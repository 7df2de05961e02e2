#include "signal/client.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "bundle/keys.h"
#include "common/base64.h"
#include "common/log.h"

namespace kavro::signal::client {
namespace {

using namespace std::chrono_literals;
using admission::DenialReason;
using common::clock::Instant;
using messages::Refusal;

constexpr std::int64_t kNow = 1'700'000'000;

std::string fingerprint(char fill) {
  std::string fp = "sha-256 ";
  for (int i = 0; i < 32; ++i) {
    if (i) fp += ':';
    fp += fill;
    fp += fill;
  }
  return fp;
}
std::string sdp_with(const std::string& fp) { return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=fingerprint:" + fp + "\r\n"; }

struct FakeTransport : SignalTransport {
  std::vector<std::string> sent;
  std::vector<std::pair<std::uint16_t, std::string>> closes;
  std::vector<std::string> order;  // "send" and "close", as they happened
  int fail_after = -1;  // sends that succeed before one fails
  common::Status<std::string> send_text(std::string_view text) override {
    if (fail_after == 0) return common::err(std::string("signaling send failed: io"));
    if (fail_after > 0) --fail_after;
    sent.emplace_back(text);
    order.emplace_back("send");
    return common::ok;
  }
  void close(std::uint16_t code, std::string_view reason) override {
    closes.emplace_back(code, reason);
    order.emplace_back("close");
  }
};

class RoomClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    make_client(8, true);
  }

  void make_client(std::uint32_t max_viewers, bool ctl) {
    bundle::Bundle b;
    b.sid = "sess1";
    b.site = "site1";
    b.machine = "mach1";
    b.now = kNow;
    b.jwt_keys = {{"k1", "EdDSA", common::base64::encode_url(std::span<const std::uint8_t>(pk_, 32))}};
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    b.session_key_text = bundle::Secret(common::base64::encode_url(std::span<const std::uint8_t>(key, 32)));
    b.enablement.max_viewers = max_viewers;
    b.ctl = ctl;
    auto c = SignalClient::from_bundle(b, clock_);
    ASSERT_TRUE(c.ok());
    client_.emplace(std::move(*c));
    session_key_ = *b.session_key();
  }

  Effects text(const std::string& t) { return client_->handle_at(t, clock_.now()); }
  Effects join(const std::string& viewer, bool ctl = true) {
    return text(R"({"type":"viewer-join","viewer":")" + viewer + R"(","sid":"sess1","ctl":)" + (ctl ? "true" : "false") + "}");
  }
  Effects offer(const std::string& viewer, const std::string& sdp) {
    std::string body = R"({"type":"offer","from":")" + viewer + R"(","fromRole":"viewer","sdp":)";
    common::json::write_string(body, sdp);
    return text(body + "}");
  }
  common::Result<Effects, std::string> drive(const Incoming& in) { return client_->drive(transport_, in); }

  std::string token(const std::string& claims_json, std::optional<std::string> kid = "k1") {
    std::string header = kid ? R"({"alg":"EdDSA","kid":")" + *kid + R"("})" : R"({"alg":"EdDSA"})";
    std::string signing = common::base64::encode_url(header) + "." + common::base64::encode_url(claims_json);
    std::uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(signing.data()), signing.size(), sk_);
    return signing + "." + common::base64::encode_url(std::span<const std::uint8_t>(sig, 64));
  }
  std::string viewer_token(const std::string& viewer, const std::string& fp, const std::string& jti,
                           std::int64_t exp = kNow + 30) {
    return token(R"({"iss":"vellmar-api","aud":"kavro-host","role":"viewer","site":"site1","machine":"mach1","sid":"sess1","viewer":")" +
                 viewer + R"(","fp":")" + fp + R"(","iat":)" + std::to_string(kNow) + R"(,"exp":)" +
                 std::to_string(exp) + R"(,"jti":")" + jti + R"("})");
  }

  common::clock::ManualClock clock_;
  FakeTransport transport_;
  std::optional<SignalClient> client_;
  bundle::DerivedKey session_key_;
  std::uint8_t pk_[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk_[crypto_sign_SECRETKEYBYTES];
};

template <class T>
const T& as(const Effect& e) {
  return std::get<T>(e.v);
}

std::optional<Refusal> refusal_of(const Effects& e) {
  if (e.size() != 1 || !std::holds_alternative<Effect::Refuse>(e[0].v)) return std::nullopt;
  return as<Effect::Refuse>(e[0]).refusal;
}

TEST_F(RoomClient, InboundRefusals) {
  struct Case {
    std::string text;
    std::optional<Refusal> refusal;  // none: no effect at all
  };
  std::string padded_ring = R"({"type":"ring","sid":"s","sentAtMs":1})";
  padded_ring += std::string(65536 - padded_ring.size(), ' ');
  const Case cases[] = {
      {std::string(65537, ' '), Refusal::MessageTooLarge},
      {padded_ring, std::nullopt},
      {"{}", Refusal::MalformedMessage},
      {"not json", Refusal::MalformedMessage},
      {R"({"type":"ring","fromRole":"admin"})", Refusal::MalformedMessage},
      {R"({"type":"ring","from":7})", Refusal::MalformedMessage},
      {R"({"type":"ring","anything":[1,{"x":null}]})", std::nullopt},
      {R"({"type":"ring","fromRole":null})", std::nullopt},
      {R"({"type":"answer","fromRole":"host"})", std::nullopt},
      {R"({"type":"host-ready","fromRole":"host"})", std::nullopt},
      {R"({"type":"offer","sdp":"v=0","from":"v1"})", Refusal::WrongRole},
      {R"({"type":"hello","fromRole":"viewer"})", Refusal::ForbiddenType},
      {R"({"type":"bye","fromRole":"doorbell"})", Refusal::WrongRole},
      {R"({"type":"Hello"})", Refusal::UnknownType},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c","peers":{"doorbell":0,"host":1,"viewer":0}})", Refusal::MalformedMessage},
      {R"({"type":"kill","sid":5})", Refusal::MalformedMessage},
      {R"({"type":"viewer-join","viewer":"v1","sid":"other","ctl":true})", Refusal::RoomMismatch},
      {R"({"type":"viewer-join","viewer":"v1","sid":"sess1"})", Refusal::MalformedMessage},
      {R"({"type":"bye","fromRole":"viewer"})", Refusal::MalformedMessage},
      {R"({"type":"bye","from":"nobody","fromRole":"viewer"})", std::nullopt},
      {R"({"type":"candidate","fromRole":"viewer","candidate":"c","sdpMid":"0","sdpMLineIndex":0})", Refusal::MalformedMessage},
      {R"({"type":"kill","sid":"another"})", std::nullopt},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c","ctl":false,"peers":{"doorbell":0,"host":1,"viewer":0}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = text(c.text);
    if (c.refusal) {
      EXPECT_EQ(refusal_of(e), c.refusal) << c.text.substr(0, 120);
    } else {
      EXPECT_TRUE(e.empty()) << c.text.substr(0, 120);
    }
  }
  auto bin = drive(IncomingBinary{});
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(refusal_of(*bin), Refusal::BinaryUnsupported);
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(RoomClient, HelloAndKillEndTheSession) {
  struct Case {
    std::string text;
    std::vector<std::string> sent;
    std::string close_reason;
    session::Outcome outcome;
    ipc::ExitReason reason;
    bool refused;
  };
  const std::string peers = R"("peers":{"doorbell":0,"host":1,"viewer":0})";
  const Case cases[] = {
      {R"({"type":"hello","protocolVersion":2,"role":"host","id":"c","ctl":true,)" + peers + "}",
       {R"({"type":"bye","reason":"version_mismatch"})"}, "error", session::Outcome::VersionMismatch,
       ipc::ExitReason::Error, false},
      {R"({"type":"hello","protocolVersion":1,"role":"viewer","id":"c","ctl":true,)" + peers + "}", {}, "error",
       session::Outcome::Failure, ipc::ExitReason::Error, true},
      {R"({"type":"hello","protocolVersion":1,"role":"host","sid":"other","id":"c","ctl":true,)" + peers + "}", {},
       "error", session::Outcome::Failure, ipc::ExitReason::Error, true},
      {R"({"type":"kill"})", {}, "kill", session::Outcome::Ended, ipc::ExitReason::Kill, false},
      {R"({"type":"kill","sid":"sess1"})", {}, "kill", session::Outcome::Ended, ipc::ExitReason::Kill, false},
  };
  for (const auto& c : cases) {
    transport_ = FakeTransport{};
    auto r = drive(IncomingText{c.text});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(transport_.sent, c.sent) << c.text;
    ASSERT_EQ(transport_.closes.size(), 1u) << c.text;
    EXPECT_EQ(transport_.closes[0], std::make_pair(std::uint16_t{1000}, c.close_reason));
    EXPECT_EQ(transport_.order.back(), "close") << "the bye leaves before the close";
    ASSERT_EQ(r->size(), c.refused ? 2u : 1u) << c.text;
    if (c.refused) {
      EXPECT_EQ(as<Effect::Refuse>((*r)[0]).refusal, Refusal::RoomMismatch);
    }
    const auto& exit = as<Effect::Exit>(r->back());
    EXPECT_EQ(exit.outcome, c.outcome) << c.text;
    EXPECT_EQ(exit.reason, c.reason) << c.text;
  }
}

TEST_F(RoomClient, ErrorsAndClosesCarryAuthSignals) {
  auto server_error = [](const Effects& e) { return as<Effect::ServerError>(e.at(0)); };
  // A close with 4401 before any error message.
  auto first = drive(IncomingClosed{4401, "tokenexpired"});
  EXPECT_EQ(server_error(*first).code, "tokenexpired");
  EXPECT_EQ(server_error(*first).signal, dial::AuthSignal::Auth);

  struct Step {
    std::optional<std::string> error_json;  // an "error" message, else a close
    std::uint16_t close_code;
    std::string code;
    std::optional<dial::AuthSignal> signal;
  };
  const Step steps[] = {
      {R"({"type":"error","code":"token_expired"})", 0, "token_expired", dial::AuthSignal::TokenExpired},
      {std::nullopt, 4401, "", dial::AuthSignal::TokenExpired},
      {std::nullopt, 1000, "", std::nullopt},
      {R"({"type":"error","code":"unknown_kid","serverTimeMs":1})", 0, "unknown_kid", dial::AuthSignal::UnknownKid},
      {std::nullopt, 4401, "", dial::AuthSignal::UnknownKid},
      {R"({"type":"error","code":"room_mismatch"})", 0, "room_mismatch", std::nullopt},
      {std::nullopt, 4401, "", dial::AuthSignal::Auth},
      {R"({"type":"error","code":"auth"})", 0, "auth", dial::AuthSignal::Auth},
      {R"({"type":"error","code":42})", 0, "malformed_message", std::nullopt},
      {R"({"type":"error"})", 0, "malformed_message", std::nullopt},
      {R"({"type":"error","code":"token expired\n"})", 0, "tokenexpired", std::nullopt},
      {R"({"type":"error","code":"some_new_code"})", 0, "some_new_code", std::nullopt},
  };
  for (const auto& s : steps) {
    Incoming in = s.error_json ? Incoming{IncomingText{*s.error_json}} : Incoming{IncomingClosed{s.close_code, ""}};
    auto r = drive(in);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(server_error(*r).code, s.code);
    EXPECT_EQ(server_error(*r).signal, s.signal) << s.code << " " << s.close_code;
  }
  EXPECT_EQ(client_->last_error_code(), "some_new_code");
  EXPECT_TRUE(transport_.sent.empty());
  EXPECT_TRUE(transport_.closes.empty());
}

TEST_F(RoomClient, AdmissionLimitsInOrder) {
  // Viewer limit first: with maxViewers 0 every join is refused that way.
  make_client(0, true);
  auto r = drive(IncomingText{R"({"type":"viewer-join","viewer":"v1","sid":"sess1","ctl":true})"});
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(as<Effect::Denied>((*r)[0]).denial, (admission::Denial{"v1", DenialReason::TooManyViewers}));
  EXPECT_EQ(transport_.sent, std::vector<std::string>{R"({"type":"bye","reason":"too_many_viewers","to":"v1"})"});

  make_client(100, true);
  ASSERT_TRUE(std::holds_alternative<Effect::ViewerJoined>(join("a0").at(0).v));
  clock_.advance(1900ms);
  auto soon = join("a1");
  EXPECT_EQ(as<Effect::Denied>(soon.at(1)).denial.reason, DenialReason::JoinTooSoon);
  EXPECT_EQ(as<Effect::Denied>(soon.at(1)).denial.text(), "a1 join_too_soon");
  EXPECT_TRUE(join("a0").empty()) << "a viewer already admitted is not judged again";
  clock_.advance(100ms);
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(std::holds_alternative<Effect::ViewerJoined>(join("a" + std::to_string(i)).at(0).v)) << i;
    clock_.advance(2s);
  }
  // Leaving frees the place but not the join history.
  EXPECT_TRUE(client_->drop_viewer("a3"));
  EXPECT_EQ(client_->admission().admitted(), 9u);
  auto rate = join("b");
  EXPECT_EQ(as<Effect::Denied>(rate.at(1)).denial.reason, DenialReason::JoinRateExceeded);
  // The first join (at t0) leaves the window at t0 + 300 s.
  clock_.set(Instant{common::clock::ManualClock().now().ns} + 300s - 1ns);
  EXPECT_EQ(as<Effect::Denied>(join("b").at(1)).denial.reason, DenialReason::JoinRateExceeded);
  clock_.advance(1ns);
  EXPECT_TRUE(std::holds_alternative<Effect::ViewerJoined>(join("b").at(0).v));

  // A full session refuses with the limit before the spacing.
  make_client(1, true);
  join("x");
  auto full = join("y");
  EXPECT_EQ(as<Effect::Denied>(full.at(1)).denial.reason, DenialReason::TooManyViewers);
}

TEST_F(RoomClient, ControlNeedsBothTheJoinAndTheSession) {
  EXPECT_TRUE(as<Effect::ViewerJoined>(join("v1", true).at(0)).ctl);
  clock_.advance(2s);
  EXPECT_FALSE(as<Effect::ViewerJoined>(join("v2", false).at(0)).ctl);
  make_client(8, false);
  EXPECT_FALSE(as<Effect::ViewerJoined>(join("v1", true).at(0)).ctl);
  EXPECT_FALSE(client_->viewer("v1")->ctl);
}

TEST_F(RoomClient, OffersCandidatesAndLeaves) {
  auto unknown = offer("ghost", sdp_with(fingerprint('A')));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(as<Effect::Denied>(unknown[0]).denial, (admission::Denial{"ghost", DenialReason::UnknownViewer}));

  join("v1");
  auto o = offer("v1", sdp_with("SHA-256 " + fingerprint('a').substr(8)));
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(as<Effect::Offer>(o[0]).fingerprint, fingerprint('A'));
  auto o2 = offer("v1", sdp_with(fingerprint('B')));
  EXPECT_EQ(as<Effect::Offer>(o2.at(0)).fingerprint, fingerprint('B'));
  EXPECT_EQ(client_->viewer("v1")->offer_fingerprint, fingerprint('B'));
  EXPECT_EQ(refusal_of(text(R"({"type":"offer","from":"v1","fromRole":"viewer","sdp":"v=0","to":"x"})")),
            Refusal::MalformedMessage);

  auto c = text(R"({"type":"candidate","from":"v1","fromRole":"viewer","to":"h","candidate":"cand","sdpMid":"0","sdpMLineIndex":3})");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(as<Effect::Candidate>(c[0]).candidate, "cand");
  EXPECT_EQ(as<Effect::Candidate>(c[0]).sdp_mline_index, 3u);

  // An offer without a fingerprint removes the viewer.
  auto r = drive(IncomingText{R"({"type":"offer","from":"v1","fromRole":"viewer","sdp":"v=0\r\n"})"});
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(as<Effect::Denied>((*r)[0]).denial.reason, DenialReason::OfferFingerprintMissing);
  EXPECT_EQ(transport_.sent, std::vector<std::string>{R"({"type":"bye","reason":"offer_fingerprint_missing","to":"v1"})"});
  EXPECT_EQ(client_->viewer("v1"), nullptr);
  EXPECT_EQ(client_->admission().admitted(), 0u);
  auto late = text(R"({"type":"candidate","from":"v1","fromRole":"viewer","candidate":"c","sdpMid":"0","sdpMLineIndex":0})");
  EXPECT_EQ(as<Effect::Denied>(late.at(0)).denial.reason, DenialReason::UnknownViewer);

  clock_.advance(2s);
  join("v2");
  auto left = text(R"({"type":"bye","from":"v2","fromRole":"viewer","reason":42})");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(as<Effect::ViewerLeft>(left[0]).viewer, "v2");
  EXPECT_EQ(as<Effect::ViewerLeft>(left[0]).reason, ipc::LeftReason::Bye);
  EXPECT_TRUE(text(R"({"type":"bye","from":"v2","fromRole":"viewer"})").empty());
}

TEST_F(RoomClient, EndViewerSaysWhy) {
  EXPECT_TRUE(client_->end_viewer("nobody", ipc::LeftReason::Kill).empty());
  join("v1");
  auto e = client_->end_viewer("v1", ipc::LeftReason::LeaseExpired);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(as<Effect::Send>(e[0]).message.serialize(), R"({"type":"bye","reason":"lease_expired","to":"v1"})");
  EXPECT_EQ(as<Effect::ViewerLeft>(e[1]).reason, ipc::LeftReason::LeaseExpired);
  EXPECT_EQ(client_->viewer_count(), 0u);
  EXPECT_EQ(bye(std::nullopt, "x").serialize(), R"({"type":"bye","reason":"x"})");
  EXPECT_EQ(client_->host_ready("v1").serialize(), R"({"type":"host-ready","sid":"sess1","to":"v1"})");
  EXPECT_EQ(client_->host_ready(std::nullopt).serialize(), R"({"type":"host-ready","sid":"sess1"})");
}

TEST_F(RoomClient, FailedSendStopsTheBatchButKeepsState) {
  join("v1");
  transport_.fail_after = 0;
  auto r = drive(IncomingText{R"({"type":"offer","from":"v1","fromRole":"viewer","sdp":"v=0"})"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "signaling send failed: io");
  EXPECT_EQ(client_->viewer("v1"), nullptr);
}

// Each viewer has its own peer and certificate: an answer is checked against the
// fingerprint of the answering viewer's peer, so two viewers can both be answered (and
// re-answered) whatever order their peers were bound in.
TEST_F(RoomClient, AnswersCheckedAgainstEachViewersOwnPeer) {
  auto a = client_->answer("v1", sdp_with(fingerprint('A')));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "no host fingerprint yet");
  ASSERT_TRUE(client_->set_host_fingerprint("v1", fingerprint('a')).ok());
  ASSERT_TRUE(client_->set_host_fingerprint("v2", fingerprint('B')).ok());
  EXPECT_EQ(client_->set_host_fingerprint("v3", "sha-256 XY").error(), "not a fingerprint");

  for (auto [viewer, fill] : {std::pair{"v1", 'A'}, std::pair{"v2", 'B'}, std::pair{"v1", 'A'}}) {
    auto ans = client_->answer(viewer, sdp_with(fingerprint(fill)));
    ASSERT_TRUE(ans.ok()) << viewer << ": " << ans.error();
    const auto& m = std::get<messages::Answer>(ans->body);
    EXPECT_EQ(m.to, viewer);
    auto key = bundle::derive_viewer_key(session_key_, viewer);
    EXPECT_EQ(m.mac, bundle::host_fp_mac(key, "sess1", viewer, fingerprint(fill)));
    EXPECT_EQ(m.mac.size(), 43u);
    EXPECT_EQ(ans->serialize().find(R"({"type":"answer","to":")"), 0u);
  }
  EXPECT_EQ(client_->answer("v1", sdp_with(fingerprint('B'))).error(), "the answer's fingerprint is not this host's");
  EXPECT_EQ(client_->answer("v1", "v=0\r\n").error(), "the answer carries no fingerprint");

  // A viewer that leaves takes its peer's fingerprint with it.
  join("v1");
  client_->drop_viewer("v1");
  EXPECT_EQ(client_->answer("v1", sdp_with(fingerprint('A'))).error(), "no host fingerprint yet");
}

TEST_F(RoomClient, ViewerDtlsFingerprint) {
  EXPECT_EQ(client_->set_viewer_dtls_fingerprint("v1", fingerprint('C')).error(), "no such viewer");
  join("v1");
  EXPECT_EQ(client_->set_viewer_dtls_fingerprint("v1", "nonsense").error(), "not a fingerprint");
  ASSERT_TRUE(client_->set_viewer_dtls_fingerprint("v1", "SHA-256 " + fingerprint('c').substr(8)).ok());
  EXPECT_EQ(client_->viewer("v1")->dtls_fingerprint, fingerprint('C'));
}

TEST_F(RoomClient, ViewerTokens) {
  auto deny = [&](const std::string& viewer, const std::string& tok) {
    auto r = client_->verify_viewer_token(viewer, tok);
    return r.ok() ? std::optional<DenialReason>() : r.error().reason;
  };
  EXPECT_EQ(deny("v1", viewer_token("v1", fingerprint('A'), "j0")), DenialReason::UnknownViewer);
  join("v1");
  EXPECT_EQ(deny("v1", viewer_token("v1", fingerprint('A'), "j0")), DenialReason::OfferFingerprintMissing);
  offer("v1", sdp_with(fingerprint('A')));
  auto ok = client_->verify_viewer_token("v1", viewer_token("v1", fingerprint('A'), "j1"));
  ASSERT_TRUE(ok.ok()) << admission::to_string(ok.error().reason);
  EXPECT_EQ(ok->viewer, "v1");

  // Once the peer's fingerprint is recorded it is the one compared.
  ASSERT_TRUE(client_->set_viewer_dtls_fingerprint("v1", fingerprint('D')).ok());
  EXPECT_EQ(deny("v1", viewer_token("v1", fingerprint('A'), "j2")), DenialReason::FpMismatch);
  EXPECT_EQ(deny("v1", viewer_token("v1", fingerprint('D'), "j2")), std::nullopt);

  // A token for another viewer uses up its id all the same.
  std::string other = viewer_token("v9", fingerprint('D'), "j3");
  EXPECT_EQ(deny("v1", other), DenialReason::ViewerMismatch);
  EXPECT_EQ(deny("v1", viewer_token("v1", fingerprint('D'), "j3")), DenialReason::JtiReplayed);

  clock_.advance(31s);
  EXPECT_EQ(deny("v1", viewer_token("v1", fingerprint('D'), "j4")), DenialReason::Expired);
}

TEST_F(RoomClient, UnknownKidIsLoggedBounded) {
  join("v1");
  offer("v1", sdp_with(fingerprint('A')));
  common::log::ScopedCapture log(common::log::Level::Warn);
  std::string claims = R"({"iss":"vellmar-api"})";
  struct Case {
    std::optional<std::string> kid;
    std::string logged;
  };
  const Case cases[] = {
      {"other key", "kavro: viewer token signed with unknown kid otherkey"},
      {std::string(100, 'k'), "kavro: viewer token signed with unknown kid " + std::string(64, 'k')},
      {std::nullopt, "kavro: viewer token signed with unknown kid <unreadable>"},
  };
  for (const auto& c : cases) {
    log.sink().clear();
    auto r = client_->verify_viewer_token("v1", token(claims, c.kid));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, DenialReason::UnknownKid);
    auto lines = log.sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.logged);
    EXPECT_EQ(lines[0].level, common::log::Level::Warn);
  }
  log.sink().clear();
  EXPECT_EQ(client_->verify_viewer_token("v1", "a.b").error().reason, DenialReason::Malformed);
  EXPECT_TRUE(log.sink().lines().empty());
  EXPECT_EQ(kid_of("!!!.x.y"), "<unreadable>");
}

TEST(Admission, DenialReasonTexts) {
  EXPECT_EQ(admission::to_string(admission::from_token_error(bundle::TokenError::JtiReplayed)), "jti_replayed");
  EXPECT_EQ(admission::to_string(admission::from_token_error(bundle::TokenError::Malformed)), "malformed");
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(admission::to_string(static_cast<DenialReason>(i)), bundle::to_string(static_cast<bundle::TokenError>(i)));
  EXPECT_EQ(admission::to_string(DenialReason::ViewerMismatch), "viewer_mismatch");
}

}  // namespace
}  // namespace kavro::signal::client
