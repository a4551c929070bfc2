/*
 * Checks the framing of daemon messages. send_frame writes a four-byte length and then a compact
 * JSON envelope of protocol version, kind and payload, and receive_frame reads one back; both
 * sides hold a body limit of 16,777,216 bytes. The tests drive both through MemoryStream, which
 * can split, interrupt or refuse transfers, and through a real local socket for the largest frame.
 * The receive helper turns a frame and its payload into one comparable Received value. both_paths
 * compares a payload read straight from the frame with the same payload read from its parsed JSON
 * value.
 */
#include "daemon/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/json_value.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/memory_stream.hpp"
#include "daemon/payloads.hpp"
#include "platform/endpoint_names.hpp"

namespace kav::daemon {
namespace {

using testing::frame_bytes;
using testing::length_prefix;
using testing::MemoryStream;
using ::testing::StartsWith;

json::Value parse(std::string_view text) { return json::Value::parse(text); }

// A received frame in one comparable form, its payload as a value.
struct Received {
  std::uint32_t protocol_version = 0;
  std::string kind;
  json::Value payload;
  // Defaulted equality lets a whole frame, payload included, be checked with one EXPECT_EQ.
  bool operator==(const Received&) const = default;
};

// Passes on the frame's own error when the envelope cannot be read, and the payload's error when
// the payload cannot be read as a JSON value.
std::expected<Received, IoError> receive(platform::ByteStream& stream) {
  auto frame = receive_frame(stream);
  if (!frame) return std::unexpected(frame.error());
  auto payload = frame->payload_as<json::Value>();
  if (!payload) return std::unexpected(payload.error());
  return Received{frame->protocol_version, frame->kind, std::move(*payload)};
}

// The body's keys come out in the order protocol_version, kind, payload, with no spaces, after the
// length, and the frame is flushed once.
TEST(Frame, WritesLengthThenCompactEnvelopeInKeyOrder) {
  MemoryStream out;
  ASSERT_TRUE(send_frame(out, hello_kind, parse(R"({"protocol_version": 1, "role": "brain"})")));
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  EXPECT_EQ(out.output, frame_bytes(body));
  EXPECT_EQ(out.flushes, 1);

  // A null payload is still written as an explicit payload member rather than left out.
  MemoryStream null_payload;
  ASSERT_TRUE(send_frame(null_payload, "x", json::Value(nullptr)).has_value());
  EXPECT_EQ(null_payload.output,
            frame_bytes(R"({"protocol_version":1,"kind":"x","payload":null})"));
}

TEST(Frame, ShortAndInterruptedTransfersAreContinued) {
  MemoryStream wire;
  // The write side uses 3-byte chunks and two interruptions. The read side uses 1-byte chunks and
  // three interruptions. Both frames must still come through whole and in order, so neither side
  // may give up on a short or interrupted transfer.
  wire.max_chunk = 3;
  wire.interrupts = 2;
  const Received sent{1, std::string(result_kind), parse(R"({"version":4,"digest":{"turns":[]}})")};
  ASSERT_TRUE(send_frame(wire, sent.kind, sent.payload).has_value());
  ASSERT_TRUE(send_frame(wire, "second", 7).has_value());

  MemoryStream back(wire.output);
  back.max_chunk = 1;
  back.interrupts = 3;
  auto first = receive(back);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, sent);
  auto second = receive(back);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, "second");
  EXPECT_EQ(second->payload, 7);
}

