#pragma once
// What the Windows implementations share: UTF-8 <-> UTF-16 for the wide ("W") calls, error
// texts from the system's own messages, and a handle that is closed when its holder goes.
// Private to src/platform/windows (and core's system files beside them).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace hp::platform::win {

// Text as the wide calls take it; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// A path for messages and for the portable code, which keeps paths as UTF-8 text.
inline std::string pathText(const std::filesystem::path& p) { return narrow(p.native()); }

// The system's message for an error code, without its final full stop and line break.
std::string errorText(DWORD code);
// "prefix: <message>"; ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND also carry
// hp::ErrNotExist.
Error windowsError(std::string_view prefix, DWORD code);
inline Error lastError(std::string_view prefix) { return windowsError(prefix, ::GetLastError()); }

// A kernel handle; both null and INVALID_HANDLE_VALUE count as none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Starts `file` with administrator rights ("runas"), hidden and without the shell's own error
// boxes (the caller reports what went wrong). `process` is empty when the start was handed to
// a program already running; `error` is the system's code when it didn't start
// (ERROR_CANCELLED: the person declined the prompt).
struct ElevatedStart {
  UniqueHandle process;
  DWORD error = 0;
};
ElevatedStart startElevated(const std::wstring& file, const std::vector<std::string>& args);

// Registry keys, closed the same way.
class UniqueKey {
 public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY k) : k_(k) {}
  UniqueKey(UniqueKey&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
  UniqueKey& operator=(UniqueKey&&) = delete;
  UniqueKey(const UniqueKey&) = delete;
  ~UniqueKey() {
    if (k_) ::RegCloseKey(k_);
  }
  HKEY get() const { return k_; }
  explicit operator bool() const { return k_ != nullptr; }

 private:
  HKEY k_ = nullptr;
};

}  // namespace hp::platform::win
