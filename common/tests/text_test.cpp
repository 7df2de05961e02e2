#include "common/text.h"

#include <gtest/gtest.h>

#include "common/clock.h"

TEST(Text, Utf8Validity) {
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {"plain", true}, {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false}, {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::is_utf8(c.text), c.ok) << c.text;
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"  a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xe2\x80\x83x\xe2\x80\xa8\x0b", "x"},   // em space, line separator, vertical tab
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},       // zero-width space is not white space
      {"x\xa0", "x\xa0"},                        // a stray byte stops the trim
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::trim(c.in), c.out) << c.in;
  EXPECT_EQ(common::trim_end(" a \n"), " a");
  auto parts = common::split_whitespace("  sha-256 \xe2\x80\x83 AB:CD  ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "sha-256");
  EXPECT_EQ(parts[1], "AB:CD");
}

TEST(Text, OutsideTextIsCutAndEscaped) {
  EXPECT_EQ(common::visible_ascii("a b\tc\xc3\xa9~\x7f"), "abc~");
  EXPECT_EQ(common::visible_ascii(std::string(100, 'x')).size(), 64u);
  EXPECT_EQ(common::escape_control("a\nb\r\x1b[2J\x7f\xc3\xa9"), "a\\nb\\r\\x1b[2J\\x7f\xc3\xa9");
}

namespace demo {
enum class Colour { Red };
inline const char* to_string(Colour) { return "red"; }
enum class Plain { A = 7 };
}  // namespace demo

TEST(Text, BoundedKeepsVisibleAsciiUpTo64) {
  EXPECT_EQ(common::visible_ascii("token expired"), "tokenexpired");
  EXPECT_EQ(common::visible_ascii("a\tb\nc\x7f" "d\xc3\xa9"), "abcd");
  EXPECT_EQ(common::visible_ascii(std::string(100, 'k')), std::string(64, 'k'));
  EXPECT_EQ(common::visible_ascii("   "), "");
}

TEST(Text, FormatFillsPlaceholdersInOrder) {
  std::string s = "str";
  EXPECT_EQ(common::format("a {} b {} c {}", 1, s, true), "a 1 b str c true");
  EXPECT_EQ(common::format("{} {} {}", -5L, 2.5, std::uint64_t{18446744073709551615u}),
            "-5 2.5 18446744073709551615");
  EXPECT_EQ(common::format("{} {}", demo::Colour::Red, demo::Plain::A), "red 7");
  EXPECT_EQ(common::format("{{}} {} {}", 'x'), "{} x {}");
  EXPECT_EQ(common::format("no args"), "no args");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  common::clock::ManualClock c;
  auto t0 = c.now();
  c.advance(std::chrono::seconds(3));
  EXPECT_EQ(c.now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(t0.since(c.now()).count(), 0);
  auto a = common::clock::monotonic_now();
  EXPECT_LE(a, common::clock::monotonic_now());
}
