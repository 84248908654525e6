#pragma once
// The size of the display a stream shows: the primary monitor, in pixels.

#include "core/error.h"

namespace hp::platform {

struct MonitorSize {
  int width = 0;
  int height = 0;
  bool operator==(const MonitorSize&) const = default;
};

// The primary monitor's size as the desktop reports it now (a game may have changed the
// mode); an error when there is no desktop to ask.
Result<MonitorSize> PrimaryMonitorSize();

}  // namespace hp::platform
