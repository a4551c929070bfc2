#pragma once

// The daemon's memory: per session the last published digest, a version that rises by one with
// every change, and the subscribers to tell about changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "daemon/payloads.hpp"
#include "term/digest.hpp"

namespace kav::daemon {

// A version's digest as it goes on the wire, written once and shared by the snapshot replies of
// that version and the deltas made from it.
struct EncodedDigest {
  std::uint64_t version = 0;
  std::string turns;                // the JSON array of the turns; empty when unwritable
  std::vector<std::size_t> starts;  // where each turn begins in `turns`
  std::string reply;                // the whole "digest_result" frame; empty when unwritable
};
using SharedEncoding = std::shared_ptr<const EncodedDigest>;

// One change as every subscriber of the session receives it: one copy shared by all, its frame
// written once. It keeps only what is sent, so that a subscriber's backlog counts what it holds.
struct Delta {
  std::uint64_t version = 0;
  std::string frame;  // the whole "digest_delta" frame, length included; empty if unwritable
};
using SharedDelta = std::shared_ptr<const Delta>;

// A subscription's sending end, and the ticket its receiver's release names it by.
struct HubSubscriber {
  Sender<SharedDelta> sender;
  std::uint64_t ticket = 0;
};

struct HubEntry {
  term::Digest digest;                     // empty until the first change
  std::vector<HubSubscriber> subscribers;  // in registration order
  std::uint64_t version = 0;               // changes stored so far
  SharedEncoding encoded;                  // the digest and version, as written
};

// A session's digest and version after a publish, and their wire form.
struct Published {
  term::Digest digest;
  std::uint64_t version = 0;
  SharedEncoding encoded;
};

// What a new subscriber starts from, and where it hears of later changes. The subscriber leaves
// the session's list when `updates` goes.
struct Subscription {
  term::Digest digest;
  std::uint64_t version = 0;
  SharedEncoding encoded;
  Receiver<SharedDelta> updates;
};

struct HubLimits {
  // The most a subscriber may leave untaken, counted in the bytes its queued deltas hold (their
  // frames, and a little for each delta): one that falls further behind is let go, its channel
  // closed, rather than kept at any cost.
  std::size_t backlog = 64 * 1024 * 1024;
};

// Shared by every connection of one server. One mutex serialises publish and subscribe; under it
// the hub only compares, copies, stores and sends (writing the wire form happens outside it), and
// sends never block. Neither call leaves an entry half-changed when something throws, so a fault
// in one connection never spoils the hub for the others.
//
// Only sessions that hold something are kept: a version above 0, or a subscriber. A session at
// version 0 with no subscriber is indistinguishable from one never seen.
class DigestHub {
 public:
  explicit DigestHub(HubLimits limits = {});
  DigestHub(const DigestHub&) = delete;
  DigestHub& operator=(const DigestHub&) = delete;

  // Stores `digest` when it differs from the session's stored one, raises the version and sends
  // the changed tail to every subscriber, dropping those whose receiver is gone or who fell more
  // than the backlog behind. Returns the session's digest and version after the call. The digest
  // is written once per version.
  Published publish(std::string_view session_id, term::Digest digest);

  // Registers a subscriber that hears of every change published after this call.
  Subscription subscribe(std::string_view session_id);

  // Senders listed for the session.
  std::size_t subscriber_count(std::string_view session_id);

  // Sessions the hub keeps an entry for.
  std::size_t session_count();

 private:
  struct Core;
  // Shared with the release hooks of subscriptions, which may outlive the hub.
  std::shared_ptr<Core> core_;
};

// The "digest_delta" frame of an update, as it goes on the wire; empty when the update holds text
// that cannot be written.
std::string delta_frame(const DigestUpdate& update);
// The same for the encoded version's turns from `from` on, from the bytes already written.
std::string delta_frame(const EncodedDigest& encoded, std::size_t from);

// The wire form of `digest` at `version`.
SharedEncoding encode_digest(const term::Digest& digest, std::uint64_t version);

// Number of leading positions at which both lists hold equal turns.
std::size_t common_prefix_len(const std::vector<term::Turn>& a, const std::vector<term::Turn>& b);

}  // namespace kav::daemon
