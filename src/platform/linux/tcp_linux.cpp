#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sockets.h"
#include "platform/tcp.h"

namespace hp::platform {

Result<void> listenOn(const addrinfo& ai, bool everyInterface, std::intptr_t& handle, bool& inUse) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return fail(errnoError("socket", errno));
  handle = fd;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai.ai_family == AF_INET6 && everyInterface) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
    const int e = errno;
    if (e == EADDRINUSE) inUse = true;
    return fail(errnoError("bind", e));
  }
  return ok();
}

std::string resolveErrorText(int code) { return gai_strerror(code); }

void ListeningSocket::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace hp::platform
