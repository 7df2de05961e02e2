// The per-user layout memory "layout.json": the main window's size and maximised state,
// the page's sidebar and detail sections, and the appearance choice. Without a per-user
// folder the memory is off: getters answer defaults and setters succeed without writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace window_state {

enum class ThemeChoice : std::uint8_t { System = 0, Dark = 1, Light = 2 };
std::string_view name(ThemeChoice c);
// Exactly one of the three names, letter case counting.
std::optional<ThemeChoice> theme_from_name(std::string_view text);

struct WindowLayout {
  double width = 780;
  double height = 540;
  bool maximized = false;
};

inline constexpr double kMinWidth = 780;
inline constexpr double kMinHeight = 540;

struct DetailSections {
  bool what_to_run = true;
  bool when_to_run = true;
  bool how_to_run = false;
  common::json::Value to_json() const;
};

// The tolerant reader: a missing, unreadable, broken or non-object file reads as {}.
common::json::Value read_document(const std::filesystem::path& path);
// Sets one key of one section (read-modify-write through a temporary file).
common::Status<std::string> write_section_key(const std::filesystem::path& path, std::string_view section,
                                              std::string_view key, common::json::Value value);
// Two-space indented text, no final line break; whole floats keep a ".0".
std::string pretty(const common::json::Value& v);

ThemeChoice load_theme(const std::filesystem::path& path);
// Width limited to 200 … 400 and rounded half away from zero; 288 for non-finite.
double normalise_sidebar_width(double width);
// The stored window section, when usable: sizes raised to the minimum.
std::optional<WindowLayout> stored_window(const common::json::Value& document);

class LayoutState {
 public:
  LayoutState(std::optional<std::filesystem::path> path, WindowLayout current)
      : path_(std::move(path)), layout_(current) {}

  const std::optional<std::filesystem::path>& path() const { return path_; }

  double sidebar_width() const;
  common::Result<double, std::string> set_sidebar_width(double width);
  bool sidebar_collapsed() const;
  common::Result<bool, std::string> set_sidebar_collapsed(bool collapsed);
  DetailSections detail_sections() const;
  common::Result<bool, std::string> set_detail_section(std::string_view section, bool open);
  common::Result<ThemeChoice, std::string> set_theme(ThemeChoice choice);
  ThemeChoice theme() const;  // System when the memory is off
  // The tray icon's position, saved once at the right end (1) unless one is saved: true when
  // it was saved now.
  common::Result<bool, std::string> seed_tray_position();

  // A resize of the main window (physical pixels): only a normal window of at least the
  // minimum size changes the remembered size; the maximised flag always follows.
  void record_resize(double physical_width, double physical_height, double scale, bool maximized, bool minimized);
  WindowLayout layout() const;
  // Writes the window section.
  void persist();

 private:
  common::Status<std::string> write_key(std::string_view section, std::string_view key, common::json::Value v,
                                        std::string_view what);

  std::optional<std::filesystem::path> path_;
  mutable std::mutex layout_mu_;
  WindowLayout layout_;
  std::mutex write_mu_;
};

}  // namespace window_state
