#include "common/base64.h"

#include <gtest/gtest.h>

namespace b64 = common::base64;

namespace {
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

TEST(Base64, RoundTripsRfc4648Vectors) {
  struct Case { const char* raw; const char* std_form; const char* url_form; };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},       {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode_std(std::string_view(c.raw)), c.std_form);
    EXPECT_EQ(b64::encode_url(std::string_view(c.raw)), c.url_form);
    auto s = b64::decode_std(c.std_form);
    ASSERT_TRUE(s) << c.std_form;
    EXPECT_EQ(str(*s), c.raw);
    auto u = b64::decode_url(c.url_form);
    ASSERT_TRUE(u) << c.url_form;
    EXPECT_EQ(str(*u), c.raw);
  }
}

TEST(Base64, DecodingIsStrict) {
  const char* bad_url[] = {
      "Zg=",  "Zg==", "Zm8=",  // padding
      "Zh",                    // leftover bits not zero ("f" is Zg)
      "Zm9",                   // leftover bits not zero
      "Z",                     // dangling single character
      "+/8", "Zm 9v", "Zm9v\n",  // wrong alphabet, blank, line feed
  };
  for (const char* t : bad_url) EXPECT_FALSE(b64::decode_url(t)) << t;
  const char* bad_std[] = {
      "Zg", "Zg=", "Zh==", "Zg===", "Z===", "=Zg=", "Zg=a", "-_8=", "Zm9v\n", "Zm8=Zm8=",
  };
  for (const char* t : bad_std) EXPECT_FALSE(b64::decode_std(t)) << t;
}

TEST(Base64, DecodesIntoACallerBufferOnlyWhenItFits) {
  std::uint8_t buf[3];
  auto n = b64::decode_url_into("Zm9v", buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(b64::decode_url_into("Zm9vYg", buf));
}
