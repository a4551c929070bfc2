#include "daemon/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocations.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/server.hpp"
#include "delta_reading.hpp"
#include "platform/endpoint_names.hpp"
#include "server_support.hpp"

namespace kav::daemon {
namespace {

// Turns are told apart by their input; "b*" is turn "b" changed.
term::Turn turn(const std::string& input) {
  term::Turn t;
  t.input = input;
  t.entries.push_back(term::digest_entry_agent("ok"));
  return t;
}

term::Digest digest(const std::vector<std::string>& inputs) {
  term::Digest d;
  for (const auto& i : inputs) d.turns.push_back(turn(i));
  return d;
}

std::vector<std::string> inputs(const std::vector<term::Turn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.input.value_or("-"));
  return out;
}

// "version/from:turn,turn"
std::string describe(const DigestUpdate& u) {
  std::string s = std::to_string(u.version) + "/" + std::to_string(u.from) + ":";
  for (std::size_t i = 0; i < u.turns.size(); ++i) {
    if (i) s += ",";
    s += u.turns[i].input.value_or("-");
  }
  return s;
}

struct Op {
  enum Kind { publish, subscribe, drop, count, sessions } kind;
  std::string session;
  std::vector<std::string> turns;  // publish: the digest given; subscribe: the digest expected
  std::uint64_t number = 0;        // the version expected back, or the subscriber or session count
  std::size_t subscriber = 0;      // drop: which subscriber, in subscription order
};

Op pub(std::string s, std::vector<std::string> t, std::uint64_t v) {
  return {Op::publish, std::move(s), std::move(t), v};
}
Op sub(std::string s, std::vector<std::string> t, std::uint64_t v) {
  return {Op::subscribe, std::move(s), std::move(t), v};
}
Op drop(std::size_t i) { return {Op::drop, "", {}, 0, i}; }
Op count(std::string s, std::uint64_t n) { return {Op::count, std::move(s), {}, n}; }
Op sessions(std::uint64_t n) { return {Op::sessions, "", {}, n}; }

struct Case {
  const char* name;
  std::vector<Op> ops;
  // Per subscriber, in subscription order, the updates it holds at the end (dropped ones: none).
  std::vector<std::vector<std::string>> received;
};

TEST(DigestHub, PublishAndSubscribeSequences) {
  const std::vector<Case> cases = {
      {"an empty first publish changes nothing",
       {sub("s", {}, 0), pub("s", {}, 0), sub("s", {}, 0)},
       {{}, {}}},
      {"a first publish with turns reaches earlier subscribers",
       {sub("s", {}, 0), pub("s", {"a", "b"}, 1), sub("s", {"a", "b"}, 1)},
       {{"1/0:a,b"}, {}}},
      {"the same digest twice raises the version once",
       {sub("s", {}, 0), pub("s", {"a", "b"}, 1), pub("s", {"a", "b"}, 1)},
       {{"1/0:a,b"}}},
      {"an appended turn travels alone",
       {pub("s", {"a", "b"}, 1), sub("s", {"a", "b"}, 1), pub("s", {"a", "b", "c"}, 2)},
       {{"2/2:c"}}},
      {"a changed last turn travels from its index",
       {pub("s", {"a", "b", "c"}, 1), sub("s", {"a", "b", "c"}, 1), pub("s", {"a", "b", "c*"}, 2)},
       {{"2/2:c*"}}},
      {"a changed first turn sends everything",
       {pub("s", {"a", "b"}, 1), sub("s", {"a", "b"}, 1), pub("s", {"a*", "b"}, 2)},
       {{"2/0:a*,b"}}},
      {"a dropped last turn sends no turns from the new length",
       {pub("s", {"a", "b"}, 1), sub("s", {"a", "b"}, 1), pub("s", {"a"}, 2), pub("s", {}, 3)},
       {{"2/1:", "3/0:"}}},
      {"a gone receiver leaves the list, and changes still reach the others",
       {sub("s", {}, 0), sub("s", {}, 0), sub("s", {}, 0), drop(1), count("s", 2),
        pub("s", {"a"}, 1), count("s", 2), pub("s", {"a", "b"}, 2)},
       {{"1/0:a", "2/1:b"}, {}, {"1/0:a", "2/1:b"}}},
      {"an unchanged session nobody follows is not kept",
       {pub("s", {}, 0), sessions(0), count("s", 0), sub("s", {}, 0), sessions(1)},
       {{}}},
      {"a session that holds nothing goes with its last subscriber",
       {sub("s", {}, 0), sub("s", {}, 0), pub("s", {}, 0), drop(0), sessions(1), drop(1),
        sessions(0), pub("s", {"a"}, 1)},
       {{}, {}}},
      {"a session that changed stays without subscribers, even back at no turns",
       {sub("s", {}, 0), pub("s", {"a"}, 1), pub("s", {}, 2), drop(0), sessions(1),
        sub("s", {}, 2)},
       {{}, {}}},
      {"sessions keep their own versions and subscribers",
       {sub("x", {}, 0), pub("x", {"a"}, 1), pub("y", {"b"}, 1), pub("x", {"a", "c"}, 2),
        sub("y", {"b"}, 1), count("x", 1), count("y", 1), count("z", 0)},
       {{"1/0:a", "2/1:c"}, {}}},
      {"subscribing to a session never published", {sub("new", {}, 0), count("new", 1)}, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestHub hub;
    std::vector<std::optional<Receiver<SharedDelta>>> subscribers;
    for (const auto& op : c.ops) {
      switch (op.kind) {
        case Op::publish: {
          auto p = hub.publish(op.session, digest(op.turns));
          EXPECT_EQ(inputs(p.digest.turns), op.turns);
          EXPECT_EQ(p.version, op.number);
          EXPECT_EQ(p.encoded->version, p.version);
          break;
        }
        case Op::subscribe: {
          auto s = hub.subscribe(op.session);
          EXPECT_EQ(inputs(s.digest.turns), op.turns);
          EXPECT_EQ(s.version, op.number);
          subscribers.emplace_back(std::move(s.updates));
          break;
        }
        case Op::drop:
          subscribers.at(op.subscriber).reset();
          break;
        case Op::count:
          EXPECT_EQ(hub.subscriber_count(op.session), op.number);
          break;
        case Op::sessions:
          EXPECT_EQ(hub.session_count(), op.number);
          break;
      }
    }
    ASSERT_EQ(subscribers.size(), c.received.size());
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if (!subscribers[i]) continue;
      std::vector<std::string> got;
      while (auto d = subscribers[i]->try_receive()) {
        const DigestUpdate u = testing::read_delta(**d);
        got.push_back(describe(u));
        EXPECT_EQ((*d)->frame, delta_frame(u));
      }
      EXPECT_EQ(got, c.received[i]) << "subscriber " << i;
    }
  }
}

TEST(DigestHub, SessionsThatHoldNothingAreNotKept) {
  DigestHub hub;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "missing-" + std::to_string(i);
    EXPECT_EQ(hub.publish(id, term::Digest{}).version, 0u);
    if (i % 10 == 0) {
      auto followed = hub.subscribe(id);
      EXPECT_EQ(hub.publish(id, term::Digest{}).version, 0u);
    }
  }
  EXPECT_EQ(hub.session_count(), 0u);
}

