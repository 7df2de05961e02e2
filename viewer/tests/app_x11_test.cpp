// vellmar-kavro-viewer as a whole, on a private X server with openbox and a private session
// bus: start-up roads, later starts, deep links through org.freedesktop.Application.Open,
// the cascade, the window's frame and buttons, the close handshake and a page that cannot
// be reached. The viewer runs in a network namespace of the test's own, where an HTTPS server
// of the test answers for the service (service_sandbox.h); the log, the X window list and
// the screen tell what the viewer did. Pictures go to <build>/artifacts.
#include <gtest/gtest.h>

#include "viewer_app.h"

namespace {

using namespace viewer_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Viewer, ArgumentStartOpensThePageAndNoHomeFollows) {
  viewer = start({P + "/kavro/a/b?token=secret#f"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  EXPECT_TRUE(logged("opening " + P + "/kavro/a/b\n")) << log();
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(logged("(home)")) << log();
  EXPECT_FALSE(logged("secret"));
  std::ifstream remembered(dir / "data" / "app.vellmar.kavro.viewer" / "viewer.json");
  std::string text((std::istreambuf_iterator<char>(remembered)), {});
  EXPECT_EQ(text, R"({"origin":"https://kavro.vellmar.app"})");
}

TEST_F(Viewer, LogLinesCarryTheLevelBeforeTheTarget) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return logged("opening " + P + "/kavro/a/b\n"); })) << log();
  std::string first = log().substr(0, log().find('\n') + 1);
  // "[YYYY-MM-DD][hh:mm:ss][INFO][vellmar_kavro_viewer::…] …"
  ASSERT_GT(first.size(), 30u) << first;
  EXPECT_EQ(first[0], '[');
  EXPECT_EQ(first.substr(11, 2), "][");
  EXPECT_EQ(first.substr(21, 28), "][INFO][vellmar_kavro_viewer") << first;
}

TEST_F(Viewer, UnusableLogDirectoryStopsTheStart) {
  std::ofstream(session->data_home() / "app.vellmar.kavro.viewer") << "a file where the folder should be";
  int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  viewer = viewer_test::spawn(inside({binary(), P + "/kavro/a/b"}), err);
  ::close(err);
  ASSERT_GT(viewer, 0);
  EXPECT_EQ(wait_for(viewer, 60s), 1);
  viewer = -1;
  std::ifstream in(dir / "stderr");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("error while running vellmar kavro: could not create ", 0), 0u) << text;
  EXPECT_TRUE(clients().empty());
}

TEST_F(Viewer, BareStartOpensHomeAfterHalfASecond) {
  auto t0 = std::chrono::steady_clock::now();
  viewer = start();
  ASSERT_TRUE(eventually([&] { return logged("opening " + P + "/kavro (home)"); })) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
}

TEST_F(Viewer, DeepLinkThroughApplicationOpenKeepsHomeAway) {
  viewer = start();
  // The bus name is taken before the setup step runs; a call that gets through usually
  // lands within the 500 ms of the delayed home page, but a slow start (sanitizers, a
  // loaded machine) may let the home page open first, beside the link's page.
  ASSERT_TRUE(eventually([&] { return dbus_open("vellmar-kavro://kavro.vellmar.app/kavro/a/b") == 0; }));
  ASSERT_TRUE(eventually([&] { return logged("opening " + P + "/kavro/a/b\n"); })) << log();
  ASSERT_TRUE(eventually([&] { return !clients().empty(); })) << log();
  std::this_thread::sleep_for(900ms);
  if (!logged("(home)")) {
    EXPECT_EQ(clients().size(), 1u) << log();
  } else {
    EXPECT_LT(log().find("opening " + P + "/kavro (home)"), log().find("opening " + P + "/kavro/a/b\n"));
  }
}

