#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "cmd/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hp::cmd::RunOutcome r = hp::cmd::run(args);
  if (r.err) {
    // No desktop shell to show an error box yet: the message goes to the terminal.
    std::cerr << "hearthplay: " << r.err->message() << "\n";
    if (hp::is(*r.err, hp::app::ErrPortInUse))
      std::cerr << "Another program is already using that port. Start Hearthplay with -addr and a free port,"
                   " for example -addr :8771.\n";
    return 1;
  }
  return r.exitCode;
}
