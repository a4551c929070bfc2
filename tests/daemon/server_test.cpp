/*
 * Tests of the digest server, run end to end over local sockets through TestServer and Peer, or
 * through handle_connection fed from an in-memory stream. A TestServer serves on a detached thread
 * with its own endpoint, hub and projector, so the test steers what each session projects to with
 * sessions->set and reads what the projector was asked through sessions->calls. The tests cover
 * how snapshots number their versions, what re-projections pass on, which frames are ignored or
 * refused, how subscriptions get their deltas, that threads and descriptors are given back, and
 * the default projector that builds sessions from files under a temporary home.
 */
#include "daemon/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/extractor_commands.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/payloads.hpp"
#include "memory_stream.hpp"
#include "server_support.hpp"
#include "store/env_guard.hpp"
#include "store/home.hpp"
#include "support/temp_dir.hpp"

namespace kav::daemon {
namespace {

using namespace kav::daemon::testing;

// "cc" has never been set, so the projector returns an empty Digest; the first reply carries
// version 0 and no digest key at all.
TEST(Server, SnapshotsCarryTheVersionAndOmitTheEmptyDigest) {
  TestServer server;
  Peer peer(server.endpoint);
  peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
  EXPECT_EQ(peer.next_payload(result_kind), json::Value::parse(R"({"version":0})"));

  server.sessions->set("cc", digest({"one"}));
  for (int i = 0; i < 2; ++i) {  // unchanged the second time: the same version
    peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
    // The first non-empty projection is version 1, and the repeated, identical projection is
    // expected to keep it.
    EXPECT_EQ(peer.next<DigestResult>(result_kind), (DigestResult{digest({"one"}), 1}));
  }
}

// A re-projection gets no reply of its own, so the test learns what happened through the
// projector's call list and a later snapshot.
TEST(Server, ReprojectionAnswersNothingAndPassesTheOverride) {
  TestServer server;
  Peer peer(server.endpoint);
  server.sessions->set("cc", digest({"one"}));
  // Window of 3 turns, no truncation given and collapse off, in the order that ResolveOptions
  // prints them.
  const DigestOverride over{3, std::nullopt, false};
  peer.send(reproject_kind, DigestReq{"cc", 7, over});
  // Waiting for the first call before changing the session makes the first re-projection see
  // {"one"}. Without it, both could see {"one","two"} and the version would stop at 1.
  ASSERT_TRUE(server.sessions->wait_calls(1));
  server.sessions->set("cc", digest({"one", "two"}));
  peer.send(reproject_kind, DigestReq{"cc", 0, {}});
  peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
  // The snapshot's reply is the first frame: the re-projections raised the version twice.
  EXPECT_EQ(peer.next<DigestResult>(result_kind), (DigestResult{digest({"one", "two"}), 2}));
  // Three calls: two re-projections and the snapshot. The first carries the request's override as
  // sent.
  const auto calls = server.sessions->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair{std::string("cc"), over}));
}

// None of these is a request: a result, a second hello, a kind that differs only in case, and an
// unknown kind. The session was never set, so the snapshot that follows answers version 0 with no
// digest.
TEST(Server, OtherKindsAreIgnoredAndTheConnectionStaysOpen) {
  TestServer server;
  Peer peer(server.endpoint);
  peer.send(result_kind, json::Value::parse(R"({"version":9})"));
  peer.send(hello_kind, Hello(Role::broker));
  peer.send("Digest_Snapshot", json::Value::parse(R"({"id":"cc"})"));
  peer.send("something_else", json::Value::parse("[1,2,3]"));
  peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
  EXPECT_EQ(peer.next<DigestResult>(result_kind), (DigestResult{std::nullopt, 0}));
  // A single projector call shows that none of the four earlier frames was taken as a request.
  EXPECT_EQ(server.sessions->calls().size(), 1u);
}