TEST_F(Viewer, LaterStartForwardsAndExits) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  pid_t second = start({P + "/kavro/s/1"});
  EXPECT_EQ(wait_for(second, 60s), 0);
  ASSERT_TRUE(eventually([&] { return logged("new kavro window kavro-s/1"); })) << log();
  ASSERT_TRUE(eventually([&] { return clients().size() == 2; }));
}

TEST_F(Viewer, NineSessionWindowsCascade) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  for (int i = 1; i <= 9; ++i) {
    pid_t later = start({P + "/kavro/s/" + std::to_string(i)});
    ASSERT_EQ(wait_for(later, 60s), 0);
    ASSERT_TRUE(eventually([&] { return clients().size() == static_cast<std::size_t>(i + 1); })) << i << log();
    ASSERT_TRUE(eventually([&] { return logged("new kavro window kavro-s/" + std::to_string(i)); })) << log();
  }
  auto list = clients();
  ASSERT_EQ(list.size(), 10u);
  std::vector<std::pair<int, int>> at;
  for (std::size_t i = 1; i < list.size(); ++i) at.push_back(position(list[i]));
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(at[i].first - at[i - 1].first, 32) << i;
    EXPECT_EQ(at[i].second - at[i - 1].second, 32) << i;
  }
  EXPECT_EQ(at[8], at[0]);  // the ninth starts a fresh centred run
}

// A session window closed by hand waits for its page (here one that never answers, with a
// bound made long for the test): a session window opened meanwhile is placed from the one
// before it, not from the closing one.
TEST_F(Viewer, ASessionWindowOpenedWhileTheLastOneClosesIsPlacedFromTheOneBefore) {
  settings = {"VELLMAR_VIEWER_CLOSE_BOUND_MS=600000"};
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  for (const std::string session : {"s/1", "s/2", "hung/3"}) {
    pid_t later = start({P + "/kavro/" + session});
    ASSERT_EQ(wait_for(later, 60s), 0);
    ASSERT_TRUE(eventually([&] { return logged("new kavro window kavro-" + session); })) << log();
  }
  ASSERT_TRUE(eventually([&] { return clients().size() == 4 && count("to https://example.com/ready") == 4; })) << log();
  const auto list = clients();
  close(list[3]);
  ASSERT_TRUE(eventually([&] { return logged("closing kavro-hung/3: its page ends the session first"); })) << log();
  ASSERT_EQ(dbus_open("vellmar-kavro://kavro.vellmar.app/kavro/s/4"), 0);
  Window fresh = 0;
  ASSERT_TRUE(eventually([&] {
    for (Window w : clients())
      if (std::find(list.begin(), list.end(), w) == list.end()) fresh = w;
    return fresh != 0;
  })) << log();
  // The closing window was still there once the new one was up: it was placed meanwhile.
  const auto now = clients();
  ASSERT_NE(std::find(now.begin(), now.end(), list[3]), now.end()) << "the closing window went first: nothing was tried";
  auto before = position(list[2]), closing = position(list[3]), placed = position(fresh);
  EXPECT_EQ(placed.first - before.first, 32);
  EXPECT_EQ(placed.second - before.second, 32);
  EXPECT_EQ(placed, closing);
}

TEST_F(Viewer, CloseHandshakeHoldsTheWindowThenEndsTheProcess) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  auto t0 = std::chrono::steady_clock::now();
  close(clients()[0]);
  ASSERT_TRUE(eventually([&] { return logged("closing main: its page ends the session first"); })) << log();
  // Held through the grace: its page, still in it, heard of the close and answered (below),
  // and the process ended no sooner than the grace. (Whether the window still shows at some
  // moment inside the grace is a matter of the machine's pace.)
  auto code = wait_for(viewer, 60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(count("closing main"), 1u);
  EXPECT_EQ(requests("/beacon/close/kavro/a/b"), 1u) << log();  // the page got the event
  viewer = -1;
}

