#include "window_state/window_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "applog/applog.h"
#include "common/text.h"
#include "sys/fs.h"

namespace window_state {

namespace json = common::json;
using common::format;

namespace {

constexpr std::size_t kMaxLayoutBytes = 1u << 20;
constexpr double kDefaultSidebar = 288;
constexpr const char* kSections[] = {"whatToRun", "whenToRun", "howToRun"};

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void pretty_to(std::string& out, const json::Value& v, int depth) {
  switch (v.kind()) {
    case json::Kind::Float: {
      double d = *v.as_f64();
      std::string n = json::write(v);
      if (std::isfinite(d) && n.find_first_of(".eE") == std::string::npos) n += ".0";
      out += n;
      return;
    }
    case json::Kind::Array: {
      if (v.as_array().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        indent(out, depth + 1);
        pretty_to(out, e, depth + 1);
      }
      indent(out, depth);
      out += ']';
      return;
    }
    case json::Kind::Object: {
      if (v.as_object().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        indent(out, depth + 1);
        json::write_string(out, k);
        out += ": ";
        pretty_to(out, e, depth + 1);
      }
      indent(out, depth);
      out += '}';
      return;
    }
    default: json::write_to(out, v);
  }
}

json::Value* member(json::Value& obj, std::string_view key) {
  for (auto& [k, v] : obj.as_object())
    if (k == key) return &v;
  return nullptr;
}

const json::Value* section_key(const json::Value& doc, std::string_view section, std::string_view key) {
  const json::Value* s = doc.get(section);
  return s && s->is_object() ? s->get(key) : nullptr;
}

common::Status<std::string> write_document(const std::filesystem::path& path, const json::Value& doc) {
  if (auto e = sys::make_dirs(path.parent_path(), 0777)) return common::err(sys::error_text(*e));
  std::string base = path.stem().string() + "." + std::to_string(::getpid());
  auto r = sys::replace_file(path, base, pretty(doc), 0644, false);
  if (!r) return common::err(format("{}: {}", r.error().path.string(), sys::error_text(r.error().err)));
  return common::ok;
}

}  // namespace

std::string_view name(ThemeChoice c) {
  switch (c) {
    case ThemeChoice::Dark: return "dark";
    case ThemeChoice::Light: return "light";
    case ThemeChoice::System: break;
  }
  return "system";
}

std::optional<ThemeChoice> theme_from_name(std::string_view text) {
  for (auto c : {ThemeChoice::System, ThemeChoice::Dark, ThemeChoice::Light})
    if (name(c) == text) return c;
  return std::nullopt;
}

json::Value DetailSections::to_json() const {
  return json::Value::object().set("whatToRun", what_to_run).set("whenToRun", when_to_run).set("howToRun", how_to_run);
}

std::string pretty(const json::Value& v) {
  std::string out;
  pretty_to(out, v, 0);
  return out;
}

json::Value read_document(const std::filesystem::path& path) {
  auto read = sys::read_regular(path, kMaxLayoutBytes);
  if (!read) {
    if (!read.error().missing()) applog::warn(format("could not read {}: {}", path.string(), read.error().text()));
    return json::Value::object();
  }
  std::string text = std::move(read).value();
  std::string_view body = text;
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = json::parse(body);
  if (!parsed) {
    applog::warn(format("ignoring {}: {}", path.string(), parsed.error().message));
    return json::Value::object();
  }
  if (!parsed->is_object()) {
    applog::warn(format("{} is not a json object — ignoring it", path.string()));
    return json::Value::object();
  }
  return std::move(parsed).value();
}

common::Status<std::string> write_section_key(const std::filesystem::path& path, std::string_view section,
                                              std::string_view key, json::Value value) {
  json::Value doc = read_document(path);
  json::Value* s = member(doc, section);
  if (s && s->is_object()) {
    if (json::Value* k = member(*s, key)) *k = std::move(value);
    else s->set(std::string(key), std::move(value));
  } else {
    json::Value fresh = json::Value::object().set(std::string(key), std::move(value));
    if (s) *s = std::move(fresh);
    else doc.set(std::string(section), std::move(fresh));
  }
  return write_document(path, doc);
}

ThemeChoice load_theme(const std::filesystem::path& path) {
  json::Value doc = read_document(path);
  const json::Value* t = section_key(doc, "appearance", "theme");
  if (!t || !t->is_string()) return ThemeChoice::System;
  return theme_from_name(t->as_string()).value_or(ThemeChoice::System);
}

double normalise_sidebar_width(double width) {
  if (!std::isfinite(width)) return kDefaultSidebar;
  return std::round(std::clamp(width, 200.0, 400.0));  // std::round: halves away from zero
}

std::optional<WindowLayout> stored_window(const json::Value& document) {
  const json::Value* w = document.get("window");
  if (!w || !w->is_object()) return std::nullopt;
  const json::Value* width = w->get("width");
  const json::Value* height = w->get("height");
  const json::Value* max = w->get("maximized");
  if (!width || !height || !width->is_number() || !height->is_number()) return std::nullopt;
  if (max && !max->is_bool()) return std::nullopt;
  double ww = *width->as_f64(), hh = *height->as_f64();
  auto usable = [](double d) { return std::isfinite(d) && d > 0 && d <= 32000; };
  if (!usable(ww) || !usable(hh)) return std::nullopt;
  return WindowLayout{std::max(ww, kMinWidth), std::max(hh, kMinHeight), max && max->as_bool()};
}

double LayoutState::sidebar_width() const {
  if (!path_) return kDefaultSidebar;
  const json::Value doc = read_document(*path_);
  const json::Value* w = section_key(doc, "sidebar", "width");
  if (!w || !w->is_number()) return kDefaultSidebar;
  return normalise_sidebar_width(*w->as_f64());
}

common::Status<std::string> LayoutState::write_key(std::string_view section, std::string_view key, json::Value v,
                                                   std::string_view what) {
  if (!path_) return common::ok;
  std::lock_guard lock(write_mu_);
  auto r = write_section_key(*path_, section, key, std::move(v));
  if (!r) return common::err(format("could not save the {}: {}", what, r.error()));
  return common::ok;
}

common::Result<bool, std::string> LayoutState::seed_tray_position() {
  if (!path_) return false;
  std::lock_guard lock(write_mu_);
  const json::Value doc = read_document(*path_);
  const json::Value* saved = section_key(doc, "tray", "position");
  if (saved && saved->is_number()) return false;
  auto r = write_section_key(*path_, "tray", "position", json::Value(1.0));
  if (!r) return common::err(r.error());
  return true;
}

common::Result<double, std::string> LayoutState::set_sidebar_width(double width) {
  double w = normalise_sidebar_width(width);
  auto r = write_key("sidebar", "width", json::Value(w), "sidebar width");
  if (!r) return common::err(r.error());
  return w;
}

bool LayoutState::sidebar_collapsed() const {
  if (!path_) return false;
  const json::Value doc = read_document(*path_);
  const json::Value* c = section_key(doc, "sidebar", "collapsed");
  return c && c->is_bool() && c->as_bool();
}

common::Result<bool, std::string> LayoutState::set_sidebar_collapsed(bool collapsed) {
  auto r = write_key("sidebar", "collapsed", json::Value(collapsed), "sidebar state");
  if (!r) return common::err(r.error());
  return collapsed;
}

DetailSections LayoutState::detail_sections() const {
  DetailSections d;
  if (!path_) return d;
  const json::Value doc = read_document(*path_);
  bool* fields[] = {&d.what_to_run, &d.when_to_run, &d.how_to_run};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value* v = section_key(doc, "detail", kSections[i]);
    if (v && v->is_bool()) *fields[i] = v->as_bool();
  }
  return d;
}

