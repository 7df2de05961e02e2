// SRTP stage: protects the RTP and RTCP this peer sends and opens the SRTCP the viewer sends,
// keyed from the DTLS export. Packets are transformed in place; the caller's buffer needs
// `kMaxTrailer` spare bytes after the packet for protection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "transport/rtc/error.h"
#include "transport/rtc/dtls.h"

namespace transport::rtc::srtp {

// Largest growth of a packet by protection (SRTCP index + tag included).
inline constexpr std::size_t kMaxTrailer = 148;

class Session {
 public:
  static common::Result<Session, Error> create(const dtls::SrtpKeying& keying);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Each takes the packet's bytes at the front of `buffer` (`length` long) and returns the
  // new length. Protection needs `length + kMaxTrailer <= buffer.size()`.
  common::Result<std::size_t, Error> protect_rtp(std::span<std::uint8_t> buffer, std::size_t length);
  common::Result<std::size_t, Error> protect_rtcp(std::span<std::uint8_t> buffer, std::size_t length);
  common::Result<std::size_t, Error> unprotect_rtcp(std::span<std::uint8_t> buffer, std::size_t length);
  common::Result<std::size_t, Error> unprotect_rtp(std::span<std::uint8_t> buffer, std::size_t length);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport::rtc::srtp
