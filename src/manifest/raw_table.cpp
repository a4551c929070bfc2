/*
 * Implements RawTable as a toml::table allocated on demand behind a unique_ptr. A null impl_
 * stands for an empty table: the const toml_table returns one shared static empty table for it,
 * while the non-const toml_table allocates on first access. RawTableAccess is the only friend that
 * reaches impl_, and it bridges the free toml_table functions to the private pointer.
 */
#include "manifest/raw_table.hpp"

#include "manifest/manifest_toml.hpp"

namespace kav::manifest {

struct RawTable::Impl {
  toml::table table;
};

struct RawTableAccess {
  static const toml::table* find(const RawTable& raw) {
    return raw.impl_ ? &raw.impl_->table : nullptr;
  }
  static toml::table& open(RawTable& raw) {
    if (!raw.impl_) raw.impl_ = std::make_unique<RawTable::Impl>();
    return raw.impl_->table;
  }
};

RawTable::RawTable() noexcept = default;
// Deep copy: the table itself is copied, and a null source stays null instead of allocating.
RawTable::RawTable(const RawTable& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}
RawTable::RawTable(RawTable&& other) noexcept = default;
RawTable& RawTable::operator=(const RawTable& other) {
  // Copies into a temporary and then move-assigns it, so a throwing copy leaves *this unchanged.
  if (this != &other) *this = RawTable(other);
  return *this;
}
RawTable& RawTable::operator=(RawTable&& other) noexcept = default;
RawTable::~RawTable() = default;

// A never-written table and an allocated but empty one both report empty, and they compare equal,
// since every query reads through toml_table.
bool RawTable::empty() const { return toml_table(*this).empty(); }
std::size_t RawTable::size() const { return toml_table(*this).size(); }
bool RawTable::contains(std::string_view key) const { return toml_table(*this).contains(key); }
void RawTable::clear() noexcept { impl_.reset(); }

bool RawTable::operator==(const RawTable& other) const {
  return toml_table(*this) == toml_table(other);
}

const toml::table& toml_table(const RawTable& raw) {
  static const toml::table empty;
  const toml::table* table = RawTableAccess::find(raw);
  return table ? *table : empty;
}

toml::table& toml_table(RawTable& raw) { return RawTableAccess::open(raw); }

}  // namespace kav::manifest

void kav::schema::DebugForm<kav::manifest::RawTable>::append(std::string& out,
                                                             const kav::manifest::RawTable& table) {
  DebugForm<toml::table>::append(out, kav::manifest::toml_table(table));
}
