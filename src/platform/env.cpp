/*
 * Turns an EnvError into text, naming its kind and any raw value.
 */
#include "platform/env.hpp"

namespace kav::platform {

std::string EnvError::to_string() const {
  if (kind == Kind::not_present) return "NotPresent";
  return "NotUnicode(" + raw + ")";
}

}  // namespace kav::platform
