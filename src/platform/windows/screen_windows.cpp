#include "platform/windows/win.h"

#include "platform/screen.h"

namespace hp::platform {

// The mode of the primary display in real pixels, whatever this process's DPI awareness.
Result<MonitorSize> PrimaryMonitorSize() {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  if (!::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm) || dm.dmPelsWidth == 0)
    return fail("no desktop to ask for the monitor size");
  return MonitorSize{static_cast<int>(dm.dmPelsWidth), static_cast<int>(dm.dmPelsHeight)};
}

// Desktop duplication takes the session's own desktop; it has no other name.
std::string DisplayName() {
  win::UniqueHandle none;
  const HDESK d = ::OpenInputDesktop(0, FALSE, GENERIC_READ);
  if (!d) return "";
  ::CloseDesktop(d);
  return "desktop";
}

}  // namespace hp::platform
