// Absolute URLs from outside (launch arguments, opened links, pages' navigations and
// new-window requests) and the viewer's address rules on top of them.
#include "common/url.h"
#include "origin.h"
#include "testing/fuzz/fuzz.h"
#include "windows/pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text(data, size);
  if (auto url = common::url::parse(text)) {
    // A serialization reads back as the same address.
    std::string href = url->serialize();
    auto again = common::url::parse(href);
    fuzz::check(again.has_value(), "a serialization does not parse");
    fuzz::check(again->serialize() == href, "a serialization reads back as another address");
    fuzz::check(again->origin() == url->origin(), "a serialization reads back with another origin");
    (void)url->path();
    if (url->query) (void)common::url::parse_form(*url->query);
    (void)windows::session_of(*url);
    (void)windows::navigation_allowed(*url);
    if (windows::is_session_page(*url))
      fuzz::check(origin::allowed_origin(href).has_value(), "a session page outside the accepted origins");
  }
  if (auto page = origin::allowed_origin(text)) {
    fuzz::check(page->scheme == "https" && !page->port && page->username.empty() && page->password.empty(),
                "an accepted page address with another scheme, a port or credentials");
    (void)origin::redacted(*page);
  }
  if (auto page = origin::from_deep_link(text))
    fuzz::check(origin::allowed_origin(page->serialize()).has_value(), "a link that stands for no page address");
  (void)common::url::percent_decode(text);
  return 0;
}
