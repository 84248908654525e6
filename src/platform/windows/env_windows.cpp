// The process environment as Windows keeps it (UTF-16). Both the system's copy (what child
// processes get) and the C runtime's (what getenv in the libraries reads) are kept in step.
#include "platform/windows/win.h"

#include <cstdlib>

#include "platform/env.h"

namespace hp::platform {

std::optional<std::string> EnvVar(std::string_view name) {
  const std::wstring n = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(n.c_str(), buf.data(), size);
  buf.resize(got < size ? got : 0);
  return win::narrow(buf);
}

void SetEnvVar(std::string_view name, std::optional<std::string_view> value) {
  const std::wstring n = win::widen(name);
  if (value) {
    const std::wstring v = win::widen(*value);
    ::SetEnvironmentVariableW(n.c_str(), v.c_str());
    ::_wputenv_s(n.c_str(), v.c_str());
  } else {
    ::SetEnvironmentVariableW(n.c_str(), nullptr);
    ::_wputenv_s(n.c_str(), L"");  // an empty value removes it from the C runtime's copy
  }
}

}  // namespace hp::platform
