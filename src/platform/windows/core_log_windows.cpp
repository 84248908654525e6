// The system side of core's log on Windows: lines written to a C runtime descriptor (the
// standard error, or a log file opened by platform/files.h).
#include <io.h>

#include <mutex>

#include "core/log.h"

namespace hp {
namespace {

class FdSink : public LogSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_ && fd_ >= 0) ::_close(fd_);
  }
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const int n = ::_write(fd_, p, static_cast<unsigned>(std::min<std::size_t>(left, 1u << 20)));
      if (n <= 0) return;  // a log that cannot be written must not take the program down
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

}  // namespace

std::shared_ptr<LogSink> stderrSink() { return std::make_shared<FdSink>(2, false); }
std::shared_ptr<LogSink> fdSink(int fd) { return std::make_shared<FdSink>(fd, true); }

}  // namespace hp
