#pragma once
// A new file that only its owner may read or write, for secrets kept on disk. It is
// created exclusively (never opening a file someone placed there first) and with its
// final permissions from the start, so no one can open it while it is being written.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace hp::platform {

class PrivateFile {
 public:
  // Fails when the file already exists.
  static Result<PrivateFile> CreateExclusive(const std::filesystem::path& path);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  // Closes the file if Close was not called (errors are lost then; the file stays).
  ~PrivateFile();

  // Writes all of `data`.
  Result<void> Write(std::span<const std::uint8_t> data);
  // Flushes the contents to the disk and closes the file; reports either failing.
  Result<void> Close();

 private:
  explicit PrivateFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace hp::platform
