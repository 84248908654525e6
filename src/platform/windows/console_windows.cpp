#include "platform/windows/win.h"

#include "platform/console.h"

namespace hp::platform {

bool StdoutIsTerminal() {
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

}  // namespace hp::platform
