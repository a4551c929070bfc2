#pragma once

// The daemon's memory: per session the last published digest, a version that rises by one with
// every change, and the subscribers to tell about changes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// written once.
struct Delta {
  DigestUpdate update;
  std::string frame;  // the whole "digest_delta" frame, length included; empty if unwritable
};
using SharedDelta = std::shared_ptr<const Delta>;

struct HubEntry {
  term::Digest digest;                           // empty until the first change
  std::vector<Sender<SharedDelta>> subscribers;  // in registration order
  std::uint64_t version = 0;                     // changes stored so far
  SharedEncoding encoded;                        // the digest and version, as written
};

// A session's digest and version after a publish, and their wire form.
struct Published {
  term::Digest digest;
  std::uint64_t version = 0;
  SharedEncoding encoded;
};

// What a new subscriber starts from, and where it hears of later changes.
struct Subscription {
  term::Digest digest;
  std::uint64_t version = 0;
  SharedEncoding encoded;
  Receiver<SharedDelta> updates;
};

// Shared by every connection of one server. One mutex serialises publish and subscribe; sends to
// subscribers happen under it and never block. Neither call leaves an entry half-changed when
// something throws, so a fault in one connection never spoils the hub for the others.
class DigestHub {
 public:
  DigestHub() = default;
  DigestHub(const DigestHub&) = delete;
  DigestHub& operator=(const DigestHub&) = delete;

  // Stores `digest` when it differs from the session's stored one, raises the version and sends
  // the changed tail to every subscriber, dropping those whose receiver is gone. Returns the
  // session's digest and version after the call. The digest is written once per version.
  Published publish(std::string_view session_id, term::Digest digest);

  // Registers a subscriber that hears of every change published after this call.
  Subscription subscribe(std::string_view session_id);

  // Senders listed for the session, those of receivers gone but not yet noticed included.
  std::size_t subscriber_count(std::string_view session_id);

 private:
  HubEntry& entry(std::string_view session_id);

  std::mutex mutex_;
  std::map<std::string, HubEntry, std::less<>> entries_;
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
