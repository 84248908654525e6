// The system side of core's files: creating folders, durable atomic writes and whole-file
// reads. Built into hp_core, which everything stands on; the rest of the operating-system
// code is in hp_platform.
#include "core/files.h"
#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace hp {

using platform::UniqueFd;

namespace {

Error fileError(std::string_view op, const std::filesystem::path& p, int errnum) {
  Error e = errnoError(fmt::format("{} {}", op, p.string()), errnum);
  if (errnum == ENOENT) e = e.withCause(ErrNotExist, e.message());
  return e;
}

// Removes the temporary file unless the write went through.
struct TempFile {
  std::filesystem::path path;
  bool keep = false;
  ~TempFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

Result<void> createDirs(const std::filesystem::path& dir, std::filesystem::perms mode) {
  if (dir.empty()) return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(fileError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) HP_CHECK(createDirs(dir.parent_path(), mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return fail(fileError("mkdir", dir, errno));
  return ok();
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             std::filesystem::perms mode) {
  if (!path.has_filename()) return failf("write {}: not a file name", path.string());
  const auto dir = path.parent_path();
  HP_CHECK(createDirs(dir));

  TempFile tmp{dir / ("." + path.filename().string() + ".tmp")};
  // A temporary left by a crash may have any permissions (even read-only) or be a link;
  // start from a fresh file of our own.
  ::unlink(tmp.path.c_str());
  UniqueFd fd(::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (fd.get() < 0) {
    const int err = errno;
    tmp.keep = true;  // nothing of ours to remove
    return fail(fileError("open", tmp.path, err));
  }
  // The umask may have taken bits away from `mode`.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(fileError("chmod", tmp.path, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", tmp.path, errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(fileError("sync", tmp.path, errno));
  if (int err = fd.close(); err != 0) return fail(fileError("close", tmp.path, err));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return fail(fileError("rename", path, errno));
  tmp.keep = true;

  // Make the rename itself durable; the new contents are already in place, so a folder that
  // cannot be synced is not a failure of the write.
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return ok();
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace hp
