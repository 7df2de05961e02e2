#include "new_window.h"

#include "common/log.h"
#include "common/text.h"
#include "launch_routing.h"
#include "origin.h"
#include "windows/pages.h"

namespace windows {

namespace {
constexpr std::string_view kLog = "vellmar_kavro_viewer::windows";
}

void new_window_requested(const std::shared_ptr<viewer::Host>& app, common::url::Url url) {
  if (auto session = session_of(url); session && origin::allowed_origin(url.serialize())) {
    viewer::start_worker([app, url = std::move(url), session = std::move(*session), hold = app->hold()]() mutable {
      common::log::info(kLog, "opening {} (new window)", origin::redacted(url));
      auto r = open_session(app->ops(), app->cascade(), session.label, session.path, std::move(url));
      if (!r) common::log::error(kLog, "could not open a kavro window: {}", r.error());
    });
    return;
  }
  std::string link(common::trim(url.serialize()));
  std::string lower = common::ascii_lower(link);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    common::log::warn(kLog, "refusing to open a non-web link");
    return;
  }
  if (origin::has_control(link)) {
    common::log::warn(kLog, "refusing to open a link containing control characters");
    return;
  }
  if (auto e = app->start_link_opener(link)) common::log::warn(kLog, "{} could not open a link: {}", "open", *e);
}

}  // namespace windows