TEST_F(Viewer, SuperShortcutsInAFullscreenSessionWindowGoToThePage) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  fullscreen(clients()[0]);
  ASSERT_TRUE(eventually([&] { return logged("capturing keys in fullscreen on " + P + "/kavro/a/b"); })) << log();
  keys({XK_Super_L, XK_q});
  ASSERT_TRUE(eventually([&] { return logged("to https://example.com/key/KeyQ/true"); })) << log();
  // A held Super-M: the first press is reported, its auto-repeats only swallowed.
  KeyCode super = XKeysymToKeycode(display_, XK_Super_L), m = XKeysymToKeycode(display_, XK_m);
  XTestFakeKeyEvent(display_, super, True, 0);
  for (int i = 0; i < 3; ++i) XTestFakeKeyEvent(display_, m, True, 0);
  XTestFakeKeyEvent(display_, m, False, 0);
  XTestFakeKeyEvent(display_, super, False, 0);
  XFlush(display_);
  ASSERT_TRUE(eventually([&] { return logged("to https://example.com/key/KeyM/true"); })) << log();
  keys({XK_Super_L, XK_c});  // not a captured shortcut: the page sees it
  ASSERT_TRUE(eventually([&] { return logged("to https://example.com/keydown/KeyC"); })) << log();
  EXPECT_FALSE(logged("keydown/KeyQ"));
  EXPECT_FALSE(logged("keydown/KeyM"));
  EXPECT_EQ(count("key/KeyM/true"), 1u);
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

TEST_F(Viewer, ServicePagesCallOnlyWhatTheTableGrants) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  EXPECT_TRUE(logged("ready/shell:window.is_maximized=false&shell:window.set_title=refused&own_command=refused"))
      << log();
}

TEST_F(Viewer, ForeignLinksGoToOpen) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  auto [x0, y0] = position(clients()[0]);
  click(x0 + 200, y0 + 200);
  ASSERT_TRUE(eventually([&] { return !opened().empty(); })) << log();
  EXPECT_EQ(opened(), "https://example.com/foreign?q=1#f\n");
  EXPECT_EQ(clients().size(), 1u);
}

