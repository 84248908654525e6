/*
 * Folds the getifaddrs list, where an interface recurs for its different addresses, into one
 * record per interface name with the addresses gathered under it.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/netif.h"
#include "platform/sockets.h"

namespace hp::platform {

std::vector<NetInterface> ListInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    NetInterface* entry = nullptr;
    for (auto& e : out)
      if (e.name == it->ifa_name) entry = &e;
    if (!entry) {
      out.push_back(NetInterface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      entry = &out.back();
    }
    // An interface that yields no address here is still listed, with its addresses left empty.
    if (auto a = ipAddressOf(it->ifa_addr)) entry->addresses.push_back(*a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace hp::platform
