#include "daemon/hub.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

// A send that fails, whether the receiver is gone, it fell too far behind or the queue cannot
// grow, drops the subscriber: its connection then ends and the peer learns it missed a change,
// rather than silently lacking one.
bool notify_subscriber(Sender<SharedDelta>& subscriber, const SharedDelta& delta,
                       std::size_t cost) noexcept {
  try {
    return subscriber.send(delta, cost);
  } catch (...) {
    return false;
  }
}

// What a delta's frame holds besides its turns: the length, the envelope, two numbers of up to
// 20 digits.
constexpr std::size_t delta_frame_head_room = 160;

// What a queued delta holds besides its frame's buffer: the delta with its shared count, its slot
// in the subscriber's queue, the allocator's headers.
constexpr std::size_t queued_delta_overhead = 128;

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
  const std::string_view turns = turns_from(encoded, from);
  std::string frame;
  // Room for the turns and the rest of the frame at once: a queued delta then holds its frame's
  // size, not up to twice it as a buffer grown by doubling would.
  frame.reserve(turns.size() + delta_frame_head_room);
  const BasicDigestUpdate<TurnsText> update{encoded.version, from, {turns}};
  if (!append_frame(frame, delta_kind, update)) return {};
  return frame;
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

struct DigestHub::Core {
  explicit Core(HubLimits limits) : limits(limits), empty(encode_digest(term::Digest{}, 0)) {}

  HubEntry* find(std::string_view session_id) {
    auto it = entries.find(session_id);
    return it == entries.end() ? nullptr : &it->second;
  }

  HubEntry& find_or_add(std::string_view session_id) {
    if (HubEntry* e = find(session_id)) return *e;
    HubEntry fresh;
    fresh.encoded = empty;
    return entries.emplace(std::string(session_id), std::move(fresh)).first->second;
  }

  // A subscription's receiver went: its sender goes too, and the entry with it when that leaves
  // the entry holding nothing.
  void unsubscribe(std::string_view session_id, std::uint64_t ticket) {
    std::lock_guard lock(mutex);
    auto it = entries.find(session_id);
    if (it == entries.end()) return;
    std::erase_if(it->second.subscribers,
                  [&](const HubSubscriber& s) { return s.ticket == ticket; });
    if (it->second.version == 0 && it->second.subscribers.empty()) entries.erase(it);
  }

  const HubLimits limits;
  const SharedEncoding empty;  // every session's wire form at version 0
  std::atomic<std::uint64_t> tickets{0};
  std::mutex mutex;
  // An entry at version 0 holds the empty digest and is kept for its subscribers only; an entry
  // goes only at version 0. So a session's version, found equal twice, stands for the same stored
  // digest both times, even if its entry went and came back in between.
  std::map<std::string, HubEntry, std::less<>> entries;
};

namespace {

// A change as it is stored and sent, everything in it written before the entry is touched.
struct Change {
  term::Digest stored;
  SharedEncoding encoded;
  SharedDelta delta;
  std::size_t cost = 0;  // what the delta counts against a subscriber's backlog
};

Change prepare_change(const term::Digest& digest, std::uint64_t version, std::size_t from) {
  Change change;
  change.encoded = encode_digest(digest, version);
  auto delta = std::make_shared<Delta>();
  delta->version = version;
  delta->frame = delta_frame(*change.encoded, from);
  change.cost = queued_delta_overhead + delta->frame.capacity();
  change.delta = std::move(delta);
  change.stored = digest;
  return change;
}

// A change is written with the lock released, and one stored by another call meanwhile sends this
// one back to compare against it. After this many such losses the writing keeps the lock, so that
// every call ends.
constexpr int races_before_holding = 3;

}  // namespace

DigestHub::DigestHub(HubLimits limits) : core_(std::make_shared<Core>(limits)) {}

Published DigestHub::publish(std::string_view session_id, term::Digest digest) {
  Core& core = *core_;
  std::unique_lock lock(core.mutex);
  for (int lost = 0;; ++lost) {
    const HubEntry* found = core.find(session_id);
    const std::uint64_t version = found ? found->version : 0;
    // Equal to the stored one, so the caller's own copy serves: nothing is copied under the lock.
    if (!found && digest.turns.empty()) return {std::move(digest), 0, core.empty};
    if (found && digest == found->digest) return {std::move(digest), version, found->encoded};
    const std::size_t from = found ? common_prefix_len(found->digest.turns, digest.turns) : 0;

    if (lost < races_before_holding) lock.unlock();
    Change change = prepare_change(digest, version + 1, from);
    if (!lock.owns_lock()) lock.lock();

    HubEntry* e = core.find(session_id);
    if ((e ? e->version : 0) != version) continue;  // another change came first
    if (!e) e = &core.find_or_add(session_id);      // the last step that can throw
    e->digest = std::move(change.stored);
    e->version = version + 1;
    e->encoded = change.encoded;
    for (auto& subscriber : e->subscribers) {
      if (!notify_subscriber(subscriber.sender, change.delta, change.cost)) subscriber.sender = {};
    }
    std::erase_if(e->subscribers, [](const HubSubscriber& s) { return !s.sender.has_channel(); });
    return {std::move(digest), e->version, std::move(change.encoded)};
  }
}

Subscription DigestHub::subscribe(std::string_view session_id) {
  auto [sender, receiver] = make_channel<SharedDelta>(core_->limits.backlog);
  const std::uint64_t ticket = ++core_->tickets;
  receiver.on_release([core = std::weak_ptr<Core>(core_), id = std::string(session_id), ticket] {
    if (auto c = core.lock()) c->unsubscribe(id, ticket);
  });
  // Made before the lock is taken, so that it goes after the lock is released when a step below
  // throws: its hook then undoes what was done.
  Subscription current;
  current.updates = std::move(receiver);
  std::lock_guard lock(core_->mutex);
  HubEntry& e = core_->find_or_add(session_id);
  current.digest = e.digest;
  e.subscribers.push_back({std::move(sender), ticket});
  current.version = e.version;
  current.encoded = e.encoded;
  return current;
}

std::size_t DigestHub::subscriber_count(std::string_view session_id) {
  std::lock_guard lock(core_->mutex);
  const HubEntry* e = core_->find(session_id);
  return e ? e->subscribers.size() : 0;
}

std::size_t DigestHub::session_count() {
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

}  // namespace kav::daemon
