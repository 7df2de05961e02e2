// The room message schema: ten message types tagged by "type", their strict reader and
// compact writer, and which participant role may send which type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace kavro::signal::messages {

enum class Role : std::uint8_t { Server, Viewer, Host, Doorbell };
std::string_view to_text(Role r);
std::optional<Role> role_from_text(std::string_view s);

struct Peers {
  std::uint32_t doorbell = 0;
  std::uint32_t host = 0;
  std::uint32_t viewer = 0;
  bool operator==(const Peers&) const = default;
};

enum class Refusal : std::uint8_t {
  ForbiddenType,
  WrongRole,
  UnknownType,
  BinaryUnsupported,
  MessageTooLarge,
  MalformedMessage,
  RoomMismatch,
  VersionMismatch,
  NotPermitted,
  ClipboardTooLarge,
};
std::string_view to_text(Refusal r);
std::optional<Refusal> refusal_from_text(std::string_view s);

struct Hello {
  std::uint32_t protocol_version = 0;
  Role role = Role::Server;
  std::string id;
  std::optional<std::string> sid;
  bool ctl = false;
  Peers peers;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Hello&) const = default;
};

struct Ring {
  std::string sid;
  std::int64_t sent_at_ms = 0;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Ring&) const = default;
};

struct ViewerJoin {
  std::string viewer;
  std::string sid;
  bool ctl = false;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const ViewerJoin&) const = default;
};

struct Error {
  Refusal code = Refusal::MalformedMessage;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Error&) const = default;
};

struct Kill {
  std::optional<std::string> sid;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Kill&) const = default;
};

struct Offer {
  std::string sdp;
  std::optional<std::string> from;
  std::optional<Role> from_role;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Offer&) const = default;
};

struct Answer {
  std::string to;
  std::string sdp;
  std::string mac;
  std::optional<std::string> from;
  std::optional<Role> from_role;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Answer&) const = default;
};

struct HostReady {
  std::string sid;
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<Role> from_role;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const HostReady&) const = default;
};

struct Candidate {
  std::string candidate;
  std::string sdp_mid;
  std::uint32_t sdp_mline_index = 0;
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<Role> from_role;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Candidate&) const = default;
};

struct Bye {
  std::optional<std::string> reason;
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<Role> from_role;
  std::optional<std::int64_t> server_time_ms;
  bool operator==(const Bye&) const = default;
};

struct Message {
  std::variant<Hello, Ring, ViewerJoin, Error, Kill, Offer, Answer, HostReady, Candidate, Bye> body;
  bool operator==(const Message&) const = default;

  // The "type" text of the variant.
  std::string_view tag() const;
  // Compact JSON appended to `out`; never fails.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // One whole text; the error is a description for diagnostics only.
  static common::Result<Message, std::string> deserialize(std::string_view text);
  // The same from a text already parsed (a reader that looked at the envelope first).
  static common::Result<Message, std::string> read(const common::json::Value& root);
};

// Reads a role from one JSON value: a role text, or null for no role.
common::Result<std::optional<Role>, std::string> read_role(const common::json::Value& v);

// Send-right rule: which sender role may send which message type.
common::Status<Refusal> check_send_right_for_type(Role sender, std::string_view type);

}  // namespace kavro::signal::messages
