#pragma once
// A listening TCP socket, bound here and handed to the HTTP server, which accepts on it.
// Binding apart from serving lets the program report a taken port before it builds the
// services the server needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace hp::platform {

// Someone else listens on the address already.
inline const Error ErrPortInUse = Error::fixed("port in use");

struct HostPort {
  std::string host;  // empty: every interface; brackets of an IPv6 address removed
  int port = 0;
};

// Splits "host:port", ":port" or "[v6]:port". Error for a malformed address.
Result<HostPort> splitHostPort(std::string_view addr);

class ListeningSocket {
 public:
  // Binds `addr` ("host:port", port 0 picks a free one) and listens. An empty host listens on
  // every interface, IPv6 and IPv4 together where the system has IPv6; a host name is
  // resolved and the first of its addresses that binds is used. A taken address gives an
  // error that `is` ErrPortInUse: "port in use: <addr>".
  static Result<ListeningSocket> Listen(std::string_view addr);

  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  // Closes the socket unless it was released.
  ~ListeningSocket();

  // The native socket, still owned by this object.
  std::intptr_t native() const { return handle_; }
  // Gives up ownership (once the server has adopted the socket); the socket stays open.
  std::intptr_t release();

  int port() const { return port_; }
  // The address bound to; empty when listening on every interface.
  const std::string& boundHost() const { return boundHost_; }
  // The address as bound, for the log: "127.0.0.1:8770", "[::]:8770".
  const std::string& addr() const { return addr_; }

 private:
  ListeningSocket() = default;
  void close();

  std::intptr_t handle_ = -1;
  int port_ = 0;
  std::string boundHost_;
  std::string addr_;
};

}  // namespace hp::platform
