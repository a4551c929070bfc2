#pragma once

// Builds a session's digest on demand from its folder, its adapter's manifest and the adapter's
// live extractor. Nothing is cached between builds; a build never fails, and faulty input only
// gives less content.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/payloads.hpp"
#include "manifest/tables.hpp"
#include "store/sessions.hpp"
#include "term/digest.hpp"
#include "term/projection.hpp"

namespace kav::registry {
struct LoadedAdapter;
}

namespace kav::daemon {

// How many of the latest sessions.log entries form a session's chain of runs.
inline constexpr std::size_t chain_length = 5;

// Each extractor run may take this long.
inline constexpr std::chrono::seconds extractor_timeout{30};

// digest.log is read whole into memory; a larger file reads as missing.
inline constexpr std::size_t max_digest_log_bytes = std::size_t{256} << 20;

// The most items that one reader call (the records of digest.log, its contexts, the records of a
// chain of runs) keeps, and the most bytes of text they hold: far beyond any real session, they
// bound the memory of a hostile one. The newest are kept; the lines of the others are counted as
// dropped in the reader's "DIGEST_SKIP:" line.
inline constexpr std::size_t max_kept_items = std::size_t{1} << 18;
inline constexpr std::size_t max_kept_text_bytes = std::size_t{64} << 20;

struct KeptLimits {
  std::size_t items = max_kept_items;
  std::size_t text_bytes = max_kept_text_bytes;
};

// Turns to run: at most `count` holders at once, later takers waiting in the order they came.
class BuildSlots {
 public:
  explicit BuildSlots(std::size_t count);
  BuildSlots(const BuildSlots&) = delete;
  BuildSlots& operator=(const BuildSlots&) = delete;

  // One slot, held until it is dropped.
  class Slot {
   public:
    explicit Slot(BuildSlots& owner) : owner_(&owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->give_back();
    }

   private:
    BuildSlots* owner_;
  };

  // Waits until every earlier taker has its slot and one is free. An idle wait: each holder is
  // a build, whose every wait has its own limit.
  Slot take();

  std::size_t count() const { return count_; }
  // Takers still waiting.
  std::size_t waiting();

 private:
  void give_back();

  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;  // the next taker's place in line
  std::uint64_t serving_ = 0;      // the place in line whose turn it is
};

// The slots of project_session: as many as there are processors. A build holds much memory for
// a while; more at once than the processors can run would only hold more of it.
BuildSlots& build_slots();

// One run of the agent within a session.
struct SessionLink {
  std::string session_id;
  std::optional<std::string> ts;
  std::string trigger;  // "boot", "clear" or "compact"
  bool operator==(const SessionLink&) const = default;
};

// The session's current digest, built once one of build_slots() is free. An id whose folder
// would not lie inside the session store (see store::checked_session_dir) gives the empty digest
// without touching any file. May write one "DIGEST_SKIP:" line to standard error.
term::Digest project_session(std::string_view session_id, const DigestOverride& over);

// Defaults, then the manifest's values, then the request's; no value is checked or clamped.
term::ProjectionOptions resolve_options(const std::optional<manifest::DigestConfig>& digest,
                                        const DigestOverride& over);

// The registered adapter named as in info.json ("name" or "name:profile"); none when it does not
// load for any reason.
std::optional<registry::LoadedAdapter> load_session_adapter(std::string_view adapter_name);

// The context lines of folder/digest.log, as Context items in file order.
std::vector<term::TranscriptItem> read_log_contexts(const std::filesystem::path& folder,
                                                    const KeptLimits& limits = {});

// The record lines of folder/digest.log, as Record items in file order. Lines that fail to parse
// are reported in one "DIGEST_SKIP:" line naming `session_id`.
std::vector<term::TranscriptItem> read_log_records(std::string_view session_id,
                                                   const std::filesystem::path& folder,
                                                   const KeptLimits& limits = {});

// Records from the extractor, run once per element of the session's chain, with a Boundary before
// each element after the first. The chain is the last sessions.log entries, else a boot chain of
// the recorded session id, else empty. Failed lines are reported in one "DIGEST_SKIP:" line. An
// element whose session id is not a plain folder name adds nothing, as a failed run does.
std::vector<term::TranscriptItem> read_live_records(
    std::string_view session_id, const std::filesystem::path& folder,
    const manifest::DigestConfig& digest, const std::optional<manifest::History>& history,
    const std::optional<std::string>& recorded_session_id,
    const std::optional<std::filesystem::path>& base, const KeptLimits& limits = {});

std::vector<SessionLink> boot_chain(std::string_view session_id);
SessionLink chain_link_from_entry(const store::SessionEntry& entry);

// Without contexts, the records as they are. Otherwise everything ordered by timestamp (a record
// without one takes the last one seen before it, a context without one the empty text), byte
// order, ties kept in input order with records before contexts.
std::vector<term::TranscriptItem> merge_records(std::vector<term::TranscriptItem> records,
                                                std::vector<term::TranscriptItem> contexts);

std::optional<std::string> record_ts(const term::TranscriptItem& item);

}  // namespace kav::daemon