// A payload string that makes the whole body of a frame of kind "k" exactly `size` bytes long.
std::string payload_of_body_size(std::size_t size) {
  // The overhead is the 46 bytes of this envelope with an empty payload string, so size 16,777,216
  // gives 16,777,170 'a's and a body of exactly that size; size must be at least 46.
  const std::size_t overhead =
      std::string(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  return std::string(size - overhead, 'a');
}

TEST(Frame, BodyLimitHoldsOnBothSides) {
  // 16,777,216 bytes, 2^24, is the largest body either side accepts.
  constexpr std::size_t limit = 16'777'216;

  MemoryStream at_limit;
  ASSERT_TRUE(send_frame(at_limit, "k", payload_of_body_size(limit)).has_value());
  // The output is the 4-byte length prefix plus exactly the body, so a body at the limit is
  // written whole.
  ASSERT_EQ(at_limit.output.size(), 4 + limit);
  EXPECT_EQ(at_limit.output.substr(0, 4), length_prefix(limit));
  MemoryStream read_back(std::move(at_limit.output));
  auto read = receive(read_back);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The payload read back is the body less the 46 bytes of envelope.
  EXPECT_EQ(read->payload.get_ref<const std::string&>().size(), limit - 46);

  MemoryStream over;
  // One byte over the limit is refused before anything is written, and the body's size appears in
  // the message.
  auto refused = send_frame(over, "k", payload_of_body_size(limit + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(refused.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(over.output, "");  // nothing at all was written

  // The refused body is not read: the stream stays just past the length.
  MemoryStream announced(length_prefix(limit + 1) + "{}");
  // The receiver refuses on the length alone, so read_pos stays at 4 and the two body bytes are
  // never read.
  auto too_long = receive_frame(announced);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(too_long.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(announced.read_pos, 4u);

  // 0xFFFFFFFF, the largest length the 4-byte prefix can hold, is refused with its full value in
  // the message.
  MemoryStream largest(length_prefix(0xFFFFFFFF));
  EXPECT_EQ(receive_frame(largest).error().message, "frame too large: 4294967295 bytes");
}

TEST(Frame, StreamEndsAndStalledWritesAreErrors) {
  // whole is one complete frame, and each case below cuts it at a different point.
  const std::string whole = frame_bytes(R"({"protocol_version":1,"kind":"k"})");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty stream", ""},
      {"inside the length", whole.substr(0, 2)},
      {"after the length", whole.substr(0, 4)},
      {"inside the body", whole.substr(0, whole.size() - 1)},
  };
  // Every cut, from no bytes at all to one byte short of the body's end, gives unexpected_eof with
  // the same message, so a caller cannot tell where in the frame the stream ended.
  for (const auto& c : cases) {
    MemoryStream in(c.bytes);
    auto r = receive_frame(in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof) << c.what;
    EXPECT_EQ(r.error().message, "failed to fill whole buffer") << c.what;
  }

  // Ending exactly between frames is the same error as ending inside one.
  MemoryStream two(whole);
  // After one whole frame is read the stream is empty, and the next read fails as unexpected_eof;
  // there is no separate result for a clean end between frames.
  ASSERT_TRUE(receive_frame(two).has_value());
  auto after = receive_frame(two);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, IoErrorKind::unexpected_eof);
  EXPECT_EQ(after.error().message, "failed to fill whole buffer");

  MemoryStream stalled;
  // A stream that takes no bytes makes send_frame fail with write_zero rather than keep retrying.
  stalled.accepts_writes = false;
  auto w = send_frame(stalled, "k", json::Value(nullptr));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, IoErrorKind::write_zero);
  EXPECT_EQ(w.error().message, "failed to write whole buffer");
}

TEST(Frame, EnvelopeReadingRules) {
  struct Case {
    std::string body;
    std::optional<Received> expected;
    std::string error_prefix;  // when not expected
  };
  // An absent payload reads as null, so these expectations hold nullptr payloads.
  const Received hello_null{1, std::string(hello_kind), nullptr};
  const Received v0{0, "k", nullptr};
  const Received v7{7, "k", 1};
  // The envelope may be an object in any key order, with unknown members ignored however deeply
  // they nest, or an array of two or three elements. An empty body, a repeated or missing field, a
  // wrong array length, a non-envelope type, a version outside u32 and content after the envelope
  // are all invalid_data. An empty error_prefix checks only the kind.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"hello"})", hello_null, ""},
      {R"([1,"hello"])", hello_null, ""},
      {R"( [1,"hello",null] )", hello_null, ""},
      {R"({"protocol_version":1,"extra":[1,{"a":2}],"kind":"hello"})", hello_null, ""},
      {R"({"kind":"k","protocol_version":0})", v0, ""},
      {R"([7,"k",1])", v7, ""},
      {R"({"payload":1,"kind":"k","protocol_version":7})", v7, ""},
      {R"({"payload":{"a":[1,{"b":[]}],"c":"}"},"kind":"k","protocol_version":7})",
       Received{7, "k", parse(R"({"a":[1,{"b":[]}],"c":"}"})")}, ""},
      // The payload last, after members that hold containers and keys of their own.
      {R"({"protocol_version":7,"x":{"payload":[1],"y":{}},"kind":"k","payload":[[],{"a":2}]})",
       Received{7, "k", parse(R"([[],{"a":2}])")}, ""},
      {R"({"kind":"k","payload":[[1],{"x":[]}],"protocol_version":7,"z":[{}]})",
       Received{7, "k", parse(R"([[1],{"x":[]}])")}, ""},
      {R"([7,"k",{"a":[1]}])", Received{7, "k", parse(R"({"a":[1]})")}, ""},
      {"", std::nullopt, ""},
      {R"({"protocol_version":1,"kind":"hello","kind":"x"})", std::nullopt,
       "duplicate field `kind` at line 1 column "},
      {R"({"kind":"hello"})", std::nullopt, "missing field `protocol_version` at line 1"},
      {R"({"protocol_version":1})", std::nullopt, "missing field `kind` at line 1"},
      {R"({})", std::nullopt, "missing field `protocol_version`"},
      {R"([1])", std::nullopt, "invalid length 1, expected struct Envelope with 3 elements"},
      {R"([1,"k",null,4])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"("hello")", std::nullopt, R"(invalid type: string "hello", expected struct Envelope)"},
      {R"({"protocol_version":4294967296,"kind":"k"})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":-1,"kind":"k"})", std::nullopt, "invalid value: integer `-1`"},
      {R"({"protocol_version":1,"kind":"k"} {})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    MemoryStream in(frame_bytes(c.body));
    auto r = receive(in);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data) << c.body;
      EXPECT_THAT(r.error().message, StartsWith(c.error_prefix)) << c.body;
    }
  }
}

