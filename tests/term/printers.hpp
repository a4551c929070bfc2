/*
 * Gives googletest PrintTo overloads so failed expectations show the schema debug form of each
 * digest and record type, and the error text for failed record reads.
 */
#pragma once

// Readable failure output for the subsystem's types.

#include <expected>
#include <ostream>

#include "common/schema.hpp"
#include "term/digest.hpp"
#include "term/records.hpp"

namespace kav::term {

inline void PrintTo(const Digest& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const Turn& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const DigestEntry& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const ToolUse& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const DigestRecord& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const ContextRecord& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const ContractRecordError& v, std::ostream* os) { *os << v.to_string(); }
// An expected value prints its record, or its error prefixed with `error: `, the same form the
// digest tests use for failed reads.
inline void PrintTo(const std::expected<DigestRecord, ContractRecordError>& v, std::ostream* os) {
  if (v) {
    PrintTo(*v, os);
  } else {
    *os << "error: " << v.error().to_string();
  }
}

}  // namespace kav::term
