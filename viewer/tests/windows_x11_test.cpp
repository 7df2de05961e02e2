// The viewer's windows as a person uses them, under openbox without a compositor: the bar
// over the page takes only its own buttons' presses, while its band moves and maximises the
// window; fullscreen shows no bar; the window's edges resize it; and a window that goes before
// its page answered the close event is no failure to tell the page.
#include <gtest/gtest.h>

#include <algorithm>

#include "viewer_app.h"

namespace {

using namespace viewer_test;
using namespace std::chrono_literals;

// The bar over the page takes only presses on its three buttons: the page's own controls
// along its top edge take clicks at every x, also left of and between the window buttons. A
// press on the band that travels with the button held still moves the window; a double click
// there maximises, another restores the window to its place and size, also after the
// maximise button maximised it.
TEST_F(Viewer, ThePageUnderTheBarTakesClicksAndTheBandMovesAndMaximises) {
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
    EXPECT_TRUE(eventually([&] { return logged(want); }, 5s)) << x << "\n" << log();
    std::this_thread::sleep_for(600ms);  // no double click of two of them
  }
  EXPECT_EQ(box(w), b0);  // a click moves nothing

  drag(b0.x + 600, b0.y + 14, b0.x + 680, b0.y + 64, [&] { return box(w).x == b0.x + 80; });
  Box b1 = settled(w);
  EXPECT_EQ(b1.x - b0.x, 80);
  EXPECT_EQ(b1.y - b0.y, 50);
  EXPECT_EQ(b1.width, b0.width);
  // The page had the press and, as the move began, its release: no button stays down in it.
  EXPECT_TRUE(eventually([&] { return requests("/beacon/mousedown") == requests("/beacon/mouseup"); }, 5s))
      << requests("/beacon/mousedown") << " presses, " << requests("/beacon/mouseup") << " releases";

  auto maximised = [&] { return in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); };
  // A loaded machine may let one double click go by as two clicks, so it gets a second try;
  // a band that swallows the second press or toggles twice fails every try.
  auto double_click_to = [&](int x, int y, bool want) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      double_click(x, y);
      if (eventually([&] { return maximised() == want; }, 10s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(double_click_to(b1.x + 600, b1.y + 14, true)) << log();
  Box full = settled(w);
  EXPECT_EQ(full.width, 2400);
  EXPECT_EQ(full.height, 1800);
  ASSERT_TRUE(double_click_to(full.x + 600, full.y + 14, false)) << log();
  EXPECT_EQ(settled(w), b1);
  EXPECT_FALSE(maximised());

  // Maximised by its button, restored by a double click.
  std::this_thread::sleep_for(500ms);
  click(b1.x + 17 + 12 + 2 * 32, b1.y + 26 + 12);
  ASSERT_TRUE(eventually(maximised, 10s)) << log();
  full = settled(w);
  ASSERT_TRUE(double_click_to(full.x + 600, full.y + 14, false)) << log();
  EXPECT_EQ(settled(w), b1);
}

// In fullscreen there is no bar: the page's top edge is the page's alone, up to the corner.
// The bar comes back when fullscreen ends.
TEST_F(Viewer, FullscreenHasNoBar) {
  viewer = start({P + "/kavro/a/b"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = clients()[0];
  constexpr unsigned long kPage = 0x28a05a;
  ASSERT_TRUE(eventually([&] { return buttons_drawn(w, kPage); }, 10s));
  fullscreen(w);
  ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_FULLSCREEN"); }, 10s)) << log();
  Box full = settled(w);
  EXPECT_EQ(full.width, 2400);
  EXPECT_EQ(full.height, 1800);
  // The page's colour all over the bar's place.
  EXPECT_TRUE(eventually([&] {
    auto px = pixels(full.x, full.y, 200, 60);
    return !px.empty() && std::all_of(px.begin(), px.end(), [&](unsigned long p) { return p == kPage; });
  }, 10s));
  // Where the close button was, the page's link takes the click.
  click(full.x + 17 + 12, full.y + 26 + 12);
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 10s)) << log();
  // The page fills the screen.
  EXPECT_TRUE(eventually([&] {
    auto px = pixels(full.x + full.width - 10, full.y + full.height - 10, 1, 1);
    return !px.empty() && px[0] == kPage;
  }, 10s));
  shot(w, "viewer-fullscreen.png");
  EXPECT_EQ(opened(), "https://example.com/foreign?q=1#f\n");
  EXPECT_FALSE(logged("closing main")) << log();
  fullscreen(w, false);
  ASSERT_TRUE(eventually([&] { return !in_state(w, "_NET_WM_STATE_FULLSCREEN"); }, 10s)) << log();
  EXPECT_TRUE(eventually([&] { return buttons_drawn(w, kPage); }, 10s));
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

// The close script's answer can come after the window has gone: a page whose listener runs
// past the grace, or a second close request while the listener still runs. The page had the event
// once, and nothing is reported as untold.
TEST_F(Viewer, AWindowGoneBeforeThePageAnsweredIsNoFailureToTell) {
  viewer = start({P + "/kavro/m/0"});  // "main" keeps the program running throughout
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  std::size_t pages = 1;
  for (const std::string page : {"busy/1", "busy/2"}) {
    pid_t later = start({P + "/kavro/" + page});
    ASSERT_EQ(wait_for(later, 10s), 0);
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; })) << log();
    ++pages;
    ASSERT_TRUE(eventually([&] { return count("to https://example.com/ready") == pages; })) << log();
    Window w = clients()[1];
    close(w);
    if (page == "busy/2") {
      // Again once the page has the event, while its listener still runs: the window goes at
      // once, before the page's answer.
      ASSERT_TRUE(eventually([&] { return requests("/beacon/close/kavro/" + page) == 1; }, 10s)) << log();
      close(w);
    }
    ASSERT_TRUE(eventually([&] { return clients().size() == 1; })) << log();
    std::this_thread::sleep_for(1500ms);  // past the busy listener's end
    EXPECT_EQ(requests("/beacon/close/kavro/" + page), 1u) << page;
    EXPECT_EQ(count("closing kavro-" + page + ": its page ends the session first"), 1u) << log();
    EXPECT_FALSE(logged("could not tell kavro-" + page)) << log();
  }
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

}  // namespace
