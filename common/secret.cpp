#include "common/secret.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace common {

void wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
  // The capacity beyond the old length may hold bytes of earlier, longer contents.
  wipe(s.data(), s.capacity());
}

void append_wiped(std::string& s, std::string_view more) {
  if (s.capacity() - s.size() < more.size()) {
    std::string bigger;
    bigger.reserve(std::max(s.size() + more.size(), 2 * s.capacity()));
    bigger.append(s);
    wipe(s);
    s.swap(bigger);
  }
  s.append(more);
}

Secret Secret::take(std::string& source) {
  Secret s(source);
  wipe(source);
  return s;
}

SecretBytes::SecretBytes(std::size_t size) : buf_(nullptr, size) {}

namespace detail {

WipedBuffer::WipedBuffer(const void* data, std::size_t size) : size_(size) {
  if (size == 0) return;
  data_.reset(new std::uint8_t[size]());
  if (data) std::memcpy(data_.get(), data, size);
}

WipedBuffer::WipedBuffer(const WipedBuffer& other) : WipedBuffer(other.data(), other.size()) {}

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

WipedBuffer& WipedBuffer::operator=(const WipedBuffer& other) {
  if (this != &other) {
    WipedBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

WipedBuffer::~WipedBuffer() { clear(); }

void WipedBuffer::clear() {
  wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void WipedBuffer::truncate(std::size_t n) {
  if (n >= size_) return;
  wipe(data_.get() + n, size_ - n);
  size_ = n;
}

bool WipedBuffer::equals(const void* data, std::size_t size) const {
  if (size != size_) return false;
  if (size == 0) return true;
  return CRYPTO_memcmp(data_.get(), data, size) == 0;
}

}  // namespace detail
}  // namespace common
