#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "displays/displays.h"
#include "platform/fake/fake_backend.h"
#include "signal/messages/control.h"

namespace {

using platform::fake::display;
using platform::fake::ScopedFake;
namespace ch = kavro::signal::messages::channel;

using SelectDisplay = session::FeatureRequest::SelectDisplay;

// The session's outbox, with the display choices it was asked for.
struct Outbox : session::Outbox {
  Outbox() : session::Outbox(common::clock::Instant{}) {}
  std::vector<SelectDisplay> selects() const {
    std::vector<SelectDisplay> out;
    for (const auto& r : session::Outbox::requests) out.push_back(std::get<SelectDisplay>(r.v));
    return out;
  }
};

std::vector<uint8_t> bytes(const ch::Control& c) {
  std::string s = c.serialize();
  return {s.begin(), s.end()};
}
std::vector<uint8_t> display_record(uint32_t index) { return bytes(ch::Control{ch::Display{index}}); }

session::FeatureStatus status_of(displays::Displays& d) {
  session::FeatureStatus s;
  d.status(s);
  return s;
}

TEST(DisplaysFeature, HeadlessMachine) {
  ScopedFake fake;
  common::log::ScopedCapture logs;
  displays::Displays d;
  EXPECT_FALSE(status_of(d).displays);  // not yet listed
  session::SessionHandle h;
  ASSERT_TRUE(d.start(h));
  EXPECT_EQ(status_of(d).displays, ipc::DisplayState::Headless);
  EXPECT_TRUE(d.hello_displays().empty());
  d.adopt({});
  EXPECT_EQ(logs.sink().count("kavro: no attached output — this machine is headless"), 1u);
  d.stop();
}

TEST(DisplaysFeature, LayoutLogAndTheAxisCapWarning) {
  ScopedFake fake;
  common::log::ScopedCapture logs;
  auto main = display(1, 0, 0, 2560, 1440, 2);  // 5120 x 2880 pixels
  main.main = true;
  main.builtin = true;
  fake->displays_ = {main, display(2, 2560, 0, 3840, 2160), display(3, 0, 1440, 1365, 768),
                     display(4, 6400, 0, 1, 8000)};
  displays::Displays d;
  d.adopt(displays::mac::entries());
  EXPECT_EQ(logs.sink().count("kavro: display 0 \"built-in display\" display-1 texture 5120x2880 at (0,0) "
                              "Identity 192 dpi 60 hz primary"),
            1u);
  EXPECT_EQ(logs.sink().count("kavro: display 1 \"external display\" display-2 texture 3840x2160 at (2560,0) "
                              "Identity 96 dpi 60 hz"),
            1u);
  for (const char* w : {"display 0 is 5120x2880", "display 2 is 1365x768", "display 3 is 1x8000"}) {
    EXPECT_EQ(logs.sink().count(std::string("kavro: ") + w + ", over h.264's 4096 axis cap — it will be downscaled"),
              1u)
        << w;
  }
  EXPECT_EQ(logs.sink().count("display 1 is 3840x2160"), 0u);
  EXPECT_EQ(logs.sink().count("kavro: virtual desktop (0,0)-(6401,8000), 6401x8000"), 1u);

  // The same list again is adopted silently.
  logs.sink().clear();
  d.adopt(displays::mac::entries());
  EXPECT_TRUE(logs.sink().lines().empty());

  auto hello = d.hello_displays();
  ASSERT_EQ(hello.size(), 4u);
  EXPECT_EQ(hello[0], (session::DisplayInfo{0, 5120, 2880, true}));
  EXPECT_EQ(hello[2], (session::DisplayInfo{2, 1365, 768, false}));
}

TEST(DisplaysFeature, FitsUnderTheAxisCapWithoutDividingByZero) {
  using P = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(displays::fit_4096(5120, 2880), (P{{4096, 2304}}));
  EXPECT_EQ(displays::fit_4096(3840, 2160), (P{{3840, 2160}}));
  EXPECT_EQ(displays::fit_4096(2160, 7680), (P{{1152, 4096}}));
  EXPECT_EQ(displays::fit_4096(1365, 768), (P{{1364, 768}}));
  EXPECT_EQ(displays::fit_4096(0, 1080), P{});
  EXPECT_EQ(displays::fit_4096(1920, 0), P{});
  EXPECT_EQ(displays::fit_4096(1, 8000), P{});  // rounds to a zero width
  EXPECT_EQ(displays::fit_4096(UINT32_MAX, UINT32_MAX), (P{{4096, 4096}}));
}

TEST(DisplaysFeature, ViewerChoosesADisplay) {
  ScopedFake fake;
  common::log::ScopedCapture logs;
  fake->displays_ = {display(1, 0, 0, 1920, 1080), display(3, 1920, 0, 1280, 1024)};
  displays::Displays d;
  d.adopt(displays::mac::entries());
  Outbox out;
  const auto now = common::clock::monotonic_now();

  // Without control, on another channel, or unreadable: nothing.
  auto rec = display_record(1);
  ASSERT_TRUE(d.on_message(session::Channel::KavroControl, false, rec));
  ASSERT_TRUE(d.on_message(session::Channel::KavroInput, true, rec));
  std::vector<uint8_t> junk = {'{', 'x'};
  ASSERT_TRUE(d.on_message(session::Channel::KavroControl, true, junk));
  d.poll(now, out);
  EXPECT_TRUE(out.requests.empty());  // before any choice the feature never asks

  ASSERT_TRUE(d.on_message(session::Channel::KavroControl, true, rec));
  d.poll(now, out);
  ASSERT_EQ(out.requests.size(), 1u);
  EXPECT_EQ(out.selects()[0].index, 1u);
  EXPECT_EQ(out.selects()[0].output.name, "display-3");
  EXPECT_EQ(logs.sink().count("kavro: capturing display 1 (display-3)"), 1u);
  d.poll(now, out);
  EXPECT_EQ(out.requests.size(), 1u);  // asked once

  // An index beyond the list is logged and dropped.
  auto five = display_record(5);
  ASSERT_TRUE(d.on_message(session::Channel::KavroControl, true, five));
  d.poll(now, out);
  EXPECT_EQ(out.requests.size(), 1u);
  EXPECT_EQ(logs.sink().count("kavro: display 5 is not one of the 2 attached"), 1u);
  EXPECT_FALSE(d.pending());

  // The chosen display moves to position 0 when the first one is unplugged.
  fake->displays_.erase(fake->displays_.begin());
  d.adopt(displays::mac::entries());
  d.poll(now, out);
  ASSERT_EQ(out.requests.size(), 2u);
  EXPECT_EQ(out.selects()[1].index, 0u);
  EXPECT_EQ(out.selects()[1].output.name, "display-3");
  EXPECT_EQ(logs.sink().count("kavro: display 0 moved; re-selecting it"), 1u);

  // It changes size: asked again. It vanishes: nothing.
  fake->displays_[0] = display(3, 0, 0, 1600, 900);
  d.adopt(displays::mac::entries());
  d.poll(now, out);
  ASSERT_EQ(out.requests.size(), 3u);
  EXPECT_EQ(out.selects()[2].output.rect, (capture::Rect{0, 0, 1600, 900}));
  fake->displays_ = {display(8, 0, 0, 800, 600)};
  d.adopt(displays::mac::entries());
  d.poll(now, out);
  EXPECT_EQ(out.requests.size(), 3u);
}

TEST(DisplaysFeature, FullOutboxKeepsTheChoicePending) {
  ScopedFake fake;
  fake->displays_ = {display(1, 0, 0, 1920, 1080), display(2, 1920, 0, 1920, 1080)};
  displays::Displays d;
  d.adopt(displays::mac::entries());
  Outbox out;
  while (out.request({session::FeatureRequest::Sas{}})) {
  }  // a full queue
  auto rec = display_record(1);
  ASSERT_TRUE(d.on_message(session::Channel::KavroControl, true, rec));
  d.poll(common::clock::monotonic_now(), out);
  EXPECT_EQ(d.pending(), 1u);
  out.requests.clear();
  d.poll(common::clock::monotonic_now(), out);
  ASSERT_EQ(out.requests.size(), 1u);
  EXPECT_EQ(out.selects()[0].index, 1u);
  EXPECT_FALSE(d.pending());
}

TEST(DisplaysFeature, RescanThreadBringsNewLists) {
  ScopedFake fake;
  fake->displays_ = {display(1, 0, 0, 1920, 1080)};
  displays::Displays d(std::chrono::milliseconds(5));
  session::SessionHandle h;
  ASSERT_TRUE(d.start(h));
  EXPECT_EQ(d.entries().size(), 1u);
  {
    std::lock_guard l(fake->lock());
    fake->displays_.push_back(display(2, 1920, 0, 1280, 720));
  }
  Outbox out;
  for (int i = 0; i < 12000 && d.entries().size() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d.poll(common::clock::monotonic_now(), out);
  }
  EXPECT_EQ(d.entries().size(), 2u);
  {
    std::lock_guard l(fake->lock());
    fake->displays_.clear();
  }
  for (int i = 0; i < 12000 && status_of(d).displays != ipc::DisplayState::Headless; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status_of(d).displays, ipc::DisplayState::Headless);
  d.stop();
}

}  // namespace
