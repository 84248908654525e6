// The system side of core's log: writing lines to a file descriptor. Built into hp_core,
// which everything stands on; the rest of the operating-system code is in hp_platform.
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/log.h"

namespace hp {
namespace {

class FdSink : public LogSink {
 public:
  explicit FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot be written must not take the program down
      }
      p += n;
      left -= static_cast<size_t>(n);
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
