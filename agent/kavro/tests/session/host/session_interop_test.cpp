// A whole session: vellmar-kavro under Xvfb with the loopback room of testing/room and an
// aiortc viewer in a network namespace of its own, going the whole road from join to bye.
#include "live_session.h"

using namespace live_session;

namespace {

TEST_F(LiveSession, AViewerGoesTheWholeRoad) {
  x11::Xvfb display(640, 480);
  auto host = streamer(display);
  Events events{*host, {}};
  const Value* ready = events.wait("ready", 30s);
  ASSERT_NE(ready, nullptr) << events.transcript() << log();
  EXPECT_EQ(ready->get("displays")->as_u64(), 1u);

  auto v = viewer("v1");
  const Value* joined = events.wait("viewer_joined", 40s);
  ASSERT_NE(joined, nullptr) << events.transcript() << log();
  EXPECT_EQ(joined->get("codec")->as_string(), "h264");
  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");

  std::string report_line;
  for (int i = 0; i < 100 && report_line.empty(); ++i) {
    pollfd p{v->out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0)
      for (auto& l : v->read_lines()) report_line = l;
  }
  auto report = common::json::parse(report_line);
  ASSERT_TRUE(report.ok()) << report_line;
  EXPECT_TRUE(report->get("error")->is_null()) << report_line;
  EXPECT_TRUE(report->get("macOk")->as_bool()) << report_line;
  EXPECT_EQ(report->get("hello")->get("codec")->as_string(), "h264") << report_line;
  EXPECT_FALSE(report->get("leaseOk")->is_null()) << report_line;
  EXPECT_TRUE(report->get("pong")->as_bool()) << report_line;
  EXPECT_GE(*report->get("frames")->as_u64(), 10u) << report_line;
  EXPECT_GE(*report->get("meta")->as_u64(), 10u) << report_line;
  EXPECT_TRUE(report->get("firstKey")->as_bool()) << report_line;

  // The viewer's pointer move reached the X server: (0.25, 0.75) of 640×480.
  Display* dpy = XOpenDisplay(display.display().c_str());
  ASSERT_NE(dpy, nullptr);
  Window root_w, child_w;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root_w, &child_w, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  EXPECT_NEAR(rx, 160, 1);
  EXPECT_NEAR(ry, 359, 1);

  host->write_line(R"({"type":"kill"})");
  const Value* exiting = events.wait("exiting", 20s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
  EXPECT_EQ(exiting->get("reason")->as_string(), "kill");
}

TEST_F(LiveSession, TheRoomRefusingTheHostToken) {
  // 401 with an authentication code ends at once; 403 is retried like any failure.
  struct Case {
    int status;
    std::size_t attempts;
    const char* line;
  };
  for (const Case c : {Case{401, 1, "kavro: the room refused this bundle (TokenExpired)"},
                       Case{403, 5, "kavro: dial attempt 5 failed"}}) {
    ASSERT_TRUE(room_->command(R"({"op":"handshake","status":)" + std::to_string(c.status) +
                               R"(,"headers":[["x-kavro-error","token_expired"]]})"));
    x11::Xvfb display(320, 240);
    auto host = streamer(display);
    Events events{*host, {}};
    const Value* exiting = events.wait("exiting", 60s);
    ASSERT_NE(exiting, nullptr) << events.transcript() << log();
    EXPECT_EQ(exiting->get("code")->as_u64(), 14u) << c.status;
    EXPECT_EQ(exiting->get("reason")->as_string(), "error");
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    std::size_t refused = 0;
    while (room_->wait_event("refused", 100ms)) ++refused;
    EXPECT_EQ(refused, c.attempts) << c.status;
    std::filesystem::remove_all(root_ / "logs");
  }
}

TEST_F(LiveSession, ASecondViewerTooSoonIsRefused) {
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 30s), nullptr) << events.transcript() << log();
  // The room hands the host both joins together, so that the second follows the first by far
  // less than the gap the host asks for, however long a busy machine takes to start or wake
  // the viewers.
  ASSERT_TRUE(room_->command(R"({"op":"hold_joins","count":2})"));
  auto first = viewer("v1", "good", {"--join-when-told"});
  auto second = viewer("v2", "good", {"--join-when-told"});
  for (auto* v : {first.get(), second.get()}) {
    bool ready = false;
    for (int i = 0; i < 1200 && !ready && !v->eof(); ++i) {
      pollfd p{v->out_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0)
        for (auto& l : v->read_lines()) ready = ready || l.find("ready to join") != std::string::npos;
    }
    ASSERT_TRUE(ready) << "a viewer never got ready to join";
  }
  first->write_line("join");
  second->write_line("join");
  const Value* refused = events.wait("host_event", 40s);
  ASSERT_NE(refused, nullptr) << events.transcript() << log();
  EXPECT_EQ(refused->get("kind")->as_string(), "join_refused");
  EXPECT_EQ(refused->get("reason")->as_string(), "join_too_soon");
  ASSERT_NE(events.wait("viewer_left", 60s), nullptr) << events.transcript() << log();
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

TEST_F(LiveSession, LeasesThatAreRefused) {
  // A token bound to another DTLS fingerprint, and a good token sent again: each ends the
  // viewer after its denial with "lease_expired", in its "bye" and in "viewer_left", the word
  // the page and the service know; the denial's host event and log line name the check the
  // token failed.
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 30s), nullptr) << events.transcript() << log();
  struct Case {
    const char* viewer;
    const char* mode;
    const char* kind;
    const char* reason;
  };
  std::size_t n = 0;
  for (const Case c : {Case{"w1", "wrong-fp", "fp_mismatch", "fp_mismatch"},
                       Case{"w2", "replay", "jwt_rejected", "jti_replayed"}}) {
    if (n++ > 0) std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
    auto v = viewer(c.viewer, c.mode);
    const Value* left = events.wait("viewer_left", 60s, n);
    ASSERT_NE(left, nullptr) << events.transcript() << log();
    EXPECT_EQ(left->get("viewer")->as_string(), c.viewer);
    EXPECT_EQ(left->get("reason")->as_string(), "lease_expired");
    const Value* denied = events.wait("host_event", 5s, n);
    ASSERT_NE(denied, nullptr) << events.transcript();
    EXPECT_EQ(denied->get("kind")->as_string(), c.kind);
    EXPECT_EQ(denied->get("reason")->as_string(), c.reason);
    Value r;
    ASSERT_TRUE(report_of(*v, r)) << c.viewer << "\n" << events.transcript() << log();
    const Value* bye = r.get("byeReason");
    EXPECT_TRUE(bye && bye->is_string() && bye->as_string() == "lease_expired") << common::json::write(r);
    EXPECT_NE(log().find(std::string("kavro: viewer denied: ") + c.viewer + " " + c.reason), std::string::npos) << log();
    EXPECT_TRUE(r.get("error") && r.get("error")->is_null()) << common::json::write(r);
  }
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

