// A viewer behind a narrow link: a token bucket of 1 Mbit/s on the host's side of the viewer's
// link (in the test's private network), below a screen that keeps changing. The picture keeps
// moving, the streamer's rate settles under the link, and it climbs again once the link is
// wide again.
#include "live_session.h"

using namespace live_session;

namespace {

constexpr auto kStartUp = 90s;  // encoder probes and capture open, under the sanitizers on a busy machine
constexpr std::uint64_t kLinkKbps = 1000;
// Status events (one each 2 s) with the viewer's governor in them, per phase.
constexpr std::size_t kNarrowStatuses = 14;

bool has_peer(const Value& v) {
  return v.get("type") && v.get("type")->as_string() == "status" && v.get("targetKbps");
}

// The viewer's hold counts so far: pictures decoded and frame meta records received.
struct Hold {
  std::uint64_t frames = 0, meta = 0;
};

// Reads what the viewer printed since the last call, keeping the latest hold counts.
void drain(rtc_interop::Child& v, Hold& hold) {
  for (pollfd p{v.out_fd(), POLLIN, 0}; ::poll(&p, 1, 0) > 0 && !v.eof(); p.revents = 0)
    for (const auto& line : v.read_lines()) {
      auto r = common::json::parse(line);
      if (!r || !r->get("progress") || r->get("progress")->as_string() != "hold") continue;
      hold.frames = *r->get("frames")->as_u64();
      hold.meta = *r->get("meta")->as_u64();
    }
}

std::uint64_t median(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class NarrowLink : public LiveSession {};

TEST_F(NarrowLink, ThePictureKeepsMovingAndTheRateSettlesUnderTheLinkThenClimbsWhenItWidens) {
  x11::Xvfb display(1280, 720);
  rtc_interop::Child motion({"/usr/bin/env", "DISPLAY=" + display.display(), env("VELLMAR_PYTHON"),
                             env("VELLMAR_SOURCE_DIR") + "/testing/session/motion.py"});
  // Toward the viewer only; what waits longer than 300 ms in the bucket's queue is dropped.
  netns::must({"tc", "qdisc", "add", "dev", link_.a.interface, "root", "tbf", "rate", std::to_string(kLinkKbps) + "kbit",
               "burst", "16kb", "latency", "300ms"});
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();

  // Picture feedback for every frame, as the viewer page gives it, beside aiortc's own RTCP.
  auto v = viewer("v1", "good", {"--frames", "2", "--hold", "600", "--until-told", "--tick", "--feedback"});
  Hold hold;
  // The hold starts after the first pictures; its first tick says so.
  for (auto end = std::chrono::steady_clock::now() + 60s; hold.frames == 0 && std::chrono::steady_clock::now() < end;) {
    pollfd p{v->out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) drain(*v, hold);
    if (v->eof()) break;
  }
  ASSERT_GT(hold.frames, 0u) << "the viewer never decoded a picture through the narrow link\n"
                             << events.transcript() << log();

  const std::size_t before = std::count_if(events.lines.begin(), events.lines.end(), has_peer);
  const Hold start = hold;
  std::vector<std::uint64_t> sent;
  for (std::size_t n = 1; n <= kNarrowStatuses; ++n) {
    const Value* s = events.wait_for(has_peer, 60s, before + n);
    ASSERT_NE(s, nullptr) << events.transcript() << log();
    if (n > kNarrowStatuses / 2) sent.push_back(*s->get("bitrateKbps")->as_u64());
    drain(*v, hold);
  }
  const std::uint64_t frames = hold.frames - start.frames, meta = hold.meta - start.meta;
  std::printf("narrow link: %llu pictures decoded of %llu frames announced; sent %llu kbit/s (median, second half)\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(meta),
              static_cast<unsigned long long>(median(sent)));
  ASSERT_GT(meta, 0u) << events.transcript();
  // Most frames the streamer sends get through whole and decode (a frozen picture decodes none).
  EXPECT_GE(frames * 2, meta) << frames << " decoded of " << meta << "\n" << events.transcript() << log();
  EXPECT_LT(median(sent), kLinkKbps) << events.transcript();

  // The link widens: the governor climbs well past what the narrow link carried.
  netns::must({"tc", "qdisc", "del", "dev", link_.a.interface, "root"});
  const Value* wide = events.wait_for(
      [](const Value& s) { return has_peer(s) && *s.get("targetKbps")->as_u64() >= 3 * kLinkKbps; }, 90s);
  EXPECT_NE(wide, nullptr) << events.transcript() << log();
  drain(*v, hold);
  const Hold widened = hold;
  ASSERT_NE(events.wait_for(has_peer, 60s, std::count_if(events.lines.begin(), events.lines.end(), has_peer) + 2), nullptr);
  drain(*v, hold);
  EXPECT_GT(hold.frames, widened.frames) << "pictures keep coming on the wide link";

  v->write_line("stop");
  std::optional<Value> report;
  for (auto end = std::chrono::steady_clock::now() + 60s; !report && !v->eof() && std::chrono::steady_clock::now() < end;) {
    pollfd p{v->out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    for (const auto& line : v->read_lines())
      if (auto r = common::json::parse(line); r && r->is_object() && !r->get("progress")) report = std::move(*r);
  }
  ASSERT_TRUE(report) << "no report from the viewer";
  EXPECT_TRUE(report->get("error") && report->get("error")->is_null()) << common::json::write(*report);
  host->write_line(R"({"type":"kill"})");
  EXPECT_NE(events.wait("exiting", 60s), nullptr) << events.transcript();
}

}  // namespace