TEST(Frame, OneFrameReadsFrameAfterFrame) {
  const std::string large(100'000, 'x');  // grows the buffers past what is kept
  MemoryStream in(frame_bytes(R"({"protocol_version":1,"kind":"a","payload":{"n":1}})") +
                  frame_bytes(R"({"protocol_version":2,"kind":"b","payload":")" + large + "\"}") +
                  frame_bytes(R"({"protocol_version":3,"kind":"c"})") +
                  frame_bytes(R"({"protocol_version":4,"kind":"d","payload":[true]})") +
                  frame_bytes(R"({"kind":"e"})"));
  // One Frame is filled in place by each call. Its fields are replaced, not appended to, so the
  // third frame, which has no payload, reads as null right after the large string.
  Frame frame;
  const std::pair<std::uint32_t, std::string> expected[] = {
      {1, R"({"n":1})"}, {2, '"' + large + '"'}, {3, "null"}, {4, "[true]"}};
  // Only four frames are expected to read: the fifth lacks protocol_version and must fail.
  for (const auto& [version, payload] : expected) {
    ASSERT_TRUE(receive_frame(in, frame).has_value());
    EXPECT_EQ(frame.protocol_version, version);
    EXPECT_EQ(frame.payload_as<json::Value>().value().dump(), payload);
  }
  // A frame that fails leaves nothing of the one before.
  EXPECT_FALSE(receive_frame(in, frame).has_value());
  // After the failure, kind is empty and the payload is null rather than keeping the fourth
  // frame's values.
  EXPECT_EQ(frame.kind, "");
  EXPECT_EQ(frame.payload_as<json::Value>().value(), json::Value(nullptr));
}

