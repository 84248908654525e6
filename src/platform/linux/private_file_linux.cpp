#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/private_file.h"

namespace hp::platform {

Result<PrivateFile> PrivateFile::CreateExclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errnoError("open", errno));
  PrivateFile f(fd);
  // The umask can only take bits away; make it exactly owner read/write so the owner can
  // always read it back.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());  // ours: made by the exclusive open above
    return fail(errnoError("chmod", err));
  }
  return f;
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<void> PrivateFile::Write(std::span<const std::uint8_t> data) {
  if (handle_ < 0) return fail("write: file is closed");
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> PrivateFile::Close() {
  if (handle_ < 0) return fail("close: file is closed");
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const int syncErr = ::fsync(fd) != 0 ? errno : 0;
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  const int closeErr = ::close(fd) != 0 ? errno : 0;
  if (syncErr != 0) return fail(errnoError("sync", syncErr));
  if (closeErr != 0) return fail(errnoError("close", closeErr));
  return ok();
}

}  // namespace hp::platform
