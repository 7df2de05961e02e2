#include "platform/pixel_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace platform {
namespace detail {

namespace {
constexpr size_t kAlign = 64;  // rows and planes start on cache-line (and SIMD) boundaries

size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
}  // namespace

struct PixelStorage {
  PixelFormat format;
  uint32_t width = 0, height = 0;
  size_t planes = 0;
  size_t offset[2] = {0, 0};
  size_t stride[2] = {0, 0};
  size_t row_bytes[2] = {0, 0};
  uint32_t rows[2] = {0, 0};
  uint8_t* memory = nullptr;
  std::map<std::string, std::string> attachments;
  std::shared_ptr<const FrameDamage> damage;

  PixelStorage(PixelFormat f, uint32_t w, uint32_t h) : format(f), width(w), height(h) {
    if (f == PixelFormat::BGRA) {
      planes = 1;
      row_bytes[0] = size_t{w} * 4;
      rows[0] = h;
    } else {
      planes = 2;
      row_bytes[0] = w;
      rows[0] = h;
      row_bytes[1] = (size_t{w} + 1) / 2 * 2;
      rows[1] = (h + 1) / 2;
    }
    size_t total = 0;
    for (size_t p = 0; p < planes; ++p) {
      stride[p] = round_up(row_bytes[p] == 0 ? 1 : row_bytes[p]);
      offset[p] = total;
      total += round_up(stride[p] * rows[p]);
    }
    memory = static_cast<uint8_t*>(::operator new(total == 0 ? kAlign : total, std::align_val_t{kAlign}));
  }
  ~PixelStorage() { ::operator delete(memory, std::align_val_t{kAlign}); }
  PixelStorage(const PixelStorage&) = delete;
  PixelStorage& operator=(const PixelStorage&) = delete;
};

struct PoolState {
  PixelFormat format;
  uint32_t width, height;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<PixelStorage>> free;
  size_t allocated = 0;
};

}  // namespace detail

PixelBuffer PixelBuffer::allocate(PixelFormat format, uint32_t width, uint32_t height) {
  return PixelBuffer(std::make_shared<detail::PixelStorage>(format, width, height));
}

PixelFormat PixelBuffer::format() const { return storage_->format; }
uint32_t PixelBuffer::width() const { return storage_->width; }
uint32_t PixelBuffer::height() const { return storage_->height; }
size_t PixelBuffer::plane_count() const { return storage_->planes; }
uint8_t* PixelBuffer::data(size_t plane) const {
  return plane < storage_->planes ? storage_->memory + storage_->offset[plane] : nullptr;
}
size_t PixelBuffer::stride(size_t plane) const { return plane < storage_->planes ? storage_->stride[plane] : 0; }
size_t PixelBuffer::row_bytes(size_t plane) const { return plane < storage_->planes ? storage_->row_bytes[plane] : 0; }
uint32_t PixelBuffer::plane_height(size_t plane) const { return plane < storage_->planes ? storage_->rows[plane] : 0; }
std::map<std::string, std::string>& PixelBuffer::attachments() const { return storage_->attachments; }
const std::shared_ptr<const FrameDamage>& PixelBuffer::damage() const { return storage_->damage; }
void PixelBuffer::set_damage(std::shared_ptr<const FrameDamage> d) const { storage_->damage = std::move(d); }

uint64_t next_frame_serial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

PixelBufferPool::PixelBufferPool(PixelFormat format, uint32_t width, uint32_t height)
    : state_(std::make_shared<detail::PoolState>()) {
  state_->format = format;
  state_->width = width;
  state_->height = height;
}

PixelBufferPool::~PixelBufferPool() = default;

PixelBuffer PixelBufferPool::get() {
  std::unique_ptr<detail::PixelStorage> storage;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->free.empty()) {
      storage = std::move(state_->free.back());
      state_->free.pop_back();
    } else {
      ++state_->allocated;
    }
  }
  if (!storage) storage = std::make_unique<detail::PixelStorage>(state_->format, state_->width, state_->height);
  // The deleter holds the pool only weakly: a pool that is gone no longer takes buffers back.
  std::weak_ptr<detail::PoolState> pool = state_;
  auto back = [pool](detail::PixelStorage* s) {
    std::unique_ptr<detail::PixelStorage> owned(s);
    if (auto st = pool.lock()) {
      owned->attachments.clear();
      owned->damage.reset();
      std::lock_guard lock(st->mu);
      st->free.push_back(std::move(owned));
    }
  };
  return PixelBuffer(std::shared_ptr<detail::PixelStorage>(storage.release(), back));
}

PixelFormat PixelBufferPool::format() const { return state_->format; }
uint32_t PixelBufferPool::width() const { return state_->width; }
uint32_t PixelBufferPool::height() const { return state_->height; }
size_t PixelBufferPool::free_count() const {
  std::lock_guard lock(state_->mu);
  return state_->free.size();
}
size_t PixelBufferPool::allocated() const {
  std::lock_guard lock(state_->mu);
  return state_->allocated;
}

void fill_black(const PixelBuffer& buffer) {
  if (!buffer) return;
  if (buffer.format() == PixelFormat::BGRA) {
    for (uint32_t y = 0; y < buffer.plane_height(0); ++y) {
      uint8_t* row = buffer.data(0) + y * buffer.stride(0);
      for (uint32_t x = 0; x < buffer.width(); ++x) {
        row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 0;
        row[4 * x + 3] = 255;
      }
    }
    return;
  }
  for (size_t p = 0; p < buffer.plane_count(); ++p)
    std::memset(buffer.data(p), p == 0 ? 16 : 128, buffer.stride(p) * buffer.plane_height(p));
}

}  // namespace platform
