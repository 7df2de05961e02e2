// DTLS 1.2 stage of a viewer's peer: the handshake over an in-memory datagram BIO, the check
// of the remote certificate against the fingerprint the viewer signalled, the SRTP keys
// exported from the session and application data for SCTP. Sans-IO: datagrams and instants
// go in, datagrams, events and the next deadline come out; no socket, thread or clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "transport/rtc/error.h"
#include "common/secret.h"

namespace transport::rtc::dtls {

using Instant = common::clock::Instant;
using Bytes = std::vector<std::uint8_t>;

// Brings a fingerprint as written in an SDP attribute ("SHA-256 ab:cd:…") to the one form
// every comparison uses: lower-case hash name, one space, upper-case hex pairs joined by
// ":". Nothing when the text is not a hash name followed by hex pairs of that hash's length
// (sha-1, sha-224, sha-256, sha-384, sha-512).
std::optional<std::string> canonical_fingerprint(std::string_view text);

// A self-signed ECDSA P-256 certificate with its private key; one per peer, never reused.
class Certificate {
 public:
  static common::Result<Certificate, Error> generate();

  // "sha-256 AB:CD:…" of the DER certificate.
  const std::string& fingerprint() const { return fingerprint_; }

  struct Impl;
  std::shared_ptr<const Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
  std::string fingerprint_;
};

// "active" in SDP is the client, "passive" the server.
enum class Role { Client, Server };

// DTLS-SRTP protection profiles (RFC 5764, RFC 7714), by their registered identifiers.
enum class SrtpProfile : std::uint16_t {
  Aes128CmSha1_80 = 0x0001,
  Aes128CmSha1_32 = 0x0002,
  AeadAes128Gcm = 0x0007,
  AeadAes256Gcm = 0x0008,
};

// The keys exported after the handshake, split by direction: `local` protects what this
// side sends, `remote` opens what the other side sends. Each is master key then salt.
struct SrtpKeying {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  common::SecretBytes local;
  common::SecretBytes remote;
};

struct Config {
  Role role = Role::Server;
  Certificate certificate;
  // The fingerprints the viewer signalled, canonical form; the remote certificate must
  // match one of them with a hash we accept (sha-256, sha-384, sha-512).
  std::vector<std::string> remote_fingerprints;
  // Offered or accepted in this order of preference.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm,
                                            SrtpProfile::Aes128CmSha1_80, SrtpProfile::Aes128CmSha1_32};
  // Largest datagram the handshake writes (UDP payload).
  std::size_t mtu = 1200;
  // First retransmission wait of a handshake flight; doubles up to `max_retransmit`.
  common::clock::Duration initial_retransmit = std::chrono::milliseconds(400);
  common::clock::Duration max_retransmit = std::chrono::seconds(8);
};

namespace event {
struct Connected {};                // handshake done, certificate matched, keys exported
struct Data { Bytes bytes; };       // application data (SCTP packets)
struct Closed {};                   // close_notify from the other side
struct Failed { std::string reason; };  // handshake failed or gave up; the stage is dead
}  // namespace event
using Event = std::variant<event::Connected, event::Data, event::Closed, event::Failed>;

enum class State { New, Handshaking, Connected, Closed, Failed };

class Endpoint {
 public:
  static common::Result<Endpoint, Error> create(Config config);
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  // Starts the handshake (the client writes its first flight). The server also starts on
  // the first datagram it is given.
  void start(Instant now);
  // One received DTLS datagram (first byte 20..63).
  void handle_datagram(Instant now, std::span<const std::uint8_t> datagram);
  // Retransmits the current flight when its deadline has passed.
  void handle_timeout(Instant now);
  // Encrypts one application record; an error when not connected or the record is refused.
  common::Status<Error> send(std::span<const std::uint8_t> data);
  // Sends close_notify once; the stage then ignores input.
  void close();

  // Output, oldest first.
  std::optional<Bytes> poll_datagram();
  std::optional<Event> poll_event();
  // When handle_timeout wants to be called next; nothing while no timer runs.
  std::optional<Instant> next_timeout() const;

  State state() const;
  const std::string& local_fingerprint() const;
  // sha-256 fingerprint of the certificate the other side presented, once it has.
  const std::optional<std::string>& remote_fingerprint() const;
  // Valid once Connected was raised.
  const std::optional<SrtpKeying>& srtp_keying() const;

  struct Impl;

 private:
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Master key and salt lengths of a profile, in bytes.
struct KeyLengths {
  std::size_t key;
  std::size_t salt;
};
KeyLengths key_lengths(SrtpProfile profile);

}  // namespace transport::rtc::dtls
