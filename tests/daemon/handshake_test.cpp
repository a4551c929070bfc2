/*
 * Tests the hello exchange that opens a daemon connection. send_hello writes one hello frame with
 * version 1 and the sender's role. read_hello reads one frame and accepts it only as a hello whose
 * payload reads as a Hello, with version at least 1 and the expected role. validate_hello holds
 * the version and role checks on their own.
 */
#include "daemon/handshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/memory_stream.hpp"

namespace kav::daemon {
namespace {

using testing::frame_bytes;
using testing::MemoryStream;
using ::testing::StartsWith;

TEST(Handshake, SendHelloWritesOneHelloFrame) {
  MemoryStream out;
  ASSERT_TRUE(send_hello(out, Role::brain).has_value());
  // The envelope and the payload each carry protocol_version 1, and the role is written in lower
  // case.
  EXPECT_EQ(out.output, frame_bytes(R"({"protocol_version":1,"kind":"hello","payload":)"
                                    R"({"protocol_version":1,"role":"brain"}})"));
}

TEST(Handshake, ReadHelloChecksKindPayloadVersionAndRole) {
  struct Case {
    std::string body;
    std::string error;  // empty: the hello passes
  };
  // Builds a hello body around a payload; envelope_version changes only the envelope's version,
  // not the payload's.
  auto hello = [](std::string_view payload, int envelope_version = 1) {
    return R"({"protocol_version":)" + std::to_string(envelope_version) +
           R"(,"kind":"hello","payload":)" + std::string(payload) + "}";
  };
  // These all pass: a higher payload version, an envelope version of 9, the array form, extra
  // members, and the role as a one-key object. So the envelope version is not checked. Version 0
  // fails before the broker role is looked at, the kind must be exactly hello, and role names are
  // lower case.
  const Case cases[] = {
      {hello(R"({"protocol_version":1,"role":"brain"})"), ""},
      {hello(R"({"protocol_version":2,"role":"brain"})"), ""},
      {hello(R"({"protocol_version":1,"role":"brain"})", 9), ""},
      {hello(R"([1,"brain"])"), ""},
      {hello(R"({"protocol_version":1,"role":"brain","more":true})"), ""},
      {hello(R"({"protocol_version":1,"role":{"brain":null}})"), ""},
      {hello(R"({"protocol_version":0,"role":"broker"})"),
       "peer protocol version 0 below minimum supported 1"},
      {hello(R"({"protocol_version":1,"role":"broker"})"), "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"digest_snapshot","payload":{"id":"a"}})",
       "expected hello frame, got kind digest_snapshot"},
      {R"({"protocol_version":1,"kind":"Hello","payload":[1,"brain"]})",
       "expected hello frame, got kind Hello"},
      {hello(R"({"protocol_version":1})"), "missing field `role`"},
      {hello(R"({"role":"brain"})"), "missing field `protocol_version`"},
      {hello(R"([1])"), "invalid length 1, expected struct Hello with 2 elements"},
      {hello(R"("brain")"), R"(invalid type: string "brain", expected struct Hello)"},
      {hello(R"({"protocol_version":1,"role":"Brain"})"),
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {hello(R"({"protocol_version":1,"role":3})"), "invalid type: integer `3`"},
  };
  for (const auto& c : cases) {
    MemoryStream in(frame_bytes(c.body));
    auto r = read_hello(in, Role::brain);
    EXPECT_EQ(in.output, "") << "the server never answers a hello";
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(r->role, Role::brain);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data) << c.body;
      EXPECT_THAT(r.error().to_string(), StartsWith(c.error)) << c.body;
    }
  }

  // An empty stream fails as unexpected_eof rather than invalid_data, since no frame arrived at
  // all.
  MemoryStream empty;
  auto eof = read_hello(empty, Role::brain);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind, IoErrorKind::unexpected_eof);
}

TEST(Handshake, ValidateTestsTheVersionBeforeTheRole) {
  Hello old(Role::broker);
  old.protocol_version = 0;
  // Version 0 with the wrong role still reports IncompatibleVersion, carrying the peer's 0 and the
  // minimum 1, because the version is checked first.
  auto version = validate_hello(old, Role::brain);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error(), (HandshakeError{HandshakeError::IncompatibleVersion{0, 1}}));
  EXPECT_EQ(schema::debug_string(version.error()),
            "IncompatibleVersion { peer: 0, min_supported: 1 }");

  auto role = validate_hello(Hello(Role::broker), Role::brain);
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().to_string(), "expected peer role Brain, got Broker");
  EXPECT_EQ(schema::debug_string(role.error()), "UnexpectedRole { expected: Brain, got: Broker }");

  // The expected role is a parameter, so a broker hello passes when a broker is expected.
  EXPECT_TRUE(validate_hello(Hello(Role::broker), Role::broker).has_value());
}

}  // namespace
}  // namespace kav::daemon
