/*
 * Writes, sends, reads and checks the hello frame that opens a connection. append_hello puts it
 * into a caller's buffer so that it can leave in one write with the frames after it, while
 * send_hello sends it alone. read_hello takes one frame under the request cap and requires the
 * hello kind. It then decodes the payload and checks it with validate_hello, turning a handshake
 * error into an invalid_data IoError.
 */
#include "daemon/handshake.hpp"

#include "daemon/frame_json.hpp"

namespace kav::daemon {

std::string role_display_name(Role role) {
  return schema::debug_variant_name(schema::enum_name(role));
}

std::string HandshakeError::to_string() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&value)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(value);
  return "expected peer role " + role_display_name(r.expected) + ", got " +
         role_display_name(r.got);
}

std::expected<void, HandshakeError> validate_hello(const Hello& hello, Role expected) {
  // The version is checked first, so a peer that is both too old and of the wrong role is reported
  // for its version.
  if (hello.protocol_version < min_supported_protocol_version) {
    return std::unexpected(HandshakeError{HandshakeError::IncompatibleVersion{
        hello.protocol_version, min_supported_protocol_version}});
  }
  if (hello.role != expected) {
    return std::unexpected(HandshakeError{HandshakeError::UnexpectedRole{expected, hello.role}});
  }
  return {};
}

std::expected<void, IoError> append_hello(std::string& out, Role role) {
  return append_frame(out, hello_kind, Hello(role));
}

std::expected<void, IoError> send_hello(platform::ByteStream& stream, Role role) {
  std::string frame;
  frame.reserve(128);
  if (auto hello = append_hello(frame, role); !hello) return hello;
  return send_frame_bytes(stream, frame);
}

std::expected<Hello, IoError> read_hello(platform::ByteStream& stream, Role expected) {
  // A hello announced longer than max_request_body is refused before its body is read, so a peer
  // cannot make this read allocate much.
  auto frame = receive_frame(stream, max_request_body);
  if (!frame) return std::unexpected(frame.error());
  // The kind is checked before the payload is decoded, so any other frame is refused whatever it
  // carries.
  if (frame->kind != hello_kind) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_data, "expected hello frame, got kind " + frame->kind));
  }
  auto hello = frame->payload_as<Hello>();
  if (!hello) return std::unexpected(hello.error());
  if (auto valid = validate_hello(*hello, expected); !valid) {
    return std::unexpected(IoError(IoErrorKind::invalid_data, valid.error().to_string()));
  }
  return *hello;
}

}  // namespace kav::daemon
