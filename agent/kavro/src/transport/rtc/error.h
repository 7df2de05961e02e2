// The one error type of the WebRTC layer: each stage (SDP, ICE candidates, DTLS, SRTP, SCTP,
// the packetisers) fails with a kind the session can branch on and a text for the logs, and
// the peer wraps a stage's error with what it was doing.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace transport::rtc {

enum class ErrorKind : std::uint8_t {
  Other,         // anything not named below
  Socket,        // the system refused a socket call
  Offer,         // the viewer's offer cannot be read or answered
  Candidate,     // a candidate line does not parse or is not one we gather
  Crypto,        // the crypto or SRTP library failed: certificate, DTLS, keys, protection
  Sctp,          // the SCTP stack refused a call
  NotConnected,  // media or data before DTLS, SRTP or the association is up
  NoMedia,       // the session has no section or writer for what is sent
  TooLarge,      // a packet, label or buffer over its limit
};

using Error = common::Error<ErrorKind>;

}  // namespace transport::rtc
