// Core's log sink on a file descriptor: each line whole under one lock, on every system.
// Built into hp_core; the system's write and close are in core_log_<system>.cpp.
#include "platform/core_log.h"

#include <mutex>

#include "core/log.h"

namespace hp {
namespace {

class FdSink : public LogSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_ && fd_ >= 0) logfd::close(fd_);
  }
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    while (!line.empty()) {
      const std::size_t n = logfd::writeSome(fd_, line);
      if (n == 0) return;  // a log that cannot be written must not take the program down
      line.remove_prefix(n);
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
