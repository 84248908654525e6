#pragma once
// The display a stream shows: its name and the primary monitor's size in pixels.

#include <string>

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

// The name of the desktop this program's session shows (what a screen grabber is pointed
// at, ":0" for an X server); empty when the session has no desktop.
std::string DisplayName();

}  // namespace hp::platform
