#include "platform/screen.h"

#include <cstdlib>

#include "platform/linux/xdisplay_linux.h"

namespace hp::platform {

Result<MonitorSize> PrimaryMonitorSize() {
  HP_TRY(auto d, x11::openDisplay());
  const auto all = x11::monitors(d.get());  // never empty: the whole screen at worst
  return MonitorSize{all.front().width, all.front().height};
}

std::string DisplayName() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

}  // namespace hp::platform
