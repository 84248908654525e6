// The parts of child processes that are the same on every system.
#include "platform/process.h"

#include "platform/process_child.h"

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

void KeptOutput::keep(std::string_view data) {
  if (mode == Output::Capture)
    all.append(data);
  else
    tail.write(data);
}

std::string KeptOutput::text() const { return mode == Output::Capture ? all : tail.text(); }

void Process::Impl::watch(const Context& ctx, const std::shared_ptr<Impl>& impl) {
  impl->io = std::thread([p = impl.get()] { p->loop(); });
  std::weak_ptr<Impl> weak = impl;
  impl->hook.emplace(ctx, [weak] {
    if (auto p = weak.lock()) p->kill();
  });
}

// The system's part: start(), the destructor, pid(), running(), the input.
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ExitStatus Process::wait() {
  if (!impl_) return {};
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->ioDone; });
  return impl_->status;
}

void Process::kill() {
  if (impl_) impl_->kill();
}

std::string Process::stdoutText() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->kept(false).text();
}

std::string Process::stderrText() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->kept(true).text();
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
