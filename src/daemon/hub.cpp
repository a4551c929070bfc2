#include "daemon/hub.hpp"

#include <algorithm>

#include "daemon/frame_json.hpp"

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

}  // namespace

std::string delta_frame(const DigestUpdate& update) {
  auto frame = frame_text(delta_kind, update);
  return frame ? std::move(*frame) : std::string();
}

std::size_t common_prefix_len(const std::vector<term::Turn>& a, const std::vector<term::Turn>& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

HubEntry& DigestHub::entry(std::string_view session_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(session_id), HubEntry{}).first;
  return it->second;
}

std::pair<term::Digest, std::uint64_t> DigestHub::publish(std::string_view session_id,
                                                          term::Digest digest) {
  std::lock_guard lock(mutex_);
  HubEntry& e = entry(session_id);
  // Equal to the stored one, so the caller's own copy serves: nothing is copied under the lock.
  if (digest == e.digest) return {std::move(digest), e.version};

  // Everything that can throw comes before the entry changes.
  const std::size_t from = common_prefix_len(e.digest.turns, digest.turns);
  auto delta = std::make_shared<Delta>();
  delta->update =
      DigestUpdate{e.version + 1, from,
                   std::vector<term::Turn>(digest.turns.begin() + from, digest.turns.end())};
  delta->frame = delta_frame(delta->update);
  term::Digest stored = digest;

  e.digest = std::move(stored);
  e.version = delta->update.version;
  const SharedDelta shared = std::move(delta);
  for (auto& subscriber : e.subscribers) {
    if (!notify_subscriber(subscriber, shared)) subscriber = Sender<SharedDelta>();
  }
  std::erase_if(e.subscribers, [](const Sender<SharedDelta>& s) { return !s.has_channel(); });
  return {std::move(digest), e.version};
}

Subscription DigestHub::subscribe(std::string_view session_id) {
  auto [sender, receiver] = make_channel<SharedDelta>();
  std::lock_guard lock(mutex_);
  HubEntry& e = entry(session_id);
  Subscription current{e.digest, e.version, std::move(receiver)};
  e.subscribers.push_back(std::move(sender));
  return current;
}

std::size_t DigestHub::subscriber_count(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? 0 : it->second.subscribers.size();
}

}  // namespace kav::daemon
