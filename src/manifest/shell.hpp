/*
 * Declares the shell table's value types, four one-byte enums, and the schemas that bind each of
 * them to TOML keys and spellings. Each omit_if predicate here is true exactly for the member's
 * default value, so what writing leaves out is what a default-constructed member already holds.
 * The cross-field rules (a tunnel protocol needs enable, a class_key needs a gated approval, and
 * [shell] must match the adapter kind) are checked in validate_manifest, not in these schemas.
 */
#pragma once

// The `shell` table of a shell adapter's manifest with its enumerations, capabilities and the
// sensory, drive and tunnel sub-tables.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/schema.hpp"
#include "manifest/tables.hpp"

namespace kav::manifest {

// The TOML spellings of the enumerators come from the EnumSchema specializations below, not from
// the C++ names.
enum class Broadcast : std::uint8_t { subnet, same_node, none };

enum class CommandReceipt : std::uint8_t { http, standard_input, relay };

// "remembered" and "always" gate a capability; "none" does not.
enum class ShellApproval : std::uint8_t { none, remembered, always };

// The default is reject, and the Shell schema omits over_cap from written output when it is
// reject.
enum class OverCap : std::uint8_t { reject, approve };

// These serve as omit_if predicates, and each is true only for its enum's default value in Shell
// and ShellCapability.
constexpr bool shell_approval_is_none(const ShellApproval& a) { return a == ShellApproval::none; }
constexpr bool over_cap_is_reject(const OverCap& o) { return o == OverCap::reject; }

// One entry of Shell::capabilities, whose map key is the capability's name.
struct ShellCapability {
  std::vector<std::string> args{};
  ShellApproval require_approval = ShellApproval::none;
  // Scopes a grant; valid only with a gated approval.
  std::optional<std::string> class_key{};
  bool operator==(const ShellCapability&) const = default;
};

struct Sensory {
  std::vector<std::string> types{};
  bool operator==(const Sensory&) const = default;
};

struct Drive {
  std::vector<std::string> types{};
  bool operator==(const Drive&) const = default;
};

struct Tunnel {
  bool enable = false;
  // Describes the wire of an enabled tunnel.
  std::optional<std::string> protocol{};
  bool operator==(const Tunnel&) const = default;
};

inline bool sensory_is_empty(const Sensory& s) { return s.types.empty(); }
inline bool drive_is_empty(const Drive& d) { return d.types.empty(); }
// True only when both members hold their defaults. A tunnel with enable false but a protocol set
// is still written, and validate_manifest rejects such a tunnel.
inline bool tunnel_is_default(const Tunnel& t) { return !t.enable && !t.protocol; }

// spawn is the only required key; every other member is either defaulted or optional.
struct Shell {
  std::string spawn{};
  bool ephemeral = false;
  std::optional<Broadcast> broadcast{};
  std::optional<CommandReceipt> command_receipt{};
  std::optional<std::string> pre_close{};
  std::optional<std::uint64_t> close_timeout_ms{};
  bool persistent = false;
  std::optional<std::string> wake_command{};
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::none;
  // Absent means no value was given, which is distinct from an explicit 0.
  std::optional<std::uint32_t> max_instances_per_owner{};
  OverCap over_cap = OverCap::reject;
  std::map<std::string, ShellCapability> capabilities{};
  Sensory sensory{};
  Drive drive{};
  Tunnel tunnel{};
  bool operator==(const Shell&) const = default;
};

}  // namespace kav::manifest

namespace kav::schema {

template <>
struct EnumSchema<manifest::Broadcast> {
  using E = manifest::Broadcast;
  static constexpr std::string_view name = "Broadcast";
  // same_node is spelled "same-node" with a hyphen in TOML, unlike the enumerator and unlike the
  // underscored spellings elsewhere.
  static constexpr std::array variants{Variant<E>{"subnet", E::subnet},
                                       Variant<E>{"same-node", E::same_node},
                                       Variant<E>{"none", E::none}};
};

template <>
struct EnumSchema<manifest::CommandReceipt> {
  using E = manifest::CommandReceipt;
  static constexpr std::string_view name = "CommandReceipt";
  // standard_input is spelled "stdin" in TOML.
  static constexpr std::array variants{Variant<E>{"http", E::http},
                                       Variant<E>{"stdin", E::standard_input},
                                       Variant<E>{"relay", E::relay}};
};

template <>
struct EnumSchema<manifest::ShellApproval> {
  using E = manifest::ShellApproval;
  static constexpr std::string_view name = "ShellApproval";
  static constexpr std::array variants{Variant<E>{"none", E::none},
                                       Variant<E>{"remembered", E::remembered},
                                       Variant<E>{"always", E::always}};
};

template <>
struct EnumSchema<manifest::OverCap> {
  using E = manifest::OverCap;
  static constexpr std::string_view name = "OverCap";
  static constexpr std::array variants{Variant<E>{"reject", E::reject},
                                       Variant<E>{"approve", E::approve}};
};

template <>
struct Schema<manifest::ShellCapability> {
  using T = manifest::ShellCapability;
  static constexpr std::string_view name = "ShellCapability";
  // require_approval is left out when none and args when empty, so a capability holding only those
  // defaults writes neither key.
  static constexpr auto fields = std::tuple{
      defaulted("args", &T::args).omit_if_empty(),
      defaulted("require_approval", &T::require_approval)
          .omit_if(&manifest::shell_approval_is_none),
      optional("class_key", &T::class_key),
  };
};

template <>
struct Schema<manifest::Sensory> {
  using T = manifest::Sensory;
  static constexpr std::string_view name = "Sensory";
  static constexpr auto fields = std::tuple{
      defaulted("types", &T::types).omit_if_empty(),
  };
};

template <>
struct Schema<manifest::Drive> {
  using T = manifest::Drive;
  static constexpr std::string_view name = "Drive";
  static constexpr auto fields = std::tuple{
      defaulted("types", &T::types).omit_if_empty(),
  };
};

template <>
struct Schema<manifest::Tunnel> {
  using T = manifest::Tunnel;
  static constexpr std::string_view name = "Tunnel";
  // The Shell schema drops this whole table through tunnel_is_default, so a default tunnel never
  // appears in written output.
  static constexpr auto fields = std::tuple{
      defaulted("enable", &T::enable),
      optional("protocol", &T::protocol),
  };
};

template <>
struct Schema<manifest::Shell> {
  using T = manifest::Shell;
  static constexpr std::string_view name = "Shell";
  static constexpr auto fields = std::tuple{
      required("spawn", &T::spawn),
      defaulted("ephemeral", &T::ephemeral),
      optional("broadcast", &T::broadcast),
      optional("command_receipt", &T::command_receipt),
      optional("pre_close", &T::pre_close),
      optional("close_timeout_ms", &T::close_timeout_ms),
      defaulted("persistent", &T::persistent),
      optional("wake_command", &T::wake_command),
      defaulted("can_shutdown", &T::can_shutdown),
      defaulted("require_approval", &T::require_approval)
          .omit_if(&manifest::shell_approval_is_none),
      optional("max_instances_per_owner", &T::max_instances_per_owner),
      defaulted("over_cap", &T::over_cap).omit_if(&manifest::over_cap_is_reject),
      defaulted("capabilities", &T::capabilities).omit_if_empty(),
      defaulted("sensory", &T::sensory).omit_if(&manifest::sensory_is_empty),
      defaulted("drive", &T::drive).omit_if(&manifest::drive_is_empty),
      defaulted("tunnel", &T::tunnel).omit_if(&manifest::tunnel_is_default),
  };
};

}  // namespace kav::schema
