#pragma once
// Which of this machine's addresses traffic to a given address would leave from.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/netif.h"

namespace hp::platform {

// The local address the system picks for sending to `to` on UDP `port`, as the routing
// table decides it. No packet is sent. Fails when there is no route.
Result<IPAddress> SourceAddressToward(const IPAddress& to, std::uint16_t port);

// "192.168.1.20", "fe80::1".
std::string FormatIPAddress(const IPAddress& a);

}  // namespace hp::platform
