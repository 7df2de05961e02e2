// The viewer's windows as a person uses them, under openbox without a compositor: the bar
// over the page takes only its own buttons' presses, and the page moves and maximises its
// window from its own drag region, as the page shown where a page could not be loaded does
// from its header; fullscreen shows no bar; the window's edges resize it; and a window that
// goes before its page answered the close event is no failure to tell the page, while a page
// whose listener runs long is heard to its end. Without a window manager, minimising hides
// the window until it is opened again.
#include <gtest/gtest.h>

#include <algorithm>

#include "viewer_app.h"

namespace {

using namespace viewer_test;
using namespace std::chrono_literals;

// What the page heard of one kind of mouse event since `from` of them: "<target>/<x>/<y>/<buttons>"
// each, in the page's own coordinates.
std::vector<std::string> heard(Viewer& v, const std::string& type, std::size_t from = 0) {
  std::vector<std::string> out;
  for (const auto& line : v.requested("/beacon/" + type + "/")) out.push_back(line.substr(9 + type.size()));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())));
  return out;
}

// A drag from button 15 in the band out below it to (690, 90), in steps with the button held,
// is the page's whole: the press on the button, the moves with the button held and the
// release where the pointer let go, and no click on the button. The window stays where it is.
// Pictures while held and after, named after `size`.
void drag_through_band(Viewer& v, Window w, const std::string& size) {
  Display* d = v.display_;
  const Viewer::Box b0 = v.settled(w);
  const std::size_t downs = heard(v, "mousedown").size(), ups = heard(v, "mouseup").size(),
                    moves = heard(v, "mousemove").size(), clicks = heard(v, "click").size();
  XTestFakeMotionEvent(d, -1, b0.x + 610, b0.y + 37, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XFlush(d);
  std::this_thread::sleep_for(150ms);
  for (int i = 1; i <= 10; ++i) {
    XTestFakeMotionEvent(d, -1, b0.x + 610 + 8 * i, b0.y + 37 + 5 * i + (i == 10 ? 3 : 0), 0);
    XFlush(d);
    std::this_thread::sleep_for(30ms);
  }
  // Held: the window has not moved, and the pressed button shows it is pressed. (The page
  // may hear a quick run of moves as fewer.)
  EXPECT_TRUE(eventually([&] {
    auto m = heard(v, "mousemove", moves);
    return !m.empty() && m.back() == "l/690/90/1";
  })) << v.log();
  EXPECT_EQ(v.settled(w), b0);
  EXPECT_TRUE(eventually([&] {
    auto px = v.pixels(b0.x + 620, b0.y + 40, 1, 1);
    return !px.empty() && px[0] == 0xe6c83c;
  }));
  v.shot(w, "viewer-band-drag-held-" + size + ".png");
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  ASSERT_TRUE(eventually([&] { return heard(v, "mouseup", ups).size() == 1; })) << v.log();
  std::this_thread::sleep_for(1s);  // a click or a move would have come by now
  EXPECT_EQ(heard(v, "mousedown", downs), std::vector<std::string>{"t15/610/37/1"});
  auto held = heard(v, "mousemove", moves);
  EXPECT_FALSE(held.empty());
  for (const auto& m : held) EXPECT_EQ(m.substr(m.rfind('/')), "/1") << m;
  EXPECT_EQ(heard(v, "mouseup", ups), std::vector<std::string>{"l/690/90/0"});
  for (const auto& c : heard(v, "click", clicks)) EXPECT_EQ(c.find("t15/"), std::string::npos) << c;
  EXPECT_FALSE(v.logged("to https://example.com/top/15")) << v.log();
  EXPECT_EQ(v.opened(), "");
  EXPECT_EQ(v.box(w), b0);
  v.shot(w, "viewer-band-drag-after-" + size + ".png");
}

// The bar over the page takes only presses on its three buttons: the page's own controls
// along its top edge take clicks at every x, also left of and between the window buttons. A
// drag that starts there is the page's whole, as anywhere else in the window: the press, the
// moves with the button held and the release where the pointer let go, while the window stays
// where it is; a double press there is the page's double click and maximises nothing. The
// window manager's own move, Alt and a drag, still moves the window.
TEST_F(Viewer, ThePageUnderTheBarTakesItsClicksDragsAndDoublePressesWhole) {
  viewer = start({P + "/kavro/top/a"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = clients()[0];
  Box b0 = settled(w);
  shot(w, "viewer-top-buttons.png");
  // Left of the close button, between close and minimise, and further along the band.
  for (int x : {8, 45, 130, 300, 655, 1100}) {
    click(b0.x + x, b0.y + 37);
    std::string want = "to https://example.com/top/" + std::to_string(x / 40);
    EXPECT_TRUE(eventually([&] { return logged(want); })) << x << "\n" << log();
    std::this_thread::sleep_for(600ms);  // no double click of two of them
  }
  EXPECT_EQ(box(w), b0);  // a click moves nothing

  drag_through_band(*this, w, "1120x678");

  // A double press in the band: the page's double click, and the window stays as it is.
  std::this_thread::sleep_for(600ms);
  const std::size_t doubles = heard(*this, "dblclick").size();
  double_click(b0.x + 610, b0.y + 37);
  ASSERT_TRUE(eventually([&] { return heard(*this, "dblclick", doubles).size() == 1; })) << log();
  EXPECT_EQ(heard(*this, "dblclick", doubles)[0], "t15/610/37/0");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_EQ(settled(w), b0);

  // The window manager's own move stays: Alt and a drag, in the band too, move the window by
  // the pointer's travel, and the page hears nothing of it.
  std::this_thread::sleep_for(600ms);
  const std::size_t downs = heard(*this, "mousedown").size();
  const KeyCode alt = XKeysymToKeycode(display_, XK_Alt_L);
  XTestFakeKeyEvent(display_, alt, True, 0);
  const Box moved{b0.x + 60, b0.y + 40, b0.width, b0.height};
  drag(b0.x + 610, b0.y + 37, b0.x + 670, b0.y + 77, [&] { return box(w) == moved; });
  XTestFakeKeyEvent(display_, alt, False, 0);
  XFlush(display_);
  EXPECT_EQ(settled(w), moved);
  EXPECT_EQ(heard(*this, "mousedown").size(), downs);
}

// A page moves and maximises its window from its own drag region, at any size: a drag there
// moves the window by exactly the pointer's travel, also when the pointer was on its way before
// the page could answer the press; a double press maximises and another restores the exact
// place and size, also after the maximise button maximised it. A drag on the region of a
// maximised window moves nothing (the window manager keeps it in place). Either way the page
// gets one release for each press and holds no button afterwards.
TEST_F(Viewer, ADragRegionMovesAndMaximisesItsWindowExactly) {
  viewer = start({P + "/kavro/top/a"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = clients()[0];
  auto maximised = [&] { return in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); };
  auto double_click_to = [&](int x, int y, bool want) { return Viewer::double_click_to(w, x, y, want); };
  // No button stays down in the page: each press had its release, and the region, yellow
  // while pressed, is back to its own blue.
  auto nothing_held = [&](const Box& b) {
    return eventually([&] {
      auto px = pixels(b.x + 170, b.y + 64, 1, 1);
      return heard(*this, "mousedown").size() == heard(*this, "mouseup").size() && !px.empty() && px[0] == 0x14508c;
    });
  };
  for (auto [width, height] : {std::pair{1280, 800}, std::pair{780, 540}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    Box b0 = resize(w, width, height);
    ASSERT_EQ(b0.width, width);
    ASSERT_EQ(b0.height, height);
    shot(w, "viewer-" + size + ".png");
    drag_through_band(*this, w, size);

    // Pressed on the region and on its way at once, by (80, 50).
    drag(b0.x + 300, b0.y + 80, b0.x + 380, b0.y + 130,
         [&] { Box b = box(w); return b.x == b0.x + 80 && b.y == b0.y + 50; }, true);
    Box b1 = settled(w);
    EXPECT_EQ(b1, (Box{b0.x + 80, b0.y + 50, width, height}));
    EXPECT_TRUE(nothing_held(b1)) << heard(*this, "mousedown").size() << " presses, "
                                  << heard(*this, "mouseup").size() << " releases";
    shot(w, "viewer-region-dragged-" + size + ".png");

    ASSERT_TRUE(double_click_to(b1.x + 300, b1.y + 80, true)) << log();
    Box full = settled(w);
    EXPECT_EQ(full, (Box{0, 0, 2400, 1800}));
    std::this_thread::sleep_for(600ms);
    drag(full.x + 300, full.y + 80, full.x + 380, full.y + 130, [] { return true; });
    EXPECT_EQ(settled(w), full);
    EXPECT_TRUE(maximised());
    EXPECT_TRUE(nothing_held(full)) << heard(*this, "mousedown").size() << " presses, "
                                    << heard(*this, "mouseup").size() << " releases";
    shot(w, "viewer-region-maximised-" + size + ".png");
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(double_click_to(full.x + 300, full.y + 80, false)) << log();
    EXPECT_EQ(settled(w), b1);
    shot(w, "viewer-region-restored-" + size + ".png");

    // Maximised by its button, restored from the region.
    std::this_thread::sleep_for(600ms);
    click(b1.x + 17 + 12 + 2 * 32, b1.y + 26 + 12);
    ASSERT_TRUE(eventually(maximised)) << log();
    full = settled(w);
    ASSERT_TRUE(double_click_to(full.x + 300, full.y + 80, false)) << log();
    EXPECT_EQ(settled(w), b1);
    EXPECT_TRUE(nothing_held(b1));
  }
  EXPECT_FALSE(logged("closing")) << log();
}

// The page shown where a page could not be loaded moves and maximises its window from its
// header, as a page does from its drag region, at any size: a drag there moves the window by
// exactly the pointer's travel, a double press maximises and another restores the place and
// size.
TEST_F(ViewerOffline, TheUnreachablePageMovesAndMaximisesItsWindowFromItsHeader) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return logged("could not load " + P + "/kavro/a/b in main: "); })) << log();
  Window w = clients()[0];
  // The header's lower edge is drawn: the page stands.
  auto header_drawn = [&](const Box& b) {
    return eventually([&] {
      auto px = pixels(b.x + 400, b.y + 52, 1, 1);
      return !px.empty() && (px[0] == 0xc5ccd6 || px[0] == 0x3a4556);
    });
  };
  for (auto [width, height] : {std::pair{1280, 800}, std::pair{780, 540}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    Box b0 = resize(w, width, height);
    ASSERT_EQ(b0.width, width);
    ASSERT_EQ(b0.height, height);
    ASSERT_TRUE(header_drawn(b0));
    shot(w, "viewer-unreachable-" + size + ".png");

    // Right of the window buttons, by (80, 50).
    drag(b0.x + 400, b0.y + 20, b0.x + 480, b0.y + 70, [&] { Box b = box(w); return b.x == b0.x + 80 && b.y == b0.y + 50; });
    Box b1 = settled(w);
    EXPECT_EQ(b1, (Box{b0.x + 80, b0.y + 50, width, height}));

    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(double_click_to(w, b1.x + 400, b1.y + 20, true)) << log();
    Box full = settled(w);
    EXPECT_EQ(full, (Box{0, 0, 2400, 1800}));
    ASSERT_TRUE(header_drawn(full));
    shot(w, "viewer-unreachable-maximised-" + size + ".png");
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(double_click_to(w, full.x + 400, full.y + 20, false)) << log();
    EXPECT_EQ(settled(w), b1);
  }
  EXPECT_FALSE(logged("closing")) << log();
}

// Without a window manager nothing minimises a window: the bar's minimise button and a page's
// minimise hide it instead, with a line in the log, and the viewer runs on. A hidden window is
// a minimised one: opening it again (a bare later start for the home window, the session's
// address for a session window) shows it, and the cascade places no window from it.
TEST_F(ViewerBare, MinimisingHidesTheWindowUntilItIsOpenedAgain) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return shown().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  const Window main = shown()[0];
  constexpr unsigned long kPage = 0x28a05a;
  const std::string hidden = "this desktop cannot minimise main, so it is hidden until it is opened again";
  std::size_t times = 0;
  for (auto [width, height] : {std::pair{1280, 800}, std::pair{780, 540}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    Box b = resize(main, width, height);
    ASSERT_EQ(b.width, width);
    ASSERT_TRUE(eventually([&] { return buttons_drawn(main, kPage); }));
    shot(main, "viewer-bare-" + size + ".png");
    click(b.x + 17 + 12 + 32, b.y + 26 + 12);  // minimise
    ASSERT_TRUE(eventually([&] { return !viewable(main); })) << log();
    EXPECT_TRUE(eventually([&] { return count(hidden) == times + 1; })) << log();
    ++times;
    shot(main, "viewer-bare-hidden-" + size + ".png");  // the bare screen where it was
    EXPECT_FALSE(wait_for(viewer, 500ms)) << "the viewer ended";
    pid_t later = start();
    ASSERT_EQ(wait_for(later, 60s), 0);
    ASSERT_TRUE(eventually([&] { return viewable(main); })) << log();
    EXPECT_EQ(box(main), b);
  }

  // A session window's page minimises it; the next session window is centred where that one
  // was, not placed from it.
  pid_t later = start({P + "/kavro/min/a"});
  ASSERT_EQ(wait_for(later, 60s), 0);
  ASSERT_TRUE(eventually([&] { return shown().size() == 2; })) << log();
  ASSERT_TRUE(eventually([&] { return count("to https://example.com/ready") == 2; })) << log();
  const Window session = shown()[0] == main ? shown()[1] : shown()[0];
  const Box centred = box(session);
  click(centred.x + centred.width / 2, centred.y + centred.height / 2);
  ASSERT_TRUE(eventually([&] { return !viewable(session); })) << log();
  EXPECT_TRUE(eventually([&] {
    return logged("this desktop cannot minimise kavro-min/a, so it is hidden until it is opened again");
  })) << log();
  EXPECT_EQ(opened(), "");  // the click was the page's minimise, not its link
  later = start({P + "/kavro/c/1"});
  ASSERT_EQ(wait_for(later, 60s), 0);
  ASSERT_TRUE(eventually([&] { return shown().size() == 2; })) << log();
  const Window next = shown()[0] == main ? shown()[1] : shown()[0];
  EXPECT_EQ(settled(next), centred);
  // Its address again shows it where it was.
  later = start({P + "/kavro/min/a"});
  ASSERT_EQ(wait_for(later, 60s), 0);
  ASSERT_TRUE(eventually([&] { return viewable(session); })) << log();
  EXPECT_EQ(box(session), centred);
  EXPECT_EQ(count(hidden), 2u);
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

// In fullscreen there is no bar: the page's top edge is the page's alone, up to the corner.
// The bar comes back when fullscreen ends.
TEST_F(Viewer, FullscreenHasNoBar) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = clients()[0];
  constexpr unsigned long kPage = 0x28a05a;
  ASSERT_TRUE(eventually([&] { return buttons_drawn(w, kPage); }));
  fullscreen(w);
  ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_FULLSCREEN"); })) << log();
  Box full = settled(w);
  EXPECT_EQ(full.width, 2400);
  EXPECT_EQ(full.height, 1800);
  // The page's colour all over the bar's place.
  EXPECT_TRUE(eventually([&] {
    auto px = pixels(full.x, full.y, 200, 60);
    return !px.empty() && std::all_of(px.begin(), px.end(), [&](unsigned long p) { return p == kPage; });
  }));
  // Where the close button was, the page's link takes the click.
  click(full.x + 17 + 12, full.y + 26 + 12);
  ASSERT_TRUE(eventually([&] { return !opened().empty(); })) << log();
  // The page fills the screen.
  EXPECT_TRUE(eventually([&] {
    auto px = pixels(full.x + full.width - 10, full.y + full.height - 10, 1, 1);
    return !px.empty() && px[0] == kPage;
  }));
  shot(w, "viewer-fullscreen.png");
  EXPECT_EQ(opened(), "https://example.com/foreign?q=1#f\n");
  EXPECT_FALSE(logged("closing main")) << log();
  fullscreen(w, false);
  ASSERT_TRUE(eventually([&] { return !in_state(w, "_NET_WM_STATE_FULLSCREEN"); })) << log();
  EXPECT_TRUE(eventually([&] { return buttons_drawn(w, kPage); }));
}

// Without a compositor the window has no decorations, so it brings resize edges of its own:
// each side and a corner resize it under the window manager, never below 780 x 540.
TEST_F(Viewer, EdgesResizeTheWindowDownToItsMinimum) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = clients()[0];
  Box b = settled(w);
  ASSERT_EQ(b.width, 1120);
  ASSERT_EQ(b.height, 678);
  const int edge = 2;  // inside the edge, from the window's border
  // Right side out by 100, bottom down by 60.
  auto drag_to = [&](int x0, int y0, int x1, int y1, Box want) {
    drag(x0, y0, x1, y1, [&] { return box(w) == want; });
    return settled(w);
  };
  auto text = [](const Box& b) { return std::to_string(b.x) + "," + std::to_string(b.y) + " " +
                                        std::to_string(b.width) + "x" + std::to_string(b.height); };
  Box want{b.x, b.y, b.width + 100, b.height};
  Box r = drag_to(b.x + b.width - edge, b.y + b.height / 2, b.x + b.width - edge + 100, b.y + b.height / 2, want);
  EXPECT_EQ(text(r), text(want));
  want = {r.x, r.y, r.width, r.height + 60};
  Box d = drag_to(r.x + r.width / 2, r.y + r.height - edge, r.x + r.width / 2, r.y + r.height - edge + 60, want);
  EXPECT_EQ(text(d), text(want));
  // Left side in by 50, top down by 40: the far sides stay.
  want = {d.x + 50, d.y, d.width - 50, d.height};
  Box l = drag_to(d.x + edge - 1, d.y + d.height / 2, d.x + edge - 1 + 50, d.y + d.height / 2, want);
  EXPECT_EQ(text(l), text(want));
  want = {l.x, l.y + 40, l.width, l.height - 40};
  Box t = drag_to(l.x + l.width / 2, l.y + edge - 1, l.x + l.width / 2, l.y + edge - 1 + 40, want);
  EXPECT_EQ(text(t), text(want));
  shot(w, "viewer-resized.png");
  // The bottom-right corner far in: both ways at once, down to the minimum.
  want = {t.x, t.y, 780, 540};
  Box c = drag_to(t.x + t.width - edge, t.y + t.height - edge, t.x + 100, t.y + 100, want);
  EXPECT_EQ(text(c), text(want));
  shot(w, "viewer-780x540.png");
  EXPECT_FALSE(logged("closing")) << log();
}

// A page's grace is its own: a page whose listener runs past 300 ms keeps its window until
// the listener is done, and is heard to the end. The close script's answer can come after the
// window has gone, when a second close request came while the listener still ran: the page
// had the event once, and nothing is reported as untold.
TEST_F(Viewer, AWindowGoneBeforeThePageAnsweredIsNoFailureToTell) {
  viewer = start({P + "/kavro/m/0"});  // "main" keeps the program running throughout
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  std::size_t pages = 1;
  for (const std::string page : {"busy/1", "busy/2"}) {
    pid_t later = start({P + "/kavro/" + page});
    ASSERT_EQ(wait_for(later, 60s), 0);
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; })) << log();
    ++pages;
    ASSERT_TRUE(eventually([&] { return count("to https://example.com/ready") == pages; })) << log();
    Window w = clients()[1];
    close(w);
    if (page == "busy/2") {
      // Again once the page has the event, while its listener still runs: the window goes at
      // once, before the page's answer.
      ASSERT_TRUE(eventually([&] { return requests("/beacon/close/kavro/" + page) == 1; })) << log();
      close(w);
    }
    ASSERT_TRUE(eventually([&] { return clients().size() == 1; })) << log();
    if (page == "busy/1") {
      EXPECT_EQ(requests("/beacon/closed/kavro/" + page), 1u);  // 400 ms on
    }
    std::this_thread::sleep_for(1500ms);  // past the busy listener's end
    EXPECT_EQ(requests("/beacon/close/kavro/" + page), 1u) << page;
    EXPECT_EQ(count("closing kavro-" + page + ": its page ends the session first"), 1u) << log();
    EXPECT_FALSE(logged("could not tell kavro-" + page)) << log();
  }
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

