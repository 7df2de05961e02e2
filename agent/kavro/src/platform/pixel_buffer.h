#pragma once
// Reference-counted pixel buffers and the pools they come from. A PixelBuffer is a
// cheap handle: copies share the pixels, and the last copy gives the memory back to
// the pool it came from (or frees it when that pool is gone). Pools are thread-safe,
// so a capture thread may take buffers that an encoder worker later releases.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Four-character codes, as the compression role reports them.
enum class PixelFormat : uint32_t {
  BGRA = 0x42475241,  // 'BGRA': one plane, B, G, R, A bytes per pixel
  NV12 = 0x34323076,  // '420v': Y plane, then interleaved Cb Cr at half size, video range
};

// A rectangle of pixels: x, y and a width and height.
struct PixelRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PixelRect&) const = default;
};

// What a producer knows of a frame's change: `serial` names this frame's contents
// (numbers are never reused in the process), and every pixel that may differ from the
// contents named `since` lies inside one of `rects`. An encoder that last took the
// contents `since` need only look at those rectangles; one that last took `serial` sees
// the same picture again.
struct FrameDamage {
  uint64_t serial = 0;
  uint64_t since = 0;
  std::vector<PixelRect> rects;
};

// A fresh serial for FrameDamage, from one counter for the whole process.
uint64_t next_frame_serial();

namespace detail {
struct PixelStorage;
struct PoolState;
}  // namespace detail

class PixelBuffer {
 public:
  PixelBuffer() = default;  // empty: carries no pixels

  // A buffer of its own, outside any pool.
  static PixelBuffer allocate(PixelFormat format, uint32_t width, uint32_t height);

  explicit operator bool() const { return static_cast<bool>(storage_); }
  PixelFormat format() const;
  uint32_t width() const;
  uint32_t height() const;
  size_t plane_count() const;
  uint8_t* data(size_t plane) const;
  size_t stride(size_t plane) const;  // bytes per row, at least row_bytes(plane)
  size_t row_bytes(size_t plane) const;
  uint32_t plane_height(size_t plane) const;
  // Same pixels (not merely equal contents).
  bool same(const PixelBuffer& other) const { return storage_ == other.storage_; }
  long use_count() const { return storage_.use_count(); }

  // Free-form key/value notes that travel with the pixels (colour matrix and the like);
  // cleared when the buffer goes back to its pool. Written by the buffer's producer only.
  std::map<std::string, std::string>& attachments() const;
  // The change these pixels carry, or null when unknown; cleared like the attachments.
  const std::shared_ptr<const FrameDamage>& damage() const;
  void set_damage(std::shared_ptr<const FrameDamage> d) const;

 private:
  friend class PixelBufferPool;
  explicit PixelBuffer(std::shared_ptr<detail::PixelStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<detail::PixelStorage> storage_;
};

class PixelBufferPool {
 public:
  PixelBufferPool(PixelFormat format, uint32_t width, uint32_t height);
  PixelBufferPool(PixelBufferPool&&) noexcept = default;
  PixelBufferPool& operator=(PixelBufferPool&&) noexcept = default;
  ~PixelBufferPool();

  // A free buffer of the pool, or a new one when none is free. Contents are whatever
  // the previous user left.
  PixelBuffer get();

  PixelFormat format() const;
  uint32_t width() const;
  uint32_t height() const;
  size_t free_count() const;  // buffers waiting for reuse
  size_t allocated() const;   // buffers made by this pool so far

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// Black in the buffer's format: BT.709 video range (Y 16, Cb Cr 128) for NV12,
// opaque black for BGRA.
void fill_black(const PixelBuffer& buffer);

}  // namespace platform
