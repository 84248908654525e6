// The parts of child processes that are the same on every system.
#include "platform/process.h"

namespace hp::platform {

void TailBuffer::write(std::string_view data) {
  if (max_ == 0) return;
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > 2 * max_) buf_.erase(0, buf_.size() - max_);
}

std::string TailBuffer::text() const {
  return buf_.size() > max_ ? buf_.substr(buf_.size() - max_) : buf_;
}

Result<Completed> run(const Context& ctx, ProcessOptions opts) {
  HP_TRY(auto p, Process::start(ctx, std::move(opts)));
  p.closeStdin();
  Completed c;
  c.status = p.wait();
  c.out = p.stdoutText();
  c.err = p.stderrText();
  return c;
}

}  // namespace hp::platform
