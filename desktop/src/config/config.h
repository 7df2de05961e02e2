// The application's fixed identity and its one window, compiled in.
#pragma once

#include <cstdint>
#include <string_view>

namespace config {

inline constexpr std::string_view kProductName = "vellmar";
inline constexpr std::string_view kVersion = "4.1.24";
inline constexpr std::string_view kIdentifier = "com.vellmar.desktop";
inline constexpr std::string_view kDescription = "vellmar desktop app";
inline constexpr std::string_view kPackageName = "vellmar-desktop";
inline constexpr std::string_view kLogName = "vellmar-desktop";

struct MainWindow {
  static constexpr std::string_view kLabel = "main";
  static constexpr std::string_view kTitle = "vellmar";
  static constexpr std::string_view kPage = "index.html";
  static constexpr int kWidth = 1060;
  static constexpr int kHeight = 640;
  static constexpr int kMinWidth = 780;
  static constexpr int kMinHeight = 540;
  static constexpr std::uint8_t kBackground[4] = {2, 11, 22, 255};
};

}  // namespace config
