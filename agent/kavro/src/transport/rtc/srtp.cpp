#include "transport/rtc/srtp.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace transport::rtc::srtp {

namespace {
std::string describe(const char* what, srtp_err_status_t s) {
  return std::string(what) + " failed: status " + std::to_string(static_cast<int>(s));
}

bool set_policy(dtls::SrtpProfile profile, srtp_crypto_policy_t& rtp, srtp_crypto_policy_t& rtcp) {
  switch (profile) {
    case dtls::SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp);
      return true;
    case dtls::SrtpProfile::Aes128CmSha1_32:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp);  // SRTCP keeps the 80-bit tag
      return true;
    case dtls::SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtcp);
      return true;
    case dtls::SrtpProfile::AeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&rtcp);
      return true;
  }
  return false;
}

// The SRTP library refused a call, with its status.
Error srtp_error(std::string text) { return Error{std::move(text), ErrorKind::Crypto}; }

}  // namespace

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The SRTP key derivation (AES in counter mode keyed with the master key, the master salt
// padded to 14 bytes, the label at byte 7, no key derivation rate): `out.size()` bytes.
bool derive(const std::uint8_t* master_key, std::size_t key_len, const std::uint8_t* master_salt, std::size_t salt_len,
            std::uint8_t label, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), master_salt, std::min<std::size_t>(salt_len, 14));
  iv[7] ^= label;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = key_len == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, master_key, iv.data()) != 1) return false;
  std::fill(out.begin(), out.end(), 0);
  int n = 0;
  return EVP_EncryptUpdate(ctx.get(), out.data(), &n, out.data(), static_cast<int>(out.size())) == 1 &&
         n == static_cast<int>(out.size());
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Protection of outgoing RTP on cipher and MAC contexts keyed once (AES-GCM, or AES-CM with
// HMAC-SHA1), the packet index kept per SSRC the way the SRTP library keeps it, so the bytes
// are the library's own: its crypto backend here costs several times as much per packet.
class RtpSealer {
 public:
  static std::unique_ptr<RtpSealer> create(const dtls::SrtpKeying& keying) {
    const auto lengths = dtls::key_lengths(keying.profile);
    const std::uint8_t* master = keying.local.data();
    const std::uint8_t* master_salt = master + lengths.key;
    std::unique_ptr<RtpSealer> g(new RtpSealer());
    g->aead_ = keying.profile == dtls::SrtpProfile::AeadAes128Gcm || keying.profile == dtls::SrtpProfile::AeadAes256Gcm;
    g->tag_ = g->aead_ ? 16 : keying.profile == dtls::SrtpProfile::Aes128CmSha1_32 ? 4 : 10;
    common::SecretBytes key(lengths.key);
    if (!derive(master, lengths.key, master_salt, lengths.salt, 0x00, std::span(key.data(), key.size())) ||
        !derive(master, lengths.key, master_salt, lengths.salt, 0x02, std::span(g->salt_.data(), lengths.salt)))
      return nullptr;
    g->ctx_.reset(EVP_CIPHER_CTX_new());
    if (!g->ctx_) return nullptr;
    if (g->aead_) {
      const EVP_CIPHER* cipher = lengths.key == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
      if (EVP_EncryptInit_ex(g->ctx_.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(g->ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
          EVP_EncryptInit_ex(g->ctx_.get(), nullptr, nullptr, key.data(), nullptr) != 1)
        return nullptr;
      return g;
    }
    common::SecretBytes auth(20);
    if (!derive(master, lengths.key, master_salt, lengths.salt, 0x01, std::span(auth.data(), auth.size())) ||
        EVP_EncryptInit_ex(g->ctx_.get(), EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1)
      return nullptr;
    std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!hmac) return nullptr;
    g->mac_.reset(EVP_MAC_CTX_new(hmac.get()));
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (!g->mac_ || EVP_MAC_init(g->mac_.get(), auth.data(), auth.size(), params) != 1) return nullptr;
    return g;
  }

  // The new length, or nothing for a packet the library refuses too.
  std::optional<std::size_t> protect(std::uint8_t* p, std::size_t len) {
    if (len < 12 || (p[0] >> 6) != 2) return std::nullopt;
    std::size_t header = 12 + 4 * std::size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
      if (len < header + 4) return std::nullopt;
      header += 4 + 4 * (std::size_t(p[header + 2]) << 8 | p[header + 3]);
    }
    if (len < header) return std::nullopt;
    const std::uint32_t ssrc = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
    const std::uint16_t seq = std::uint16_t(p[2] << 8 | p[3]);
    auto index = next_index(ssrc, seq);
    if (!index) return std::nullopt;
    const std::uint32_t roc = std::uint32_t(*index >> 16);
    if (!aead_) return seal_cm(p, len, header, ssrc, *index, roc);
    std::array<std::uint8_t, 12> iv{};
    for (int i = 0; i < 4; ++i) iv[2 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) iv[6 + i] = std::uint8_t(roc >> (24 - 8 * i));
    iv[10] = std::uint8_t(seq >> 8);
    iv[11] = std::uint8_t(seq);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] ^= salt_[i];
    EVP_CIPHER_CTX* c = ctx_.get();
    int n = 0;
    const int body = static_cast<int>(len - header);
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, p, static_cast<int>(header)) != 1 ||
        (body > 0 && EVP_EncryptUpdate(c, p + header, &n, p + header, body) != 1) ||
        EVP_EncryptFinal_ex(c, p + len, &n) != 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, p + len) != 1)
      return std::nullopt;
    return len + 16;
  }

 private:
  RtpSealer() = default;

  // AES-CM: the counter block is the salt XOR the SSRC and the 48-bit index; the tag is the
  // HMAC-SHA1 of the packet and the rollover counter, cut to the profile's length.
  std::optional<std::size_t> seal_cm(std::uint8_t* p, std::size_t len, std::size_t header, std::uint32_t ssrc,
                                     std::uint64_t index, std::uint32_t roc) {
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), salt_.data(), 14);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= std::uint8_t(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= std::uint8_t(index >> (40 - 8 * i));
    EVP_CIPHER_CTX* c = ctx_.get();
    int n = 0;
    const int body = static_cast<int>(len - header);
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        (body > 0 && EVP_EncryptUpdate(c, p + header, &n, p + header, body) != 1))
      return std::nullopt;
    const std::uint8_t roc_bytes[4] = {std::uint8_t(roc >> 24), std::uint8_t(roc >> 16), std::uint8_t(roc >> 8),
                                       std::uint8_t(roc)};
    std::array<std::uint8_t, 20> mac{};
    std::size_t mac_len = 0;
    EVP_MAC_CTX* m = mac_.get();
    // A null key keeps the one the context was keyed with.
    if (EVP_MAC_init(m, nullptr, 0, nullptr) != 1 || EVP_MAC_update(m, p, len) != 1 ||
        EVP_MAC_update(m, roc_bytes, sizeof roc_bytes) != 1 || EVP_MAC_final(m, mac.data(), &mac_len, mac.size()) != 1 ||
        mac_len != mac.size())
      return std::nullopt;
    std::memcpy(p + len, mac.data(), tag_);
    return len + tag_;
  }

  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint64_t index = 0;  // highest sent: rollover counter << 16 | sequence number
    bool any = false;
  };

  // The library's guess of the packet index from the highest index sent (RFC 3711, 3.3.1),
  // with the rollover counter taken as 0 until the index passes the middle of the sequence
  // space; a resend keeps its old index, one older than the replay window is refused.
  std::optional<std::uint64_t> next_index(std::uint32_t ssrc, std::uint16_t seq) {
    Stream* s = nullptr;
    for (auto& x : streams_)
      if (x.ssrc == ssrc) s = &x;
    if (!s) s = &streams_.emplace_back(Stream{ssrc, 0, false});
    constexpr std::int64_t kMedian = 1 << 15, kMax = 1 << 16;
    const std::uint64_t local = s->index;
    std::uint64_t guess;
    std::int64_t delta;
    if (local > std::uint64_t(kMedian)) {
      const std::uint32_t local_roc = std::uint32_t(local >> 16);
      const std::int64_t local_seq = std::int64_t(local & 0xFFFF);
      std::uint32_t roc = local_roc;
      if (local_seq < kMedian) {
        if (seq - local_seq > kMedian) {
          roc = local_roc - 1;
          delta = seq - local_seq - kMax;
        } else {
          delta = seq - local_seq;
        }
      } else if (local_seq - kMedian > seq) {
        roc = local_roc + 1;
        delta = seq - local_seq + kMax;
      } else {
        delta = seq - local_seq;
      }
      guess = std::uint64_t(roc) << 16 | seq;
    } else {
      guess = seq;
      delta = std::int64_t(seq) - std::int64_t(std::uint16_t(local));
    }
    if (delta > 0 || !s->any) {
      s->index = guess;
      s->any = true;
    } else if (-delta >= kWindow) {
      return std::nullopt;
    }
    return guess;
  }

  static constexpr std::int64_t kWindow = 1024;
  bool aead_ = true;
  std::size_t tag_ = 16;
  CipherCtx ctx_;
  MacCtx mac_;
  std::array<std::uint8_t, 14> salt_{};  // 12 bytes used under AEAD
  std::vector<Stream> streams_;
};

}  // namespace

