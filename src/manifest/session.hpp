/*
 * Declares the session table's value types and their field schemas, from which reading, writing
 * and the debug form follow. Each role slot is an optional SessionRole, so a role not written
 * stays absent instead of being default-filled.
 */
#pragma once

// The `session` table: two folders and seven role slots, each naming a command.

#include <optional>
#include <string>
#include <vector>

#include "common/schema.hpp"
#include "manifest/tables.hpp"

namespace kav::manifest {

struct SessionRole {
  std::string command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> recursion_guard_env{};
  bool detach = false;
  std::vector<std::string> env_remove{};
  std::vector<std::string> keys{};
  bool operator==(const SessionRole&) const = default;
};

struct Session {
  std::optional<std::string> commune_dir{};
  std::optional<std::string> signoff_dir{};
  std::optional<SessionRole> self{};
  std::optional<SessionRole> resume{};
  std::optional<SessionRole> psyche_init{};
  std::optional<SessionRole> psyche_resume{};
  std::optional<SessionRole> echo_commune{};
  std::optional<SessionRole> signoff{};
  std::optional<SessionRole> notif{};
  bool operator==(const Session&) const = default;
};

// True only when every folder and every role is absent. Manifest's schema uses this to leave the
// whole session table out when writing.
inline bool session_is_empty(const Session& s) { return s == Session{}; }

}  // namespace kav::manifest

namespace kav::schema {

template <>
struct Schema<manifest::SessionRole> {
  using T = manifest::SessionRole;
  static constexpr std::string_view name = "SessionRole";
  // command is the only required key of a role; env_remove and keys are left out of written output
  // when empty.
  static constexpr auto fields = std::tuple{
      required("command", &T::command),
      optional("cwd", &T::cwd),
      optional("recursion_guard_env", &T::recursion_guard_env),
      defaulted("detach", &T::detach),
      defaulted("env_remove", &T::env_remove).omit_if_empty(),
      defaulted("keys", &T::keys).omit_if_empty(),
  };
};

template <>
struct Schema<manifest::Session> {
  using T = manifest::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{
      optional("commune_dir", &T::commune_dir),
      optional("signoff_dir", &T::signoff_dir),
      optional("self", &T::self),
      optional("resume", &T::resume),
      optional("psyche_init", &T::psyche_init),
      optional("psyche_resume", &T::psyche_resume),
      optional("echo_commune", &T::echo_commune),
      optional("signoff", &T::signoff),
      optional("notif", &T::notif),
  };
};

}  // namespace kav::schema
