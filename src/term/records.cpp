#include "term/records.hpp"

namespace kav::term {

std::string ContractRecordError::to_string() const {
  if (const auto* invalid = std::get_if<Invalid>(&value)) {
    return "not a valid contract record: " + invalid->message;
  }
  return "role \"tool\" without a `tool` object";
}

}  // namespace kav::term