// The title bar is the viewer's own: no frame of the window manager, the page from the top
// edge under a transparent bar whose buttons (close, minimise, maximise) start 17 px from the
// left and 26 px from the top, each doing what it says; close runs the close handshake.
TEST_F(Viewer, WindowButtonsSitOverThePageAndWork) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = clients()[0];
  auto extents = cardinals(w, "_NET_FRAME_EXTENTS");
  EXPECT_TRUE(extents.empty() || extents == std::vector<long>({0, 0, 0, 0})) << extents.size();
  // Around the page at most GTK's shadow, where a compositor draws it (its extents named in
  // _GTK_FRAME_EXTENTS); none here.
  XWindowAttributes a{};
  XGetWindowAttributes(display_, w, &a);
  auto shadow = cardinals(w, "_GTK_FRAME_EXTENTS");  // left, right, top, bottom
  int edge = shadow.size() == 4 ? static_cast<int>(shadow[0]) : (a.width - 1120) / 2;
  EXPECT_LE(edge, 8);
  EXPECT_EQ(a.width - 2 * edge, 1120);
  EXPECT_EQ(a.height - 2 * edge, 678);
  auto [x0, y0] = position(w);
  x0 += edge;
  y0 += edge;
  std::this_thread::sleep_for(500ms);
  shot(w, "viewer-session-window.png");
  // The page's colour reaches the top-left corner; the first thing on it is the close button.
  constexpr unsigned long kPage = 0x28a05a;
  int left = 1000, top = 1000;
  ASSERT_TRUE(eventually([&] {
    auto px = pixels(x0, y0, 160, 80);
    if (px.size() != 160u * 80u || px[0] != kPage) return false;
    left = top = 1000;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 160; ++x)
        if (px[static_cast<std::size_t>(y) * 160 + x] != kPage) left = std::min(left, x), top = std::min(top, y);
    return left == 17 && top == 26;
  })) << left << "," << top;
  // Where a press went, for a failure: a window that moved after its place was read lost it
  // for the test; a page that heard it (its link opens) got it through the bar.
  std::string pressed;
  auto click_at = [&](int bx, int by, std::pair<int, int> window_at) {
    click(bx, by);
    pressed = "pressed at " + std::to_string(bx) + "," + std::to_string(by) + " on the window at " +
              std::to_string(window_at.first) + "," + std::to_string(window_at.second);
  };
  auto where = [&] {
    auto [x, y] = position(w);
    std::string heard = opened();
    return pressed + "; the window is at " + std::to_string(x) + "," + std::to_string(y) + " now; the page " +
           (heard.empty() ? "heard no press" : "heard it and opened " + heard) + "\n" + log();
  };
  // Presses a button once the window has settled where it is (a maximised window may draw
  // no edge) and the button is drawn there.
  auto press = [&](int button) {
    std::this_thread::sleep_for(1s);  // a maximised window draws its new edge late
    int bx = 0, by = 0;
    std::pair<int, int> last{-1, -1};
    ASSERT_TRUE(eventually([&] {
      auto at = position(w);
      bool still = at == last;
      last = at;
      auto diagonal = pixels(at.first, at.second, 12, 12);
      int inset = 0;
      while (inset < 11 && diagonal[static_cast<std::size_t>(inset) * 12 + inset] != kPage) ++inset;
      bx = at.first + inset + 17 + 12 + button * 32;
      by = at.second + inset + 26 + 12;
      auto ring = pixels(bx - 11, by, 1, 1);  // the button's rim, left of its centre
      if (!still || ring.empty() || ring[0] == kPage) {
        std::this_thread::sleep_for(250ms);
        return false;
      }
      return true;
    }));
    click_at(bx, by, last);
  };
  press(2);  // maximise
  ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); })) << where();
  press(2);
  ASSERT_TRUE(eventually([&] { return !in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); })) << where();
  // A press that comes before the program took in the window's new state, as on a busy
  // machine: maximised and restored by the window manager while the program stands still,
  // the window is back where it was, and a press on minimise there minimises it once the
  // program goes on. The buttons stay where they are whatever the program makes of the change.
  wm_state(w, true, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
  ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); })) << log();
  std::this_thread::sleep_for(1s);  // the program takes the maximised state in
  const pid_t program = program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{program};
  wm_state(w, false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
  ASSERT_TRUE(eventually([&] {
    return !in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") && position(w) == std::pair<int, int>(x0 - edge, y0 - edge);
  })) << where();
  click_at(x0 + 17 + 12 + 32, y0 + 26 + 12, position(w));  // minimise
  ::kill(program, SIGCONT);
  // Minimised; or, where the window manager was too slow to answer the program, hidden as
  // on a desktop that cannot minimise. Its address opens it again either way.
  const std::string hidden = "this desktop cannot minimise main, so it is hidden until it is opened again";
  ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_HIDDEN") || logged(hidden); })) << where();
  pid_t later = start({P + "/kavro/a/b"});
  ASSERT_EQ(wait_for(later, 60s), 0);
  ASSERT_TRUE(eventually([&] { return viewable(w) && !in_state(w, "_NET_WM_STATE_HIDDEN"); })) << log();
  press(0);  // close
  ASSERT_TRUE(eventually([&] { return logged("closing main: its page ends the session first"); })) << where();
  EXPECT_EQ(wait_for(viewer, 60s), 0);
  viewer = -1;
  EXPECT_EQ(requests("/beacon/close/kavro/a/b"), 1u) << log();  // the page got the event
}

