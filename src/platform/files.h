#pragma once
// Files the program reads but did not write itself, and the log file it appends to.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"

namespace hp::platform {

// The path names something other than a plain file (a folder, a device, a pipe).
inline const Error ErrNotRegularFile = Error::fixed("not a file");

// At most `maxBytes` of a regular file. The open never waits, so a pipe or device put in
// place of the file cannot hold the caller. A missing file (or a missing folder on its
// path) gives an error that `is` hp::ErrNotExist; anything but a plain file one that `is`
// ErrNotRegularFile. Messages: "open <path>: <reason>", "<path>: not a file",
// "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// A log sink appending to `path`, created owner-only when missing; children started later
// do not inherit it. Message: "open <path>: <reason>".
Result<std::shared_ptr<LogSink>> OpenLogFile(const std::filesystem::path& path);

}  // namespace hp::platform
