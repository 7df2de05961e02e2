// Secret holders of the session: the secret texts of the bundle and 32-byte keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secret.h"

namespace bundle {

// Secret text (host token, session key text, relay credentials); wiped when released.
using Secret = common::Secret;

// A 32-byte key (the session key and the per-viewer keys); every copy is wiped when
// released, and a moved-from key is wiped at once.
class DerivedKey {
 public:
  static constexpr std::size_t kSize = 32;

  DerivedKey() = default;
  explicit DerivedKey(std::span<const std::uint8_t, kSize> bytes);
  DerivedKey(const DerivedKey& other) = default;
  DerivedKey(DerivedKey&& other) noexcept;
  DerivedKey& operator=(const DerivedKey& other);
  DerivedKey& operator=(DerivedKey&& other) noexcept;
  ~DerivedKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, kSize> bytes() const { return std::span<const std::uint8_t, kSize>(bytes_); }
  void wipe();
  bool operator==(const DerivedKey& other) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace bundle
