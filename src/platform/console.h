#pragma once
// The process's standard output as the person who started it sees it.

namespace hp::platform {

// True when standard output is an interactive terminal (not a file, pipe or nothing).
bool StdoutIsTerminal();

}  // namespace hp::platform
