// Whole sessions stepped in memory: the scripted room, peers and worker queues of harness.h.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "harness.h"
#include "session/host/real.h"
#include "session/host/run.h"
#include "testing/child/child.h"
#include "transport/rtc/sdp_offers.h"

namespace session::host::testing {
namespace {

using common::json::Value;
namespace pe = transport::rtc::peer_event;

std::string lease_token(const fixture::Signer& s, const std::string& viewer, const std::string& fp,
                        const std::string& jti, bool ctl = true) {
  return s.token(R"({"alg":"EdDSA","kid":"k1"})",
                 R"({"iss":"vellmar-api","aud":"kavro-host","role":"viewer","site":"site_a","machine":"mac-01","sid":"sess-1","viewer":")" +
                     viewer + R"(","ctl":)" + (ctl ? "true" : "false") + R"(,"fp":")" + fp +
                     R"(","iat":1700000000,"exp":1700000060,"jti":")" + jti + R"("})");
}

// The browser's offer with its IPv4 host candidates moved to `address` and its IPv6 ones
// left out.
std::string chromium_offer_from(const std::string& address) {
  std::string offer;
  std::istringstream lines{std::string(kChromiumOffer)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("a=candidate:", 0) == 0) {
      const auto at = line.find("192.0.2.2");
      if (at == std::string::npos) continue;
      line.replace(at, 9, address);
    }
    offer += line + "\n";
  }
  return offer;
}

template <class V>
std::size_t count_commands(const std::vector<ToCapture>& cmds) {
  std::size_t n = 0;
  for (const auto& c : cmds) n += std::holds_alternative<V>(c);
  return n;
}

