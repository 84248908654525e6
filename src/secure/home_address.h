#pragma once
// Private to the secure module: the home-network check of OutboundIP.

#include <string>

#include "core/error.h"
#include "platform/netif.h"

namespace hp::secure {

// The dotted IPv4 text when `a` is a private IPv4 address (10/8, 172.16/12, 192.168/16; an
// IPv4-mapped IPv6 address counts as its IPv4 form), else "<a> isn't a home network address".
Result<std::string> homeNetworkAddress(const platform::IPAddress& a);

}  // namespace hp::secure