// Each bad payload is tried as each of the three request kinds, on a connection of its own,
// because the server closes the connection after a refusal.
TEST(Server, RefusedRequestsCloseTheConnectionWithoutAReply) {
  TestServer server;
  // Missing id, null payload, an id that is not a string, a negative from_version and a null
  // override, followed by ids that name more than one plain folder.
  const std::vector<const char*> payloads = {
      R"({})",                             // no id
      R"(null)",                           //
      R"({"id":5})",                       //
      R"({"id":"cc","from_version":-1})",  //
      R"({"id":"cc","over":null})",        //
      // Ids that are not one plain folder name never reach the build or the hub.
      R"({"id":""})",
      R"({"id":"."})",
      R"({"id":".."})",
      R"({"id":"../cc"})",
      R"({"id":"a/b"})",
      R"({"id":"a\\b"})",
      R"({"id":"c:x"})",
  };
  for (const auto kind : {snapshot_kind, reproject_kind, subscribe_kind}) {
    for (const auto* payload : payloads) {
      SCOPED_TRACE(std::string(kind) + " " + payload);
      Peer peer(server.endpoint);
      peer.send(kind, json::Value::parse(payload));
      EXPECT_TRUE(peer.closed_silently());
    }
  }
  // Even refused subscriptions never called the projector.
  EXPECT_TRUE(server.sessions->calls().empty());
  // No refused subscription was ever listed in the hub under its id.
  for (const auto* id : {"", ".", "..", "../cc", "a/b", "a\\b", "c:x"}) {
    EXPECT_EQ(server.hub->subscriber_count(id), 0u);
  }
}

// The first frame has to be a valid brain hello. A broker's role, protocol version 0, a missing
// role, or a request before any hello each end the connection.
TEST(Server, FailedGreetingsCloseTheConnectionWithoutAReply) {
  TestServer server;
  const std::vector<std::pair<std::string_view, json::Value>> greetings = {
      {hello_kind, json::write(Hello(Role::broker))},
      {hello_kind, json::Value::parse(R"({"protocol_version":0,"role":"brain"})")},
      {hello_kind, json::Value::parse(R"({"protocol_version":1})")},
      {snapshot_kind, json::write(DigestReq{"cc", 0, {}})},
  };
  for (const auto& [kind, payload] : greetings) {
    SCOPED_TRACE(std::string(kind) + payload.dump());
    // Without the automatic greeting, the payload under test is the connection's first frame.
    Peer peer(server.endpoint, /*greet=*/false);
    peer.send(kind, payload);
    EXPECT_TRUE(peer.closed_silently());
  }
  EXPECT_TRUE(server.sessions->calls().empty());
}