TEST_F(LiveSession, ViewersComingAndGoingNeverEndTheSession) {
  // Each arrival starts the capture that the departure before it paused. As many arrivals as
  // the host lets in (ten joins in five minutes), turned away or watching, leave the session
  // running, and every start gives back to the X server what it took: once the last capture
  // has closed, the server has the clients it had after the first viewer, who opened
  // everything a viewer opens (its input too), had left.
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 30s), nullptr) << events.transcript() << log();
  const char* const modes[] = {"good", "replay", "wrong-fp"};
  std::size_t first = 0;
  for (std::size_t i = 1; i <= 10; ++i) {
    if (i > 1) std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
    auto v = viewer("a" + std::to_string(i), modes[(i - 1) % 3], {"--frames", "2"});
    ASSERT_NE(events.wait("viewer_left", 60s, i), nullptr) << "arrival " << i << "\n" << events.transcript() << log();
    Value r;
    ASSERT_TRUE(report_of(*v, r)) << "arrival " << i << "\n" << events.transcript() << log();
    EXPECT_TRUE(r.get("error") && r.get("error")->is_null()) << common::json::write(r);
    if (i == 1) first = display.sockets();
  }
  const std::size_t last = display.sockets_down_to(first);
  EXPECT_LE(last, first) << "X server sockets after the first departure: " << first << ", after the last: " << last;
  EXPECT_EQ(log().find("could not duplicate"), std::string::npos) << log();
  host->write_line(R"({"type":"kill"})");
  const Value* exiting = events.wait("exiting", 20s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("reason")->as_string(), "kill");
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
}

}  // namespace
