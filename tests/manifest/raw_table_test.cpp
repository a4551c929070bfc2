/*
 * Checks that RawTable behaves as a value. A table never written and one whose only key was erased
 * compare equal, report empty and print the same debug string. Copies are deep, so changing a
 * copy's entry leaves the original's nested table intact. Copy, self-assignment through an alias,
 * move and clear all keep equality consistent.
 */
#include "manifest/raw_table.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "manifest/manifest_toml.hpp"

namespace kav::manifest {
namespace {

TEST(RawTable, ValueSemantics) {
  RawTable never_written;
  RawTable emptied;
  toml_table(emptied).insert_or_assign("a", 1);
  toml_table(emptied).erase("a");
  // Whether storage was ever made does not show.
  EXPECT_EQ(never_written, emptied);
  EXPECT_TRUE(emptied.empty());
  EXPECT_EQ(schema::debug_string(never_written), schema::debug_string(emptied));

  RawTable table;
  toml_table(table).insert_or_assign("k", toml::table{{"x", 1}});
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains("k"));
  EXPECT_FALSE(table.contains("x"));

  RawTable copy = table;
  toml_table(copy).insert_or_assign("k", 2);
  EXPECT_NE(copy, table);
  EXPECT_EQ(toml_table(table)["k"]["x"].value<int>(), 1);

  copy = table;
  EXPECT_EQ(copy, table);
  const RawTable& same = copy;
  copy = same;
  EXPECT_EQ(copy, table);

  RawTable moved = std::move(copy);
  EXPECT_EQ(moved, table);
  moved.clear();
  EXPECT_EQ(moved, never_written);
}

}  // namespace
}  // namespace kav::manifest
