// Fullscreen key capture against a scripted presentation-options platform.
#include <gtest/gtest.h>

#include "common/log.h"
#include "mac.h"
#include "menu_keys.h"

namespace {

const std::string kSession = "https://kavro.vellmar.app/kavro/a/b?t=1#f";

struct FakePresentation : mac::Presentation {
  std::uint64_t now = 0x400;  // something of the application's own before capture
  std::vector<std::uint64_t> sets;
  std::optional<std::string> refuse;
  std::uint64_t options() override { return now; }
  std::optional<std::string> set(std::uint64_t o) override {
    sets.push_back(o);
    if (refuse) return refuse;
    now = o;
    return std::nullopt;
  }
};

struct Win {
  int id = 0;
  std::vector<std::string> calls;
  mac::Target target(std::string address = kSession) {
    return mac::Target{this, nullptr, std::move(address), [this](const std::string& s) { calls.push_back(s); }};
  }
};

mac::KeyEvent key(std::string chars, std::uint16_t code, std::uint64_t flags = mac::kCommand, bool repeat = false,
                  std::string latin = {}) {
  return mac::KeyEvent{std::move(chars), code, flags, repeat, std::move(latin)};
}

struct CaptureTest : ::testing::Test {
  common::log::ScopedCapture log{common::log::Level::Info};
  FakePresentation p;
  mac::Capture c{p};
  Win a, b, home;
};

TEST_F(CaptureTest, ShortcutsInACapturedKeyWindow) {
  c.capture(a.target());
  EXPECT_EQ(log.sink().count("capturing keys in fullscreen on https://kavro.vellmar.app/kavro/a/b"), 1u);
  struct {
    mac::KeyEvent e;
    bool swallowed;
    const char* call;
  } cases[] = {
      {key("q", 24), true, "window.__vellmarNativeKey?.('KeyQ', true)"},
      {key("W", 25, mac::kCommand | 0x20000), true, "window.__vellmarNativeKey?.('KeyW', true)"},  // with Shift
      {key("w", 25, mac::kCommand | 0x80000), true, "window.__vellmarNativeKey?.('KeyW', true)"},  // with Option
      {key("h", 43), true, "window.__vellmarNativeKey?.('KeyH', true)"},
      {key("m", 58, mac::kCommand, true), true, nullptr},  // an auto-repeat: swallowed, not reported
      {key("q", 24, mac::kCommand | mac::kControl), false, nullptr},
      {key("q", 24, 0), false, nullptr},
      {key("c", 54), false, nullptr},
      {key("qq", 24), false, nullptr},
      {key("", 24), false, nullptr},
      {key("q", 38), true, "window.__vellmarNativeKey?.('KeyA', true)"},  // the characters decide, the code names
      {key("q", 36), true, nullptr},  // Return's code has no name
  };
  for (auto& k : cases) {
    a.calls.clear();
    EXPECT_EQ(c.key_down(&a, k.e), k.swallowed) << k.e.characters << " " << k.e.key_code;
    if (k.call) EXPECT_EQ(a.calls, std::vector<std::string>{k.call});
    else EXPECT_TRUE(a.calls.empty());
  }
  // Another window has the keyboard: passed on, even while `a` is captured.
  EXPECT_FALSE(c.key_down(&home, key("q", 24)));
  EXPECT_FALSE(c.key_down(nullptr, key("q", 24)));
}

TEST_F(CaptureTest, OnlySessionPagesWithAWebViewCapture) {
  c.capture(home.target("https://kavro.vellmar.app/kavro"));
  c.capture(home.target("https://example.com/kavro/a/b"));
  c.capture(home.target("https://kavro.vellmar.app/app-link?next=/kavro/a/b"));
  c.capture(home.target("not a url"));
  mac::Target none = a.target();
  none.address.reset();
  c.capture(std::move(none));
  EXPECT_EQ(c.captured(), 0u);
  EXPECT_TRUE(p.sets.empty());
  EXPECT_TRUE(log.sink().lines().empty());
  EXPECT_FALSE(c.key_down(&home, key("q", 24)));
}

TEST_F(CaptureTest, OptionsSavedAtTheFirstAndRestoredAtTheLast) {
  c.capture(a.target());
  c.capture(a.target());  // already captured: nothing
  c.capture(b.target("https://kavro.dev.vellmar.app/kavro/c/d.e"));
  EXPECT_EQ(p.sets, std::vector<std::uint64_t>{0x126});
  EXPECT_EQ(c.captured(), 2u);
  c.release(&a);
  EXPECT_EQ(p.sets.size(), 1u);
  EXPECT_EQ(log.sink().count("released keys"), 0u);
  c.release(&b);  // e.g. its window closes
  EXPECT_EQ(p.sets, (std::vector<std::uint64_t>{0x126, 0x400}));
  EXPECT_EQ(log.sink().count("released keys"), 1u);
  c.release(&b);  // a later exit from fullscreen of the same window: nothing
  c.release(&home);
  EXPECT_EQ(p.sets.size(), 2u);
  EXPECT_EQ(log.sink().count("released keys"), 1u);
}

TEST_F(CaptureTest, RefusedOptionsCaptureNothing) {
  p.refuse = "NSInvalidArgumentException: presentation options not allowed";
  c.capture(a.target());
  EXPECT_EQ(c.captured(), 0u);
  EXPECT_EQ(log.sink().count("macos refused presentation options NSApplicationPresentationOptions(294): "
                             "NSInvalidArgumentException"),
            1u);
  EXPECT_EQ(log.sink().count("capturing"), 0u);
  EXPECT_FALSE(c.key_down(&a, key("q", 24)));
  // The next entry into fullscreen tries again.
  p.refuse.reset();
  c.capture(a.target());
  EXPECT_EQ(c.captured(), 1u);
  // A refusal on release still empties the record and logs the release.
  p.refuse = "refused";
  c.release(&a);
  EXPECT_EQ(c.captured(), 0u);
  EXPECT_EQ(log.sink().count("released keys"), 1u);
}

TEST(CaptureKeys, NoMonitorWarns) {
  common::log::ScopedCapture log{common::log::Level::Info};
  mac::no_key_monitor();
  EXPECT_EQ(log.sink().count("no key monitor; cmd+q, w, h and m stay with the app in fullscreen"), 1u);
}

// The application menu's keys: Control or Super with the letter typed, nothing more held, and
// never an auto-repeat.
TEST(MenuKeys, ControlOrSuperWithTheLetterTyped) {
  using menu_keys::Command;
  const std::uint64_t ctrl = mac::kControl, super = mac::kCommand;
  const struct {
    mac::KeyEvent event;
    std::optional<Command> want;
  } cases[] = {
      {key("w", 25, ctrl), Command::CloseWindow},
      {key("m", 58, ctrl), Command::Minimize},
      {key("q", 24, ctrl), Command::Quit},
      {key("q", 24, super), Command::Quit},
      {key("W", 25, ctrl), Command::CloseWindow},  // Caps Lock
      {key("q", 38, ctrl), Command::Quit},         // the letter typed, wherever the layout has it
      {key("a", 24, ctrl), std::nullopt},
      {key("w", 25, 0), std::nullopt},
      {key("w", 25, ctrl | super), std::nullopt},
      {key("w", 25, ctrl | mac::kShift), std::nullopt},
      {key("q", 24, ctrl | mac::kOption), std::nullopt},
      {key("q", 24, ctrl, true), std::nullopt},
      // A layout of another script: the key's Latin letter.
      {key("\u0446", 25, ctrl, false, "w"), Command::CloseWindow},
      {key("\u0439", 24, ctrl, false, "q"), Command::Quit},
      {key("\u044c", 58, super, false, "m"), Command::Minimize},
      {key("\u0424", 38, ctrl, false, "a"), std::nullopt},
      {key("\u0446", 25, ctrl | mac::kShift, false, "w"), std::nullopt},
      {key("\u0446", 25, ctrl, true, "w"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(menu_keys::command(c.event), c.want)
        << c.event.characters << " " << c.event.key_code << " " << c.event.modifier_flags << " " << c.event.repeat;
}

// A menu key the page holds: what its page answers, and when, decides whether the window acts
// at the bound, at the give-back, or not at all; it acts once.
TEST(MenuKeys, AKeyThePageHoldsActsOnceAndOnlyWhenThePageAnswersNothing) {
  using menu_keys::Command;
  enum Step { Answered, Bound, GivenBack, Gone };
  const struct {
    const char* what;
    std::vector<Step> steps;
    // What the bound gives and what the give-back says, in the order of the steps.
    std::vector<std::optional<Command>> at_bound;
    std::vector<bool> acted_before_give_back;
  } cases[] = {
      {"given back in time", {GivenBack, Bound}, {std::nullopt}, {false}},
      {"kept by a page that answers", {Answered, Bound, GivenBack}, {std::nullopt}, {false}},
      {"stuck page", {Bound, GivenBack}, {Command::CloseWindow}, {true}},
      {"stuck page, bound twice", {Bound, Bound}, {Command::CloseWindow, std::nullopt}, {}},
      {"answered after the bound", {Bound, Answered, GivenBack}, {Command::CloseWindow}, {true}},
      {"window gone", {Gone, Bound, GivenBack}, {std::nullopt}, {false}},
  };
  for (const auto& c : cases) {
    menu_keys::Unanswered u;
    const menu_keys::Press press{"kavro-a/b", 7}, other{"kavro-a/b", 8};
    u.watch(press, Command::CloseWindow);
    u.watch(other, Command::Quit);
    std::vector<std::optional<Command>> at_bound;
    std::vector<bool> acted;
    for (Step s : c.steps) {
      if (s == Answered) u.page_answered(press);
      if (s == Bound) at_bound.push_back(u.bound_passed(press));
      if (s == GivenBack) acted.push_back(u.given_back(press));
      if (s == Gone) {
        EXPECT_EQ(u.forget("kavro-a/b"), (std::vector<Command>{Command::CloseWindow, Command::Quit})) << c.what;
      }
    }
    EXPECT_EQ(at_bound, c.at_bound) << c.what;
    EXPECT_EQ(acted, c.acted_before_give_back) << c.what;
    // A press beside it keeps its own account.
    EXPECT_EQ(u.bound_passed(other), c.steps.front() == Gone ? std::nullopt : std::optional(Command::Quit)) << c.what;
  }
}

}  // namespace
