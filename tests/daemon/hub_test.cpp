#include "daemon/hub.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/frame_json.hpp"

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
  enum Kind { publish, subscribe, drop, count } kind;
  std::string session;
  std::vector<std::string> turns;  // publish: the digest given; subscribe: the digest expected
  std::uint64_t number = 0;        // the version expected back, or the subscriber count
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
      {"a gone receiver stays listed until the next change, which still reaches the others",
       {sub("s", {}, 0), sub("s", {}, 0), sub("s", {}, 0), drop(1), pub("s", {}, 0), count("s", 3),
        pub("s", {"a"}, 1), count("s", 2), pub("s", {"a", "b"}, 2)},
       {{"1/0:a", "2/1:b"}, {}, {"1/0:a", "2/1:b"}}},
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
      }
    }
    ASSERT_EQ(subscribers.size(), c.received.size());
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if (!subscribers[i]) continue;
      std::vector<std::string> got;
      while (auto d = subscribers[i]->try_receive()) {
        got.push_back(describe((*d)->update));
        EXPECT_EQ((*d)->frame, delta_frame((*d)->update));
      }
      EXPECT_EQ(got, c.received[i]) << "subscriber " << i;
    }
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