// A page that refuses to hear of the close: the warning says so, and the window closes all
// the same.
TEST_F(Viewer, APageThatCannotBeToldOfTheCloseIsLogged) {
  viewer = start({P + "/kavro/mute/x"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  close(clients()[0]);
  EXPECT_EQ(wait_for(viewer, 60s), 0);
  viewer = -1;
  EXPECT_TRUE(logged("[WARN][vellmar_kavro_viewer] could not tell main it is closing: ")) << log();
  EXPECT_TRUE(logged("the page refused the event")) << log();
}

// A page whose listener never returns never answers the event: its window goes all the same,
// before the listener would have let go of the page (which it says after three seconds), and
// the page's web process ends with it.
TEST_F(Viewer, AFrozenPageLetsItsWindowGoAndItsProcessEndsWithIt) {
  viewer = start({P + "/kavro/m/0"});  // "main" keeps the program running throughout
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  pid_t later = start({P + "/kavro/hung/x"});
  ASSERT_EQ(wait_for(later, 60s), 0);
  ASSERT_TRUE(eventually([&] { return clients().size() == 2 && count("to https://example.com/ready") == 2; }))
      << log();
  auto pages = [&] { return vellmar::testing::child::descendants(program_pid(), "WebKitWebProcess").size(); };
  ASSERT_TRUE(eventually([&] { return pages() == 2; })) << pages();
  close(clients()[1]);
  ASSERT_TRUE(eventually([&] { return requests("/beacon/close/kavro/hung/x") == 1; })) << log();  // the page has it
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; })) << log();
  EXPECT_EQ(requests("/beacon/closed/kavro/hung/x"), 0u) << "the window waited for the page";
  ASSERT_TRUE(eventually([&] { return pages() == 1; })) << pages();
  // Its process ended before the listener would have let go: it never does.
  EXPECT_EQ(requests("/beacon/closed/kavro/hung/x"), 0u) << "the page ran on without its window";
  EXPECT_EQ(count("closing kavro-hung/x: its page ends the session first"), 1u) << log();
  EXPECT_TRUE(logged("kavro-hung/x goes while its page is still inside the close event: its page's process ends")) << log();
  EXPECT_FALSE(logged("could not tell kavro-hung/x")) << log();
  EXPECT_FALSE(logged("loading the page of kavro-hung/x again")) << log();
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

// The last window going ends the program, its page's processes with it, also when its page is
// frozen: before the page's listener would have let go (which it says after three seconds).
TEST_F(Viewer, TheProgramEndsWithItsLastWindowWhateverItsPage) {
  viewer = start({P + "/kavro/hung/x"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  const pid_t program = program_pid();
  ASSERT_GT(program, 0);
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] {
    kids = vellmar::testing::child::descendants(program, "WebKitWebProcess");
    auto net = vellmar::testing::child::descendants(program, "WebKitNetworkProcess");
    kids.insert(kids.end(), net.begin(), net.end());
    return kids.size() == 2;
  })) << kids.size();
  close(clients()[0]);
  ASSERT_TRUE(eventually([&] { return requests("/beacon/close/kavro/hung/x") == 1; })) << log();
  EXPECT_EQ(wait_for(viewer, 60s), 0) << log();
  viewer = -1;
  EXPECT_EQ(requests("/beacon/closed/kavro/hung/x"), 0u) << "the program waited for the page";
  // Ended (a process this machine has not reaped yet runs no more).
  auto running = [](pid_t p) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return false;
    auto at = line.rfind(')');
    return at != std::string::npos && line.size() > at + 2 && line[at + 2] != 'Z' && line[at + 2] != 'X';
  };
  for (pid_t k : kids) EXPECT_TRUE(eventually([&] { return !running(k); })) << k;
  EXPECT_EQ(requests("/beacon/closed/kavro/hung/x"), 0u) << "the page ran on without the program";
}

