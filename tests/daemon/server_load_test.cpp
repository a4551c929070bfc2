// Many good clients and subscribers at once, with broken and hostile peers coming and going
// among them: every good request served, every change delivered once and in order, and nothing
// left behind once everyone has gone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/frame_json.hpp"
#include "server_support.hpp"

namespace kav::daemon {
namespace {

using namespace kav::daemon::testing;

constexpr int snapshot_clients = 64;
constexpr int snapshots_each = 50;
constexpr int subscribers = 100;
constexpr std::uint64_t changes = 200;

// The followed session's digest at version v: it grows by a turn, and every third change
// rewrites the last turn instead.
term::Digest followed_digest(std::uint64_t v) {
  term::Digest d;
  for (std::uint64_t i = 1; i <= v; ++i) {
    if (i % 3 == 0 && !d.turns.empty()) {
      d.turns.back() = turn("rewritten at " + std::to_string(i));
    } else {
      d.turns.push_back(turn("turn " + std::to_string(i)));
    }
  }
  return d;
}

template <class T>
std::string frame_bytes(std::string_view kind, const T& payload) {
  return frame_text(kind, payload).value();
}

std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// One broken or hostile peer of the given kind: it connects, misbehaves and goes.
void bad_peer(const std::string& endpoint, int kind) {
  Peer peer(endpoint, /*greet=*/false);
  const std::string hello = frame_bytes(hello_kind, Hello(Role::brain));
  switch (kind % 6) {
    case 0:  // garbage where a length prefix belongs
      peer.send_raw("\xff\xfe garbage, not a frame");
      break;
    case 1:  // the largest length, then nothing
      peer.send_raw(hello + length_prefix(16 * 1024 * 1024));
      break;
    case 2: {  // a frame cut short
      const std::string snapshot = frame_bytes(snapshot_kind, DigestReq{"load", 0, {}});
      peer.send_raw(hello + snapshot.substr(0, snapshot.size() / 2));
      break;
    }
    case 3:  // a body that is not JSON
      peer.send_raw(hello + length_prefix(5) + "{]}{[");
      break;
    case 4:  // a broker where a brain is expected
      peer.send_raw(frame_bytes(hello_kind, Hello(Role::broker)));
      break;
    case 5: {  // asks again and again and never reads a reply
      std::string requests = hello;
      const std::string snapshot = frame_bytes(snapshot_kind, DigestReq{"load", 0, {}});
      for (int i = 0; i < 400; ++i) requests += snapshot;
      peer.send_raw(requests);
      break;
    }
  }
}

TEST(ServerLoad, GoodClientsAreServedWhileBadPeersComeAndGo) {
  TestServer server;
  const term::Digest load_digest = digest({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  server.sessions->set("load", load_digest);
  server.sessions->set("followed", followed_digest(0));
  { Peer ready(server.endpoint); }  // the server is up
  ASSERT_TRUE(eventually([&] { return server.hub->subscriber_count("followed") == 0; }));
  const ProcessCounts before = settled_process_counts();

  // Subscribers, each rebuilding the digest from its deltas.
  std::vector<std::vector<std::uint64_t>> versions(subscribers);
  std::vector<term::Digest> rebuilt(subscribers);
  std::vector<std::atomic<std::uint64_t>> latest(subscribers);
  std::vector<std::thread> threads;
  for (int s = 0; s < subscribers; ++s) {
    threads.emplace_back([&, s] {
      auto done = request_subscribe(server.endpoint, "followed", 0, [&](const DigestUpdate& u) {
        versions[s].push_back(u.version);
        latest[s] = u.version;
        auto& turns = rebuilt[s].turns;
        if (u.from > turns.size()) return false;
        turns.resize(u.from);
        turns.insert(turns.end(), u.turns.begin(), u.turns.end());
        return u.version < changes;
      });
      EXPECT_TRUE(done.has_value()) << done.error().to_string();
    });
  }
  ASSERT_TRUE(
      eventually([&] { return server.hub->subscriber_count("followed") == subscribers; }, 60s));

  // One bad peer per change, spread over the whole load rather than flooding the backlog.
  std::atomic<int> bad_peers{0};
  std::thread hostile([&] {
    for (std::uint64_t k = 0; k < changes; ++k) {
      // Generous: under an emulator on a loaded machine a change takes seconds to reach everyone.
      if (!eventually([&] { return latest[0] >= k; }, 60s)) return;
      bad_peer(server.endpoint, static_cast<int>(k));
      ++bad_peers;
    }
  });

  std::atomic<int> served{0};
  for (int c = 0; c < snapshot_clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < snapshots_each; ++i) {
        auto r = request_snapshot(server.endpoint, "load");
        if (r && *r && (*r)->first == load_digest && (*r)->second == 1) ++served;
      }
    });
  }

  // The changes, one after the other, through snapshots and re-projections in turn. Only this
  // loop projects the followed session, so each request makes exactly one change.
  std::uint64_t v = 1;
  for (; v <= changes; ++v) {
    server.sessions->set("followed", followed_digest(v));
    if (v % 2) {
      auto r = request_snapshot(server.endpoint, "followed");
      if (!r || !*r || (*r)->second != v) break;
    } else {
      if (!request_reproject(server.endpoint, "followed") ||
          !eventually([&] { return latest[0] == v; }, 60s)) {
        break;
      }
    }
  }
  EXPECT_EQ(v, changes + 1) << "a change went astray";
  // Whatever went wrong, the subscribers end once they see the last version.
  for (; latest[0] < changes && v < 2 * changes; ++v) {
    server.sessions->set("followed", followed_digest(v));
    (void)request_snapshot(server.endpoint, "followed");
  }
  for (auto& t : threads) t.join();
  hostile.join();

  EXPECT_EQ(served, snapshot_clients * snapshots_each);
  std::vector<std::uint64_t> every(changes + 1);
  for (std::uint64_t v = 0; v <= changes; ++v) every[v] = v;
  for (int s = 0; s < subscribers; ++s) {
    EXPECT_EQ(versions[s], every) << "subscriber " << s;
    EXPECT_EQ(rebuilt[s], followed_digest(changes)) << "subscriber " << s;
  }
  EXPECT_EQ(bad_peers, static_cast<int>(changes));

  // The hub drops the sender of a subscriber that has gone at the session's next change: changes
  // go on until every sender is dropped.
  EXPECT_TRUE(eventually(
      [&] {
        server.sessions->set("followed", followed_digest(++v));
        (void)request_snapshot(server.endpoint, "followed");
        return server.hub->subscriber_count("followed") == 0;
      },
      30s));
  EXPECT_TRUE(nothing_left_behind(before));
}

}  // namespace
}  // namespace kav::daemon
