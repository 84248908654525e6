// The system side of core's files on Windows. Permissions: a new file or folder takes the
// access list of the folder it is made in (under the user's profile, the user's own), so the
// POSIX mode is not applied; a read-only `mode` makes the file read-only.
#include "core/files.h"

#include "platform/windows/win.h"

namespace hp {

using platform::win::lastError;
using platform::win::pathText;
using platform::win::UniqueHandle;

namespace {

// Removes the temporary file unless the write went through.
struct TempFile {
  std::filesystem::path path;
  bool keep = false;
  ~TempFile() {
    if (!keep) ::DeleteFileW(path.c_str());
  }
};

bool isDir(const std::filesystem::path& p, DWORD* attrs = nullptr) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (attrs) *attrs = a;
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<void> createDirs(const std::filesystem::path& dir, std::filesystem::perms) {
  if (dir.empty()) return ok();
  DWORD attrs = 0;
  if (isDir(dir, &attrs)) return ok();
  if (attrs != INVALID_FILE_ATTRIBUTES)
    return fail(platform::win::windowsError("mkdir " + pathText(dir), ERROR_DIRECTORY));
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path())
    HP_CHECK(createDirs(dir.parent_path()));
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(lastError("mkdir " + pathText(dir)));
  return ok();
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             std::filesystem::perms mode) {
  if (!path.has_filename()) return failf("write {}: not a file name", pathText(path));
  const auto dir = path.parent_path();
  HP_CHECK(createDirs(dir));

  TempFile tmp{dir / (L"." + path.filename().native() + L".tmp")};
  // A temporary left by a crash may be read-only; start from a fresh file of our own.
  ::SetFileAttributesW(tmp.path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(tmp.path.c_str());
  UniqueHandle h(::CreateFileW(tmp.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    tmp.keep = true;  // nothing of ours to remove
    return fail(lastError("open " + pathText(tmp.path)));
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return fail(lastError("write " + pathText(tmp.path)));
    bytes = bytes.subspan(n);
  }
  if (!::FlushFileBuffers(h.get())) return fail(lastError("sync " + pathText(tmp.path)));
  if (!::CloseHandle(h.release())) return fail(lastError("close " + pathText(tmp.path)));
  // The old file may be read-only; replacing it is what the caller asked for.
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!::MoveFileExW(tmp.path.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(lastError("rename " + pathText(path)));
  tmp.keep = true;
  if ((mode & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  return ok();
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), platform::win::widen(mode).c_str());
}

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(lastError("open " + pathText(path)));
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return fail(lastError("read " + pathText(path)));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace hp
