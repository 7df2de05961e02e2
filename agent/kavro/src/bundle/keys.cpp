#include "bundle/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.h"
#include "common/text.h"

namespace bundle {
namespace {

// HMAC-SHA-256 into a 32-byte buffer.
void hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t out[32]) {
  unsigned int len = 32;
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out, &len);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

common::SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::size_t length) {
  if (length > 255 * 32) length = 255 * 32;
  common::SecretBytes prk(32);
  std::uint8_t zeros[32] = {};
  hmac(salt.empty() ? std::span<const std::uint8_t>(zeros) : salt, ikm, prk.data());

  common::SecretBytes out(length);
  common::SecretBytes block(32 + info.size() + 1);  // T(i-1) | info | i
  std::size_t prev = 0;
  std::uint8_t t[32] = {};
  for (std::size_t done = 0, i = 1; done < length; ++i) {
    std::uint8_t* b = block.data();
    std::size_t n = 0;
    std::copy(t, t + prev, b);
    n += prev;
    std::copy(info.begin(), info.end(), b + n);
    n += info.size();
    b[n++] = static_cast<std::uint8_t>(i);
    hmac(prk.span(), {b, n}, t);
    prev = 32;
    std::size_t take = std::min<std::size_t>(32, length - done);
    std::copy(t, t + take, out.data() + done);
    done += take;
  }
  common::wipe(t, sizeof t);
  return out;
}

DerivedKey derive_viewer_key(const DerivedKey& session_key, std::string_view viewer_id) {
  auto okm = hkdf_sha256(bytes_of(kViewerKeyLabel), session_key.bytes(), bytes_of(viewer_id), DerivedKey::kSize);
  return DerivedKey(std::span<const std::uint8_t, DerivedKey::kSize>(okm.data(), DerivedKey::kSize));
}

std::vector<std::uint8_t> host_fp_mac_input(std::string_view sid, std::string_view viewer_id,
                                            std::string_view fingerprint) {
  std::vector<std::uint8_t> in;
  in.reserve(kHostFpLabel.size() + sid.size() + viewer_id.size() + fingerprint.size() + 3);
  auto add = [&](std::string_view s) { in.insert(in.end(), s.begin(), s.end()); };
  add(kHostFpLabel);
  in.push_back(0);
  add(sid);
  in.push_back(0);
  add(viewer_id);
  in.push_back(0);
  add(fingerprint);
  return in;
}

std::string host_fp_mac(const DerivedKey& viewer_key, std::string_view sid, std::string_view viewer_id,
                        std::string_view fingerprint) {
  std::uint8_t tag[32];
  hmac(viewer_key.bytes(), host_fp_mac_input(sid, viewer_id, fingerprint), tag);
  return common::base64::encode_url(std::span<const std::uint8_t>(tag, 32));
}

std::optional<std::string> canonical_fingerprint(std::string_view text) {
  auto pieces = common::split_whitespace(text);
  if (pieces.size() != 2) return std::nullopt;
  std::string_view value = pieces[1];
  std::string out = common::ascii_lower(pieces[0]);
  out += ' ';
  std::size_t start = 0;
  while (true) {
    std::size_t colon = value.find(':', start);
    std::string_view group = value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (group.size() != 2 || !is_hex(group[0]) || !is_hex(group[1])) return std::nullopt;
    for (char c : group) out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    if (colon == std::string_view::npos) break;
    out += ':';
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> fingerprint_from_sdp(std::string_view sdp) {
  static constexpr std::string_view kAttr = "a=fingerprint:";
  std::size_t start = 0;
  while (start <= sdp.size()) {
    std::size_t lf = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    line = common::trim(line);  // also takes the carriage return of a CRLF end
    if (line.size() >= kAttr.size() && line.substr(0, kAttr.size()) == kAttr)
      if (auto fp = canonical_fingerprint(line.substr(kAttr.size()))) return fp;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace bundle
