// Whole sessions in memory around viewers that go without a word or misbehave: the seats of
// viewers that never connect, the keys of a controller that vanished, two controllers'
// clipboards, the relay of pointer positions, the reports of refused room frames and what a
// flood of ids that never joined leaves behind.
// GCC 12 at -O2 reports the members of a moved variant (a room frame, an input item) as
// maybe uninitialized when it holds another alternative (a false positive of its variant
// analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "clipboard/feature.h"
#include "common/base64.h"
#include "common/log.h"
#include "harness.h"
#include "platform/fake/fake_backend.h"
#include "session/host/input_route.h"

namespace session::host::testing {
namespace {

using common::json::Value;
namespace pe = transport::rtc::peer_event;

std::string lease(const fixture::Signer& s, const std::string& viewer) {
  const std::string token = s.token(
      R"({"alg":"EdDSA","kid":"k1"})",
      R"({"iss":"vellmar-api","aud":"kavro-host","role":"viewer","site":"site_a","machine":"mac-01","sid":"sess-1","viewer":")" +
          viewer + R"(","ctl":true,"fp":")" + fingerprint('F') + R"(","iat":1700000000,"exp":1700000060,"jti":"j-)" +
          viewer + R"("})");
  return R"({"t":"lease","token":")" + token + R"("})";
}

// A lease record whose token is fresh `at` into the session; `n` makes its jti unique.
std::string fresh_lease(const fixture::Signer& s, const std::string& viewer, Duration at, int n) {
  const auto iat = 1'700'000'000 + std::chrono::duration_cast<std::chrono::seconds>(at).count();
  const std::string token = s.token(
      R"({"alg":"EdDSA","kid":"k1"})",
      R"({"iss":"vellmar-api","aud":"kavro-host","role":"viewer","site":"site_a","machine":"mac-01","sid":"sess-1","viewer":")" +
          viewer + R"(","ctl":true,"fp":")" + fingerprint('F') + R"(","iat":)" + std::to_string(iat) + R"(,"exp":)" +
          std::to_string(iat + 60) + R"(,"jti":"j-)" + viewer + "-" + std::to_string(n) + R"("})");
  return R"({"t":"lease","token":")" + token + R"("})";
}

fixture::Value with_max_viewers(std::uint64_t n) {
  auto b = fixture::bundle_value(fixture::Signer());
  for (auto& m : b.as_object())
    if (m.first == "enablement") fixture::put(m.second, "maxViewers", Value(n));
  return b;
}

std::vector<Value> of_kind(const RecordedService& service, std::string_view kind) {
  std::vector<Value> out;
  for (auto& e : service.of("host_event"))
    if (e.get("kind")->as_string() == kind) out.push_back(std::move(e));
  return out;
}

// Connects a viewer and has its lease (with control) verified.
ScriptedPeer& controller(Session& s, const fixture::Signer& signer, const std::string& id) {
  ScriptedPeer& p = s.connect(id);
  p.data(Channel::KavroControl, lease(signer, id));
  s.run();
  EXPECT_TRUE(s.live->roster().control_granted(id));
  return p;
}