// The application menu's keys, where the page leaves them: Control-W closes the window that has
// the keyboard through its close handshake, Control-M minimises it, and Control-Q closes every
// window through its handshake and so ends the program. A page that takes the keys itself
// keeps them, and nothing happens to its window.
TEST_F(Viewer, MenuKeysCloseMinimiseAndQuitWhereThePageLeavesThem) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  const std::vector<std::string> sessions{"keep/1", "s/2", "s/3"};
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    pid_t later = start({P + "/kavro/" + sessions[i]});
    ASSERT_EQ(wait_for(later, 60s), 0);
    ASSERT_TRUE(eventually([&] { return clients().size() == i + 2; })) << log();
    ASSERT_TRUE(eventually([&] { return count("to https://example.com/ready") == i + 2; })) << log();
  }
  const auto list = clients();  // oldest first
  const Window main = list[0], keep = list[1], s2 = list[2], s3 = list[3];
  auto control = [&](Window w, KeySym k) {
    ASSERT_TRUE(activate(w)) << log();
    keys({XK_Control_L, k});
  };

  // Kept by the page. Its key events come one after another, each once the one before was
  // answered, so once the page has a later key the viewer has had the three back.
  control(keep, XK_w);
  control(keep, XK_m);
  control(keep, XK_q);
  keys({XK_x});
  ASSERT_TRUE(eventually([&] { return logged("kavro-keep/1 to https://example.com/keydown/KeyX"); })) << log();
  EXPECT_EQ(requested("/beacon/kept/"),
            (std::vector<std::string>{"/beacon/kept/KeyW", "/beacon/kept/KeyM", "/beacon/kept/KeyQ"}));
  EXPECT_FALSE(logged("closing kavro-keep/1")) << log();
  EXPECT_FALSE(logged("quitting")) << log();
  EXPECT_FALSE(in_state(keep, "_NET_WM_STATE_HIDDEN"));
  EXPECT_EQ(clients().size(), 4u);

  // Minimised: the page had the key first, and left it.
  control(s3, XK_m);
  ASSERT_TRUE(eventually([&] { return in_state(s3, "_NET_WM_STATE_HIDDEN"); })) << log();
  EXPECT_TRUE(logged("kavro-s/3 to https://example.com/keydown/KeyM")) << log();

  // Closed through the handshake: the page heard of the close once.
  control(s2, XK_w);
  ASSERT_TRUE(eventually([&] { return clients().size() == 3; })) << log();
  const auto left = clients();
  EXPECT_EQ(std::find(left.begin(), left.end(), s2), left.end());
  EXPECT_EQ(count("closing kavro-s/2: its page ends the session first"), 1u) << log();
  EXPECT_EQ(requests("/beacon/close/kavro/s/2"), 1u) << log();

  // Quit from the home window: every window's page hears of its close, the minimised one's and
  // the one that keeps the keys too, and the program ends.
  control(main, XK_q);
  EXPECT_EQ(wait_for(viewer, 60s), 0) << log();
  viewer = -1;
  EXPECT_EQ(count("quitting"), 1u) << log();
  for (const std::string label : {"main", "kavro-keep/1", "kavro-s/3"})
    EXPECT_EQ(count("closing " + label + ": its page ends the session first"), 1u) << label << "\n" << log();
  for (const std::string page : {"m/0", "keep/1", "s/3"})
    EXPECT_EQ(requests("/beacon/close/kavro/" + page), 1u) << page << "\n" << log();
}

}  // namespace
