// The records that no other channel schema owns: clipboard chunks (both ways), cursor
// records (host to viewer) and the display descriptor listed in "hello-host". The channel
// kinds themselves are session vocabulary (model/channel_kinds.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "model/channel_kinds.h"

namespace kavro::signal::messages::channel {

// Entries of the "hello-host" display list.
void write_display_info(std::string& out, const DisplayInfo& d);
common::Result<DisplayInfo, std::string> read_display_info(const common::json::Value& v);

enum class ClipDirection : std::uint8_t { ToHost, ToViewer };
enum class ClipFormat : std::uint8_t { Text, Png };

struct Clip {
  ClipDirection dir = ClipDirection::ToHost;
  ClipFormat fmt = ClipFormat::Text;
  std::uint64_t seq = 0;
  std::uint32_t chunk = 0;
  std::uint32_t chunks = 0;
  std::uint64_t total_bytes = 0;
  std::string data;  // standard base64 with padding, as on the wire
  bool operator==(const Clip&) const = default;
};

struct Clipboard {
  static constexpr std::size_t kChunkBytes = 16384;
  Clip clip;
  bool operator==(const Clipboard&) const = default;

  void serialize(std::string& out) const;
  std::string serialize() const;
  // Members are not related to each other here; that is the clipboard feature's test.
  static common::Result<Clipboard, std::string> deserialize(std::string_view text);
  // How many chunk records one content takes: at least one, so empty content is one empty chunk.
  static std::uint32_t chunk_count(std::size_t content_bytes);
  // Chunk `index` (below chunk_count) of one content, sent one at a time as the channel has room.
  static Clipboard chunk(ClipDirection dir, ClipFormat fmt, std::uint64_t seq, std::span<const std::uint8_t> content,
                         std::uint32_t index);
};

struct CursorPos {
  double x = 0;
  double y = 0;
  bool visible = false;
  std::int64_t ts_us = 0;
};

struct CursorShape {
  std::uint32_t id = 0;
  // Absent members are left out: a shape the viewer already holds comes back as "id" alone.
  std::optional<std::uint16_t> hot_x, hot_y, w, h, scale, dpi;
  std::optional<std::string> png;  // standard base64 with padding
};

struct Cursor {
  std::variant<CursorPos, CursorShape> body;
  void serialize(std::string& out) const;
  std::string serialize() const;
  // A pixel position as a fraction of the display's extent: 0 at the first pixel, 1 at the
  // last, clamped to 0..1; a display narrower than 3 pixels divides by 1.
  static double axis_fraction(double pixel, std::uint32_t extent);
};

}  // namespace kavro::signal::messages::channel
