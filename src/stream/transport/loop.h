#pragma once
// The I/O loop the peers of this process share: one thread runs every peer's socket, timers,
// DTLS, SCTP and RTCP work, so a second browser costs no second thread and no stream waits
// for a thread to start. Media does not pass through it: the pump's threads encrypt and send
// their packets themselves (see peer.h).
//
// The loop lives as long as someone holds it: each peer does, and so does the stream
// manager's peer factory, so the thread stays between streams instead of coming and going
// with each one.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

namespace hp::stream::transport {

class Loop {
 public:
  // The process's loop, made on first use; a new one once nobody holds the last.
  static std::shared_ptr<Loop> shared();

  Loop();
  // Ends the thread once its current handler returned; safe on the loop's own thread too
  // (the last peer may let go of it there).
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return core_->io; }
  // Whether the caller runs on the loop's thread.
  bool inLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Core {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  };
  // Shared with the thread, which may outlive this object when it is destroyed on the thread.
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::thread thread_;
};

}  // namespace hp::stream::transport
