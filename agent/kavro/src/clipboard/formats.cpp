#include "clipboard/formats.h"

#include <openssl/evp.h>

#include "common/base64.h"

namespace clipboard::formats {

std::array<uint8_t, 32> Payload::digest() const {
  std::array<uint8_t, 32> out{};
  const uint8_t tag = fmt == ClipFormat::Png ? 1 : 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, &tag, 1) == 1 &&
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1)
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::optional<std::vector<uint8_t>> decode_chunk(std::string_view data) {
  // 16,384 bytes are 21,848 characters; anything longer cannot fit.
  if (data.size() > (kChunkBytes + 2) / 3 * 4) return std::nullopt;
  auto bytes = common::base64::decode_std(data);
  if (!bytes || bytes->size() > kChunkBytes) return std::nullopt;
  return bytes;
}

}  // namespace clipboard::formats
