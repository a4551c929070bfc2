#pragma once

// toml++ 3.3.0 asks whether a character is white space through a table whose gaps end in
// __builtin_unreachable: U+00A1-U+0499, U+2C5E-U+3057 and U+FAE6-U+FEFE (less U+3000) reach it
// wherever the parser looks for white space, which is undefined behaviour in the library. Targets
// that parse TOML leave such texts out until the library is mended. The parser decodes as it
// goes, so the part before any bad byte counts too.

#include <string_view>

#include "common/unicode.hpp"

namespace kav::fuzz {

inline bool reaches_toml_gap(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if ((c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
        (c >= 0xFAE6 && c <= 0xFEFE)) {
      return true;
    }
  }
  return false;
}

}  // namespace kav::fuzz
