/*
 * Merges the system's per-address interface list into one entry per name, and parses IP text into
 * the same address type, both keeping the bytes in network order.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/netif.h"

namespace hp::platform {

std::vector<NetInterface> ListInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    NetInterface* entry = nullptr;
    // getifaddrs gives a node per address, so an interface with an IPv4 and an IPv6 address comes
    // up at least twice and must share one entry.
    for (auto& e : out)
      if (e.name == it->ifa_name) entry = &e;
    if (!entry) {
      out.push_back(NetInterface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      entry = &out.back();
    }
    // An interface without an address stays listed, with its addresses empty.
    if (!it->ifa_addr) continue;
    IPAddress a;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    entry->addresses.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view may lack.
  const std::string s(text);
  IPAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace hp::platform
