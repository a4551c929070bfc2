#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace kav::store::testing {

// Sets or removes environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // nullopt removes the variable.
  void set(const std::string& name, std::optional<std::string> value) {
    auto old = platform::get_env(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(*old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    const auto done = value ? platform::set_env(name, *value) : platform::unset_env(name);
    ASSERT_TRUE(done) << name << ": " << done.error().to_string();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kav::store::testing
