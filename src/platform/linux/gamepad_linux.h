#pragma once
// The evdev form of an Xbox 360 controller report, split out for tests.

#include <cstdint>
#include <vector>

#include "platform/gamepad.h"

namespace hp::platform::linuxpad {

struct PadEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const PadEvent&) const = default;
};

// Every button and axis of the state, in the layout of the kernel's own Xbox 360 driver
// (Y axes positive down, the D-pad as the two hat axes), ending with a sync. The kernel
// passes on only the values that changed.
std::vector<PadEvent> padEvents(const PadState& s);

}  // namespace hp::platform::linuxpad
