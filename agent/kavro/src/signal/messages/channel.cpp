#include "signal/messages/channel.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/base64.h"
#include "signal/messages/record_io.h"

namespace kavro::signal::messages::channel {

using common::json::Fields;
using common::json::Value;

namespace {

constexpr std::array<std::string_view, 2> kDirections = {"to-host", "to-viewer"};
constexpr std::array<std::string_view, 2> kFormats = {"text", "png"};
constexpr std::array<std::string_view, 1> kClipTags = {"clip"};

template <std::size_t N>
std::optional<std::size_t> pick(Fields& f, std::string_view key, const std::array<std::string_view, N>& names) {
  const std::string* s = f.string(key);
  if (!s) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == *s) return i;
  f.fail("member \"" + std::string(key) + "\" has an unknown value");
  return std::nullopt;
}

}  // namespace

void write_display_info(std::string& out, const DisplayInfo& d) {
  record_io::ObjectWriter(out).u64("index", d.index).u64("width", d.width).u64("height", d.height).boolean("primary", d.primary).end();
}

common::Result<DisplayInfo, std::string> read_display_info(const Value& v) {
  Fields f(v);
  DisplayInfo d;
  d.index = record_io::u32(f, "index").value_or(0);
  d.width = record_io::u32(f, "width").value_or(0);
  d.height = record_io::u32(f, "height").value_or(0);
  d.primary = f.boolean("primary").value_or(false);
  if (!f.finish()) return common::err("display: " + f.error());
  return d;
}

void Clipboard::serialize(std::string& out) const {
  record_io::ObjectWriter w(out);
  w.text("t", "clip")
      .text("dir", kDirections[static_cast<std::size_t>(clip.dir)])
      .text("fmt", kFormats[static_cast<std::size_t>(clip.fmt)])
      .u64("seq", clip.seq)
      .u64("chunk", clip.chunk)
      .u64("chunks", clip.chunks)
      .u64("totalBytes", clip.total_bytes)
      .text("data", clip.data)
      .end();
}

std::string Clipboard::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

common::Result<Clipboard, std::string> Clipboard::deserialize(std::string_view text) {
  return record_io::read_tagged<Clipboard>(text, kClipTags, [](std::size_t, Fields& f) {
    Clip c;
    if (auto d = pick(f, "dir", kDirections)) c.dir = static_cast<ClipDirection>(*d);
    if (auto m = pick(f, "fmt", kFormats)) c.fmt = static_cast<ClipFormat>(*m);
    c.seq = f.u64("seq").value_or(0);
    c.chunk = record_io::u32(f, "chunk").value_or(0);
    c.chunks = record_io::u32(f, "chunks").value_or(0);
    c.total_bytes = f.u64("totalBytes").value_or(0);
    if (const std::string* data = f.string("data")) c.data = *data;
    return Clipboard{std::move(c)};
  });
}

std::uint32_t Clipboard::chunk_count(std::size_t content_bytes) {
  return static_cast<std::uint32_t>(std::max<std::size_t>(1, (content_bytes + kChunkBytes - 1) / kChunkBytes));
}

Clipboard Clipboard::chunk(ClipDirection dir, ClipFormat fmt, std::uint64_t seq, std::span<const std::uint8_t> content,
                           std::uint32_t index) {
  const std::size_t begin = std::min(content.size(), std::size_t{index} * kChunkBytes);
  const std::size_t end = std::min(content.size(), begin + kChunkBytes);
  return {Clip{dir, fmt, seq, index, chunk_count(content.size()), content.size(),
               common::base64::encode_std(content.subspan(begin, end - begin))}};
}

void Cursor::serialize(std::string& out) const {
  record_io::ObjectWriter w(out);
  if (const auto* p = std::get_if<CursorPos>(&body)) {
    w.text("t", "pos").f64("x", p->x).f64("y", p->y).boolean("visible", p->visible).i64("tsUs", p->ts_us);
  } else {
    const auto& s = std::get<CursorShape>(body);
    w.text("t", "shape").u64("id", s.id);
    auto opt = [&](std::string_view key, const std::optional<std::uint16_t>& v) {
      if (v) w.u64(key, *v);
    };
    opt("hotX", s.hot_x);
    opt("hotY", s.hot_y);
    opt("w", s.w);
    opt("h", s.h);
    if (s.scale && *s.scale > 1) w.u64("scale", *s.scale);
    opt("dpi", s.dpi);
    w.opt_text("png", s.png);
  }
  w.end();
}

std::string Cursor::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

double Cursor::axis_fraction(double pixel, std::uint32_t extent) {
  double span = extent < 3 ? 1.0 : static_cast<double>(extent - 1);
  double f = pixel / span;
  if (!(f > 0)) return 0;  // also NaN
  return std::min(f, 1.0);
}

}  // namespace kavro::signal::messages::channel
