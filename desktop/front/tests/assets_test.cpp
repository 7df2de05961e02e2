#include "assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string dist_file(const std::string& rel) {
  const char* dist = std::getenv("VELLMAR_FRONT_DIST");
  std::ifstream in(std::string(dist ? dist : ".") + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The key made of `prefix`, eight letters or digits of content hash and `suffix`; a pattern
// without "*" names one key exactly.
std::string key_matching(const std::string& pattern) {
  const auto star = pattern.find('*');
  for (const auto& e : front::assets::table()) {
    const std::string key(e.key);
    if (star == std::string::npos) {
      if (key == pattern) return key;
      continue;
    }
    const std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
    if (key.size() != prefix.size() + 8 + suffix.size() || key.rfind(prefix, 0) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const auto hash = key.substr(prefix.size(), 8);
    if (std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isalnum(c); })) return key;
  }
  return {};
}

TEST(FrontAssets, TableHoldsExactlyTheSevenFilesTheBuildWrote) {
  const std::vector<std::string> patterns = {
      "/index.html",
      "/assets/index-*.js",
      "/assets/index-*.css",
      "/assets/Geist-Variable-*.woff2",
      "/assets/GeistMono-Variable-*.woff2",
      "/icon.svg",
      "/vellmar-eye.svg",
  };
  ASSERT_EQ(front::assets::table().size(), patterns.size());
  for (const auto& p : patterns) {
    const auto key = key_matching(p);
    ASSERT_FALSE(key.empty()) << p;
    const auto plain = front::assets::get(key);
    ASSERT_TRUE(plain.has_value()) << key;
    EXPECT_EQ(text(*plain), dist_file(key.substr(1))) << key;
  }
  // The two logo names share one stored body.
  const auto& t = front::assets::table();
  const auto icon = std::find_if(t.begin(), t.end(), [](auto& e) { return e.key == "/icon.svg"; });
  const auto eye = std::find_if(t.begin(), t.end(), [](auto& e) { return e.key == "/vellmar-eye.svg"; });
  EXPECT_EQ(icon->brotli.data(), eye->brotli.data());
}

TEST(FrontAssets, EntryPageNamesTheScriptAndStyleSheetOfTheTable) {
  const auto page = text(*front::assets::get("/index.html"));
  EXPECT_NE(page.find("src=\"" + key_matching("/assets/index-*.js") + "\""), std::string::npos);
  EXPECT_NE(page.find("href=\"" + key_matching("/assets/index-*.css") + "\""), std::string::npos);
  EXPECT_NE(page.find("class=\"dark scroll-smooth\""), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  const auto css = text(*front::assets::get(key_matching("/assets/index-*.css")));
  EXPECT_NE(css.find(key_matching("/assets/Geist-Variable-*.woff2")), std::string::npos);
  EXPECT_NE(css.find(key_matching("/assets/GeistMono-Variable-*.woff2")), std::string::npos);
}

TEST(FrontAssets, RequestsFindTheirAssetOrFallBackToTheEntryPage) {
  struct Case {
    std::string path, key;
    int misses;
  };
  const std::vector<Case> cases = {
      {"", "/index.html", 0},
      {"/", "/index.html", 0},
      {"/index.html", "/index.html", 0},
      {"/icon.svg", "/icon.svg", 0},
      {"/icon.svg/", "/icon.svg", 0},
      {"/ic%6Fn.svg", "/icon.svg", 0},
      {"/index", "/index.html", 1},
      {"/processes/42", "/index.html", 3},
      {"/assets/index-XXXXXXXX.js", "/index.html", 3},
      {"/%zz", "/index.html", 3},
  };
  for (const auto& c : cases) {
    int misses = 0;
    const auto r = front::assets::resolve(c.path, [&](std::string_view, std::string_view) { ++misses; });
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(misses, c.misses) << c.path;
    EXPECT_FALSE(r.body.empty()) << c.path;
  }
  EXPECT_EQ(front::assets::resolve("/vellmar-eye.svg").body, front::assets::resolve("/icon.svg").body);
  EXPECT_EQ(front::assets::resolve("/icon.svg").content_type, "image/svg+xml");
  const auto js = front::assets::resolve(key_matching("/assets/index-*.js"));
  EXPECT_EQ(js.content_type.rfind("text/javascript", 0), 0u);
  EXPECT_EQ(front::assets::resolve("/nothing").content_type.rfind("text/html", 0), 0u);
  EXPECT_FALSE(front::assets::get("/nothing").has_value());
}

}  // namespace
