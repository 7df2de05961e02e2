#include "windows/routing.h"

#include <cmath>

#include "common/log.h"
#include "origin.h"
#include "windows/pages.h"

namespace windows {

namespace {

constexpr std::string_view kLog = "vellmar_kavro_viewer::windows";

Status build_home(Ops& ops, const common::url::Url& url) {
  return ops.build(kHome, url, kHomeWidth, kHomeHeight, std::nullopt);
}

Status navigate_home(Ops& ops, const common::url::Url& url) {
  common::log::info(kLog, "navigating main to {}", origin::redacted(url));
  if (auto r = ops.navigate(kHome, url); !r) return r;
  return raise(ops, kHome);
}

// A window that may be the base of the next one: still there, and not on its way out (a
// window whose close has begun may be gone from the screen long before its page let it go).
bool open_still(Ops& ops, std::string_view label) { return ops.exists(label) && !ops.closing(label); }

// Where the next session window goes, and its slot; none (centred, slot 0) when there is
// no usable base window.
std::pair<std::optional<Point>, std::size_t> place(Ops& ops, const std::optional<Cascade::Entry>& base) {
  if (!base) return {std::nullopt, 0};
  std::size_t slot = (base->slot + 1) % kCascadeSlots;
  if (slot == 0 || !open_still(ops, base->label)) return {std::nullopt, 0};
  auto minimized = ops.minimized(base->label);
  if (!minimized || *minimized) return {std::nullopt, 0};
  auto scale = ops.scale_factor(base->label);
  if (!scale || !std::isnormal(*scale) || *scale < 0) return {std::nullopt, 0};
  auto pos = ops.outer_position(base->label);
  if (!pos) return {std::nullopt, 0};
  return {Point{pos->x / *scale + kCascadeStep, pos->y / *scale + kCascadeStep}, slot};
}

}  // namespace

std::vector<Cascade::Entry> Cascade::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

Status raise(Ops& ops, std::string_view label) {
  if (auto r = ops.unminimize(label); !r) return r;
  if (auto r = ops.show(label); !r) return r;
  return ops.focus(label);
}

Status open(Ops& ops, Cascade& cascade, common::url::Url url) {
  common::log::info(kLog, "opening {}", origin::redacted(url));
  std::optional<common::url::Url> main_address;
  if (ops.exists(kHome)) {
    auto a = ops.address(kHome);
    if (!a) return common::err(std::move(a.error()));
    main_address = std::move(*a);
  }
  auto session = session_of(url);
  if (!session) return main_address ? navigate_home(ops, url) : build_home(ops, url);
  if (ops.exists(session->label)) return open_session(ops, cascade, session->label, session->path, std::move(url));
  if (!main_address) return build_home(ops, url);
  auto shown = session_of(*main_address);
  if (!shown) return navigate_home(ops, url);
  if (shown->label == session->label) return raise(ops, kHome);
  return open_session(ops, cascade, session->label, session->path, std::move(url));
}

Status open_session(Ops& ops, Cascade& cascade, std::string_view label, std::string_view path, common::url::Url url) {
  if (ops.exists(label)) {
    auto current = ops.address(label);
    if (!current) return common::err(std::move(current.error()));
    if (current->path() == path) return raise(ops, label);
    if (auto r = ops.navigate(label, url); !r) return r;
    return raise(ops, label);
  }
  std::optional<Cascade::Entry> base;
  {
    std::lock_guard lock(cascade.mu_);
    std::erase_if(cascade.entries_, [&](const Cascade::Entry& e) { return !open_still(ops, e.label); });
    if (!cascade.entries_.empty()) base = cascade.entries_.back();
  }
  auto [position, slot] = place(ops, base);
  if (auto r = ops.build(label, url, kSessionWidth, kSessionHeight, position); !r) return r;
  common::log::info(kLog, "new kavro window {}", label);
  std::lock_guard lock(cascade.mu_);
  cascade.entries_.push_back({std::string(label), slot});
  return common::ok;
}

Status open_home(Ops& ops, common::url::Url url) {
  common::log::info(kLog, "opening {} (home)", origin::redacted(url));
  if (ops.exists(kHome)) return raise(ops, kHome);
  return build_home(ops, url);
}

}  // namespace windows
