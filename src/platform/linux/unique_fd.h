#pragma once
// A file descriptor that is closed when its holder goes: every way out of a function that
// opened something releases it. Private to the Linux implementations.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace hp::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes now and says how that went (0 or the errno): a write is only safe once its file
  // closed cleanly. Not retried on EINTR: on Linux the descriptor is gone either way.
  int close() { return fd_ < 0 ? 0 : (::close(std::exchange(fd_, -1)) == 0 ? 0 : errno); }

 private:
  int fd_ = -1;
};

}  // namespace hp::platform