// What a connection comes to, seen from the server's side.
TEST(Server, ConnectionResults) {
  // value() throws if the frame cannot be written, so a broken row fails loudly instead of feeding
  // empty input.
  auto frame = [](std::string_view kind, const auto& payload) {
    return frame_text(kind, payload).value();
  };
  const std::string hello = frame(hello_kind, Hello(Role::brain));
  const std::string snapshot = frame(snapshot_kind, DigestReq{"cc", 0, {}});
  const std::string subscribe = frame(subscribe_kind, DigestReq{"cc", 0, {}});
  // Each row gives the whole of a connection's input, whether handle_connection should succeed,
  // how many frames it should write, and what the projector returns.
  struct Row {
    const char* name;
    std::string input;
    bool ok;
    std::size_t frames_sent;
    term::Digest projected = {};
  };
  // The length 0x01000001 is 16,777,217, one more than the 16 MiB the load test sends. The id-less
  // request in the middle ends the connection after one reply, so the third snapshot is never
  // answered. A digest whose text is not valid UTF-8 cannot be written, and it fails with nothing
  // sent.
  const std::vector<Row> rows = {
      {"a hello, then the end", hello, true, 0},
      {"nothing at all", "", false, 0},
      {"a broker's hello", frame(hello_kind, Hello(Role::broker)), false, 0},
      {"a snapshot, then half a frame", hello + snapshot + snapshot.substr(0, 9), true, 1},
      {"a length beyond the limit", hello + std::string("\x01\x00\x00\x01", 4), true, 0},
      {"a body that is not an envelope", hello + std::string("\0\0\0\2{]", 6), true, 0},
      {"a request without an id",
       hello + snapshot + frame(snapshot_kind, json::Value::parse("{}")) + snapshot, false, 1},
      {"a snapshot of text that cannot be written", hello + snapshot, false, 0, digest({"\xff"})},
      {"a subscription to text that cannot be written", hello + subscribe, false, 0,
       digest({"\xff"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DigestHub hub;
    // The stream reads row.input and gathers whatever the server writes in stream.output.
    kav::daemon::testing::MemoryStream stream(row.input);
    auto result = handle_connection(
        stream, hub, [&](std::string_view, const DigestOverride&) { return row.projected; });
    EXPECT_EQ(result.has_value(), row.ok);
    // Empty input is exempt, so its error kind is not checked.
    if (!row.ok && !row.input.empty()) {
      EXPECT_EQ(result.error().kind, IoErrorKind::invalid_data);
    }
    std::size_t frames = 0;
    // The written bytes are replayed through a second stream, and frames are counted until
    // receive_frame fails at the end.
    kav::daemon::testing::MemoryStream sent(stream.output);
    while (receive_frame(sent)) ++frames;
    EXPECT_EQ(frames, row.frames_sent);
  }
}

// The hub is given two versions directly, so "cc" stands at version 2 before any connection
// exists.
TEST(Server, SubscriptionsStartFromTheirVersionAndFollowOtherConnectionsChanges) {
  TestServer server;
  const auto d1 = digest({"a"}), d2 = digest({"a", "b"}), d3 = digest({"a", "b", "c"}),
             d4 = digest({"a", "b*", "c"});
  server.hub->publish("cc", d1);
  server.hub->publish("cc", d2);
  // The projector holds the same d2 that the hub last published.
  server.sessions->set("cc", d2);

  Peer below(server.endpoint), equal(server.endpoint), above(server.endpoint);
  below.send(subscribe_kind, DigestReq{"cc", 0, {}});
  equal.send(subscribe_kind, DigestReq{"cc", 2, {}});
  above.send(subscribe_kind, DigestReq{"cc", 3, {}});
  // DigestUpdate is version, from and turns. A subscriber keeps its first `from` turns and appends
  // the rest, so a start frame with from 0 carries every turn.
  const DigestUpdate first{2, 0, d2.turns};
  EXPECT_EQ(below.next<DigestUpdate>(delta_kind), first);
  EXPECT_EQ(equal.next<DigestUpdate>(delta_kind), first);
  // All three are listed in the hub before anything changes, so none can miss the coming
  // publishes.
  ASSERT_TRUE(eventually([&] { return server.hub->subscriber_count("cc") == 3; }));

  Peer changer(server.endpoint);
  const std::size_t calls = server.sessions->calls().size();
  server.sessions->set("cc", d3);
  changer.send(reproject_kind, DigestReq{"cc", 0, {}});
  // d4 is set only once the first re-projection has reached the projector, which makes d3 become
  // version 3.
  ASSERT_TRUE(server.sessions->wait_calls(calls + 1));
  server.sessions->set("cc", d4);
  changer.send(reproject_kind, DigestReq{"cc", 0, {}});

  // d3 keeps two turns and appends "c", giving from 2. d4 rewrites the turn at index 1, giving
  // from 1 with "b*" and "c".
  const DigestUpdate third{3, 2, {turn("c")}};
  const DigestUpdate fourth{4, 1, {turn("b*"), turn("c")}};
  for (Peer* p : {&below, &equal}) {
    EXPECT_EQ(p->next<DigestUpdate>(delta_kind), third);
    EXPECT_EQ(p->next<DigestUpdate>(delta_kind), fourth);
  }
  // Nothing at or below its version: the first frame it sees is the fourth version.
  EXPECT_EQ(above.next<DigestUpdate>(delta_kind), fourth);
}

// A session never set still gets a start frame: version 0, from 0 and no turns.
TEST(Server, ASubscriptionFromZeroGetsTheEmptyStart) {
  TestServer server;
  Peer peer(server.endpoint);
  peer.send(subscribe_kind, DigestReq{"fresh", 0, {}});
  EXPECT_EQ(peer.next_payload(delta_kind),
            json::Value::parse(R"({"version":0,"from":0,"turns":[]})"));
}

// Every connection is served on a thread of its own while it lasts: peers holding theirs, silent
// or greeted and idle, never hold up a new one, and the threads go again after them.
TEST(Server, HeldConnectionsNeverHoldUpANewOne) {
  TestServer server;
  server.sessions->set("cc", digest({"one"}));
  { Peer ready(server.endpoint); }
  // The baseline is taken once the ready peer's connection has finished on the server's side.
  const ProcessCounts before = settled_process_counts();
  {
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 12; ++i) {
      // Even indexes greet and odd ones stay silent. Each peer keeps its connection open until the
      // block ends.
      held.push_back(std::make_unique<Peer>(server.endpoint, /*greet=*/i % 2 == 0));
    }
    Peer peer(server.endpoint);
    // The time limits turn a server stuck behind the held peers into a failed read instead of a
    // hang.
    ASSERT_TRUE(peer.stream.set_time_limits(10s, 10s));
    peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
    EXPECT_EQ(peer.next<DigestResult>(result_kind), (DigestResult{digest({"one"}), 1}));
  }
  // Once the held peers are destroyed, their server threads and descriptors are expected to go.
  EXPECT_TRUE(nothing_left_behind(before));
}

// A relay watches its peer while the session stays unchanged: one that goes takes its thread and
// connection with it soon after, and what a subscriber sends is dropped unanswered.
TEST(Server, SubscribersThatGoLeaveNothingBehind) {
  TestServer server;
  server.sessions->set("cc", digest({"one"}));
  { Peer ready(server.endpoint); }
  const ProcessCounts before = settled_process_counts();
  const DigestUpdate first{1, 0, digest({"one"}).turns};
  // Subscribe-and-close cycles. Every second one also sends a snapshot request, which the relay
  // must drop unanswered.
  for (int i = 0; i < 1000; ++i) {
    Peer peer(server.endpoint);
    peer.send(subscribe_kind, DigestReq{"cc", 0, {}});
    ASSERT_EQ(peer.next<DigestUpdate>(delta_kind), first);
    if (i % 2 == 0) peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
  }
  const auto gone = std::chrono::steady_clock::now();
  // The session never changes here, so the clean-up cannot wait for a next publish. It must come
  // from the relay noticing that its peer has gone.
  EXPECT_TRUE(nothing_left_behind(before, 2s));
  const ProcessCounts after = process_counts();
  // Informational only: the counts and how long the clean-up took.
  std::printf(
      "1000 subscribe-and-close cycles: %zu descriptors and %zu threads before, %zu and %zu "
      "%.3f s after the last\n",
      before.handles, before.threads, after.handles, after.threads,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count());

  Peer talker(server.endpoint);
  ASSERT_TRUE(talker.stream.set_time_limits(10s, 10s));
  talker.send(subscribe_kind, DigestReq{"cc", 0, {}});
  ASSERT_EQ(talker.next<DigestUpdate>(delta_kind), first);
  // If the relay stopped reading, this write would block until the 10 s limit and fail.
  talker.send_raw(std::string(256 * 1024, 'x'));  // far more than the socket holds
  server.sessions->set("cc", digest({"one", "two"}));
  Peer changer(server.endpoint);
  changer.send(reproject_kind, DigestReq{"cc", 0, {}});
  // One turn is kept and "two" is appended, as version 2.
  EXPECT_EQ(talker.next<DigestUpdate>(delta_kind), (DigestUpdate{2, 1, {turn("two")}}));
}

// The server as the program runs it: each request builds the session from its files.
TEST(Server, ServesSessionsBuiltFromTheirFiles) {
  // KAV_HOME points at the temporary folder, so store::session_dir("cc") and the default projector
  // both resolve under it.
  kav::testing::TempDir home;
  store::testing::EnvGuard env;
  env.set("KAV_HOME", testing::text_of(home.path()));
  const auto folder = store::session_dir("cc");
  std::filesystem::create_directories(folder);
  // An input line followed by an agent line makes one turn.
  const std::string first = R"({"role":"input","text":"hi"})"
                            "\n"
                            R"({"role":"agent","text":"hello"})"
                            "\n";
  testing::write_file(folder / "digest.log", first);

  const std::string endpoint = kav::testing::unique_endpoint();
  auto hub = std::make_shared<DigestHub>();
  // With no projector given, serve builds each request's session from its files; only the hub is
  // shared with the test.
  kav::testing::start_outliving_thread([endpoint, hub] { (void)serve(endpoint, hub); });

  std::expected<std::optional<std::pair<term::Digest, std::uint64_t>>, IoError> snapshot;
  // The loop retries until the detached server is listening.
  ASSERT_TRUE(eventually([&] {
    snapshot = request_snapshot(endpoint, "cc");
    return snapshot.has_value();
  }));
  // The inner optional holds a digest, because the session has a turn.
  ASSERT_TRUE(*snapshot);
  EXPECT_EQ((*snapshot)->second, 1u);
  ASSERT_EQ((*snapshot)->first.turns.size(), 1u);
  EXPECT_EQ((*snapshot)->first.turns[0].input, "hi");

  testing::write_file(folder / "digest.log", first + R"({"role":"input","text":"again"})"
                                                     "\n");
  // A re-projection has no reply, so the new version is polled for until the server's thread has
  // built it.
  ASSERT_TRUE(request_reproject(endpoint, "cc").has_value());
  EXPECT_TRUE(eventually([&] {
    auto now = request_snapshot(endpoint, "cc");
    return now && *now && (*now)->second == 2 && (*now)->first.turns.size() == 2;
  }));
  // A session with no files at all has never had a turn.
  auto none = request_snapshot(endpoint, "nobody");
  ASSERT_TRUE(none.has_value());
  // The request itself succeeded, but it carries no digest.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kav::daemon
