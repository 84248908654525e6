/*
 * Creates test input on disk, either from a string or from a stored fixture, making parent folders
 * as needed.
 */
#pragma once
// Helpers for the library's tests: fixture files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hp::library::testing {

inline std::filesystem::path testdata() { return std::filesystem::path(HP_SOURCE_DIR) / "src/library/testdata"; }

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed ASSERT leaves only this function; the calling test runs on.
  ASSERT_TRUE(out.good()) << p;
}

// Throws when the fixture is missing, which fails the test.
inline void copyFixture(const std::string& rel, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(testdata() / rel, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace hp::library::testing
