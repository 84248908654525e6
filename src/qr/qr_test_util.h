#pragma once
// For tests: has Debian's zbarimg read a drawn code back, so a test proves the symbol is the
// standard one that a phone's camera reads, not merely self-consistent.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/context.h"
#include "platform/process.h"

namespace hp::qr::testing {

inline bool HaveReader() {
#ifdef _WIN32
  // Under Wine the Linux folders below show through drive Z:, but zbarimg can't run there.
  return false;
#endif
  for (auto dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "zbarimg")) return true;
  return false;
}

// `side` modules square, quiet zone included; `dark(x, y)` says which are dark. Drawn 4 pixels
// a module as a grey map. Returns the decoded text, or "<…>" saying why there is none.
inline std::string ReadBack(int side, const std::function<bool(int x, int y)>& dark) {
  static std::atomic<int> serial{0};
  const int scale = 4;
  auto file = std::filesystem::temp_directory_path() /
              ("hp_qr_read_" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".pgm");
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side * scale << ' ' << side * scale << "\n255\n";
    for (int py = 0; py < side * scale; ++py)
      for (int px = 0; px < side * scale; ++px) out.put(dark(px / scale, py / scale) ? char(0) : char(255));
  }
  platform::ProcessOptions opts;
  opts.program = "zbarimg";
  opts.args = {"--quiet", "--raw", file.string()};
  opts.stdoutMode = platform::Output::Capture;
  opts.stderrMode = platform::Output::Capture;
  auto done = platform::run(Context::background(), std::move(opts));
  std::filesystem::remove(file);
  if (!done) return "<zbarimg: " + done.error().message() + ">";
  std::string text = done->out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace hp::qr::testing