TEST(LiveViewers, ViewersThatNeverConnectGiveTheirSeatsBackWhenTheirFirstLeaseLapses) {
  // Two seats: one viewer never offers, one vanishes after its answer. Neither ever proves a
  // lease, so each goes as a lapsed lease would. (One whose peer cannot be bound goes at once:
  // Live.AViewerWhosePeerCannotBeBoundIsEndedAtOnce.)
  Session s(4, with_max_viewers(2));
  const std::vector<std::string> ids = {"silent", "vanished"};
  const Instant first = s.clock.now();
  for (const auto& id : ids) {
    s.join(id);
    s.run();
    if (id != "silent") {
      s.offer(id);
      s.run();
    }
    s.run_for(3s);  // past the join spacing
  }
  ASSERT_EQ(s.live->viewers().size(), 2u);
  ASSERT_EQ(s.binder.bound.size(), 1u);  // the vanished one's peer
  s.join("late");
  s.run();
  ASSERT_EQ(of_kind(s.service, "join_refused").size(), 1u);  // all seats taken, for now

  // Lease 30 s plus the 30 s grace from each admission.
  ASSERT_FALSE(s.run_for(first + 59s - s.clock.now()));
  EXPECT_TRUE(s.service.of("viewer_left").empty()) << "nobody goes before the grace has passed";
  ASSERT_FALSE(s.run_for(10s));
  auto left = s.service.of("viewer_left");
  ASSERT_EQ(left.size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(left[i].get("viewer")->as_string(), ids[i]);
    EXPECT_EQ(left[i].get("reason")->as_string(), "lease_expired");
  }
  EXPECT_EQ(of_kind(s.service, "lease_expired").size(), 2u);
  EXPECT_TRUE(s.live->viewers().empty());
  EXPECT_FALSE(s.live->capture_running());
  EXPECT_TRUE(s.live->idle_since());
  EXPECT_TRUE(s.binder.bound[0]->closed);
  ASSERT_FALSE(s.run_for(2s));
  EXPECT_EQ(s.service.of("status").back().get("viewers")->as_u64(), 0u);

  // The room has the seats back: the next viewer gets in.
  s.join("late");
  s.run();
  ASSERT_EQ(s.live->viewers().size(), 1u);
  EXPECT_EQ(of_kind(s.service, "join_refused").size(), 1u);
}

// A session whose input goes through the real input route, read as the input thread reads it.
struct RealInput {
  static std::unique_ptr<RealInput> make() { return std::unique_ptr<RealInput>(new RealInput(input_queue(256))); }

