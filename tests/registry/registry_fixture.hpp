#pragma once

// A temporary registry root beside source folders, and the manifests the registry tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "registry/registry.hpp"
#include "support/temp_dir.hpp"

namespace kav::registry {

inline std::string text_of(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

inline std::filesystem::path path_of(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The manifest of a harness adapter; `rest` is appended after its [adapter] table.
inline std::string harness_manifest(const std::string& name, const std::string& rest = "") {
  return "[adapter]\nname = '" + name + "'\nversion = '1'\nmin_kav_core_version = '0'\n" + rest;
}

// The manifest of a shell adapter with the given [shell] settings; `rest` follows the table.
inline std::string shell_manifest(const std::string& name, const std::string& shell_settings,
                                  const std::string& rest = "") {
  return "[adapter]\nname = '" + name +
         "'\nkind = 'shell'\nversion = '1'\nmin_kav_core_version = '0'\n[shell]\nspawn = "
         "'sh'\n" +
         shell_settings + rest;
}

inline std::string debug(const RegistryError& error) { return error.to_string(); }

class RegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return temp_.path() / "adapters"; }
  std::filesystem::path source(const std::string& name = "src") const {
    return temp_.path() / "sources" / name;
  }

  // Writes `text` at `path`, creating its folders.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Writes `manifest` into a fresh source folder and registers that folder.
  LoadedAdapter install(const std::string& manifest, const std::string& folder = "src") {
    write(source(folder) / "manifest.toml", manifest);
    auto registered = register_adapter(root(), source(folder), 1000);
    EXPECT_TRUE(registered.has_value()) << (registered ? "" : debug(registered.error()));
    return registered.value_or(LoadedAdapter{});
  }

 private:
  testing::TempDir temp_;
};

}  // namespace kav::registry
