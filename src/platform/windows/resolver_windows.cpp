/*
 * Asks the system resolver about a host and answers true only for a host-not-found or no-data
 * result; other failures, Winsock's included, give false.
 */
#include "platform/windows/wsa_windows.h"

#include "platform/resolver.h"

namespace hp::platform {

bool HostNameDoesNotExist(const std::string& host) {
  if (!win::ensureWinsock()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) ::freeaddrinfo(res);
  return rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA;
}

}  // namespace hp::platform
