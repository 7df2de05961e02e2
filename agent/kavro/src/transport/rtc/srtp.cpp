#include "transport/rtc/srtp.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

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

struct Session::Impl {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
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
  return run(srtp_protect, "srtp_protect", impl_->outbound, b, n, true);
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