// The page's web process is killed, as the out-of-memory killer does: the window loads the
// page again, and the log says why.
TEST_F(Viewer, AKilledPageComesBack) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  auto pages = [&] { return vellmar::testing::child::descendants(program_pid(), "WebKitWebProcess"); };
  ASSERT_TRUE(eventually([&] { return !pages().empty(); }));
  for (pid_t p : pages()) kill(p, SIGKILL);
  ASSERT_TRUE(eventually([&] { return count("to https://example.com/ready") == 2; })) << log();
  EXPECT_EQ(count("[WARN][shell] loading the page of main again: its process crashed or was killed"), 1u) << log();
  std::this_thread::sleep_for(500ms);
  shot(clients()[0], "viewer-page-back.png");
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

TEST_F(Viewer, HomeWindowShowsTheHomePage) {
  viewer = start();
  ASSERT_TRUE(eventually([&] { return logged("opening " + P + "/kavro (home)"); })) << log();
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  std::this_thread::sleep_for(500ms);
  shot(clients()[0], "viewer-home-window.png");
}

// Nothing answers for the service: the window says which host could not be reached and
// why, in the theme's light colours (not black), the log names the address without its
// query, and the retry loads the page once the service answers.
TEST_F(ViewerOffline, AnUnreachablePageSaysSoAndRetries) {
  viewer = start({P + "/kavro/a/b?token=secret"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return logged("could not load " + P + "/kavro/a/b in main: "); })) << log();
  EXPECT_FALSE(logged("secret")) << log();
  Window w = clients()[0];
  // A light page, not a black one, once it is drawn (a loaded machine draws late).
  long mean = 0;
  EXPECT_TRUE(eventually([&] {
    auto [x0, y0] = position(w);
    auto px = pixels(x0 + 10, y0 + 300, 100, 100);
    if (px.empty()) return false;
    long sum = 0;
    for (auto p : px) sum += ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff);
    mean = sum / (3 * static_cast<long>(px.size()));
    return mean > 200;
  })) << "mean brightness " << mean;
  shot(w, "viewer-unreachable-page.png");
  service->serve(dir / "page.html");
  keys({XK_Return});  // the retry button has the focus
  ASSERT_TRUE(page_ready()) << log();
}

// The loading sign is there from the window's first picture: the first time the window has
// drawn anything (its own colour at its side, where the screen was black), its middle shows
// the sign, long before the engine says that the load began (its processes start first).
TEST_F(Viewer, TheLoadingSignIsInTheWindowsFirstPicture) {
  std::ofstream{dir / "service" / "hold"};
  viewer = start({P + "/kavro/slow/a"});
  std::vector<unsigned long> side, middle;
  Box b;
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms)) {
    auto list = clients();
    if (list.empty() || !viewable(list.front())) continue;
    b = box(list.front());
    side = pixels(b.x + 200, b.y + b.height / 2, 1, 1);
    if (side.empty() || side[0] == 0) continue;
    middle = pixels(b.x + b.width / 2 - 30, b.y + b.height / 2 - 30, 60, 60);
    shot(list.front(), "viewer-first-picture.png");
    break;
  }
  ASSERT_FALSE(side.empty()) << "never drawn\n" << log();
  EXPECT_TRUE(std::any_of(middle.begin(), middle.end(), [&](unsigned long p) { return p != side[0]; }))
      << "no sign in the first picture, " << b << "\n" << log();
  fs::remove(dir / "service" / "hold");
  ASSERT_TRUE(page_ready()) << log();
}

