#include "platform/windows/win.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "platform/files.h"

namespace hp::platform {

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const std::string name = win::pathText(path);
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
      return fail(win::windowsError("open " + name, ERROR_FILE_NOT_FOUND));
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(ErrNotRegularFile.withCause(ErrNotRegularFile, name + ": not a file"));
  }
  // Devices and pipes are refused by their type below; opening one never waits.
  win::UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::lastError("open " + name));
  LARGE_INTEGER size{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(h.get(), &size))
    return fail(ErrNotRegularFile.withCause(ErrNotRegularFile, name + ": not a file"));
  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(size.QuadPart), maxBytes));
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(h.get(), out.data() + got, want, &n, nullptr)) return fail(win::lastError("read " + name));
    if (n == 0) break;  // shrank while we read
    got += n;
  }
  out.resize(got);
  return out;
}

Result<std::shared_ptr<LogSink>> OpenLogFile(const std::filesystem::path& path) {
  // Not inherited by children; others may read (and rotate) it while we append.
  win::UniqueHandle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::lastError("open " + win::pathText(path)));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return failf("open {}: no descriptor for the file", win::pathText(path));
  h.release();  // the descriptor owns it now
  return fdSink(fd);
}

}  // namespace hp::platform
