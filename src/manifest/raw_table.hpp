#pragma once

// A table of the manifest kept as read (the shipped profiles, the strings), for the registry to
// interpret. Opaque here, so that the manifest's headers stay free of the TOML library;
// manifest/manifest_toml.hpp opens it as the TOML table it holds.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/schema.hpp"

namespace kav::manifest {

class RawTable {
 public:
  RawTable() noexcept;
  RawTable(const RawTable& other);
  RawTable(RawTable&& other) noexcept;
  RawTable& operator=(const RawTable& other);
  RawTable& operator=(RawTable&& other) noexcept;
  ~RawTable();

  bool empty() const;
  std::size_t size() const;
  bool contains(std::string_view key) const;
  void clear() noexcept;

  // The same keys holding equal values.
  bool operator==(const RawTable& other) const;

 private:
  friend struct RawTableAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;  // null until the table is first written to
};

}  // namespace kav::manifest

// The table's TOML text on one line.
template <>
struct kav::schema::DebugForm<kav::manifest::RawTable> {
  static void append(std::string& out, const kav::manifest::RawTable& table);
};