// The prefix announces 16,777,216 bytes but only 100,000 follow. Reads are capped at 256 KiB, so
// the receiver grows its buffer as bytes arrive instead of reserving the announced length up
// front. The short stream still ends in unexpected_eof.
TEST(Frame, AnnouncedLengthCostsOnlyWhatArrives) {
  // Records the most room a read was given: the buffer behind it.
  struct Watched final : platform::ByteStream {
    MemoryStream in;
    std::size_t largest_read = 0;
    std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override {
      largest_read = std::max(largest_read, size);
      return in.read(buffer, size);
    }
    std::expected<std::size_t, IoError> write(const void* d, std::size_t n) override {
      return in.write(d, n);
    }
    std::expected<void, IoError> flush() override { return in.flush(); }
  };
  Watched stalled;
  stalled.in.input = length_prefix(16'777'216) + std::string(100'000, ' ');
  auto r = receive_frame(stalled);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
  EXPECT_LE(stalled.largest_read, 256u * 1024) << "room for bytes that never came";
}

TEST(Frame, PayloadValuesKeepOrderAndTakeTheLastOfRepeatedKeys) {
  MemoryStream in(frame_bytes(
      R"({"protocol_version":1,"kind":"k","payload":{"b":[1,-2,2.5,true,null],"a":1,"b":{"x":"y"}}})"));
  auto r = receive(in);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The repeated key b keeps the place of its first appearance but the value of its last, and its
  // earlier array is dropped; a keeps its place after it.
  EXPECT_EQ(r->payload.dump(), R"({"b":{"x":"y"},"a":1})");
}

TEST(Frame, PayloadReadAsItsRecordFollowsTheValueRules) {
  // A repeated key takes its last value, and errors carry no position, as from a parsed value.
  MemoryStream in(frame_bytes(
      R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain","protocol_version":0,)"
      R"("protocol_version":3}})"));
  auto frame = receive_frame(in);
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  auto hello = frame->payload_as<Hello>();
  ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
  // protocol_version appears twice, and the later 3 wins over 0.
  EXPECT_EQ(hello->protocol_version, 3u);

  MemoryStream bad(frame_bytes(R"({"protocol_version":1,"kind":"hello","payload":{"role":7}})"));
  auto bad_frame = receive_frame(bad);
  ASSERT_TRUE(bad_frame.has_value());
  // A role of 7 has the wrong type for Hello, so reading the payload fails as invalid_data even
  // though the envelope read fine.
  auto refused = bad_frame->payload_as<Hello>();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(refused.error().message.find(" at line "), std::string::npos)
      << refused.error().message;

  // A missing payload reads as null.
  MemoryStream none(frame_bytes(R"({"protocol_version":1,"kind":"k"})"));
  auto no_payload = receive_frame(none);
  ASSERT_TRUE(no_payload.has_value());
  EXPECT_EQ(no_payload->payload_as<json::Value>(), json::Value(nullptr));
}

// A payload read straight from the frame's tokens, and read from the frame's in-memory value:
// the outcome of each, as text.
template <class T>
std::pair<std::string, std::string> both_paths(const std::string& payload) {
  MemoryStream in(frame_bytes(R"({"protocol_version":1,"kind":"k","payload":)" + payload + "}"));
  auto frame = receive_frame(in);
  // When the frame itself fails, the second outcome is "unread", which differs from the error
  // text, so the comparison in the test fails.
  if (!frame) return {frame.error().to_string(), "unread"};
  // Both outcomes become text, either a debug_string of the value read or the error text, so
  // success and failure on either path compare as strings.
  auto outcome = [](const auto& r) {
    if (!r) return "error: " + r.error().to_string();
    return "read: " + schema::debug_string(*r);
  };
  // The first outcome comes from payload_as<T> on the frame. The second reads T from the payload
  // parsed as a json::Value.
  return {outcome(frame->payload_as<T>()),
          outcome(json::read_value<T>(frame->payload_as<json::Value>().value()))};
}

TEST(Frame, PayloadTokensAndValuesAgree) {
  struct Case {
    std::pair<std::string, std::string> outcomes;
    std::string expected;
  };
  // wide holds 40 keys, k0 to k39, and then k0 again. Reading must find the last k0 among many
  // members, so the map's first entry is k0 with "last".
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":\"v\",";
  wide += "\"k0\":\"last\"}";
  // Several cases give an earlier repeated key a value of the wrong type, such as id 5 before
  // "cc". Both paths must read these without error, because only the last value is used. 1e2 is a
  // float and is refused for u32 on both paths even though it is whole.
  const Case cases[] = {
      {both_paths<DigestReq>(R"({"id":5,"id":"cc"})"), "read: DigestReq {"},
      {both_paths<std::map<std::string, std::string>>(wide), "read: {\"k0\": \"last\""},
      {both_paths<DigestReq>(R"({"id":"a","over":{"x":1},"over":{},"id":"b"})"),
       "read: DigestReq {"},
      {both_paths<term::DigestEntry>(R"({"Agent":"a","Agent":"b"})"), "read: Agent(\"b\")"},
      // Escaped texts read out of the text's order are still found by their place in it.
      {both_paths<DigestReq>(R"({"id":"a\tb","x\u0079":"\u00e9","over":{},"id":"c\"d"})"),
       "read: DigestReq { id: \"c\\\"d\""},
      {both_paths<Hello>(R"({"protocol_version":1,"role":{"brain":null,"brain":null}})"),
       "read: Hello {"},
      {both_paths<Hello>(R"({"protocol_version":1e2,"role":"brain"})"),
       "error: invalid type: floating point `100.0`, expected u32"},
      {both_paths<std::map<std::string, std::string>>(R"({"a":1,"b":"x","a":"y"})"),
       "read: {\"a\": \"y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcomes.first, c.outcomes.second);
    EXPECT_THAT(c.outcomes.first, StartsWith(c.expected));
  }
}

TEST(Frame, DeeplyNestedPayloadIsRefused) {
  const std::size_t depth = 100'000;
  // A payload nested 100,000 arrays deep is refused as invalid_data with a recursion-limit
  // message.
  std::string body = R"({"protocol_version":1,"kind":"k","payload":)" + std::string(depth, '[') +
                     std::string(depth, ']') + "}";
  MemoryStream in(frame_bytes(body));
  auto r = receive_frame(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_THAT(r.error().message, StartsWith("recursion limit exceeded"));

  // 100 levels still read, so the depth limit lies between 100 and 100,000.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  MemoryStream fine(frame_bytes(R"({"protocol_version":1,"kind":"k","payload":)" + nested + "}"));
  EXPECT_TRUE(receive_frame(fine).has_value());
}

// A body of exactly 16,777,216 bytes crosses a real listener and connection. A writer thread
// accepts and sends while this thread connects and reads, so the socket is drained as it fills.
TEST(Frame, LargestFrameCrossesALocalSocket) {
  auto name = kav::testing::unique_endpoint();
  auto listener = platform::listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  const std::string big = payload_of_body_size(16'777'216);
  std::thread writer([&] {
    auto s = listener->accept();
    ASSERT_TRUE(s.has_value());
    auto w = send_frame(*s, "k", big);
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
  });
  auto client = platform::connect(name);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto r = receive(*client);
  // join comes only after the read, since the writer may not finish sending until the reader has
  // taken its bytes.
  writer.join();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(*r == (Received{1, "k", big}));
}

}  // namespace
}  // namespace kav::daemon
