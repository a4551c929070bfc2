// Frames from a byte stream, and the hello: a stream cut into small reads gives what one whole
// read gives, a frame written from what was received reads back equal, and the hello is taken
// exactly when its frame holds a valid one.
//
// Input: one byte for the read size (1 to 16 bytes, or whole reads from 0x80 on), then the
// stream.

#include <limits>

#include "common/json_value.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/memory_stream.hpp"
#include "fuzz_check.hpp"

using namespace kav;
using daemon::testing::MemoryStream;

namespace {

std::string describe(const IoError& error) {
  return std::string(io_error_kind_name(error.kind)) + ": " + error.message;
}

// What a received frame is, or its error, in one comparable form.
std::string outcome(const std::expected<daemon::Frame, IoError>& frame) {
  if (!frame) return "error " + describe(frame.error());
  std::string out = std::to_string(frame->protocol_version) + " " + frame->kind + " ";
  schema::debug_append(out, frame->payload_as<json::Value>().value());
  return out;
}

void check_hello(std::string_view bytes, const std::expected<daemon::Frame, IoError>& first) {
  for (const auto role : {daemon::Role::broker, daemon::Role::brain}) {
    MemoryStream stream{std::string(bytes)};
    auto hello = daemon::read_hello(stream, role);
    bool expected_ok = false;
    if (first && first->kind == daemon::hello_kind) {
      auto payload = first->payload_as<daemon::Hello>();
      expected_ok = payload && daemon::validate_hello(*payload, role).has_value();
      if (hello) fuzz::check_equal(*hello, *payload, "the hello taken is its frame's payload");
    }
    fuzz::check(hello.has_value() == expected_ok,
                "the hello is taken exactly when its frame holds a valid one",
                hello ? "taken" : describe(hello.error()));
    if (hello) {
      fuzz::check(hello->role == role, "the hello taken is of the expected role");
      fuzz::check(hello->protocol_version >= daemon::min_supported_protocol_version,
                  "the hello taken speaks a supported version");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  MemoryStream whole{std::string(bytes)};
  MemoryStream chunked{std::string(bytes)};
  chunked.max_chunk = data[0] >= 0x80 ? std::numeric_limits<std::size_t>::max() : 1 + data[0] % 16;
  chunked.interrupts = data[0] % 3;

  // Every frame takes at least its four length bytes, so the loop ends.
  for (bool first = true;; first = false) {
    auto frame = daemon::receive_frame(whole);
    fuzz::check_equal(outcome(daemon::receive_frame(chunked)), outcome(frame),
                      "small reads give what whole reads give");
    if (first) check_hello(bytes, frame);
    if (!frame) break;

    auto payload = frame->payload_as<json::Value>();
    fuzz::check(payload.has_value(), "a received payload reads as a value");

    MemoryStream echo;
    auto sent = daemon::send_frame(echo, frame->kind, *payload);
    fuzz::check(sent.has_value(), "a received frame can be written back",
                sent ? "" : describe(sent.error()));
    MemoryStream back{echo.output};
    auto read = daemon::receive_frame(back);
    fuzz::check(read.has_value(), "a frame written back reads", read ? "" : describe(read.error()));
    fuzz::check_equal(read->protocol_version, daemon::wire_protocol_version,
                      "a frame is written with the system's protocol version");
    fuzz::check_equal(read->kind, frame->kind, "a frame written back keeps its kind");
    fuzz::check_equal(read->payload_as<json::Value>().value(), *payload,
                      "a frame written back keeps its payload");
  }
  return 0;
}
