// Built when the desktop libraries are missing: the program runs without a window.
#include "platform/desktop.h"

namespace hp::platform {

std::unique_ptr<Desktop> OpenDesktop(Error* why) {
  if (why) *why = Error("this build has no desktop window");
  return nullptr;
}

}  // namespace hp::platform
