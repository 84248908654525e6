/*
 * Reads a regular file up to a size limit and opens log files for appending. Failures carry the
 * path, and a missing file can be told apart from other errors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/linux/unique_fd.h"

namespace hp::platform {

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const std::string name = path.string();
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
  // could refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    Error e = errnoError("open " + name, err);
    if (err == ENOENT || err == ENOTDIR) e = e.withCause(ErrNotExist, e.message());
    return fail(std::move(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrNotRegularFile.withCause(ErrNotRegularFile, name + ": not a file"));
  std::string out;
  // The size is fixed here: a 10-byte file with maxBytes 4 gives its first 4 bytes and no error,
  // and growth during the read is ignored.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read " + name, errno));
    if (n == 0) break;  // shrank while we read
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::shared_ptr<LogSink>> OpenLogFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("open " + path.string(), errno));
  return fdSink(fd);
}

}  // namespace hp::platform
