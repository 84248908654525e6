/*
 * Tells whether standard output is a terminal, not a file or pipe.
 */
#include <unistd.h>

#include "platform/console.h"

namespace hp::platform {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace hp::platform
