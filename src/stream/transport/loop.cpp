#include "stream/transport/loop.h"

#include <mutex>

namespace hp::stream::transport {

std::shared_ptr<Loop> Loop::shared() {
  static std::mutex mu;
  static std::weak_ptr<Loop> current;
  std::lock_guard lk(mu);
  auto l = current.lock();
  if (!l) {
    l = std::make_shared<Loop>();
    current = l;
  }
  return l;
}

Loop::Loop() {
  thread_ = std::thread([core = core_] { core->io.run(); });
}

Loop::~Loop() {
  core_->guard.reset();
  // Nothing of a peer is left queued by now (each handler holds its peer, and each peer holds
  // the loop), so stopping drops no work.
  core_->io.stop();
  if (inLoop())
    thread_.detach();  // the thread's own reference keeps the context until run() returned
  else
    thread_.join();
}

}  // namespace hp::stream::transport
