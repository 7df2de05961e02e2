// Page addresses: which texts are pages, links of the scheme, labels, sessions, the
// in-window navigation filter and the redacted form.
#include <gtest/gtest.h>

#include "origin.h"
#include "windows/pages.h"

namespace {

const std::string P = "https://kavro.vellmar.app";
const std::string D = "https://kavro.dev.vellmar.app";

std::string accepted(const std::string& text) {
  auto u = origin::allowed_origin(text);
  return u ? u->serialize() : "-";
}

TEST(AllowedOrigin, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {P + "/kavro/a/b?x=1#f", P + "/kavro/a/b?x=1#f"},
      {D + "/any", D + "/any"},
      {"HTTPS://KAVRO.Vellmar.APP/p", P + "/p"},
      {"https://kavro.vellmar.app./p", "-"},
      {"https://x.kavro.vellmar.app/p", "-"},
      {"https://kavro.vellmar.app:443/p", P + "/p"},
      {"https://kavro.vellmar.app:8443/p", "-"},
      {"https://u@kavro.vellmar.app/", "-"},
      {"https://u:p@kavro.vellmar.app/", "-"},
      {"https://:p@kavro.vellmar.app/", "-"},
      {"https://@kavro.vellmar.app/p", P + "/p"},
      {"http://kavro.vellmar.app/p", "-"},
      {"  " + P + "/p  ", P + "/p"},
      {P + "/p\t", "-"},
      {P + "/p\n", "-"},
      {P + "/\rp", "-"},
      {P + "/p#\xC2\x85", "-"},
      {P + "/p?\xC2\x9F", "-"},
      {P + "/\xC3\xA9", P + "/%C3%A9"},
      {P + "/\xE2\x82\xAC", P + "/%E2%82%AC"},  // 0x82 inside another character's encoding
      {"https://kavro.vellm%61r.app/p", P + "/p"},
      {"https://127.0.0.1/", "-"},
      {"", "-"},
      {"/kavro/a/b", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.text), c.want) << c.text;
}

TEST(FromDeepLink, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"vellmar-kavro://kavro.vellmar.app/kavro/a/b?x=1#f", P + "/kavro/a/b?x=1#f"},
      {"VELLMAR-KAVRO://KAVRO.vellmar.app/kavro/a/b", P + "/kavro/a/b"},
      {"vellmar-kavro://kavro.dev.vellmar.app", D + "/"},
      {"vellmar-kavro://kavro.vellmar.app?", P + "/?"},
      {"vellmar-kavro://kavro.vellmar.app/p#", P + "/p#"},
      {"vellmar-kavro://kavro.vellmar.app:443/p", "-"},
      {"vellmar-kavro://kavro.vellmar.app:1/p", "-"},
      {"vellmar-kavro://u@kavro.vellmar.app/p", "-"},
      {"vellmar-kavro://:p@kavro.vellmar.app/p", "-"},
      {"vellmar-kavro:///kavro/a/b", "-"},
      {"vellmar-kavro:kavro.vellmar.app/p", "-"},
      {"vellmar-kavro://example.com/p", "-"},
      {P + "/p", "-"},
      {"vellmar-kavro://kavro.vellmar.app/p\n", "-"},
  };
  for (const auto& c : cases) {
    auto u = origin::from_deep_link(c.text);
    EXPECT_EQ(u ? u->serialize() : "-", c.want) << c.text;
  }
}

TEST(LabelFor, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/kavro/abc/def", "kavro-abc/def"}, {"/kavro/Ab_9-x/a.b.c", "kavro-Ab_9-x/a:b:c"},
      {"/kavro/abc/...", "kavro-abc/:::"}, {"/kavro/abc/def/", "-"},
      {"/kavro/abc/def/ghi", "-"},         {"/kavro/abc/", "-"},
      {"/kavro//def", "-"},                {"/kavro/abc", "-"},
      {"/kavro/a.b/def", "-"},             {"/kavro/abc/d%2Ee", "-"},
      {"/kavro/abc/d:e", "-"},             {"/Kavro/abc/def", "-"},
      {"/kavro", "-"},                     {"/main", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::label_for(c.path).value_or("-"), c.want) << c.path;
}

TEST(SessionOf, Table) {
  struct Case {
    std::string address;
    std::optional<windows::Session> want;
  } cases[] = {
      {P + "/kavro/abc/def?x=1", windows::Session{"kavro-abc/def", "/kavro/abc/def"}},
      {P + "/app-link?next=%2Fkavro%2Fabc%2Fdef", windows::Session{"kavro-abc/def", "/kavro/abc/def"}},
      {P + "/app-link?a=1&next=/kavro/x/y.z&next=/kavro/p/q", windows::Session{"kavro-x/y:z", "/kavro/x/y.z"}},
      {P + "/app-link?next=/kavro/x/y/&next=/kavro/p/q", std::nullopt},
      {P + "/app-link?next=/kavro/abc/..", windows::Session{"kavro-abc/::", "/kavro/abc/.."}},
      {P + "/app-link", std::nullopt},
      {P + "/app-link?Next=/kavro/x/y", std::nullopt},
      {P + "/app-link/?next=/kavro/x/y", std::nullopt},
      {P + "/kavro/abc/..", std::nullopt},
      {"https://elsewhere.example/kavro/a/b", windows::Session{"kavro-a/b", "/kavro/a/b"}},
  };
  for (const auto& c : cases) {
    auto u = common::url::parse(c.address);
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(windows::session_of(*u), c.want) << c.address;
  }
}

TEST(SessionPageAndNavigation, Table) {
  struct Case {
    std::string address;
    bool session_page, navigation;
  } cases[] = {
      {P + "/kavro/a/b?q#f", true, true},
      {P + "/app-link?next=/kavro/a/b", false, true},
      {D + "/kavro", false, true},
      {"https://elsewhere.example/kavro/a/b", false, false},
      {"https://signin.vellmar.app/any?x#y", false, true},
      {"https://u:p@signin.vellmar.app/", false, true},
      {"https://tenant.auth.vellmar.app/cb", false, true},
      {"https://auth.vellmar.app/cb", false, false},
      {"https://signin.vellmar.app:8443/", false, false},
      {"https://u@kavro.vellmar.app/kavro/a/b", false, false},
      {"http://kavro.vellmar.app/", false, false},
      {"http://signin.vellmar.app/", false, false},
      {"about:blank", false, false},
      {"data:text/html,x", false, false},
      {"blob:https://kavro.vellmar.app/0b3c", false, false},
  };
  for (const auto& c : cases) {
    auto u = common::url::parse(c.address);
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(windows::is_session_page(*u), c.session_page) << c.address;
    EXPECT_EQ(windows::navigation_allowed(*u), c.navigation) << c.address;
  }
}

TEST(Redacted, DropsQueryAndFragment) {
  EXPECT_EQ(origin::redacted(*origin::allowed_origin(P + "/kavro/abc/def?token=s#k")), P + "/kavro/abc/def");
  EXPECT_EQ(origin::redacted(*origin::allowed_origin(P)), P + "/");
  EXPECT_EQ(origin::redacted(*common::url::parse("https://h:8443/x?y")), "https://h:8443/x");
  EXPECT_EQ(origin::redacted(*common::url::parse("mailto:a@b?subject=x")), "nulla@b");
}

}  // namespace
