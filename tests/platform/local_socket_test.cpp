/*
 * Exercises local stream sockets end to end, each test over a fresh endpoint name. It covers
 * listen, connect and accept, bytes in both directions, several clients on one listener, time
 * limits on waiting reads, peer_closed, exclusive names, and writing to a peer that has gone.
 * Servers run on a std::thread while the client stays on the test's thread, and a stream is closed
 * by dropping it, which the other end sees as a zero-byte read. read_all and write_text loop over
 * partial reads and writes.
 */
#include "platform/local_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/endpoint_names.hpp"

namespace kav::platform {
namespace {

using testing::unique_endpoint;

// Stops at the first error or zero-byte read and returns what arrived before it; errors are
// dropped, so callers compare the text alone.
std::string read_all(ByteStream& s) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = s.read(buf, sizeof(buf));
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A write may take fewer bytes than offered, so remove_prefix moves past what was taken and the
// loop retries the rest. A failing ASSERT returns only from this helper.
void write_text(ByteStream& s, std::string_view text) {
  while (!text.empty()) {
    auto n = s.write(text.data(), text.size());
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    text.remove_prefix(*n);
  }
}

// Both ends of one connection over a fresh endpoint; closed ends where a step failed.
std::pair<LocalStream, LocalStream> connected_pair() {
  // connect is called before accept on this same thread, so the connection must wait at the
  // listener until accept takes it. On any failure, a default pair of closed ends comes back for
  // is_open to catch.
  auto name = unique_endpoint();
  auto listener = listen(name);
  if (!listener) return {};
  auto client = connect(name);
  if (!client) return {};
  auto server = listener->accept();
  if (!server) return {};
  return {std::move(*client), std::move(*server)};
}

TEST(LocalSocket, BytesTravelBothWaysAndCloseEndsTheStream) {
  auto name = unique_endpoint();
  auto listener = listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();

  std::string server_got;
  std::thread server([&] {
    auto s = listener->accept();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    char buf[4];
    std::size_t got = 0;
    // A read may return fewer than 4 bytes, so the loop keeps going until all four have arrived.
    while (got < 4) {
      auto n = s->read(buf + got, 4 - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    server_got.assign(buf, 4);
    write_text(*s, "pong and bye");
    // Dropping the stream closes it: the client reads the rest, then the end.
  });

  auto client = connect(name);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  write_text(*client, "ping");
  ASSERT_TRUE(client->flush().has_value());
  // The server's stream closes when its lambda returns, which gives read_all its end.
  EXPECT_EQ(read_all(*client), "pong and bye");
  server.join();
  EXPECT_EQ(server_got, "ping");
}

TEST(LocalSocket, OneListenerServesConcurrentClients) {
  auto name = unique_endpoint();
  auto listener = listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();

  constexpr int clients = 4;
  std::thread server([&] {
    for (int i = 0; i < clients; ++i) {
      auto s = listener->accept();
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      char c = 0;
      auto n = s->read(&c, 1);
      ASSERT_TRUE(n && *n == 1);
      std::string reply = "echo:";
      reply += c;
      write_text(*s, reply);
    }
  });

  std::vector<std::string> replies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // i is captured by value, so each thread sends its own id, 'a' + i, and writes only
    // replies[i].
    threads.emplace_back([&, i] {
      auto c = connect(name);
      ASSERT_TRUE(c.has_value()) << c.error().to_string();
      char id = static_cast<char>('a' + i);
      write_text(*c, std::string_view(&id, 1));
      replies[i] = read_all(*c);
    });
  }
  // The server accepts the clients one at a time, and each reply's stream closes as s goes out of
  // scope at the end of that loop iteration.
  for (auto& t : threads) t.join();
  server.join();
  for (int i = 0; i < clients; ++i) {
    EXPECT_EQ(replies[i], std::string("echo:") + static_cast<char>('a' + i));
  }
}

TEST(LocalSocket, TimeLimitsBindWaitingCallsAndCanBeLifted) {
  using namespace std::chrono_literals;
  auto ends = connected_pair();
  LocalStream& client = ends.first;
  LocalStream& server = ends.second;
  ASSERT_TRUE(client.is_open() && server.is_open());
  char c = 0;

  // Bytes already there are read under a limit as without one.
  ASSERT_TRUE(server.set_time_limits(100ms, 100ms).has_value());
  write_text(client, "a");
  auto ready = server.read(&c, 1);
  ASSERT_TRUE(ready.has_value()) << ready.error().to_string();
  EXPECT_EQ(c, 'a');

  // A read that waits ends at the limit.
  auto late = server.read(&c, 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, IoErrorKind::timed_out) << late.error().to_string();

  // Lifted, or too large for the clock to count to (a natural way to ask for no end), the limit
  // no longer ends a read that waits longer than it.
  const std::chrono::milliseconds no_end[] = {0ms, std::chrono::milliseconds::max(),
                                              std::chrono::hours(24 * 365 * 1000)};
  for (const auto limit : no_end) {
    SCOPED_TRACE(limit.count());
    ASSERT_TRUE(server.set_time_limits(limit, limit).has_value());
    std::thread writer([&] {
      std::this_thread::sleep_for(300ms);
      write_text(client, "b");
    });
    c = 0;
    auto waited = server.read(&c, 1);
    // Joined before the asserts, so the writer thread never outlives a failed check.
    writer.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
    EXPECT_EQ(c, 'b');
  }
}

TEST(LocalSocket, PeerClosedDropsWhatArrivesUntilThePeerGoes) {
  using namespace std::chrono_literals;
  auto ends = connected_pair();
  LocalStream& client = ends.first;
  LocalStream& server = ends.second;
  ASSERT_TRUE(client.is_open() && server.is_open());

  EXPECT_EQ(server.peer_closed(), false);
  write_text(client, "dropped");
  // A silent but live peer is not closed, even after it has sent bytes. The read that then times
  // out shows that "dropped" was consumed by peer_closed.
  EXPECT_EQ(server.peer_closed(), false);
  ASSERT_TRUE(server.set_time_limits(100ms, 100ms).has_value());
  char c = 0;
  auto none = server.read(&c, 1);
  ASSERT_FALSE(none.has_value()) << "read " << c;
  EXPECT_EQ(none.error().kind, IoErrorKind::timed_out);

  // Bytes sent just before closing do not hide the close from peer_closed.
  write_text(client, "sent before going");
  client = LocalStream();
  EXPECT_EQ(server.peer_closed(), true);
}

TEST(LocalSocket, NamesAreExclusiveAndMustExist) {
  auto name = unique_endpoint();
  auto missing = connect(name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found) << missing.error().to_string();

  auto first = listen(name);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // A name already being listened on cannot be taken by a second listener.
  EXPECT_FALSE(listen(name).has_value());

  // An empty name is refused by both listen and connect as invalid_input.
  EXPECT_EQ(listen("").error().kind, IoErrorKind::invalid_input);
  EXPECT_EQ(connect("").error().kind, IoErrorKind::invalid_input);
}

TEST(LocalSocket, WritingToAClosedPeerFailsInsteadOfKillingTheProcess) {
  auto name = unique_endpoint();
  auto listener = listen(name);
  ASSERT_TRUE(listener.has_value());
  std::thread server([&] {
    auto s = listener->accept();
    ASSERT_TRUE(s.has_value());
  });  // the accepted stream is dropped at once
  auto client = connect(name);
  ASSERT_TRUE(client.has_value());
  server.join();
  EXPECT_EQ(read_all(*client), "");
  // The first write after the peer has gone may still be taken by the OS; a later one fails.
  std::string chunk(4096, 'x');
  std::optional<IoError> failure;
  // Up to 64 writes of 4096 bytes (256 KiB in all) until one fails with broken_pipe rather than a
  // signal ending the process.
  for (int i = 0; i < 64 && !failure; ++i) {
    auto n = client->write(chunk.data(), chunk.size());
    if (!n) failure = n.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, IoErrorKind::broken_pipe) << failure->to_string();
}

}  // namespace
}  // namespace kav::platform