struct Session::Impl {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  std::unique_ptr<RtpSealer> sealer;  // RTP out; null: the library protects it
  ~Impl() {
    if (outbound) srtp_dealloc(outbound);
    if (inbound) srtp_dealloc(inbound);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

common::Result<Session, Error> Session::create(const dtls::SrtpKeying& keying) {
  static std::once_flag once;
  static srtp_err_status_t init_status = srtp_err_status_ok;
  std::call_once(once, [] { init_status = srtp_init(); });
  if (init_status != srtp_err_status_ok) return common::err(srtp_error(describe("srtp_init", init_status)));

  const auto lengths = dtls::key_lengths(keying.profile);
  const std::size_t master = lengths.key + lengths.salt;
  if (keying.local.size() != master || keying.remote.size() != master)
    return common::err(srtp_error("srtp keying material has the wrong length"));

  auto impl = std::make_unique<Impl>();
  auto make = [&](srtp_t& out, const common::SecretBytes& key, srtp_ssrc_type_t type) -> srtp_err_status_t {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (!set_policy(keying.profile, policy.rtp, policy.rtcp)) return srtp_err_status_bad_param;
    policy.ssrc.type = type;
    policy.key = const_cast<unsigned char*>(key.data());
    policy.window_size = 1024;
    // NACK answers resend a packet under its old sequence number.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    return srtp_create(&out, &policy);
  };
  if (auto s = make(impl->outbound, keying.local, ssrc_any_outbound); s != srtp_err_status_ok)
    return common::err(srtp_error(describe("srtp_create outbound", s)));
  if (auto s = make(impl->inbound, keying.remote, ssrc_any_inbound); s != srtp_err_status_ok)
    return common::err(srtp_error(describe("srtp_create inbound", s)));
  impl->sealer = RtpSealer::create(keying);
  return Session(std::move(impl));
}

namespace {
using Fn = srtp_err_status_t (*)(srtp_t, void*, int*);

common::Result<std::size_t, Error> run(Fn fn, const char* what, srtp_t ctx, std::span<std::uint8_t> buffer,
                                             std::size_t length, bool grows) {
  if (length > buffer.size() || (grows && buffer.size() - length < kMaxTrailer) || length > 0x7fffffff)
    return common::err(Error{std::string(what) + ": buffer too small", ErrorKind::TooLarge});
  int len = static_cast<int>(length);
  if (auto s = fn(ctx, buffer.data(), &len); s != srtp_err_status_ok) return common::err(srtp_error(describe(what, s)));
  return static_cast<std::size_t>(len);
}
}  // namespace

common::Result<std::size_t, Error> Session::protect_rtp(std::span<std::uint8_t> b, std::size_t n) {
  if (!impl_->sealer) return run(srtp_protect, "srtp_protect", impl_->outbound, b, n, true);
  if (n > b.size() || b.size() - n < kMaxTrailer)
    return common::err(Error{"srtp_protect: buffer too small", ErrorKind::TooLarge});
  auto out = impl_->sealer->protect(b.data(), n);
  if (!out) return common::err(srtp_error("srtp_protect failed: the packet was refused"));
  return *out;
}
common::Result<std::size_t, Error> Session::protect_rtcp(std::span<std::uint8_t> b, std::size_t n) {
  return run(srtp_protect_rtcp, "srtp_protect_rtcp", impl_->outbound, b, n, true);
}
common::Result<std::size_t, Error> Session::unprotect_rtcp(std::span<std::uint8_t> b, std::size_t n) {
  return run(srtp_unprotect_rtcp, "srtp_unprotect_rtcp", impl_->inbound, b, n, false);
}
common::Result<std::size_t, Error> Session::unprotect_rtp(std::span<std::uint8_t> b, std::size_t n) {
  return run(srtp_unprotect, "srtp_unprotect", impl_->inbound, b, n, false);
}

}  // namespace transport::rtc::srtp
