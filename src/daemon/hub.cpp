#include "daemon/hub.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include "daemon/frame_json.hpp"

namespace kav::daemon {

namespace {

// Turns already written, a part of an EncodedDigest's array: written as the array of them.
struct TurnsText {
  std::string_view items;  // the turns' texts with their commas, without the brackets
};

// A digest whose turns are already written: the same record as term::Digest, so the same bytes
// (the hub's tests compare them).
struct DigestText {
  TurnsText turns;
};

}  // namespace

}  // namespace kav::daemon

template <>
struct kav::json::JsonCodec<kav::daemon::TurnsText> {
  static bool write_text(std::string& out, const kav::daemon::TurnsText& turns) {
    out += '[';
    out += turns.items;
    out += ']';
    return true;
  }
};

template <>
struct kav::schema::Schema<kav::daemon::DigestText> {
  using T = kav::daemon::DigestText;
  static constexpr std::string_view name = "Digest";
  static constexpr auto fields = std::tuple{required("turns", &T::turns)};
};

namespace kav::daemon {

namespace {

// A send that fails, whether the receiver is gone or the queue cannot grow, drops the subscriber:
// its connection then ends and the peer learns it missed a change, rather than silently lacking
// one.
bool notify_subscriber(Sender<SharedDelta>& subscriber, const SharedDelta& delta) noexcept {
  try {
    return subscriber.send(delta);
  } catch (...) {
    return false;
  }
}

// The turns of `encoded` from `from` on, without the brackets.
std::string_view turns_from(const EncodedDigest& encoded, std::size_t from) {
  const std::string_view all(encoded.turns);
  const std::size_t begin = from < encoded.starts.size() ? encoded.starts[from] : all.size() - 1;
  return all.substr(begin, all.size() - 1 - begin);
}

}  // namespace

std::string delta_frame(const DigestUpdate& update) {
  auto frame = frame_text(delta_kind, update);
  return frame ? std::move(*frame) : std::string();
}

std::string delta_frame(const EncodedDigest& encoded, std::size_t from) {
  if (encoded.turns.empty()) return {};
  auto frame = frame_text(
      delta_kind, BasicDigestUpdate<TurnsText>{encoded.version, from, {turns_from(encoded, from)}});
  return frame ? std::move(*frame) : std::string();
}

SharedEncoding encode_digest(const term::Digest& digest, std::uint64_t version) {
  auto encoded = std::make_shared<EncodedDigest>();
  encoded->version = version;
  std::string& turns = encoded->turns;
  turns += '[';
  for (const auto& turn : digest.turns) {
    if (turns.size() > 1) turns += ',';
    encoded->starts.push_back(turns.size());
    if (!json::append_text(turns, turn)) {
      turns.clear();
      encoded->starts.clear();
      return encoded;
    }
  }
  turns += ']';
  BasicDigestResult<DigestText> result;
  result.version = version;
  // No digest while the session has never changed from empty.
  if (version != 0 || !digest.turns.empty()) result.digest = DigestText{{turns_from(*encoded, 0)}};
  auto reply = frame_text(result_kind, result);
  if (reply) encoded->reply = std::move(*reply);
  return encoded;
}

std::size_t common_prefix_len(const std::vector<term::Turn>& a, const std::vector<term::Turn>& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

HubEntry& DigestHub::entry(std::string_view session_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end()) {
    HubEntry fresh;
    fresh.encoded = encode_digest(fresh.digest, 0);
    it = entries_.emplace(std::string(session_id), std::move(fresh)).first;
  }
  return it->second;
}

Published DigestHub::publish(std::string_view session_id, term::Digest digest) {
  std::lock_guard lock(mutex_);
  HubEntry& e = entry(session_id);
  // Equal to the stored one, so the caller's own copy serves: nothing is copied under the lock.
  if (digest == e.digest) return {std::move(digest), e.version, e.encoded};

  // Everything that can throw comes before the entry changes.
  const std::size_t from = common_prefix_len(e.digest.turns, digest.turns);
  SharedEncoding encoded = encode_digest(digest, e.version + 1);
  auto delta = std::make_shared<Delta>();
  delta->update =
      DigestUpdate{e.version + 1, from,
                   std::vector<term::Turn>(digest.turns.begin() + from, digest.turns.end())};
  delta->frame = delta_frame(*encoded, from);
  term::Digest stored = digest;

  e.digest = std::move(stored);
  e.version = delta->update.version;
  e.encoded = encoded;
  const SharedDelta shared = std::move(delta);
  for (auto& subscriber : e.subscribers) {
    if (!notify_subscriber(subscriber, shared)) subscriber = Sender<SharedDelta>();
  }
  std::erase_if(e.subscribers, [](const Sender<SharedDelta>& s) { return !s.has_channel(); });
  return {std::move(digest), e.version, std::move(encoded)};
}

Subscription DigestHub::subscribe(std::string_view session_id) {
  auto [sender, receiver] = make_channel<SharedDelta>();
  std::lock_guard lock(mutex_);
  HubEntry& e = entry(session_id);
  Subscription current{e.digest, e.version, e.encoded, std::move(receiver)};
  e.subscribers.push_back(std::move(sender));
  return current;
}

std::size_t DigestHub::subscriber_count(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? 0 : it->second.subscribers.size();
}

}  // namespace kav::daemon
