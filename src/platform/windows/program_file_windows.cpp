#include "platform/windows/win.h"

#include "platform/program_file.h"

namespace hp::platform {
namespace fs = std::filesystem;

fs::path RunningProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) return {};  // longer than any path the system allows
    buf.resize(buf.size() * 2);
  }
}

// Replacing the program here means renaming it aside (which a running program allows) and
// creating files beside it: the right to delete (rename) the file, and to create in its
// folder. Writing into the file itself is not needed, and a running program refuses it.
bool UserMayReplace(const fs::path& file) {
  if (file.empty()) return false;
  const DWORD attrs = ::GetFileAttributesW(file.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return false;
  win::UniqueHandle self(::CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!self) return false;
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(L".");
  const fs::path probe = dir / (L".hearthplay-probe-" + std::to_wstring(::GetCurrentProcessId()));
  win::UniqueHandle made(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return static_cast<bool>(made);
}

}  // namespace hp::platform
