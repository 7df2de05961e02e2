#include "bundle/bundle_secret.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace bundle {

DerivedKey::DerivedKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

DerivedKey::DerivedKey(DerivedKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

DerivedKey& DerivedKey::operator=(const DerivedKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

DerivedKey& DerivedKey::operator=(DerivedKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

DerivedKey::~DerivedKey() { wipe(); }

void DerivedKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool DerivedKey::operator==(const DerivedKey& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

}  // namespace bundle
