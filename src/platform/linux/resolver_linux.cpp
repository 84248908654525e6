/*
 * Asks the system resolver about a host and returns true only for its "no such name" answers;
 * other failures, even temporary ones, give false.
 */
#include <netdb.h>
#include <sys/socket.h>

#include "platform/resolver.h"

namespace hp::platform {

bool HostNameDoesNotExist(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) ::freeaddrinfo(res);
  return rc == EAI_NONAME
#ifdef EAI_NODATA
         || rc == EAI_NODATA
#endif
      ;
}

}  // namespace hp::platform
