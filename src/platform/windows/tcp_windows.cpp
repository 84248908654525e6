#include <utility>

#include "platform/sockets.h"
#include "platform/tcp.h"
#include "platform/windows/win.h"

namespace hp::platform {

Result<void> listenOn(const addrinfo& ai, bool everyInterface, std::intptr_t& handle, bool& inUse) {
  // Not inheritable: a child started later must not keep the port open.
  const SOCKET s = ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(win::windowsError("socket", static_cast<DWORD>(::WSAGetLastError())));
  handle = static_cast<std::intptr_t>(s);
  // Windows' SO_REUSEADDR would let another program take the port from under us; the
  // exclusive form refuses that instead.
  BOOL one = TRUE;
  DWORD zero = 0;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (ai.ai_family == AF_INET6 && everyInterface)
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  if (::bind(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0 || ::listen(s, 512) != 0) {
    const int e = ::WSAGetLastError();
    if (e == WSAEADDRINUSE || e == WSAEACCES) inUse = true;
    return fail(win::windowsError("bind", static_cast<DWORD>(e)));
  }
  return ok();
}

std::string resolveErrorText(int code) { return win::errorText(static_cast<DWORD>(code)); }

void ListeningSocket::close() {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(std::exchange(handle_, -1)));
}

}  // namespace hp::platform
