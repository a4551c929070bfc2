// The payload readers: a payload read straight from the frame's tokens gives what reading the
// frame's payload as an in-memory value and then as the record gives, the same record or the same
// error. What is read writes back and reads back equal.
//
// Input: one byte choosing the payload record, then the payload's JSON text, which is sent inside
// a frame.

#include "daemon/payloads.hpp"

#include <set>
#include <vector>

#include "daemon/frame.hpp"
#include "daemon/handshake.hpp"
#include "daemon/memory_stream.hpp"
#include "fuzz_check.hpp"

using namespace kav;

namespace {

// Known differences between the two paths, tolerated until they are mended:
// - an object with a repeated key: the in-memory value holds only the last value, where the
//   tokens hold both (the first may fail to read, or make a one-key object look like two);
// - a float named in a message: from tokens by its source text ("1E2"), from a value by the
//   library's text for it ("100.0").
bool has_repeated_key(const json::TokenList& tokens) {
  std::vector<std::set<std::string_view>> open;
  for (const auto& t : tokens.tokens) {
    switch (t.type) {
      case json::TokenType::begin_object:
        open.emplace_back();
        break;
      case json::TokenType::end_object:
        open.pop_back();
        break;
      case json::TokenType::key:
        if (!open.back().insert(t.text).second) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string without_float_text(std::string message) {
  static constexpr std::string_view marker = "floating point `";
  for (auto at = message.find(marker); at != std::string::npos; at = message.find(marker, at)) {
    at += marker.size();
    const auto end = message.find('`', at);
    if (end == std::string::npos) break;
    message.replace(at, end - at, "...");
  }
  return message;
}

template <class T>
void check_paths_agree(const daemon::Frame& frame, const json::TokenList& tokens) {
  auto from_tokens = frame.payload_as<T>();
  auto from_value = json::read_value<T>(frame.payload_value());
  if (from_tokens.has_value() != from_value.has_value()) {
    if (has_repeated_key(tokens)) return;
    fuzz::broken("the token path and the value path both take the payload or both refuse it",
                 from_tokens ? from_value.error().to_string() : from_tokens.error().message);
  }
  if (!from_tokens) {
    if (has_repeated_key(tokens)) return;
    fuzz::check_equal(without_float_text(from_tokens.error().message),
                      without_float_text(from_value.error().to_string()),
                      "the token path and the value path give the same error");
    return;
  }
  if (!has_repeated_key(tokens)) {
    fuzz::check_equal(*from_tokens, *from_value, "the token path and the value path agree");
  }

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
  json::TokenList tokens;
  fuzz::check(!json::tokenize(body, tokens), "a received frame's body tokenizes");

  switch (data[0] % 5) {
    case 0:
      check_paths_agree<daemon::DigestReq>(*frame, tokens);
      break;
    case 1:
      check_paths_agree<daemon::DigestResult>(*frame, tokens);
      break;
    case 2:
      check_paths_agree<daemon::DigestUpdate>(*frame, tokens);
      break;
    case 3:
      check_paths_agree<daemon::Hello>(*frame, tokens);
      break;
    default:
      check_paths_agree<term::Digest>(*frame, tokens);
      break;
  }
  return 0;
}
