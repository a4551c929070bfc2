#pragma once

// The records carried as frame payloads: requests, the snapshot reply and the pushed deltas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/schema.hpp"
#include "term/digest.hpp"

namespace kav::daemon {

// Frame kinds of the requests and their replies.
inline constexpr std::string_view snapshot_kind = "digest_snapshot";
inline constexpr std::string_view reproject_kind = "digest_reproject";
inline constexpr std::string_view subscribe_kind = "digest_subscribe";
inline constexpr std::string_view result_kind = "digest_result";
inline constexpr std::string_view delta_kind = "digest_delta";

// Per-request projection options; an absent field leaves the option to the manifest or default.
struct DigestOverride {
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  bool operator==(const DigestOverride&) const = default;
};

// The payload of "digest_snapshot", "digest_reproject" and "digest_subscribe".
struct DigestReq {
  std::string id;
  std::uint64_t from_version = 0;  // the version the requester holds; only subscriptions use it
  DigestOverride over;

  bool operator==(const DigestReq&) const = default;
};

// The payload of "digest_result". No digest while the session has never changed from empty.
// `Digest` is term::Digest, or a digest already written as text (the hub writes each version's
// reply once).
template <class Digest>
struct BasicDigestResult {
  std::optional<Digest> digest;
  std::uint64_t version = 0;

  bool operator==(const BasicDigestResult&) const = default;
};
using DigestResult = BasicDigestResult<term::Digest>;

// The payload of "digest_delta": the new digest is the old one's first `from` turns followed by
// `turns`. `Turns` is a list of term::Turn, or turns already written as text.
template <class Turns>
struct BasicDigestUpdate {
  std::uint64_t version = 0;
  std::uint64_t from = 0;
  Turns turns;

  bool operator==(const BasicDigestUpdate&) const = default;
};
using DigestUpdate = BasicDigestUpdate<std::vector<term::Turn>>;

}  // namespace kav::daemon

template <>
struct kav::schema::Schema<kav::daemon::DigestOverride> {
  using T = kav::daemon::DigestOverride;
  static constexpr std::string_view name = "DigestOverride";
  static constexpr auto fields = std::tuple{optional("window_turns", &T::window_turns),
                                            optional("arg_truncation", &T::arg_truncation),
                                            optional("sprint_collapse", &T::sprint_collapse)};
};

template <>
struct kav::schema::Schema<kav::daemon::DigestReq> {
  using T = kav::daemon::DigestReq;
  static constexpr std::string_view name = "DigestReq";
  static constexpr auto fields =
      std::tuple{required("id", &T::id), defaulted("from_version", &T::from_version),
                 defaulted("over", &T::over)};
};

template <class Digest>
struct kav::schema::Schema<kav::daemon::BasicDigestResult<Digest>> {
  using T = kav::daemon::BasicDigestResult<Digest>;
  static constexpr std::string_view name = "DigestResult";
  static constexpr auto fields =
      std::tuple{optional("digest", &T::digest), defaulted("version", &T::version)};
};

template <class Turns>
struct kav::schema::Schema<kav::daemon::BasicDigestUpdate<Turns>> {
  using T = kav::daemon::BasicDigestUpdate<Turns>;
  static constexpr std::string_view name = "DigestUpdate";
  static constexpr auto fields = std::tuple{
      required("version", &T::version), required("from", &T::from), required("turns", &T::turns)};
};
