#include <iostream>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "platform/desktop.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hp::cmd::RunOutcome r = hp::cmd::run(args, &hp::platform::OpenDesktop);
  if (r.err) {
    const std::string text = hp::ui::errorText(*r.err);
    std::cerr << text << "\n";
    // Started from a desktop menu there is no terminal to read it on.
    if (r.boxes)
      if (auto d = hp::platform::OpenDesktop(nullptr)) d->message(text, hp::platform::MessageKind::Error);
    return 1;
  }
  return r.exitCode;
}