  // Shift, Control, Q and the main button down.
  void press(ScriptedPeer& p) {
    for (const char* code : {"ShiftLeft", "ControlLeft", "KeyQ"})
      p.data(Channel::KavroInput, std::string(R"({"t":"k","code":")") + code + R"(","down":true,"seq":1,"tsUs":1})");
    p.data(Channel::KavroInput, R"({"t":"b","button":0,"down":true,"seq":2,"tsUs":2})");
    s.run();
  }
  // The input thread's events so far.
  std::vector<input::InputEvent> taken() {
    std::vector<input::InputEvent> out;
    while (auto item = feed.next(std::chrono::milliseconds(0)))
      if (auto* e = std::get_if<to_input::Events>(&*item)) out.insert(out.end(), e->events.begin(), e->events.end());
    return out;
  }
  std::size_t releases() {
    std::size_t n = 0;
    for (const auto& ev : taken()) {
      const auto* k = std::get_if<input::Key>(&ev);
      const auto* b = std::get_if<input::Button>(&ev);
      n += (k && !k->down) || (b && !b->down);
    }
    return n;
  }

  InputSender tx;
  InputFeed feed;
  QueuedInput route;
  Session s;
  fixture::Signer signer;

 private:
  explicit RealInput(std::pair<InputSender, InputFeed> q)
      : tx(std::move(q.first)), feed(std::move(q.second)), route(tx),
        s(2, fixture::bundle_value(fixture::Signer()), nullptr, {}, &route) {}
};

TEST(LiveViewers, AControllerThatVanishedHoldsNoKeys) {
  struct Case {
    const char* name;
    std::function<void(Session&, ScriptedPeer&)> vanish;
  } cases[] = {
      {"its link went down", [](Session& s, ScriptedPeer& p) {
         p.events.push_back(pe::IceState{transport::rtc::IceLink::Down, false});
         s.run();
       }},
      {"it went silent for 5 s", [](Session& s, ScriptedPeer&) { ASSERT_FALSE(s.run_for(5100ms)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = RealInput::make();
    ScriptedPeer& p = controller(h->s, h->signer, "c");
    h->press(p);
    EXPECT_EQ(h->releases(), 0u);
    c.vanish(h->s, p);
    EXPECT_EQ(h->releases(), 4u);
    EXPECT_EQ(h->s.live->viewers().size(), 1u) << "the viewer itself stays for its link's hold";
    // Back, it presses again, and its new presses are its own to release.
    h->press(p);
    h->s.bye("c");
    h->s.run();
    EXPECT_EQ(h->releases(), 4u);
  }
  // A controller that keeps talking (pings) keeps holding.
  auto h = RealInput::make();
  ScriptedPeer& p = controller(h->s, h->signer, "c");
  h->press(p);
  for (int i = 0; i < 8; ++i) {
    p.data(Channel::KavroFeedback, R"({"t":"ping","id":1,"tUs":5})");
    ASSERT_FALSE(h->s.run_for(1s));
  }
  EXPECT_EQ(h->releases(), 0u);
}

TEST(LiveViewers, EachControllersClipboardIsItsOwn) {
  platform::fake::ScopedFake fake;
  auto feature = std::make_unique<clipboard::ClipboardFeature>();
  SessionHandle handle;
  ASSERT_TRUE(feature->start(handle));
  std::vector<std::unique_ptr<Feature>> features;
  features.push_back(std::move(feature));
  Session s(2, fixture::bundle_value(fixture::Signer()), nullptr, std::move(features));
  fixture::Signer signer;
  ScriptedPeer& a = controller(s, signer, "a");
  s.clock.clock.advance(3s);
  ScriptedPeer& b = controller(s, signer, "b");
  const std::string text(20'000, 'a');
  auto chunk = [&](std::uint32_t i, std::uint64_t seq, std::string data, std::uint64_t total = 20'000) {
    return R"({"t":"clip","dir":"to-host","fmt":"text","seq":)" + std::to_string(seq) + R"(,"chunk":)" +
           std::to_string(i) + R"(,"chunks":2,"totalBytes":)" + std::to_string(total) + R"(,"data":")" +
           common::base64::encode_std(data) + R"("})";
  };
  // B's stray chunk under A's number, and B's own transfer between A's two chunks.
  a.data(Channel::KavroControl, chunk(0, 7, text.substr(0, 16384)));
  s.run();
  b.data(Channel::KavroControl, chunk(1, 7, "junk"));
  b.data(Channel::KavroControl, chunk(0, 8, std::string(16384, 'b'), 16390));
  s.run();
  a.data(Channel::KavroControl, chunk(1, 7, text.substr(16384)));
  s.run();
  auto& pb = fake->fake_pasteboard;
  auto pasted = [&] {
    std::lock_guard g(pb.m);
    auto it = pb.data.find(platform::kPasteboardString);
    return it == pb.data.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  };
  for (int i = 0; i < 6000 && pasted() != text; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pasted(), text) << "A's transfer reached the pasteboard";
  // B's own refusal is reported (for B); A's transfer raised none.
  ASSERT_FALSE(s.run_for(100ms));
  auto audits = of_kind(s.service, "clipboard_audit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].get("reason")->as_string(), "malformed_message");
  s.live->features()[0]->stop();
}

TEST(LiveViewers, OnlyAdmittedPointerMovesAreRelayedAtMostOneAFrame) {
  auto h = RealInput::make();
  Session& s = h->s;
  ScriptedPeer& c = controller(s, h->signer, "c");
  s.clock.clock.advance(3s);
  ScriptedPeer& w = s.connect("w");
  // 40,000 moves in 4.4 s, far beyond the input budget.
  const Instant from = s.clock.now();
  int sent = 0;
  while (sent < 40'000) {
    for (int i = 0; i < 20 && sent < 40'000; ++i, ++sent)
      c.data(Channel::KavroInput, R"({"t":"m","x":0.)" + std::to_string(sent % 10) + R"(,"y":0.5,"seq":1,"tsUs":1})");
    s.run();
  }
  const double seconds = std::chrono::duration<double>(s.clock.now().since(from)).count();
  ASSERT_LT(seconds, 5.0);
  const std::size_t admitted = h->taken().size();
  auto vpos = [&] {
    std::vector<Value> out;
    for (const auto& t : w.texts(Channel::KavroCursor))
      if (auto v = common::json::parse(t); v && v->get("t")->as_string() == "vpos") out.push_back(std::move(*v));
    return out;
  };
  const std::size_t relayed = vpos().size();
  EXPECT_LE(relayed, admitted);
  EXPECT_LE(relayed, std::size_t(seconds * 60) + 2);
  EXPECT_GE(relayed, std::size_t(seconds * 30));
  // Two quick moves after a pause: both admitted, and the later one is where the others
  // last see the pointer.
  ASSERT_FALSE(s.run_for(1s));
  c.data(Channel::KavroInput, R"({"t":"m","x":0.1,"y":0.2,"seq":1,"tsUs":7})");
  c.data(Channel::KavroInput, R"({"t":"m","x":0.25,"y":0.75,"seq":2,"tsUs":8})");
  ASSERT_FALSE(s.run_for(50ms));
  auto last = vpos();
  ASSERT_GE(last.size(), relayed + 2);
  EXPECT_EQ(*last.back().get("x")->as_f64(), 0.25);
  EXPECT_EQ(*last.back().get("y")->as_f64(), 0.75);
  EXPECT_EQ(last.back().get("viewer")->as_string(), "c");
  EXPECT_TRUE(c.texts(Channel::KavroCursor).empty()) << "a sender is not told its own pointer";
}

TEST(LiveViewers, RefusedRoomFramesAreReportedOncePerViewerAndReason) {
  Session s;
  s.join("gone");
  s.run();
  s.bye("gone");
  s.run();
  const std::string candidate = R"(,"fromRole":"viewer","candidate":"candidate:1 1 udp 1 198.51.100.7 5000 typ host","sdpMid":"0","sdpMLineIndex":0})";
  for (int i = 0; i < 2000; ++i) s.room->text(R"({"type":"candidate","from":"gone")" + candidate);
  for (int i = 0; i < 50; ++i) s.room->text(R"({"type":"candidate","from":"stranger")" + candidate);
  ASSERT_FALSE(s.run(100));
  ASSERT_TRUE(s.room->inbox.empty());
  auto rejected = of_kind(s.service, "jwt_rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].get("viewer")->as_string(), "gone");
  EXPECT_EQ(rejected[0].get("reason")->as_string(), "unknown_viewer");
  EXPECT_EQ(rejected[1].get("viewer")->as_string(), "stranger");
  // Once back in the session and gone again, a viewer's refusals are news again.
  s.run_for(3s);
  s.join("gone");
  s.run();
  s.bye("gone");
  s.room->text(R"({"type":"candidate","from":"gone")" + candidate);
  s.run();
  EXPECT_EQ(of_kind(s.service, "jwt_rejected").size(), 3u);
}

TEST(LiveViewers, AnIdShownShortNeverReadsAsAnotherViewersId) {
  // A joined viewer, then a refusal of an id that shortened or cleaned would read as its id:
  // the event gives the stranger's id whole or not at all, the log line marks what it shows.
  const std::string v64(64, 'v');
  struct Case {
    const char* what;
    std::string joined, stranger;
    bool budget;  // refused for the encoder budget at its join, else a frame from an unknown id
    const char* logged;
  } cases[] = {
      {"one byte longer", v64, v64 + "x", false, "\u2026(65 bytes)"},
      {"a control byte more", v64.substr(1), v64.substr(1) + "\x01", false, "\u2026(64 bytes)"},
      {"one byte longer, at the join", v64, v64 + "x", true, "\u2026(65 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::log::ScopedCapture log(common::log::Level::Info);
    Session s(1);
    s.join(c.joined);
    s.run();
    ASSERT_EQ(s.live->viewers().size(), 1u);
    std::string from;
    common::json::write_string(from, c.stranger);
    if (c.budget) {
      s.clock.clock.advance(3s);  // past the join spacing
      s.room->text(R"({"type":"viewer-join","viewer":)" + from + R"(,"sid":"sess-1","ctl":true})");
    } else {
      s.room->text(R"({"type":"candidate","from":)" + from +
                   R"(,"fromRole":"viewer","candidate":"candidate:1 1 udp 1 198.51.100.7 5000 typ host","sdpMid":"0","sdpMLineIndex":0})");
    }
    ASSERT_FALSE(s.run());
    auto events = of_kind(s.service, c.budget ? "join_refused" : "jwt_rejected");
    ASSERT_EQ(events.size(), 1u);
    if (const auto* named = events[0].get("viewer")) {
      EXPECT_EQ(named->as_string(), c.stranger);
    }
    for (const auto& l : log.sink().lines()) {
      if (l.message.find("refused") == std::string::npos && l.message.find("denied") == std::string::npos) continue;
      EXPECT_EQ(l.message.find(" " + c.joined + " "), std::string::npos) << l.message;
      EXPECT_EQ(l.message.find(" " + c.joined + ","), std::string::npos) << l.message;
      EXPECT_NE(l.message.find(c.logged), std::string::npos) << l.message;
    }
    EXPECT_EQ(s.live->viewers().size(), 1u);
  }
}

TEST(LiveViewers, TheCountOfIdsThatNeverJoinedIsWrittenWhenTheSessionEndsBeforeItsWindow) {
  Session s;
  const std::string candidate = R"(","fromRole":"viewer","candidate":"candidate:1 1 udp 1 198.51.100.7 5000 typ host","sdpMid":"0","sdpMLineIndex":0})";
  for (int i = 0; i < 5; ++i) s.room->text(R"({"type":"candidate","from":"s)" + std::to_string(i) + candidate);
  common::log::ScopedCapture log(common::log::Level::Info);
  ASSERT_FALSE(s.run_for(2s));
  ASSERT_EQ(of_kind(s.service, "jwt_rejected").size(), 1u);
  (void)s.from_service.try_send(FromService{ipc::Control{ipc::Kill{}}});
  ASSERT_TRUE(s.run());
  auto rejected = of_kind(s.service, "jwt_rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].get("viewer")->as_string(), "s0");
  // The event has the members of a host event and no more; the count is the log's.
  EXPECT_EQ(common::json::write(rejected[1]),
            R"({"type":"host_event","sid":"sess-1","kind":"jwt_rejected","reason":"unknown_viewer"})");
  EXPECT_EQ(log.sink().count("kavro: 4 more viewers that never joined were denied (unknown_viewer) over 2 s"), 1u);
}

TEST(LiveViewers, AFloodOfIdsThatNeverJoinedLeavesBoundedRecordsAndACountPerWindow) {
  // A viewer holds the one seat while, for five minutes, 300 frames a second come from ids
  // that never joined (one in a hundred 30,000 bytes long) and 100 joins a second are refused.
  common::log::ScopedCapture log(common::log::Level::Info);
  Session s(2, with_max_viewers(1));
  const Instant born = s.clock.now();
  fixture::Signer signer;
  ScriptedPeer& v = s.connect("v");
  int leases = 0;
  auto renew = [&] {
    v.data(Channel::KavroControl, fresh_lease(signer, "v", s.clock.now().since(born), leases++));
    s.run();
  };
  renew();
  ASSERT_TRUE(s.live->roster().control_granted("v"));
  const std::size_t lines_before = s.service.lines.size();

  const std::string candidate = R"(","fromRole":"viewer","candidate":"candidate:1 1 udp 1 198.51.100.7 5000 typ host","sdpMid":"0","sdpMLineIndex":0})";
  auto from = [&](const std::string& id) { s.room->text(R"({"type":"candidate","from":")" + id + candidate); };
  std::size_t unknown = 0, joins = 0, most = 0;
  std::string last_short;
  const Instant start = s.clock.now();
  for (int round = 0; s.clock.now().since(start) < 5min; ++round) {
    for (int i = 0; i < 6; ++i, ++unknown) {
      std::string id = "u" + std::to_string(unknown);
      if (unknown % 100 == 99)
        id += std::string(30'000, 'x');
      else
        last_short = id;
      from(id);
    }
    from(last_short);  // the same id again: no news
    for (int i = 0; i < 2; ++i) s.join("j" + std::to_string(joins++));
    if (round % 1000 == 999) renew();
    ASSERT_FALSE(s.run());
    s.clock.clock.advance(18ms);
    most = std::max(most, s.live->denial_reports().strangers());
  }
  ASSERT_TRUE(s.room->inbox.empty());
  EXPECT_EQ(most, DenialReports::kStrangers) << "held ids are capped";
  EXPECT_EQ(s.live->viewers().size(), 1u);
  EXPECT_TRUE(s.live->roster().control_granted("v"));

  // Ten quiet minutes later nothing of those ids is held any more.
  for (int i = 0; i < 44; ++i) {
    s.clock.clock.advance(15s);
    renew();
    ASSERT_FALSE(s.run(2));
  }
  EXPECT_EQ(s.live->denial_reports().strangers(), 0u);
  ASSERT_EQ(s.live->viewers().size(), 1u);

  (void)s.from_service.try_send(FromService{ipc::Control{ipc::Kill{}}});
  ASSERT_TRUE(s.run());

  // Every such id is in the reports once: as the first of its reason in a window (its event
  // names it when it is short enough to give whole), or in that window's count, which the
  // log line gives and the window's event of its reason stands for. No line carries a long
  // id, and every event has a host event's members only.
  std::map<std::string, std::uint64_t> events_of, counted, count_lines;
  std::size_t host_events = 0;
  for (std::size_t i = lines_before; i < s.service.lines.size(); ++i) {
    const std::string& line = s.service.lines[i];
    auto e = common::json::parse(line);
    ASSERT_TRUE(e);
    if (e->get("type")->as_string() != "host_event") continue;
    EXPECT_LE(line.size(), 256u) << line.substr(0, 256);
    ++host_events;
    for (const auto& [name, value] : e->as_object()) {
      (void)value;
      EXPECT_TRUE(name == "type" || name == "sid" || name == "kind" || name == "viewer" || name == "reason") << line;
    }
    if (const auto* viewer = e->get("viewer")) {
      EXPECT_LE(viewer->as_string().size(), kShownIdBytes);
    }
    const std::string reason = e->get("reason")->as_string();
    ++events_of[reason];
    EXPECT_EQ(e->get("kind")->as_string(), reason == "unknown_viewer" ? "jwt_rejected" : "join_refused") << line;
  }
  for (const auto& l : log.sink().lines()) {
    std::uint64_t n = 0;
    char why[32] = {};
    if (std::sscanf(l.message.c_str(), "kavro: %" SCNu64 " more viewers that never joined were denied (%31[a-z_])", &n,
                    why) == 2) {
      counted[why] += n;
      ++count_lines[why];
    }
  }
  const std::uint64_t first_unknown = events_of["unknown_viewer"] - count_lines["unknown_viewer"];
  const std::uint64_t first_joins = events_of["too_many_viewers"] - count_lines["too_many_viewers"];
  EXPECT_EQ(first_unknown + counted["unknown_viewer"], unknown);
  EXPECT_EQ(first_joins + counted["too_many_viewers"], joins);
  // At most an event for the first and one for the rest per reason and window of 10 s.
  EXPECT_LE(host_events, 2u * 2u * (5 * 6 + 1));
  EXPECT_GE(count_lines["unknown_viewer"], 29u);
  EXPECT_EQ(count_lines["unknown_viewer"], first_unknown);
  // The log: a warning per report, and no line grows with an id.
  EXPECT_LE(log.sink().count("kavro: viewer denied: "), 2u * (5 * 6 + 1));
  for (const auto& l : log.sink().lines()) EXPECT_LE(l.message.size(), 400u) << l.message.substr(0, 400);

  // The viewer that joined kept its seat and its own events.
  auto left = s.service.of("viewer_left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get("viewer")->as_string(), "v");
  EXPECT_EQ(left[0].get("reason")->as_string(), "kill");
  EXPECT_TRUE(of_kind(s.service, "lease_expired").empty());
}

}  // namespace
}  // namespace session::host::testing
