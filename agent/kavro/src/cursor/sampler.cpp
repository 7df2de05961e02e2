#include "cursor/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/display_outputs.h"
#include "common/log.h"
#include "platform/numeric.h"

namespace cursor::mac {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipHash13 {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;  // keys 0
  uint64_t tail = 0;
  int ntail = 0;
  uint64_t length = 0;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  void write(const uint8_t* p, size_t n) {
    length += n;
    for (size_t i = 0; i < n; ++i) {
      tail |= uint64_t{p[i]} << (8 * ntail);
      if (++ntail == 8) {
        block(tail);
        tail = 0;
        ntail = 0;
      }
    }
  }
  void write_le(uint64_t v, int bytes) {
    uint8_t b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    write(b, static_cast<size_t>(bytes));
  }
  uint64_t finish() {
    block(((length & 0xff) << 56) | tail);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

uint64_t shape_hash(const RawShape& shape, std::span<const uint8_t> bytes) {
  SipHash13 h;
  for (uint32_t v : {shape.width, shape.height, shape.stride, shape.hot_x, shape.hot_y}) h.write_le(v, 4);
  h.write_le(bytes.size(), 8);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

}  // namespace cursor::mac

namespace cursor::mac::appkit {
namespace {

constexpr int64_t kRefreshNs = 33'000'000;

double scale_of(const capture::Rect& rect, const platform::PointBounds& bounds) {
  const double pixel_width = static_cast<double>(rect.width());
  return (bounds.width > 0 && pixel_width >= 1) ? pixel_width / bounds.width : 1.0;
}

}  // namespace

std::optional<RawShape> draw_shape(const platform::SystemCursor& c, std::vector<uint8_t>& buffer, double s) {
  const double wd = std::ceil(s * c.width_pt), hd = std::ceil(s * c.height_pt);
  if (!(wd >= 1 && wd <= 512 && hd >= 1 && hd <= 512)) return std::nullopt;
  if (c.px_width == 0 || c.px_height == 0 || c.bgra.size() < size_t{c.px_width} * c.px_height * 4) {
    return std::nullopt;
  }
  const auto w = static_cast<uint32_t>(wd), h = static_cast<uint32_t>(hd);
  buffer.assign(size_t{w} * 4 * h, 0);
  // The image fills (0, 0, width, height) points; sample it at each pixel's centre.
  const double draw_w = s * c.width_pt, draw_h = s * c.height_pt;
  for (uint32_t y = 0; y < h; ++y) {
    const double fy = (y + 0.5) / draw_h;
    if (fy >= 1) continue;
    const uint32_t sy = std::min(c.px_height - 1, platform::clamp_to<uint32_t>(fy * c.px_height));
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = (x + 0.5) / draw_w;
      if (fx >= 1) continue;
      const uint32_t sx = std::min(c.px_width - 1, platform::clamp_to<uint32_t>(fx * c.px_width));
      std::memcpy(&buffer[(size_t{y} * w + x) * 4], &c.bgra[(size_t{sy} * c.px_width + sx) * 4], 4);
    }
  }
  for (size_t i = 0; i < buffer.size(); i += 4) {
    const unsigned a = buffer[i + 3];
    if (a == 0) {
      std::memset(&buffer[i], 0, 4);
    } else if (a != 255) {
      for (int k = 0; k < 3; ++k) buffer[i + k] = static_cast<uint8_t>(std::min(255u, (a / 2 + buffer[i + k] * 255u) / a));
    }
  }
  RawShape shape;
  shape.width = w;
  shape.height = h;
  shape.stride = w * 4;
  shape.hot_x = std::min(w - 1, platform::round_to<uint32_t>(std::max(0.0, s * c.hot_x_pt)));
  shape.hot_y = std::min(h - 1, platform::round_to<uint32_t>(std::max(0.0, s * c.hot_y_pt)));
  shape.format = 1;
  return shape;
}

std::optional<RawShape> read_shape(std::vector<uint8_t>& buffer, double scale) {
  auto c = platform::backend().pointer().current_cursor();
  if (!c) return std::nullopt;
  return draw_shape(*c, buffer, scale);
}

std::unique_ptr<CursorSampler> CursorSampler::create(const capture::OutputInfo& output) {
  std::unique_ptr<CursorSampler> s(new CursorSampler());
  double scale = 1;
  s->display_ = platform::macos::display_for_pixel_rect(output.rect);
  if (s->display_) {
    if (auto b = platform::backend().displays().bounds(*s->display_)) s->bounds_ = *b;
    scale = scale_of(output.rect, s->bounds_);
  } else {
    common::log::warn(kLog, "kavro: no attached display has the pixel rect {}, so the pointer is reported hidden",
                      output.rect.debug());
  }
  if (!read_shape(s->buffer_, scale)) {
    common::log::warn(kLog, "kavro: the system cursor has no image for this process, so the pointer stays in the picture");
    s->viewer_draws_ = false;
  } else {
    common::log::info(kLog, "kavro: the pointer is drawn by the viewer from the system cursor");
    s->viewer_draws_ = true;
  }
  s->rect_ = output.rect;
  return s;
}

PointerSample CursorSampler::sample() {
  PointerSample out;
  const int64_t now = platform::backend().clock().now().ns;
  out.at = now;
  bool refresh = false;
  if (now >= next_refresh_) {
    refresh = true;
    next_refresh_ = platform::saturating_add(now, kRefreshNs);
    if (display_) {
      // The bounds are read once for both (each reading is a round trip to the server).
      if (auto b = platform::backend().displays().bounds(*display_)) {
        if (auto r = platform::macos::pixel_rect(*display_, *b)) rect_ = *r;
        bounds_ = *b;
      }
    }
  }
  const double pw = static_cast<double>(rect_.width()), ph = static_cast<double>(rect_.height());
  if (auto loc = platform::backend().pointer().location()) {
    const auto& b = bounds_;
    if (loc->x >= b.x && loc->x < b.x + b.width && loc->y >= b.y && loc->y < b.y + b.height && pw > 0 && ph > 0) {
      const double fx = std::floor((loc->x - b.x) * pw / b.width);
      const double fy = std::floor((loc->y - b.y) * ph / b.height);
      last_x_ = platform::clamp_to<uint32_t>(std::clamp(fx, 0.0, pw - 1));
      last_y_ = platform::clamp_to<uint32_t>(std::clamp(fy, 0.0, ph - 1));
      out.visible = viewer_draws_;
    } else {
      out.visible = false;
    }
    out.x = last_x_;
    out.y = last_y_;
  }
  if (refresh && viewer_draws_) {
    // An image the backend names as unchanged, at an unchanged scale, is not drawn again.
    const double scale = scale_of(rect_, bounds_);
    auto c = platform::backend().pointer().current_cursor();
    if (c && (c->serial == 0 || c->serial != drawn_serial_ || scale != drawn_scale_)) {
      drawn_serial_ = c->serial;
      drawn_scale_ = scale;
      if (auto shape = draw_shape(*c, buffer_, scale)) {
        const uint64_t hash = shape_hash(*shape, buffer_);
        if (hash != last_hash_) {
          last_hash_ = hash;
          out.shape = ShapeImage{*shape, buffer_};
        }
      }
    }
  }
  return out;
}

}  // namespace cursor::mac::appkit