TEST(Live, OneViewerGoesTheWholeRoad) {
  fixture::Signer signer;
  Session s;
  ASSERT_EQ(s.room->sent_of("host-ready").size(), 1u);  // the session-wide one
  s.join("v1");
  s.run();
  auto ready = s.room->sent_of("host-ready");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].get("to")->as_string(), "v1");
  EXPECT_TRUE(s.live->capture_running());
  EXPECT_FALSE(s.live->idle_since());

  s.offer("v1", Session::offer_sdp("H264 H265", "a=candidate:1 1 udp 1 198.51.100.7 5000 typ host\r\n"));
  s.run();
  ASSERT_EQ(s.binder.bound.size(), 1u);
  ScriptedPeer& p = *s.binder.bound[0];
  EXPECT_EQ(p.config.codec, encode::Codec::H265);  // both offered: H.265 first
  ASSERT_EQ(s.binder.asked.size(), 1u);
  EXPECT_EQ(s.binder.asked[0].ip_text(), "198.51.100.7");
  EXPECT_EQ(p.config.local.ip_text(), "192.0.2.10");  // no route answer: the default address
  auto answers = s.room->sent_of("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].get("to")->as_string(), "v1");
  EXPECT_FALSE(answers[0].get("mac")->as_string().empty());
  auto joined = s.service.of("viewer_joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].get("codec")->as_string(), "hevc");
  // The tier set went to the capture thread.
  auto cmds = s.capture_commands();
  ASSERT_EQ(count_commands<to_capture::SetTiers>(cmds), 1u);

  // A second offer (an ICE restart) is answered again but announces nothing new.
  s.offer("v1", Session::offer_sdp("H265"));
  s.run();
  EXPECT_EQ(s.room->sent_of("answer").size(), 2u);
  EXPECT_EQ(s.service.of("viewer_joined").size(), 1u);
  EXPECT_EQ(s.binder.bound.size(), 1u);

  p.is_connected = true;
  p.remote_fp = fingerprint('F');
  p.events.push_back(pe::Connected{});
  p.events.push_back(pe::ChannelOpen{Channel::KavroControl});
  s.run();
  auto control = p.texts(Channel::KavroControl);
  ASSERT_GE(control.size(), 2u);
  auto hello = common::json::parse(control[0]);
  EXPECT_EQ(hello->get("t")->as_string(), "hello-host");
  EXPECT_EQ(hello->get("codec")->as_string(), "hevc");
  EXPECT_EQ(common::json::parse(control[1])->get("t")->as_string(), "roster");
  EXPECT_EQ(count_commands<to_capture::ResendCursorShape>(s.capture_commands()), 1u);

  // Lease: a token bound to the DTLS fingerprint grants control.
  p.data(Channel::KavroControl, R"({"t":"lease","token":")" + lease_token(signer, "v1", fingerprint('F'), "j1") + R"("})");
  s.run();
  control = p.texts(Channel::KavroControl);
  auto lease_ok = std::find_if(control.begin(), control.end(), [](const std::string& t) { return t.find("lease-ok") != std::string::npos; });
  ASSERT_NE(lease_ok, control.end());
  EXPECT_EQ(*lease_ok, R"({"t":"lease-ok","expiresAt":1700000030})");
  EXPECT_TRUE(s.live->roster().control_granted("v1"));

  // Input from the controller goes on; a ping is answered.
  p.data(Channel::KavroInput, R"({"t":"m","x":0.5,"y":0.5,"seq":1,"tsUs":1})");
  p.data(Channel::KavroFeedback, R"({"t":"ping","id":7,"tUs":99})");
  s.run();
  EXPECT_EQ(s.input.accepted, std::vector<std::string>{"v1"});
  auto fb = p.texts(Channel::KavroFeedback);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_NE(fb[0].find(R"("t":"pong","id":7,"tUs":99)"), std::string::npos) << fb[0];

  // Video starts with a key frame; each delivered frame has its meta record.
  s.frame(encode::Codec::H265, 1, false);
  s.frame(encode::Codec::H265, 2, true);
  s.frame(encode::Codec::H265, 3, false);
  s.frame(encode::Codec::H264, 4, true);  // no such tier
  s.run();
  ASSERT_EQ(p.sent_frames.size(), 2u);
  EXPECT_EQ(p.sent_frames[0], (std::pair<std::uint64_t, bool>{2, true}));
  EXPECT_EQ(p.sent_frames[1].first, 3u);
  EXPECT_EQ(p.binaries(Channel::KavroMeta), 2u);
  EXPECT_EQ(p.written.back().bytes.size(), 48u);

  // "bye" → "viewer_left", capture paused, idle clock running.
  s.bye("v1");
  s.run();
  auto left = s.service.of("viewer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get("reason")->as_string(), "bye");
  EXPECT_TRUE(p.closed);
  EXPECT_FALSE(s.live->capture_running());
  EXPECT_TRUE(s.live->idle_since());
  EXPECT_EQ(s.input.released, std::vector<std::string>{"v1"});

  (void)s.from_service.try_send(FromService{ipc::Control{ipc::Kill{}}});
  EXPECT_EQ(s.run(), (End{Outcome::Ended, ipc::ExitReason::Kill}));
  ASSERT_EQ(s.room->closes.size(), 1u);
  EXPECT_EQ(s.room->closes[0], (std::pair<std::uint16_t, std::string>{1000, "bye"}));
}


TEST(Live, EachNewPeerBindsTheAddressTheMachineHasNow) {
  // No route answers toward the offers: the machine's default address, asked per peer.
  Session s;
  s.machine_address = *transport::Addr::parse_ip("198.51.100.2", 0);
  s.join("v1");
  s.run();
  s.offer("v1");
  s.run();
  ASSERT_EQ(s.binder.bound.size(), 1u);
  EXPECT_EQ(s.binder.bound[0]->config.local.ip_text(), "198.51.100.2");
  // The network changed under the session: the next viewer's peer binds what is there now.
  s.machine_address = *transport::Addr::parse_ip("198.51.100.4", 0);
  s.run_for(3s);  // past the join spacing
  s.join("v2");
  s.run();
  s.offer("v2");
  s.run();
  ASSERT_EQ(s.binder.bound.size(), 2u);
  EXPECT_EQ(s.binder.bound[1]->config.local.ip_text(), "198.51.100.4");
  EXPECT_EQ(s.service.of("viewer_joined").size(), 2u);
}

// Viewer "v1" of a one-seat session was ended with "bye", toward the service and the room,
// and its seat is free: the next viewer is admitted and bound.
void expect_v1_ended_with_bye_and_its_seat_free(Session& s) {
  EXPECT_TRUE(s.live->viewers().empty());
  auto left = s.service.of("viewer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get("viewer")->as_string(), "v1");
  EXPECT_EQ(left[0].get("reason")->as_string(), "bye");
  auto byes = s.room->sent_of("bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0].get("to")->as_string(), "v1");
  EXPECT_EQ(byes[0].get("reason")->as_string(), "bye");
  EXPECT_TRUE(s.live->idle_since());
  s.run_for(3s);  // past the join spacing
  s.join("v2");
  s.run();
  s.offer("v2");
  s.run();
  ASSERT_EQ(s.live->viewers().size(), 1u);
}

TEST(Live, AViewerWhosePeerCannotBeBoundIsEndedAtOnce) {
  Session s(1);  // one seat
  s.join("v1");
  s.run();
  s.binder.fail = true;
  s.offer("v1");
  s.run();
  s.binder.fail = false;
  EXPECT_TRUE(s.room->sent_of("answer").empty());
  EXPECT_TRUE(s.service.of("viewer_joined").empty());
  expect_v1_ended_with_bye_and_its_seat_free(s);
  EXPECT_EQ(s.binder.bound.size(), 1u);
  EXPECT_EQ(s.service.of("viewer_joined").size(), 1u);
}

TEST(Live, AViewerWhosePeerNeverConnectedIsEndedWithBye) {
  Session s(1);  // one seat
  s.join("v1");
  s.run();
  s.offer("v1");
  s.run();
  ASSERT_EQ(s.binder.bound.size(), 1u);
  s.binder.bound[0]->events.push_back(transport::rtc::peer_event::NeverConnected{});
  s.run();
  EXPECT_TRUE(s.binder.bound[0]->closed);
  expect_v1_ended_with_bye_and_its_seat_free(s);
  EXPECT_EQ(s.binder.bound.size(), 2u);
}

TEST(Live, APeerThatCouldOnlyBindLoopbackIsAFailedBind) {
  // Loopback serves a viewer only when its offer names a loopback address (its own, or its
  // relay's) or when the session's relay is on loopback; else the viewer is ended at once.
  const std::string far = "a=candidate:1 1 udp 2130706431 198.51.100.7 50000 typ host\r\n";
  const std::string relayed_here = "a=candidate:2 1 udp 41885439 127.0.0.1 50002 typ relay raddr 0.0.0.0 rport 0\r\n";
  struct Case {
    const char* what;
    std::string candidates;
    std::optional<const char*> route;  // the route answer toward the offer's address
    const char* machine;               // the machine's default bind address now
    const char* relay;                 // the session's relay server (nullptr: none)
    bool bound;
  } cases[] = {
      {"only loopback", far, std::nullopt, "127.0.0.1", nullptr, false},
      {"only loopback, no candidates", "", std::nullopt, "127.0.0.1", nullptr, false},
      {"only loopback, the relay elsewhere", far, std::nullopt, "127.0.0.1", "203.0.113.9", false},
      {"the route toward the viewer on loopback", far, "127.0.0.1", "127.0.0.1", nullptr, true},
      {"the viewer's relay on loopback", relayed_here, std::nullopt, "127.0.0.1", nullptr, true},
      {"the session's relay on loopback", far, std::nullopt, "127.0.0.1", "127.0.0.1", true},
      {"an address of the machine's own", far, std::nullopt, "198.51.100.2", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(1);  // one seat
    s.machine_address = *transport::Addr::parse_ip(c.machine, 0);
    if (c.route) s.binder.toward = *transport::Addr::parse_ip(*c.route, 0);
    if (c.relay) {
      ASSERT_TRUE(s.relay.try_send(transport::turn::TurnServer{*transport::Addr::parse_ip(c.relay, 3478),
                                                               common::Secret("u"), common::Secret("p")})
                      .ok());
    }
    s.join("v1");
    s.run();
    s.offer("v1", Session::offer_sdp("H264", c.candidates));
    s.run();
    EXPECT_EQ(s.binder.bound.size(), c.bound ? 1u : 0u);
    EXPECT_EQ(s.room->sent_of("answer").size(), c.bound ? 1u : 0u);
    EXPECT_EQ(s.service.of("viewer_joined").size(), c.bound ? 1u : 0u);
    if (c.bound) {
      EXPECT_EQ(s.binder.bound[0]->config.local.ip_text(), c.route ? *c.route : c.machine);
      EXPECT_EQ(s.live->viewers().size(), 1u);
      continue;
    }
    auto left = s.service.of("viewer_left");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get("viewer")->as_string(), "v1");
    EXPECT_EQ(left[0].get("reason")->as_string(), "bye");
    auto byes = s.room->sent_of("bye");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].get("to")->as_string(), "v1");
    EXPECT_TRUE(s.live->viewers().empty());
    EXPECT_TRUE(s.live->idle_since());
    // The seat is free, and once the machine has an address again the next viewer binds it.
    s.machine_address = *transport::Addr::parse_ip("198.51.100.4", 0);
    s.run_for(3s);  // past the join spacing
    s.join("v2");
    s.run();
    s.offer("v2");
    s.run();
    ASSERT_EQ(s.binder.bound.size(), 1u);
    EXPECT_EQ(s.binder.bound[0]->config.local.ip_text(), "198.51.100.4");
    EXPECT_EQ(s.service.of("viewer_joined").size(), 1u);
  }
}

// Runs `body` in a child process in a network namespace of its own that has nothing but
// loopback, up: the machine's own network is never touched. The child's failed checks, one
// a line; nullopt when no such namespace could be made here.
std::optional<std::string> in_loopback_only_network(const std::function<void(std::vector<std::string>&)>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    vellmar::testing::child::end_with_parent(parent);
    ::close(out[0]);
    ::alarm(60);  // a child that hangs ends, and the parent says so
    // As root a network namespace of its own; otherwise inside a user namespace of its own.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
    ::close(fd);
    std::vector<std::string> failed;
    try {
      body(failed);
    } catch (const std::exception& e) {
      failed.push_back(std::string("threw: ") + e.what());
    }
    std::string text;
    for (const auto& f : failed) text += f + "\n";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "the child ended with status " + std::to_string(status);
  return text;
}

// Whether the session's only ended viewer `id` left with "bye", toward the service and the room.
bool left_with_bye(Session& s, const std::string& id) {
  auto left = s.service.of("viewer_left");
  auto byes = s.room->sent_of("bye");
  return left.size() == 1 && left[0].get("reason")->as_string() == "bye" && byes.size() == 1 &&
         byes[0].get("to")->as_string() == id;
}

TEST(Live, OnAMachineWithNothingButLoopbackAViewerElsewhereIsEndedAtOnce) {
  // The real address lookup and real peers, in a network of the test's own with only
  // loopback: no route answers toward a viewer elsewhere and the machine's default bind
  // address is loopback. That viewer goes at once and frees the one seat; a viewer on
  // loopback itself still gets its peer there.
  auto failed = in_loopback_only_network([](std::vector<std::string>& failed) {
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failed.push_back(what);
    };
    check(default_bind_address().ip_text() == "127.0.0.1", "the default address is " + default_bind_address().ip_text());
    SystemBinder binder;
    Session s(1, fixture::bundle_value(fixture::Signer()), &binder);
    s.machine = [] { return default_bind_address(); };
    s.join("far");
    s.run();
    s.offer("far", chromium_offer_from("198.51.100.7"));
    s.run();
    check(s.live->viewers().empty(), "the viewer elsewhere is still in the session");
    check(s.room->sent_of("answer").empty(), "the viewer elsewhere got an answer");
    check(left_with_bye(s, "far"), "no viewer_left and no bye to the viewer elsewhere");
    s.clock.clock.advance(3s);  // past the join spacing
    s.join("near");
    s.run();
    s.offer("near", chromium_offer_from("127.0.0.1"));
    s.run();
    check(s.live->viewers().size() == 1, "the viewer on loopback did not get the seat");
    check(s.room->sent_of("answer").size() == 1, "the viewer on loopback got no answer");
    check(s.service.of("viewer_joined").size() == 1, "no viewer_joined for the viewer on loopback");
  });
  if (!failed) GTEST_SKIP() << "no network namespace of its own can be made here";
  EXPECT_EQ(*failed, "");
}

TEST(Live, OnAMachineWithNothingButLoopbackAViewerElsewhereThatClaimsLoopbackGoesWhenItsChecksFail) {
  // The offer of a viewer on another machine names a loopback address besides its own: its
  // peer binds loopback and is answered, but nothing there ever answers the checks. Thirty
  // seconds after the offer (the session's clock, which the real peer reads too) it is ended
  // with "bye" and its seat is free; not before.
  auto failed = in_loopback_only_network([](std::vector<std::string>& failed) {
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failed.push_back(what);
    };
    SystemBinder binder;
    Session s(1, fixture::bundle_value(fixture::Signer()), &binder);
    s.machine = [] { return default_bind_address(); };
    std::string offer = chromium_offer_from("198.51.100.7");
    const auto first = offer.find("a=candidate:");
    offer.insert(offer.find('\n', first) + 1, "a=candidate:99 1 udp 2130706431 127.0.0.1 40000 typ host\n");
    s.join("far");
    s.run();
    s.offer("far", offer);
    s.run();
    check(s.live->viewers().size() == 1, "the viewer claiming loopback got no peer");
    check(s.room->sent_of("answer").size() == 1, "the viewer claiming loopback got no answer");
    s.clock.clock.advance(29s);
    s.run(20);
    check(s.live->viewers().size() == 1 && s.service.of("viewer_left").empty(), "the viewer went before 30 s");
    s.clock.clock.advance(1s);
    for (int i = 0; i < 200 && !s.live->viewers().empty(); ++i) s.run();
    check(s.live->viewers().empty(), "the viewer claiming loopback still holds its seat");
    check(left_with_bye(s, "far"), "no viewer_left and no bye to the viewer elsewhere");
    s.clock.clock.advance(3s);  // past the join spacing
    s.join("next");
    s.run();
    s.offer("next", chromium_offer_from("127.0.0.1"));
    s.run();
    check(s.live->viewers().size() == 1 && s.room->sent_of("answer").size() == 2, "the seat did not come free");
  });
  if (!failed) GTEST_SKIP() << "no network namespace of its own can be made here";
  EXPECT_EQ(*failed, "");
}