TEST(DigestHub, ASubscriberThatFallsTooFarBehindIsLetGoAlone) {
  // Large enough that what each queued delta holds besides its frame stays within half a frame.
  const std::string text(40'000, 'x');
  auto change = [&](int v) { return digest({std::to_string(v) + text}); };
  const std::size_t frame = delta_frame(DigestUpdate{1, 0, change(1).turns}).size();
  DigestHub hub(HubLimits{10 * frame + frame / 2});
  auto stalled = hub.subscribe("s").updates;
  auto reader = hub.subscribe("s").updates;
  std::vector<std::uint64_t> read;
  std::vector<std::size_t> listed;
  for (int v = 1; v <= 20; ++v) {
    hub.publish("s", change(v));
    listed.push_back(hub.subscriber_count("s"));
    while (auto d = reader.try_receive()) read.push_back((*d)->version);
  }
  // Ten changes fit in the stalled subscriber's backlog; the eleventh passes it.
  std::vector<std::size_t> expected_listed(20, 1);
  std::fill_n(expected_listed.begin(), 10, 2);
  EXPECT_EQ(listed, expected_listed);
  // What it had not taken is gone with it.
  EXPECT_EQ(stalled.try_receive().error(), ReceiveError::closed);
  std::vector<std::uint64_t> all(20);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(read, all);
}

// A subscriber that takes nothing holds its deltas until it is let go. What they hold, as the
// allocator counts it on this thread, stays within half again the backlog, whatever the turns
// and the changes are like.
TEST(DigestHub, AStalledSubscriberHoldsNoMoreThanItsBacklog) {
  struct Case {
    const char* what;
    std::size_t turns;
    std::size_t text;     // the input's length
    std::size_t changed;  // the turn each change alters: it and those after it are sent
  };
  const Case cases[] = {
      {"many short turns, all sent each time", 2'000, 4, 0},
      {"few long turns, all sent each time", 20, 4'000, 0},
      {"short turns, one sent each time", 200, 4, 199},
  };
  constexpr std::size_t backlog = 4 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    term::Digest base;
    for (std::size_t i = 0; i < c.turns; ++i) {
      base.turns.push_back(turn(std::to_string(i) + std::string(c.text, 'x')));
    }
    DigestHub hub(HubLimits{backlog});
    hub.publish("s", base);
    auto stalled = hub.subscribe("s").updates;
    const std::int64_t start = testing::thread_heap_bytes();
    std::int64_t most = 0;
    for (std::size_t change = 1; hub.subscriber_count("s") == 1; ++change) {
      ASSERT_LT(change, 100'000u) << "never let go";
      {
        term::Digest next = base;
        next.turns[c.changed].input = std::to_string(change) + std::string(c.text, 'y');
        hub.publish("s", std::move(next));
      }
      most = std::max(most, testing::thread_heap_bytes() - start);
    }
    std::printf("%s: at most %.2f MiB held for a backlog of %zu MiB\n", c.what,
                static_cast<double>(most) / (1 << 20), backlog >> 20);
    EXPECT_LE(most, std::int64_t{backlog} * 3 / 2);
    // It did fill: the bound is not met by holding nothing.
    EXPECT_GE(most, std::int64_t{backlog} / 2);
  }
}

// The same through the server: a peer that stops reading while the session changes on is let go
// once its backlog passes the limit, its connection closed after what was already on its way.
TEST(DigestHub, AServerSubscriberThatStopsReadingIsLetGo) {
  using namespace std::chrono_literals;
  auto hub = std::make_shared<DigestHub>(HubLimits{1 << 20});
  const std::string endpoint = kav::testing::unique_endpoint();
  kav::testing::start_outliving_thread([endpoint, hub] {
    (void)serve(endpoint, hub,
                [](std::string_view, const DigestOverride&) { return term::Digest{}; });
  });
  testing::Peer stalled(endpoint);
  ASSERT_TRUE(stalled.stream.set_time_limits(10s, 10s));
  stalled.send(subscribe_kind, DigestReq{"s", 0, {}});
  ASSERT_TRUE(testing::eventually([&] { return hub->subscriber_count("s") == 1; }));

  // 8 MiB: far more than the connection's buffers and the backlog hold together.
  constexpr std::uint64_t changes = 128;
  for (std::uint64_t v = 1; v <= changes; ++v) {
    hub->publish("s", digest({std::to_string(v) + std::string(64 * 1024, 'x')}));
  }
  EXPECT_EQ(hub->subscriber_count("s"), 0u);

  // The start at version 0 first, then each change in order that the relay took before the
  // backlog was cut (none at all on a busy machine).
  std::uint64_t next = 0;
  while (auto frame = stalled.read()) {
    auto update = frame->payload_as<DigestUpdate>();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->version, next);
    ++next;
  }
  EXPECT_GE(next, 1u);
  EXPECT_LT(next, changes);
}

// Publishers race on one session while subscribers come: each subscriber sees every version
// after its start once, in order, each delta turning the digest it had into the one stored at
// that version, with the frame of that update.
TEST(DigestHub, RacingPublishersKeepOneOrder) {
  constexpr int publishers = 4, rounds = 100, late_subscribers = 20;
  DigestHub hub;
  std::mutex mutex;
  std::map<std::uint64_t, term::Digest> stored{{0, term::Digest{}}};
  std::vector<Subscription> subscriptions;
  subscriptions.push_back(hub.subscribe("s"));

  std::vector<std::thread> threads;
  for (int p = 0; p < publishers; ++p) {
    threads.emplace_back([&, p] {
      for (int r = 0; r < rounds; ++r) {
        // Mostly the same turns, so that tails of every length travel.
        std::vector<std::string> inputs;
        const int n = 10 + (r * 7 + p) % 10;
        for (int i = 0; i < n; ++i) {
          inputs.push_back(std::string(200, 'a' + i % 26) +
                           (i == (r + p) % n ? std::to_string(p) : ""));
        }
        auto published = hub.publish("s", digest(inputs));
        std::lock_guard lock(mutex);
        auto [it, added] = stored.emplace(published.version, published.digest);
        EXPECT_EQ(it->second, published.digest) << "version " << published.version;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < late_subscribers; ++i) {
      auto sub = hub.subscribe("s");
      std::lock_guard lock(mutex);
      subscriptions.push_back(std::move(sub));
    }
  });
  for (auto& t : threads) t.join();

  const std::uint64_t last = stored.rbegin()->first;
  EXPECT_EQ(stored.size(), last + 1);
  for (auto& sub : subscriptions) {
    term::Digest now = sub.digest;
    std::uint64_t version = sub.version;
    EXPECT_EQ(now, stored[version]);
    while (auto d = sub.updates.try_receive()) {
      const DigestUpdate u = testing::read_delta(**d);
      ASSERT_EQ(u.version, version + 1);
      ASSERT_LE(u.from, now.turns.size());
      now.turns.resize(u.from);
      now.turns.insert(now.turns.end(), u.turns.begin(), u.turns.end());
      version = u.version;
      EXPECT_EQ(now, stored[version]) << "version " << version;
      EXPECT_EQ((*d)->frame, delta_frame(u));
    }
    EXPECT_EQ(version, last);
  }
}

// The frames made from a version's encoding are those of writing the records themselves.
TEST(DigestHub, EncodedFramesAreTheRecordsFrames) {
  term::Turn odd = turn("quote \" and \u00e9");
  odd.entries.push_back(term::digest_entry_tool_sprint({{"Read", "a.cpp"}, {"Bash", ""}}));
  const std::vector<std::pair<term::Digest, std::uint64_t>> versions = {
      {term::Digest{}, 0},
      {term::Digest{}, 4},
      {digest({"a"}), 1},
      {term::Digest{{odd, turn("b")}}, 9}};
  for (const auto& [d, version] : versions) {
    SCOPED_TRACE(version);
    const SharedEncoding encoded = encode_digest(d, version);
    DigestResult result{std::nullopt, version};
    if (version != 0 || !d.turns.empty()) result.digest = d;
    EXPECT_EQ(encoded->reply, frame_text(result_kind, result).value());
    for (std::size_t from = 0; from <= d.turns.size(); ++from) {
      const std::vector<term::Turn> tail(d.turns.begin() + from, d.turns.end());
      EXPECT_EQ(delta_frame(*encoded, from), delta_frame(DigestUpdate{version, from, tail}));
    }
  }

  // Text that cannot be written gives no frames, as writing the records gives none.
  const SharedEncoding unwritable = encode_digest(digest({"ok", "\xff"}), 2);
  EXPECT_EQ(unwritable->reply, "");
  EXPECT_EQ(delta_frame(*unwritable, 1), "");
}

TEST(DigestHub, CommonPrefixLength) {
  struct Row {
    std::vector<std::string> a, b;
    std::size_t expected;
  };
  const std::vector<Row> rows = {
      {{}, {}, 0},
      {{"a"}, {}, 0},
      {{}, {"a"}, 0},
      {{"a", "b"}, {"a", "b"}, 2},
      {{"a", "b"}, {"a"}, 1},
      {{"a"}, {"a", "b"}, 1},
      {{"a", "b"}, {"a", "c"}, 1},
      {{"x", "b"}, {"a", "b"}, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(common_prefix_len(digest(r.a).turns, digest(r.b).turns), r.expected);
  }
}

}  // namespace
}  // namespace kav::daemon