// A page that is slow to come: a window that has shown nothing yet says in its middle that it
// is loading and moves by its top band as by a title bar; a page that stays while the next
// one is on its way has the sign beside the window buttons; and a load that takes too long
// (a limit made short for the test) ends on the panel of a page that could not be reached,
// while the service still holds the answer, whose retry loads the page once it answers. The
// first window's load counts from the window's start: the first program, which is moved about
// while it waits, has a limit it never reaches, and a second one the short limit.
TEST_F(Viewer, ASlowPageSaysItIsLoadingAndEndsOnTheRetryPanel) {
  const fs::path hold = dir / "service" / "hold";
  std::ofstream{hold};
  settings = {"VELLMAR_VIEWER_LOAD_LIMIT_MS=600000"};
  viewer = start({P + "/kavro/slow/a"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return requests("/kavro/slow/a") == 1; })) << log();
  Window w = clients()[0];
  Box b0 = settled(w);
  // Something drawn in the middle of an empty window (the window's own colour at its side),
  // while the load still runs: not the panel that ends it.
  auto sign_in_middle = [&](const Box& b) {
    return eventually([&] {
      if (logged("could not load")) return false;
      auto side = pixels(b.x + 200, b.y + b.height / 2, 1, 1);
      auto middle = pixels(b.x + b.width / 2 - 30, b.y + b.height / 2 - 30, 60, 60);
      return !side.empty() && std::any_of(middle.begin(), middle.end(), [&](unsigned long p) { return p != side[0]; });
    });
  };
  ASSERT_TRUE(sign_in_middle(b0)) << log();
  shot(w, "viewer-loading.png");
  // Its band moves it, right of the window buttons, by (80, 50).
  drag(b0.x + 400, b0.y + 20, b0.x + 480, b0.y + 70, [&] { Box b = box(w); return b.x == b0.x + 80 && b.y == b0.y + 50; });
  Box b1 = settled(w);
  EXPECT_EQ(b1, (Box{b0.x + 80, b0.y + 50, b0.width, b0.height}));
  EXPECT_TRUE(sign_in_middle(b1));
  shot(w, "viewer-loading-moved.png");
  EXPECT_FALSE(logged("could not load")) << log();

  // The service answers: the page shows.
  fs::remove(hold);
  ASSERT_TRUE(page_ready()) << log();
  close(w);
  ASSERT_EQ(wait_for(viewer, 60s), 0) << log();

  // The next page is slow: the page stays, with the sign beside the window buttons.
  settings = {"VELLMAR_VIEWER_LOAD_LIMIT_MS=15000"};
  viewer = start({P + "/kavro/slow/a"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1 && count("to https://example.com/ready") == 2; }))
      << log();
  w = clients()[0];
  std::ofstream{hold};
  pid_t later = start({P + "/kavro/slow/x/y"});
  ASSERT_EQ(wait_for(later, 60s), 0);
  ASSERT_TRUE(eventually([&] { return requests("/kavro/slow/x/y") == 1; })) << log();
  constexpr unsigned long kPage = 0x28a05a;
  EXPECT_TRUE(eventually([&] {
    if (logged("could not load")) return false;  // too late: the panel
    auto [x0, y0] = position(w);
    auto beside = pixels(x0 + 17 + 3 * 32, y0 + 26, 24, 24);
    return !beside.empty() && std::any_of(beside.begin(), beside.end(), [](unsigned long p) { return p != kPage; });
  })) << log();
  shot(w, "viewer-loading-next-page.png");
  // Too long: the panel, with the answer still held.
  ASSERT_TRUE(eventually([&] { return logged("could not load " + P + "/kavro/slow/x/y in main: it did not answer within 15 seconds"); }))
      << log();
  EXPECT_TRUE(fs::exists(hold));
  EXPECT_EQ(requests("/kavro/slow/x/y"), 1u);
  EXPECT_TRUE(eventually([&] {
    auto [x0, y0] = position(w);
    auto px = pixels(x0 + 400, y0 + 52, 1, 1);
    return !px.empty() && (px[0] == 0xc5ccd6 || px[0] == 0x3a4556);  // the panel's header edge
  })) << log();
  shot(w, "viewer-load-too-long.png");
  fs::remove(hold);
  keys({XK_Return});  // the retry button has the focus
  ASSERT_TRUE(eventually([&] { return count("to https://example.com/ready") == 3; })) << log();
  EXPECT_EQ(requests("/kavro/slow/x/y"), 2u);
}

}  // namespace
