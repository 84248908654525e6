#pragma once
// A private temporary folder for one test, removed with everything in it afterwards. A folder
// that cannot be made throws, which fails the test that asked for it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/files.h"

namespace hp::testing {

struct TempDir {
  explicit TempDir(std::string_view prefix = "hp-test-") : dir_(make(prefix)), path(dir_.path()) {}

 private:
  static hp::TempDir make(std::string_view prefix) {
    auto d = hp::TempDir::Make(prefix);
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
  }
  hp::TempDir dir_;  // before `path`, which is copied from it

 public:
  std::filesystem::path path;
};

// A file's whole text, or nothing when it can't be read: what a test compares with.
inline std::string readAll(const std::filesystem::path& p) { return hp::readFile(p).value_or(std::string()); }

}  // namespace hp::testing