TEST(Live, AnOfferWithoutFingerprintRunsTheLeavePath) {
  Session s;
  s.join("ghost");
  s.run();
  s.room->text(R"({"type":"offer","from":"ghost","fromRole":"viewer","sdp":"v=0\r\n"})");
  s.run();
  auto left = s.service.of("viewer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get("viewer")->as_string(), "ghost");
  auto events = s.service.of("host_event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("kind")->as_string(), "fp_mismatch");
  EXPECT_TRUE(s.live->viewers().empty());
  EXPECT_TRUE(s.live->idle_since());  // the idle clock runs again
  // Its encoder slot is free: with a budget of one, the next viewer gets in.
  Session one(1);
  one.join("ghost");
  one.run();
  one.room->text(R"({"type":"offer","from":"ghost","fromRole":"viewer","sdp":"v=0\r\n"})");
  one.run();
  one.clock.clock.advance(3s);  // past the join spacing
  one.join("next");
  one.run();
  ASSERT_EQ(one.live->viewers().size(), 1u);
  EXPECT_EQ(one.live->viewers()[0]->id, "next");
}

TEST(Live, AnH264PeerIsBoundWithTheEncodersProfileForItsAnswer) {
  Session s;
  s.connect("a", "H264");
  s.clock.clock.advance(3s);
  s.connect("b", "H265");
  ASSERT_EQ(s.binder.bound.size(), 2u);
  EXPECT_EQ(s.binder.bound[0]->config.codec, encode::Codec::H264);
  EXPECT_EQ(s.binder.bound[0]->config.h264_profile_level_id, Session::kH264Stream);
  EXPECT_EQ(s.binder.bound[1]->config.codec, encode::Codec::H265);
  EXPECT_EQ(s.binder.bound[1]->config.h264_profile_level_id, "");
}

// With a real peer: the answer to a browser's H.264 offer names the stream the encoder
// sends, not one of the offer's own profile lines.
TEST(Live, TheAnswerToABrowserNamesTheEncodersH264Stream) {
  SystemBinder binder;
  Session s(2, fixture::bundle_value(fixture::Signer()), &binder);
  s.join("v1");
  s.run();
  s.offer("v1", chromium_offer_from("127.0.0.1"));  // a viewer on loopback: the peer binds there
  s.run();
  auto answers = s.room->sent_of("answer");
  ASSERT_EQ(answers.size(), 1u);
  const std::string sdp = answers[0].get("sdp")->as_string();
  EXPECT_NE(sdp.find(std::string("profile-level-id=") + Session::kH264Stream), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("profile-level-id=4d001f"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("profile-level-id=42e01f"), std::string::npos) << sdp;
}

TEST(Live, EncoderBudgetRefusesTheSecondViewer) {
  Session s(0);  // a budget of 0 counts as 1
  s.join("a");
  s.run();
  s.clock.clock.advance(3s);
  s.join("b");
  s.run();
  EXPECT_EQ(s.live->viewers().size(), 1u);
  auto events = s.service.of("host_event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("kind")->as_string(), "join_refused");
  EXPECT_EQ(events[0].get("reason")->as_string(), "encoder_budget");
  auto byes = s.room->sent_of("bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0].get("to")->as_string(), "b");
}

TEST(Live, SessionEnds) {
  struct Case {
    const char* name;
    std::function<void(Session&)> act;
    End end;
    const char* leave;  // every viewer leaves with this
  };
  const Case cases[] = {
      {"stdin closed", [](Session& s) { (void)s.from_service.try_send(FromService{StdinClosed{}}); },
       {Outcome::Ended, ipc::ExitReason::Kill}, "restart"},
      {"kill for the service", [](Session& s) {
         (void)s.from_service.try_send(FromService{ipc::Control{ipc::Kill{std::string("sess-1"), ipc::KillReason::ServiceStop}}});
       }, {Outcome::Ended, ipc::ExitReason::Kill}, "restart"},
      {"stopped at the host", [](Session& s) { (void)s.from_worker.try_send(FromWorker{from_worker::StoppedAtHost{}}); },
       {Outcome::Ended, ipc::ExitReason::Kill}, "kill"},
      {"capture failed", [](Session& s) {
         (void)s.from_worker.try_send(FromWorker{from_worker::Stopped{Outcome::NoEncoder}});
       }, {Outcome::NoEncoder, ipc::ExitReason::Error}, "timeout"},
      {"capture thread gone", [](Session& s) { s.from_worker.reset(); },
       {Outcome::CaptureUnavailable, ipc::ExitReason::Error}, "timeout"},
      {"parent gone", [](Session& s) { (void)s.from_worker.try_send(FromWorker{from_worker::ParentGone{}}); },
       {Outcome::Ended, ipc::ExitReason::Kill}, "restart"},
      {"room kill", [](Session& s) { s.room->text(R"({"type":"kill"})"); },
       {Outcome::Ended, ipc::ExitReason::Kill}, "kill"},
  };
  for (const auto& c : cases) {
    Session s;
    s.connect("v1");
    s.clock.clock.advance(3s);
    s.connect("v2");
    // A kill for another session changes nothing.
    (void)s.from_service.try_send(FromService{ipc::Control{ipc::Kill{std::string("other"), std::nullopt}}});
    EXPECT_FALSE(s.run()) << c.name;
    c.act(s);
    auto end = s.run();
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(*end, c.end) << c.name;
    auto left = s.service.of("viewer_left");
    ASSERT_EQ(left.size(), 2u) << c.name;
    for (const auto& l : left) EXPECT_EQ(l.get("reason")->as_string(), c.leave) << c.name;
    EXPECT_EQ(s.input.released.back(), "*") << c.name;
    EXPECT_TRUE(s.binder.bound[0]->closed && s.binder.bound[1]->closed) << c.name;
  }
}

TEST(Live, IdleAndCapEndTheSession) {
  {
    Session s;
    EXPECT_FALSE(s.run_for(59s));
    EXPECT_EQ(s.run_for(2s), (End{Outcome::Ended, ipc::ExitReason::Idle}));
  }
  {
    auto b = fixture::bundle_value(fixture::Signer());
    for (auto& m : b.as_object())
      if (m.first == "enablement") fixture::put(m.second, "sessionCapSeconds", Value(10));
    Session s(2, b);
    s.connect("v1");
    EXPECT_FALSE(s.run_for(9s));
    EXPECT_EQ(s.run_for(2s), (End{Outcome::Ended, ipc::ExitReason::SessionCap}));
    EXPECT_EQ(s.service.of("viewer_left").at(0).get("reason")->as_string(), "timeout");
  }
}

TEST(Live, LostRoomWithALivePeerAsksForATokenAndRedials) {
  auto b = fixture::bundle_value(fixture::Signer());
  fixture::put(b, "signalUrl", Value("wss://room.test/v1/room/site_a/mac-01"));
  Session s(2, b);
  s.connect("v1");
  common::log::ScopedCapture logs;
  s.room->inbox.push_back(client::IncomingClosed{1006, ""});
  EXPECT_FALSE(s.run());
  EXPECT_EQ(s.service.of("token_needed").size(), 1u);
  // A close without a reason carries no code: the line says so rather than leave a gap.
  EXPECT_EQ(logs.sink().count("kavro: room error without a code (Backoff)"), 1u);
  EXPECT_FALSE(s.run_for(10s));
  EXPECT_EQ(s.service.of("token_needed").size(), 1u);
  EXPECT_FALSE(s.run_for(11s));
  EXPECT_EQ(s.service.of("token_needed").size(), 2u);
  (void)s.from_service.try_send(FromService{ipc::Control{ipc::Token{bundle::Secret(std::string("fresh.host.token"))}}});
  s.run();
  ASSERT_EQ(s.redialer.tokens, std::vector<std::string>{"fresh.host.token"});
  auto fresh = std::make_unique<ScriptedRoom>();
  ScriptedRoom* room = fresh.get();
  (void)s.redialer.pending[0].try_send(RedialResult{std::unique_ptr<RoomLink>(std::move(fresh))});
  EXPECT_FALSE(s.run_for(25s));
  EXPECT_EQ(s.service.of("token_needed").size(), 2u);  // recovered: no more asking
  // The viewer survived the swap; the new room carries its traffic.
  s.room = room;  // the old one was dropped with the swap
  s.bye("v1");
  s.run();
  EXPECT_EQ(s.service.of("viewer_left").size(), 1u);
}

TEST(Live, LostRoomWithoutPeersEndsTheSession) {
  Session s;
  s.join("v1");  // admitted, not bound
  s.run();
  s.room->inbox.push_back(client::IncomingClosed{1006, ""});
  EXPECT_EQ(s.run(), (End{Outcome::SignalingUnavailable, ipc::ExitReason::SignalLost}));
  EXPECT_TRUE(s.room->sent_of("bye").empty());  // nothing is sent into a closed room
  EXPECT_EQ(s.service.of("viewer_left").size(), 1u);
}

TEST(Live, KeyFramesAndWithheldFrames) {
  Session s;
  ScriptedPeer& a = s.connect("a");
  s.clock.clock.advance(3s);
  (void)s.capture_commands();
  ScriptedPeer& b = s.connect("b");
  // A second viewer connecting into the tier asks for a key frame.
  EXPECT_EQ(count_commands<to_capture::Keyframe>(s.capture_commands()), 1u);
  s.frame(encode::Codec::H264, 1, true);
  s.run();
  EXPECT_EQ(a.sent_frames.size(), 1u);
  EXPECT_EQ(b.sent_frames.size(), 1u);
  // "idr" from b: b waits for the next key frame, a keeps getting deltas.
  b.data(Channel::KavroControl, R"({"t":"idr"})");
  s.clock.clock.advance(1s);
  s.run();
  EXPECT_EQ(count_commands<to_capture::Keyframe>(s.capture_commands()), 1u);
  s.frame(encode::Codec::H264, 2, false);
  s.run();
  EXPECT_EQ(a.sent_frames.size(), 2u);
  EXPECT_EQ(b.sent_frames.size(), 1u);
  s.frame(encode::Codec::H264, 3, true);
  s.frame(encode::Codec::H264, 4, false);
  s.run();
  EXPECT_EQ(b.sent_frames.size(), 3u);
  // A link that is down gets nothing, then starts again at a key frame.
  a.events.push_back(pe::IceState{transport::rtc::IceLink::Down, false});
  s.run();
  s.frame(encode::Codec::H264, 5, false);
  s.run();
  EXPECT_EQ(a.sent_frames.size(), 4u);
  a.events.push_back(pe::IceState{transport::rtc::IceLink::Up, false});
  s.clock.clock.advance(2s);
  (void)s.capture_commands();
  s.run();
  EXPECT_EQ(count_commands<to_capture::Keyframe>(s.capture_commands()), 1u);  // asked at reconnection
  s.frame(encode::Codec::H264, 6, false);
  s.run();
  EXPECT_EQ(a.sent_frames.size(), 4u);
  s.frame(encode::Codec::H264, 7, true);
  s.run();
  EXPECT_EQ(a.sent_frames.size(), 5u);
}

// A viewer's link that drops most of what it is sent, beside a viewer on a wide link: after the
// cut the target climbs again faster than the link proves it carries more, and key frames are
// spaced by what the slowest viewer they reached carried, not by what the encoder is asked for.
// The governor's log line tells why the rate was cut.
TEST(Live, KeyFramesAreSpacedByTheRateTheViewerGets) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  Session s;
  ScriptedPeer& a = s.connect("a");
  s.clock.clock.advance(3s);  // past the join spacing
  ScriptedPeer& b = s.connect("b");
  s.run_for(600ms);
  a.pacer().on_video_sent(s.clock.now(), 600);
  a.pacer().on_video_sent(s.clock.now(), 1'001);
  a.pacer().on_reception(1'000, 0);
  s.run_for(500ms);
  // 20 Mbit/s went out in the next half second; the viewer counts nine in ten packets lost.
  a.pacer().admit(s.clock.now(), 1'250'000, true);
  a.pacer().on_video_sent(s.clock.now(), 1'401);
  a.pacer().on_reception(1'400, 360);
  s.run_for(500ms);
  const auto& g = s.live->viewers()[0]->governor;
  const std::uint32_t carried = g.target();
  ASSERT_LT(carried, 3'000'000u);
  EXPECT_EQ(s.live->viewers()[1]->governor.path_rate(), 20'000'000u);
  s.run_for(6s);
  ASSERT_GT(g.target(), carried * 5 / 4) << "clean reports climbed";
  EXPECT_EQ(g.path_rate(), carried);
  (void)s.capture_commands();
  a.data(Channel::KavroControl, R"({"t":"idr"})");
  s.run();
  EXPECT_EQ(count_commands<to_capture::Keyframe>(s.capture_commands()), 1u);
  // A key frame of `carried` / 8 bytes: a second on the link; four of it, 3 s at most.
  s.frame(encode::Codec::H264, 1, true, carried / 8);
  s.run();
  ASSERT_EQ(a.sent_frames.size(), 1u);
  ASSERT_EQ(b.sent_frames.size(), 1u);
  // At the target's rate the same key frame would take under 0.7 s, and 2.7 s would do.
  ASSERT_GT(g.target(), carried * 3 / 2);
  const Instant granted = s.clock.now();
  s.run_for(2700ms);
  a.data(Channel::KavroControl, R"({"t":"idr"})");
  s.run();
  EXPECT_EQ(count_commands<to_capture::Keyframe>(s.capture_commands()), 0u);
  s.run_for(granted + Duration(3s) - s.clock.now());
  a.data(Channel::KavroControl, R"({"t":"idr"})");
  s.run();
  EXPECT_EQ(count_commands<to_capture::Keyframe>(s.capture_commands()), 1u);
  EXPECT_GT(logs.sink().count(" cuts, 0 gaps, 1 lossy reports, 0 late feedback, 0 paused reports, 0 window resets, governor "), 0u);
}

TEST(Live, UplinkShareGrowsBackWhenAViewerLeaves) {
  Session s;
  ScriptedPeer& a = s.connect("a");
  s.clock.clock.advance(3s);
  ScriptedPeer& b = s.connect("b");
  const std::string best = R"({"t":"quality","preset":"native","maxBitrateKbps":100000,"maxFps":60})";
  a.data(Channel::KavroControl, best);
  b.data(Channel::KavroControl, best);
  s.run_for(1s);
  EXPECT_EQ(s.live->viewers()[0]->governor.uplink_share(), 50'000'000u);
  s.bye("b");
  s.run_for(1s);
  ASSERT_EQ(s.live->viewers().size(), 1u);
  EXPECT_EQ(s.live->viewers()[0]->governor.uplink_share(), 100'000'000u);
}

TEST(Live, AnInterfaceChangeAsksEveryViewerWithAPeerForAnIceRestart) {
  // The interface watcher's flag is taken once: each viewer with a peer gets one "host-ready"
  // of its own and the next passes send no more; nobody is ended.
  Session s;
  s.connect("a");
  s.clock.clock.advance(3s);
  s.connect("b");
  const std::size_t before = s.room->sent_of("host-ready").size();
  s.interfaces_changed = true;
  s.run();
  auto ready = s.room->sent_of("host-ready");
  ASSERT_EQ(ready.size(), before + 2);
  std::vector<std::string> to = {ready[before].get("to")->as_string(), ready[before + 1].get("to")->as_string()};
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"a", "b"}));
  s.run_for(1s);
  EXPECT_EQ(s.room->sent_of("host-ready").size(), before + 2);
  EXPECT_EQ(s.live->viewers().size(), 2u);
}

TEST(Live, LeasesControlAndRefusals) {
  fixture::Signer signer;
  Session s;
  ScriptedPeer& p = s.connect("v1");
  // Without control: input and gated records are refused and reported once per kind.
  p.data(Channel::KavroInput, R"({"t":"k","code":"KeyA","down":true,"seq":1,"tsUs":1})");
  p.data(Channel::KavroControl, R"({"t":"display","index":1})");
  p.data(Channel::KavroControl, R"({"t":"display","index":1})");
  s.run();
  auto events = s.service.of("host_event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("reason")->as_string(), "input");
  EXPECT_EQ(events[1].get("reason")->as_string(), "gated_control");
  // A replayed token is refused: the viewer is denied and leaves with "lease_expired".
  const std::string token = lease_token(signer, "v1", fingerprint('F'), "once");
  p.data(Channel::KavroControl, R"({"t":"lease","token":")" + token + R"("})");
  s.run();
  EXPECT_TRUE(s.live->roster().control_granted("v1"));
  p.data(Channel::KavroControl, R"({"t":"lease","token":")" + token + R"("})");
  s.run();
  events = s.service.of("host_event");
  EXPECT_EQ(events.back().get("reason")->as_string(), "jti_replayed");
  auto left = s.service.of("viewer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get("reason")->as_string(), "lease_expired");

  // A lease that is not renewed lapses after its length and the grace.
  Session t;
  ScriptedPeer& q = t.connect("v2");
  q.data(Channel::KavroControl, R"({"t":"lease","token":")" + lease_token(signer, "v2", fingerprint('F'), "j2") + R"("})");
  t.run();
  EXPECT_FALSE(t.run_for(58s));
  EXPECT_FALSE(t.run_for(3s));
  left = t.service.of("viewer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get("reason")->as_string(), "lease_expired");
  EXPECT_EQ(t.service.of("host_event").back().get("kind")->as_string(), "lease_expired");
}

TEST(Live, StatusEveryTwoSeconds) {
  Session s;
  s.connect("v1");
  s.run_for(2100ms);
  auto status = s.service.of("status");
  ASSERT_GE(status.size(), 1u);
  EXPECT_EQ(status.back().get("viewers")->as_u64(), 1u);
  EXPECT_EQ(status.back().get("preset")->as_string(), "auto");
}

// A frame handed over while the pass waits on the peers' sockets ends the wait (the scripted
// time stands still) and leaves in the next pass, for every peer; the same for the sleep of a
// pass without peers and for the other queues the pass drains.
TEST(Live, WorkHandedOverDuringTheWaitEndsIt) {
  Session s;
  ScriptedPeer& a = s.connect("a");
  s.clock.clock.advance(3s);
  ScriptedPeer& b = s.connect("b");
  s.frame(encode::Codec::H264, 1, true);
  s.run();
  ASSERT_EQ(a.sent_frames.size(), 1u);
  Instant before = s.clock.now();
  s.run();
  EXPECT_EQ(s.clock.now() - before, Duration(2ms));  // nothing handed over: the whole wait
  a.during_wait = [&] { s.frame(encode::Codec::H264, 2, false); };
  before = s.clock.now();
  const std::size_t b_polls = b.waits.size();
  s.run();
  EXPECT_EQ(s.clock.now(), before);
  EXPECT_EQ(b.waits.size(), b_polls + 1);  // b was still polled, and did not wait
  s.run();
  EXPECT_EQ(a.sent_frames.size(), 2u);
  EXPECT_EQ(b.sent_frames.size(), 2u);
  EXPECT_EQ(s.clock.now() - before, Duration(2ms));  // the flag does not outlive the pass

  // Without peers.
  s.bye("a");
  s.bye("b");
  s.run();
  ASSERT_TRUE(s.live->viewers().empty());
  struct Case {
    const char* what;
    std::function<void()> give;
  } cases[] = {
      {"worker", [&] { s.frame(encode::Codec::H264, 3, false); }},
      {"service", [&] { (void)s.from_service.try_send(FromService{ipc::Control{ipc::SasResult{true}}}); }},
      {"resolver", [&] { (void)s.from_resolver.try_send(FromResolver{"gone", std::string("a=candidate:x")}); }},
  };
  for (auto& c : cases) {
    s.clock.during_sleep = c.give;
    before = s.clock.now();
    s.run();
    EXPECT_EQ(s.clock.now(), before) << c.what;
    s.run();
    EXPECT_EQ(s.clock.now() - before, Duration(2ms)) << c.what;
  }
}

// The room's socket is read when the pass's wait ended on it, or when the last read left
// messages behind, and otherwise once every 100 ms; a pass that nothing woke does not touch
// it. An ended room's socket, which may read as ready for good, no longer ends waits.
TEST(Live, TheRoomIsReadWhenItsSocketHasSomething) {
  Session s(2, fixture::bundle_value(fixture::Signer()), nullptr, {}, nullptr, /*room_socket=*/true);
  s.run();
  std::size_t polls = s.room->polls;
  Instant before = s.clock.now();
  s.run(49);
  EXPECT_EQ(s.room->polls, polls);
  EXPECT_EQ(s.clock.now() - before, Duration(98ms));
  s.run_for(1s);
  EXPECT_EQ(s.room->polls, polls + 10);

  // Without peers: a message during the sleep ends it; the next pass reads it.
  s.clock.during_sleep = [&] { s.join("v1"); };
  before = s.clock.now();
  s.run();
  EXPECT_EQ(s.clock.now(), before);
  EXPECT_TRUE(s.live->viewers().empty());
  s.run();
  ASSERT_EQ(s.live->viewers().size(), 1u);
  s.clock.during_sleep = [&] { s.offer("v1"); };
  s.run(2);
  ASSERT_EQ(s.binder.bound.size(), 1u);
  ScriptedPeer& a = *s.binder.bound.back();

  // With a peer: a message during its read wait.
  s.clock.clock.advance(3s);  // joins closer together are refused
  a.during_wait = [&] { s.join("v2"); };
  before = s.clock.now();
  s.run();
  EXPECT_EQ(s.clock.now(), before);
  s.run();
  EXPECT_EQ(s.live->viewers().size(), 2u);
  polls = s.room->polls;
  s.run(10);
  EXPECT_LE(s.room->polls, polls + 1);

  // More than one pass's worth: the rest is read by the next pass without a wake.
  a.during_wait = [&] {
    for (int i = 0; i < 40; ++i) s.join("v2");
  };
  s.run(3);
  EXPECT_TRUE(s.room->inbox.empty());

  // The room closes with a live peer: the session goes on, and its socket reading as ready
  // does not cut the waits short.
  a.during_wait = [&] {
    s.room->inbox.emplace_back(client::IncomingClosed{1006, ""});
    s.room->ring();
  };
  s.run(2);
  ASSERT_TRUE(s.room->ended());
  ASSERT_FALSE(s.ended);
  s.room->ring();
  before = s.clock.now();
  s.run();
  EXPECT_EQ(s.clock.now() - before, Duration(2ms));
}

TEST(SystemClock, TheSleepOfAPassEndsWhenTheWakerTurnsReadable) {
  auto waker = common::queue::Waker::create();
  ASSERT_TRUE(waker);
  SystemClock clock;
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    waker->wake();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.sleep_until_woken(20s, waker->fd()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  t.join();
  waker->clear();
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.sleep_until_woken(20ms, waker->fd()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

}  // namespace
}  // namespace session::host::testing
