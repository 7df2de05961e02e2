// Key tables, viewer record conversion, merging, coordinate mapping and the injector's
// own rules (click counts, drags, wheel lines, modifier flags, access), over the fake
// backend's event poster.
#include <gtest/gtest.h>

#include "input/event.h"
#include "input/injector.h"
#include "input/keymap.h"
#include "input/viewer_input.h"
#include "platform/fake/fake_backend.h"

namespace {

namespace ch = kavro::signal::messages::channel;
using common::clock::Instant;
using input::Button;
using input::InputEvent;
using input::Key;
using input::Move;
using input::MoveRel;
using input::VirtualKey;
using input::Wheel;
using Events = std::vector<InputEvent>;
using std::chrono::milliseconds;

Instant at_ms(int64_t ms) { return Instant{1'000'000'000 + ms * 1'000'000}; }

ch::Input key(std::string code, bool down) { return {ch::K{std::move(code), down}}; }
ch::Input mr(double dx, double dy) { return {ch::Mr{dx, dy}}; }
ch::Input wheel(double dx, double dy, ch::WheelMode mode) { return {ch::W{dx, dy, mode}}; }

TEST(KeyTables, ShippedTablesJoin) {
  const auto& k = input::keymap();
  EXPECT_EQ(k.codes.size(), 162u);
  EXPECT_EQ(k.sequences.size(), 2u);
  const auto& t = input::mac::key_table();
  EXPECT_EQ(t.size(), 119u);
  EXPECT_EQ(&t, &input::mac::key_table());
  EXPECT_EQ(&k, &input::keymap());
  struct Case {
    uint16_t scancode;
    bool extended;
    int keycode;  // -1: no entry
  } cases[] = {{28, false, 36}, {28, true, 76}, {56, false, 58}, {56, true, 61}, {29, false, 59},
               {29, true, 62},  {71, false, 89}, {71, true, 115}, {70, false, -1}, {42, true, -1},
               {55, true, -1},  {94, true, -1},  {95, true, -1},  {99, true, -1},  {121, false, -1}};
  for (const auto& c : cases) {
    auto it = t.find({c.scancode, c.extended});
    if (c.keycode < 0) {
      EXPECT_EQ(it, t.end()) << c.scancode << (c.extended ? " E" : "");
    } else {
      ASSERT_NE(it, t.end()) << c.scancode;
      EXPECT_EQ(it->second, c.keycode) << c.scancode;
    }
  }
}

TEST(KeyTables, BrokenTablesAreRefused) {
  const std::string ok_keymap = R"({"sequences":{},"codes":{"KeyA":{"scancode":30},"KeyB":{"scancode":48},"Fn":{"scancode":null}}})";
  auto k = input::parse_keymap(ok_keymap);
  ASSERT_TRUE(k) << k.error();
  EXPECT_FALSE(input::parse_keymap(R"({"sequences":{},"codes":{"A":{"scancode":1},"A":{"scancode":2}}})"));
  EXPECT_FALSE(input::parse_keymap(R"({"codes":{}})"));
  EXPECT_FALSE(input::parse_keymap(R"({"sequences":{},"codes":{"A":{"scancode":70000}}})"));
  EXPECT_FALSE(input::parse_keymap(R"({"sequences":{"S":{"make":[{"extended":true}]}},"codes":{}})"));

  auto shared = input::mac::build_key_table(*k, R"({"codes":{"KeyA":{"keycode":0},"KeyB":{"keycode":0}}})");
  EXPECT_TRUE(shared);
  auto none = input::mac::build_key_table(*k, R"({"codes":{"Fn":{"keycode":63}}})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Fn has no single scancode in keymap.json");
  auto k2 = input::parse_keymap(R"({"sequences":{},"codes":{"KeyA":{"scancode":30},"KeyQ":{"scancode":30}}})");
  ASSERT_TRUE(k2);
  auto dup = input::mac::build_key_table(*k2, R"({"codes":{"KeyQ":{"keycode":12},"KeyA":{"keycode":0}}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "KeyQ shares its scancode with another code");
}

TEST(ViewerInput, BudgetRefillsAndReleasesAlwaysPass) {
  input::ViewerInput v(at_ms(0));
  int produced = 0;
  for (int i = 0; i < 400; ++i) produced += int(v.accept({ch::M{0.5, 0.5}}, at_ms(0)).size());
  EXPECT_EQ(produced, 300);
  EXPECT_EQ(v.dropped(), 100u);
  EXPECT_EQ(v.accept(key("KeyA", false), at_ms(0)).size(), 1u);
  v.accept({ch::M{0, 0}}, at_ms(100));
  EXPECT_NEAR(v.tokens(), 149.0, 1e-6);
  v.accept({ch::M{0, 0}}, at_ms(10'000));
  EXPECT_NEAR(v.tokens(), 299.0, 1e-6);
  // An instant before the last refill adds nothing.
  v.accept({ch::M{0, 0}}, at_ms(5'000));
  EXPECT_NEAR(v.tokens(), 298.0, 1e-6);
}

TEST(ViewerInput, RelativeMovesAndWheelCarry) {
  input::ViewerInput v(at_ms(0));
  EXPECT_TRUE(v.accept(mr(0.4, 0), at_ms(0)).empty());
  EXPECT_EQ(v.accept(mr(0.4, 0), at_ms(0)), (std::vector<InputEvent>{MoveRel{1, 0}}));
  EXPECT_TRUE(v.accept(mr(0.4, 0), at_ms(0)).empty());

  struct Case {
    ch::Input record;
    std::vector<InputEvent> want;
  } cases[] = {
      {mr(2.5, 0), {MoveRel{3, 0}}},
      {mr(-2.5, 0), {MoveRel{-3, 0}}},
      {mr(1e300, -1e300), {MoveRel{2147483647, -2147483647 - 1}}},
      {mr(std::numeric_limits<double>::quiet_NaN(), 2), {MoveRel{0, 2}}},
      {wheel(0, 100, ch::WheelMode::Pixel), {Wheel{0, -120}}},
      {wheel(0, 3, ch::WheelMode::Line), {Wheel{0, -120}}},
      {wheel(0, 8, ch::WheelMode::Page), {Wheel{0, -120}}},
      {wheel(50, 0, ch::WheelMode::Pixel), {Wheel{60, 0}}},
      {wheel(0, 1, ch::WheelMode::Page), {Wheel{0, -15}}},
      {wheel(std::numeric_limits<double>::infinity(), 0, ch::WheelMode::Pixel), {}},
      {{ch::M{std::numeric_limits<double>::infinity(), 1e300}}, {Move{0, std::numeric_limits<float>::max()}}},
  };
  for (auto& c : cases) {
    input::ViewerInput fresh(at_ms(0));
    EXPECT_EQ(fresh.accept(c.record, at_ms(0)), c.want);
  }
}

TEST(ViewerInput, KeysSequencesAndReleaseAll) {
  input::ViewerInput v(at_ms(0));
  EXPECT_EQ(v.accept(key("KeyA", true), at_ms(0)), (std::vector<InputEvent>{Key{30, false, true}}));
  EXPECT_EQ(v.accept(key("KeyA", true), at_ms(0)), (std::vector<InputEvent>{Key{30, false, true}}));
  EXPECT_EQ(v.accept(key("KeyA", false), at_ms(0)), (std::vector<InputEvent>{Key{30, false, false}}));
  EXPECT_TRUE(v.release_all().empty());

  const std::vector<InputEvent> print = {Key{42, true, true}, Key{55, true, true}, Key{55, true, false},
                                         Key{42, true, false}};
  EXPECT_EQ(v.accept(key("PrintScreen", true), at_ms(0)), print);
  EXPECT_TRUE(v.accept(key("PrintScreen", false), at_ms(0)).empty());
  EXPECT_EQ(v.accept(key("PrintScreen", false), at_ms(0)), print);  // a release alone

  EXPECT_EQ(v.accept(key("Pause", true), at_ms(0)), (std::vector<InputEvent>{VirtualKey{19, true}}));
  EXPECT_TRUE(v.accept(key("Fn", true), at_ms(0)).empty());
  EXPECT_TRUE(v.accept(key("keya", true), at_ms(0)).empty());
  v.accept(key("ShiftLeft", true), at_ms(0));
  v.accept(key("NumpadEnter", true), at_ms(0));
  v.accept(key("Enter", true), at_ms(0));
  v.accept({ch::B{2, true}}, at_ms(0));
  v.accept({ch::B{0, true}}, at_ms(0));
  const std::vector<InputEvent> released = {Button{0, false}, Button{2, false}, Key{28, false, false},
                                            Key{28, true, false}, Key{42, false, false}, VirtualKey{19, false}};
  EXPECT_EQ(v.release_all(), released);
  EXPECT_TRUE(v.release_all().empty());
}

TEST(Coalesce, MergesAdjacentMovesOnly) {
  EXPECT_EQ(input::coalesce({Move{0.1f, 0.1f}, Move{0.2f, 0.2f}, Button{0, true}, Move{0.3f, 0.3f}}),
            (std::vector<InputEvent>{Move{0.2f, 0.2f}, Button{0, true}, Move{0.3f, 0.3f}}));
  EXPECT_EQ(input::coalesce({MoveRel{2147483647, 0}, MoveRel{1, 0}}), (std::vector<InputEvent>{MoveRel{2147483647, 0}}));
  EXPECT_EQ(input::coalesce({MoveRel{1, 2}, Move{0, 0}, MoveRel{3, 4}, MoveRel{-1, -1}}),
            (std::vector<InputEvent>{MoveRel{1, 2}, Move{0, 0}, MoveRel{2, 3}}));
}

TEST(PointerSpace, MapsRotationsAndClamps) {
  using capture::Rotation;
  struct Case {
    capture::Rect rect;
    Rotation rot;
    float x, y;
    input::Pixel want;
  } cases[] = {
      {{0, 0, 1920, 1080}, Rotation::Identity, 0.5f, 0.5f, {960, 540}},
      {{0, 0, 100, 50}, Rotation::Rotate90, 0, 0, {99, 0}},
      {{0, 0, 100, 50}, Rotation::Rotate180, 0, 0, {99, 49}},
      {{0, 0, 100, 50}, Rotation::Rotate270, 0, 0, {0, 49}},
      {{0, 0, 1920, 1080}, Rotation::Identity, -3, 7, {0, 1079}},
      {{100, 200, 101, 201}, Rotation::Identity, 1, 1, {100, 200}},
      {{-50, 0, 50, 10}, Rotation::Identity, std::numeric_limits<float>::quiet_NaN(), 1, {-50, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ((input::PointerSpace{c.rect, c.rot}.to_desktop(c.x, c.y)), c.want);
}

class Injection : public ::testing::Test {
 protected:
  Injection() {
    fake->displays_ = {platform::fake::display(1, 0, 0, 1440, 900, 2)};
    fake->post_event = true;
    fake->pointer_at = platform::PointerLocation{720, 450};
  }
  std::vector<platform::MouseEvent> mice() {
    std::vector<platform::MouseEvent> out;
    for (const auto& e : fake->posted())
      if (auto* m = std::get_if<platform::MouseEvent>(&e)) out.push_back(*m);
    return out;
  }
  platform::fake::ScopedFake fake;
  common::clock::ManualClock clock;
  input::PointerSpace retina{{0, 0, 2880, 1800}, capture::Rotation::Identity};
};

TEST_F(Injection, PositionsDragsAndClampedRelativeMoves) {
  input::mac::cg::CgInjector inj(retina, clock);
  ASSERT_TRUE(inj.bounds());
  ASSERT_TRUE(inj.inject(Move{0.5f, 0.5f}));
  ASSERT_TRUE(inj.inject(Button{2, true}));
  ASSERT_TRUE(inj.inject(Move{0.25f, 0.25f}));
  ASSERT_TRUE(inj.inject(Button{0, true}));
  ASSERT_TRUE(inj.inject(MoveRel{5000, 0}));
  ASSERT_TRUE(inj.inject(Button{7, true}));  // ignored
  auto m = mice();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].type, platform::MouseEventType::MouseMoved);
  EXPECT_DOUBLE_EQ(m[0].x, 720.0);
  EXPECT_DOUBLE_EQ(m[0].y, 450.0);
  EXPECT_EQ(m[1].type, platform::MouseEventType::RightMouseDown);
  EXPECT_EQ(m[1].button, 1u);
  EXPECT_EQ(m[2].type, platform::MouseEventType::RightMouseDragged);
  EXPECT_EQ(m[2].button, 1u);
  EXPECT_EQ(m[4].type, platform::MouseEventType::LeftMouseDragged);
  EXPECT_DOUBLE_EQ(m[4].x, 1439.5);
  EXPECT_EQ(m[4].delta, (platform::MouseDelta{5000, 0}));
}

TEST_F(Injection, ClickCounts) {
  input::mac::cg::CgInjector inj(retina, clock);
  auto press = [&] {
    EXPECT_TRUE(inj.inject(Button{0, true}));
    EXPECT_TRUE(inj.inject(Button{0, false}));
    auto m = mice();
    EXPECT_EQ(m[m.size() - 1].click_state, m[m.size() - 2].click_state);  // release repeats the press
    return m[m.size() - 2].click_state;
  };
  EXPECT_EQ(press(), 1);
  clock.advance(milliseconds(200));
  EXPECT_EQ(press(), 2);
  clock.advance(milliseconds(500));
  EXPECT_EQ(press(), 3);
  clock.advance(milliseconds(600));
  EXPECT_EQ(press(), 1);
  clock.advance(milliseconds(100));
  ASSERT_TRUE(inj.move_to(725, 450, std::nullopt));
  EXPECT_EQ(press(), 1);
}

TEST_F(Injection, WheelLinesAndModifierFlags) {
  input::mac::cg::CgInjector inj(retina, clock);
  ASSERT_TRUE(inj.inject(Wheel{0, 120}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inj.inject(Wheel{0, 10}));
  ASSERT_TRUE(inj.inject(Wheel{120, 0}));
  ASSERT_TRUE(inj.inject(Key{42, false, true}));
  ASSERT_TRUE(inj.inject(Key{30, false, true}));
  ASSERT_TRUE(inj.inject(Key{42, false, false}));
  ASSERT_TRUE(inj.inject(Key{30, false, false}));
  ASSERT_TRUE(inj.inject(Key{42, true, true}));  // printscreen's half: dropped
  ASSERT_TRUE(inj.inject(VirtualKey{19, true}));
  const std::vector<platform::fake::PostedEvent> want = {
      platform::ScrollEvent{3, 0, 720, 450, 0},
      platform::ScrollEvent{1, 0, 720, 450, 0},
      platform::ScrollEvent{0, -3, 720, 450, 0},
      platform::KeyEvent{56, true, platform::kFlagShift},
      platform::KeyEvent{0, true, platform::kFlagShift},
      platform::KeyEvent{56, false, 0},
      platform::KeyEvent{0, false, 0},
  };
  EXPECT_EQ(fake->posted(), want);
}

TEST_F(Injection, DeniedAccessCountsAndFailuresEndTheBatch) {
  fake->post_event = false;
  {
    input::mac::cg::CgInjector inj(retina, clock);
    std::vector<InputEvent> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(Key{30, false, i % 2 == 0});
    batch.push_back(Move{0, 0});
    batch.push_back(Move{1, 1});
    ASSERT_TRUE(inj.inject_all(batch));
    EXPECT_EQ(inj.denied(), 11u);
    EXPECT_TRUE(fake->posted().empty());
  }
  fake->post_event = true;
  fake->posts_fail = true;
  input::mac::cg::CgInjector inj(retina, clock);
  auto r = inj.inject_all({Key{30, false, true}, Button{0, true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CGEventCreateKeyboardEvent made no event");
  EXPECT_EQ(inj.inject(Button{0, true}).error(), "CGEventCreateMouseEvent made no event");
  EXPECT_EQ(inj.inject(Wheel{0, 120}).error(), "CGEventCreateScrollWheelEvent2 made no event");
  // A space no display has: moves post nothing, relative moves go unclamped.
  fake->posts_fail = false;
  input::mac::cg::CgInjector lost({{0, 0, 10, 10}, capture::Rotation::Identity}, clock);
  EXPECT_FALSE(lost.bounds());
  ASSERT_TRUE(lost.inject(Move{0.5f, 0.5f}));
  ASSERT_TRUE(lost.inject(MoveRel{5000, 0}));
  auto m = mice();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_DOUBLE_EQ(m[0].x, 5720.0);
}

}  // namespace
