// The payload readers: a payload read straight from the frame's tokens gives what reading the
// frame's payload as an in-memory value and then as the record gives, the same record or the same
// error. What is read writes back and reads back equal.
//
// Input: one byte choosing the payload record, then the payload's JSON text, which is sent inside
// a frame.

#include "daemon/payloads.hpp"

#include "common/json_value.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/memory_stream.hpp"
#include "fuzz_check.hpp"

using namespace kav;

namespace {

template <class T>
void check_paths_agree(const daemon::Frame& frame) {
  auto from_tokens = frame.payload_as<T>();
  auto from_value = json::read_value<T>(frame.payload_as<json::Value>().value());
  if (from_tokens.has_value() != from_value.has_value()) {
    fuzz::broken("the token path and the value path both take the payload or both refuse it",
                 from_tokens ? from_value.error().to_string() : from_tokens.error().message);
  }
  if (!from_tokens) {
    fuzz::check_equal(from_tokens.error().message, from_value.error().to_string(),
                      "the token path and the value path give the same error");
    return;
  }
  fuzz::check_equal(*from_tokens, *from_value, "the token path and the value path agree");

  auto text = json::write_text(*from_tokens);
  fuzz::check(text.has_value(), "a payload read can be written");
  auto back = json::read_text<T>(*text);
  fuzz::check(back.has_value(), "a written payload reads back", *text);
  fuzz::check_equal(*back, *from_tokens, "a written payload reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string body = R"({"protocol_version":1,"kind":"k","payload":)" +
                           std::string(fuzz::as_text(data + 1, size - 1)) + "}";
  daemon::testing::MemoryStream stream{daemon::testing::frame_bytes(body)};
  auto frame = daemon::receive_frame(stream);
  if (!frame) return 0;

  switch (data[0] % 5) {
    case 0:
      check_paths_agree<daemon::DigestReq>(*frame);
      break;
    case 1:
      check_paths_agree<daemon::DigestResult>(*frame);
      break;
    case 2:
      check_paths_agree<daemon::DigestUpdate>(*frame);
      break;
    case 3:
      check_paths_agree<daemon::Hello>(*frame);
      break;
    default:
      check_paths_agree<term::Digest>(*frame);
      break;
  }
  return 0;
}
