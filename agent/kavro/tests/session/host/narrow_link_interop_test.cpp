// A viewer behind a narrow link: a token bucket of 1 Mbit/s on the host's side of the viewer's
// link (in the test's private network), below a screen that keeps changing. The picture keeps
// moving, the streamer's rate settles under the link, and it climbs again once the link is
// wide again. The viewer is the aiortc room viewer, then the viewer page in headless Chromium.
#include "live_session.h"
#include "testing/setup/setup.h"

using namespace live_session;

namespace {

constexpr auto kStartUp = 90s;  // encoder probes and capture open, under the sanitizers on a busy machine
constexpr std::uint64_t kLinkKbps = 1000;
// Status events (one each 2 s) with the viewer's governor in them, per phase.
constexpr std::size_t kNarrowStatuses = 14;
// A moving picture through the narrow link: most frames announced are decoded, at a picture
// rate well clear of a slide show (the streamer settles at 15 frames a second there; under the
// sanitizers on a busy machine the aiortc viewer decodes 4-5 a second).
constexpr std::uint64_t kLeastPicturesPerSecond = 3;

// The bar, over a window measured in the same run.
void moving(std::uint64_t decoded, std::uint64_t announced, double seconds, const std::string& why) {
  EXPECT_GT(decoded * 2, announced) << decoded << " decoded of " << announced << "\n" << why;
  EXPECT_GE(double(decoded), double(kLeastPicturesPerSecond) * seconds)
      << decoded << " decoded in " << seconds << " s\n" << why;
}

bool has_peer(const Value& v) {
  return v.get("type") && v.get("type")->as_string() == "status" && v.get("targetKbps");
}

std::uint64_t median(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class NarrowLink : public LiveSession {
 protected:
  // Toward the viewer only; what waits longer than 300 ms in the bucket's queue is dropped.
  void narrow() {
    netns::must({"tc", "qdisc", "add", "dev", link_.a.interface, "root", "tbf", "rate",
                 std::to_string(kLinkKbps) + "kbit", "burst", "16kb", "latency", "300ms"});
  }
  std::size_t statuses() const { return std::size_t(std::count_if(events_->lines.begin(), events_->lines.end(), has_peer)); }
  std::unique_ptr<Events> events_;
};

TEST_F(NarrowLink, ThePictureKeepsMovingAndTheRateSettlesUnderTheLinkThenClimbsWhenItWidens) {
  x11::Xvfb display(1280, 720);
  rtc_interop::Child motion({"/usr/bin/env", "DISPLAY=" + display.display(), env("VELLMAR_PYTHON"),
                             env("VELLMAR_SOURCE_DIR") + "/testing/session/motion.py"});
  narrow();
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
                             << hold.last << "\n" << events.transcript() << log();

  const std::size_t before = std::count_if(events.lines.begin(), events.lines.end(), has_peer);
  drain(*v, hold);
  const Hold start = hold;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> sent;
  for (std::size_t n = 1; n <= kNarrowStatuses; ++n) {
    const Value* s = events.wait_for(has_peer, 60s, before + n);
    ASSERT_NE(s, nullptr) << events.transcript() << log();
    if (n > kNarrowStatuses / 2) sent.push_back(*s->get("bitrateKbps")->as_u64());
    drain(*v, hold);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t frames = hold.frames - start.frames, meta = hold.meta - start.meta;
  std::printf("narrow link: %llu pictures decoded of %llu frames announced; sent %llu kbit/s (median, second half)\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(meta),
              static_cast<unsigned long long>(median(sent)));
  ASSERT_GT(meta, 0u) << events.transcript();
  // Most frames the streamer sends get through whole and decode (a frozen picture decodes none).
  moving(frames, meta, seconds, events.transcript() + log());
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

// The viewer page (testing/viewer-page) in headless Chromium, as the page is watched: its
// browser's own RTCP and the page's picture feedback are what the streamer has to go by.
TEST_F(NarrowLink, TheViewerPageKeepsDecodingThroughIt) {
  namespace setup = vellmar::testing::setup;
  if (auto missing = setup::missing(setup::kBrowserDriver); !missing.empty()) GTEST_FAIL() << missing;
  ns_->default_route(link_.a.address());  // Chromium offers a host candidate only on that interface
  x11::Xvfb display(1280, 720);
  rtc_interop::Child motion({"/usr/bin/env", "DISPLAY=" + display.display(), env("VELLMAR_PYTHON"),
                             env("VELLMAR_SOURCE_DIR") + "/testing/session/motion.py"});
  narrow();
  auto host = streamer(display);
  events_ = std::make_unique<Events>(Events{*host, {}});
  ASSERT_NE(events_->wait("ready", kStartUp), nullptr) << events_->transcript() << log();

  // The page server holds the viewer-side secrets: the fixture's session key and signer seed.
  rtc_interop::Child pages(ns_->wrap({env("VELLMAR_PYTHON"), env("VELLMAR_SOURCE_DIR") + "/testing/viewer-page/serve.py"}));
  pages.write_line(R"({"room":")" + room_->url(room_path()) + R"(","sid":"sess-1","site":"site_a","machine":"mac-01",)" +
                   R"("sessionKey":")" + fixture::kSessionKey + R"(","seed":")" + seed_hex() + R"(","now":)" +
                   std::to_string(clock_now()) + R"(,"ctl":true,"iceServers":[],"timecode":null})");
  Events served{pages, {}};
  const Value* url = served.wait_for([](const Value& v) { return v.get("url") != nullptr; }, 60s);
  ASSERT_NE(url, nullptr) << "the page server did not come up";
  rtc_interop::Child driver(ns_->wrap({"/usr/bin/node", env("VELLMAR_SOURCE_DIR") + "/testing/browser/session_viewer.js",
                                       url->get("url")->as_string(), "--viewer", "v1"}));
  Events page{driver, {}};
  int id = 0;
  auto ask = [&](const std::string& body) -> const Value* {
    driver.write_line("{" + body + ",\"id\":" + std::to_string(++id) + "}");
    const Value* a = page.wait_for([&](const Value& v) { return v.get("id") && *v.get("id")->as_u64() == unsigned(id); }, 70s);
    return a && a->get("type")->as_string() != "error" ? a : nullptr;
  };
  ASSERT_NE(ask(R"("type":"wait","state":"live","ms":60000)"), nullptr) << page.transcript() << events_->transcript();
  ASSERT_NE(ask(R"("type":"wait","frames":2,"ms":60000)"), nullptr) << page.transcript() << events_->transcript();

  const auto t0 = std::chrono::steady_clock::now();
  const Value* first = ask(R"("type":"report")");
  ASSERT_NE(first, nullptr) << page.transcript();
  const std::uint64_t decoded0 = *first->get("framesDecoded")->as_u64(), meta0 = *first->get("meta")->as_u64();
  const std::size_t before = statuses();
  std::vector<std::uint64_t> sent;
  for (std::size_t n = 1; n <= kNarrowStatuses; ++n) {
    const Value* s = events_->wait_for(has_peer, 60s, before + n);
    ASSERT_NE(s, nullptr) << events_->transcript() << log();
    if (n > kNarrowStatuses / 2) sent.push_back(*s->get("bitrateKbps")->as_u64());
  }
  const Value* last = ask(R"("type":"report")");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(last, nullptr) << page.transcript();
  const std::uint64_t decoded = *last->get("framesDecoded")->as_u64() - decoded0, meta = *last->get("meta")->as_u64() - meta0;
  std::printf("narrow link, viewer page: %llu pictures decoded of %llu frames announced; sent %llu kbit/s\n",
              static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(meta),
              static_cast<unsigned long long>(median(sent)));
  ASSERT_GT(meta, 0u) << events_->transcript();
  moving(decoded, meta, seconds, events_->transcript() + log());
  EXPECT_LT(median(sent), kLinkKbps) << events_->transcript();

  driver.write_line(R"({"type":"finish"})");
  host->write_line(R"({"type":"kill"})");
  EXPECT_NE(events_->wait("exiting", 60s), nullptr) << events_->transcript();
}

}  // namespace
