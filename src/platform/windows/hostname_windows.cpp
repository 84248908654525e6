#include "platform/windows/win.h"

#include "platform/hostname.h"

namespace hp::platform {

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return win::narrow(std::wstring_view(buf, n));
}

}  // namespace hp::platform
