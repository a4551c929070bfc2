#pragma once

// The client's first frame: a Hello with its protocol version and role. The server reads and
// checks it and never answers it.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/io_error.hpp"
#include "common/schema.hpp"
#include "daemon/frame.hpp"
#include "platform/local_socket.hpp"

namespace kav::daemon {

enum class Role { broker, brain };

// "Broker" / "Brain", as handshake messages name a role.
std::string role_display_name(Role role);

inline constexpr std::uint32_t min_supported_protocol_version = 1;

// The frame kind of the hello.
inline constexpr std::string_view hello_kind = "hello";

struct Hello {
  std::uint32_t protocol_version = 0;
  Role role = Role::broker;

  Hello() = default;
  // What this side sends: the protocol version it speaks and its role.
  explicit Hello(Role role_) : protocol_version(wire_protocol_version), role(role_) {}

  bool operator==(const Hello&) const = default;
};

struct HandshakeError {
  struct IncompatibleVersion {
    std::uint32_t peer = 0;
    std::uint32_t min_supported = 0;
    bool operator==(const IncompatibleVersion&) const = default;
  };
  struct UnexpectedRole {
    Role expected = Role::brain;
    Role got = Role::brain;
    bool operator==(const UnexpectedRole&) const = default;
  };

  std::variant<IncompatibleVersion, UnexpectedRole> value;

  std::string to_string() const;
  bool operator==(const HandshakeError&) const = default;
};

std::expected<void, HandshakeError> validate_hello(const Hello& hello, Role expected);

// Client side: sends the Hello frame for `role`.
std::expected<void, IoError> send_hello(platform::ByteStream& stream, Role role);
// The same frame appended to `out`, for a client that sends its first request with it.
std::expected<void, IoError> append_hello(std::string& out, Role role);

// Server side: reads the first frame, which must be a valid Hello from a peer of role `expected`,
// refusing a body longer than max_request_body unread. Every failure is an error of kind
// invalid_data (or the read's own error); nothing is written.
std::expected<Hello, IoError> read_hello(platform::ByteStream& stream, Role expected);

}  // namespace kav::daemon

template <>
struct kav::schema::EnumSchema<kav::daemon::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array variants{
      Variant<kav::daemon::Role>{"broker", kav::daemon::Role::broker},
      Variant<kav::daemon::Role>{"brain", kav::daemon::Role::brain}};
};

template <>
struct kav::schema::Schema<kav::daemon::Hello> {
  using T = kav::daemon::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields =
      std::tuple{required("protocol_version", &T::protocol_version), required("role", &T::role)};
};

template <>
struct kav::schema::Schema<kav::daemon::HandshakeError::IncompatibleVersion> {
  using T = kav::daemon::HandshakeError::IncompatibleVersion;
  static constexpr std::string_view name = "IncompatibleVersion";
  static constexpr auto fields =
      std::tuple{required("peer", &T::peer), required("min_supported", &T::min_supported)};
};

template <>
struct kav::schema::Schema<kav::daemon::HandshakeError::UnexpectedRole> {
  using T = kav::daemon::HandshakeError::UnexpectedRole;
  static constexpr std::string_view name = "UnexpectedRole";
  static constexpr auto fields =
      std::tuple{required("expected", &T::expected), required("got", &T::got)};
};

template <>
struct kav::schema::DebugForm<kav::daemon::HandshakeError> {
  static void append(std::string& out, const kav::daemon::HandshakeError& error) {
    std::visit([&](const auto& alt) { debug_append(out, alt); }, error.value);
  }
};