common::Result<bool, std::string> LayoutState::set_detail_section(std::string_view section, bool open) {
  bool known = false;
  for (const char* s : kSections) known = known || section == s;
  if (!known) return common::err(format("unknown detail section: {}", section));
  auto r = write_key("detail", section, json::Value(open), "section state");
  if (!r) return common::err(r.error());
  return open;
}

common::Result<ThemeChoice, std::string> LayoutState::set_theme(ThemeChoice choice) {
  auto r = write_key("appearance", "theme", json::Value(std::string(name(choice))), "appearance");
  if (!r) return common::err(r.error());
  return choice;
}

ThemeChoice LayoutState::theme() const { return path_ ? load_theme(*path_) : ThemeChoice::System; }

void LayoutState::record_resize(double pw, double ph, double scale, bool maximized, bool minimized) {
  if (minimized) return;
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  std::lock_guard lock(layout_mu_);
  layout_.maximized = maximized;
  if (maximized) return;
  double w = pw / scale, h = ph / scale;
  if (w >= kMinWidth && h >= kMinHeight) {
    layout_.width = w;
    layout_.height = h;
  }
}

WindowLayout LayoutState::layout() const {
  std::lock_guard lock(layout_mu_);
  return layout_;
}

void LayoutState::persist() {
  if (!path_) return;
  WindowLayout l = layout();
  std::lock_guard lock(write_mu_);
  json::Value doc = read_document(*path_);
  json::Value section =
      json::Value::object().set("width", json::Value(l.width)).set("height", json::Value(l.height)).set("maximized", l.maximized);
  if (json::Value* s = member(doc, "window")) *s = std::move(section);
  else doc.set("window", std::move(section));
  auto r = write_document(*path_, doc);
  if (!r) {
    applog::warn(format("could not save the window layout: {}", r.error()));
    return;
  }
  applog::debug(format("saved window layout {}x{} maximized={}", l.width, l.height, l.maximized));
}

}  // namespace window_state
