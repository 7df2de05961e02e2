#include "common/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json.h"

namespace {

using common::url::parse;
using common::url::parse_form;

common::json::Value load(const std::string& name) {
  const char* src = std::getenv("VELLMAR_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/common/tests/data/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = common::json::parse(ss.str());
  EXPECT_TRUE(v.ok()) << name;
  return v ? *v : common::json::Value::array();
}

std::string field(const common::json::Value& c, const char* key) {
  const auto* v = c.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Each case: the input, and either failure or the href (and where given the origin, path,
// query, fragment and host) that browsers give it.
void check_cases(const std::string& file) {
  auto cases = load(file);
  ASSERT_TRUE(cases.is_array());
  std::size_t checked = 0;
  for (const auto& c : cases.as_array()) {
    if (!c.is_object()) continue;  // comment lines
    std::string input = field(c, "input");
    auto url = parse(input);
    ++checked;
    if (c.get("failure")) {
      EXPECT_FALSE(url) << file << ": " << input << " gave " << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << file << ": " << input;
    EXPECT_EQ(url->serialize(), field(c, "href")) << input;
    if (c.get("origin")) {
      EXPECT_EQ(url->origin(), field(c, "origin")) << input;
    }
    if (c.get("pathname")) {
      EXPECT_EQ(url->path(), field(c, "pathname")) << input;
    }
    if (c.get("search")) {
      EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "", field(c, "search")) << input;
    }
    if (c.get("hash")) {
      EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "", field(c, "hash")) << input;
    }
    if (c.get("host")) {
      std::string host = url->host.value_or("");
      if (url->port) host += ":" + std::to_string(*url->port);
      EXPECT_EQ(host, field(c, "host")) << input;
    }
  }
  EXPECT_GT(checked, 30u);
}

TEST(Url, WebPlatformTestsAbsoluteCases) { check_cases("urltestdata.json"); }

TEST(Url, PageAddressCasesFrozenFromNode) { check_cases("url_node_fixtures.json"); }

TEST(Url, ComponentsKeepEmptyQueryAndFragmentApartFromAbsentOnes) {
  auto with = parse("https://h/p?#");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->query, "");
  EXPECT_EQ(with->fragment, "");
  EXPECT_EQ(with->serialize(), "https://h/p?#");
  auto without = parse("https://h/p");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->query);
  EXPECT_FALSE(without->fragment);
  auto creds = parse("https://u:p@h:8443/");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->username, "u");
  EXPECT_EQ(creds->password, "p");
  EXPECT_EQ(creds->port, 8443);
}

TEST(Url, RelativeReferencesAndNonTextFail) {
  for (const char* text : {"", "/kavro/a/b", "//host/x", "?q", "1http://x/", "http", "\xff://x"}) EXPECT_FALSE(parse(text)) << text;
}

TEST(Url, FormQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("a=1&&next=%2Fk%2Fx&next=/p+q&flag"),
            (Pairs{{"a", "1"}, {"next", "/k/x"}, {"next", "/p q"}, {"flag", ""}}));
  EXPECT_EQ(parse_form(""), Pairs{});
  EXPECT_EQ(parse_form("x==1"), (Pairs{{"x", "=1"}}));
  EXPECT_EQ(parse_form("%zz=%C3%A9"), (Pairs{{"%zz", "\xC3\xA9"}}));
  // Invalid UTF-8 after decoding becomes U+FFFD, one per maximal invalid subpart.
  EXPECT_EQ(parse_form("v=%FF%E2%82"), (Pairs{{"v", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

}  // namespace
