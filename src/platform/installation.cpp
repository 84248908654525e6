#include "platform/installation.h"

namespace hp::platform {

Result<std::string> removalCommandLine(const std::vector<std::string>& paths) {
  std::string line = "cmd.exe /c ping 127.0.0.1 -n 3 > nul";
  for (const auto& p : paths) {
    if (p.find_first_of("\"%\r\n") != std::string::npos)
      return failf("{}: a path with quotes or percent signs isn't handed to the command interpreter", p);
    line += " & rmdir /s /q \"" + p + "\"";
  }
  return line;
}

}  // namespace hp::platform
