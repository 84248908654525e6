// The child the Windows process tests start: small behaviours chosen by the first argument.
//   args A B ...     prints each argument on a line of its own, as the C runtime parsed it
//   env NAME         prints the variable's value, or "<unset>"
//   cat              copies standard input to standard output
//   stderr TEXT      writes TEXT to standard error
//   exit N           exits with code N
//   sleep MS         sleeps, then exits 0
//   parent PIDFILE   starts "sleep 60000" as its own child (a Process, so in a job of its
//                    own), writes that child's id to PIDFILE and sleeps
//   https URL ROOTS  GETs URL trusting the PEM file ROOTS too; prints "status N" or the error
#include "platform/windows/win.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "core/context.h"
#include "core/files.h"
#include "platform/http.h"
#include "platform/process.h"

using hp::platform::win::narrow;

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", narrow(argv[i]).c_str());
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    const wchar_t* v = _wgetenv(argv[2]);
    std::printf("%s\n", v ? narrow(v).c_str() : "<unset>");
    return 0;
  }
  if (mode == L"cat") {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == L"stderr" && argc > 2) {
    std::fprintf(stderr, "%s", narrow(argv[2]).c_str());
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"parent" && argc > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    hp::platform::ProcessOptions o;
    o.program = narrow(self);
    o.args = {"sleep", "60000"};
    auto p = hp::platform::Process::start(hp::Context::background(), o);
    if (!p) return 3;
    if (!hp::writeFileAtomic(std::filesystem::path(argv[2]), std::to_string(p->pid()))) return 4;
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"https" && argc > 3) {
    hp::platform::HTTPClient client;
    client.extraRootsFile = std::filesystem::path(argv[3]);
    hp::platform::HTTPRequest req;
    req.url = narrow(argv[2]);
    auto r = hp::platform::httpDo(hp::Context::background(), client, "hearthplay-test", req);
    if (!r) {
      std::printf("%s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("status %d\n", r->status);
    return 0;
  }
  return 2;
}
