#pragma once
// Whole-file reads and writes. writeFileAtomic never leaves a half-written file under the
// final name: readers see the old contents or the new, and a failed write leaves the old
// file and no temporary behind.

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "core/error.h"

namespace hp {

// Matches any "does not exist" failure of the functions here, also when wrapped.
inline const Error ErrNotExist = Error::fixed("file does not exist");

inline constexpr std::filesystem::perms kOwnerOnlyFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kOwnerOnlyDir = std::filesystem::perms::owner_all;

// Writes `bytes` to "." + name + ".tmp" beside `path` with permissions `mode`, flushes it to
// the disk and renames it over `path`. A missing folder is created first, owner-only (0700).
// Two writers of the same path at once share the temporary name; callers serialise them.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             std::filesystem::perms mode = kOwnerOnlyFile);
inline Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                    std::filesystem::perms mode = kOwnerOnlyFile) {
  return writeFileAtomic(path, asBytes(bytes), mode);
}

// The whole file; a missing file gives an error that `is` ErrNotExist.
Result<std::string> readFile(const std::filesystem::path& path);

// The C library's fopen for a path of this system's kind (wide on Windows); errno says why
// when it returns null.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

// Creates `dir` and any missing parents with permissions `mode`; folders that already exist
// keep theirs.
Result<void> createDirs(const std::filesystem::path& dir, std::filesystem::perms mode = kOwnerOnlyDir);

// A fresh owner-only folder under the system's temporary folder, named `prefix` and random
// characters, removed with everything in it when the object goes (a moved-from one removes
// nothing).
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace hp
