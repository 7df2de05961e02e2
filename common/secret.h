// Containers for secret material: their bytes are overwritten with zeros whenever a buffer
// is given back (release, reassignment, clear), and copies own separate wiped buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Overwrites memory in a way the optimiser may not drop.
void wipe(void* data, std::size_t size);
// Overwrites the used length, sets the length to zero, then overwrites the whole capacity.
void wipe(std::string& s);
// Appends to a string that holds secret text. When the string must grow, the new buffer is
// made here and the old one wiped before it is released (std::string would free it as is).
void append_wiped(std::string& s, std::string_view more);

namespace detail {
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const void* data, std::size_t size);
  WipedBuffer(const WipedBuffer& other);
  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(const WipedBuffer& other);
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  ~WipedBuffer();

  void clear();
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // Shrinks to n bytes (n <= size), wiping the cut-off tail.
  void truncate(std::size_t n);
  // Constant-time comparison of contents (the lengths are not secret).
  bool equals(const void* data, std::size_t size) const;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};
}  // namespace detail

// Secret text (tokens, credentials, key text).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : buf_(text.data(), text.size()) {}
  // Copies the text and wipes the source string, capacity included.
  static Secret take(std::string& source);

  std::string_view view() const {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.size() == 0; }
  void clear() { buf_.clear(); }
  bool operator==(const Secret& other) const { return buf_.equals(other.buf_.data(), other.buf_.size()); }

 private:
  detail::WipedBuffer buf_;
};

// Secret bytes (keys).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : buf_(bytes.data(), bytes.size()) {}

  std::uint8_t* data() { return buf_.data(); }
  const std::uint8_t* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.size() == 0; }
  std::span<std::uint8_t> span() { return {buf_.data(), buf_.size()}; }
  std::span<const std::uint8_t> span() const { return {buf_.data(), buf_.size()}; }
  void truncate(std::size_t n) { buf_.truncate(n); }
  void clear() { buf_.clear(); }
  bool operator==(const SecretBytes& other) const { return buf_.equals(other.data(), other.size()); }

 private:
  detail::WipedBuffer buf_;
};

}  // namespace common
