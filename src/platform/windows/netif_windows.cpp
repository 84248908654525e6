// The adapters as the IP helper lists them; an adapter's friendly name ("Ethernet",
// "Wi-Fi") is its name here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/netif.h"
#include "platform/sockets.h"
#include "platform/windows/win.h"

namespace hp::platform {

std::vector<NetInterface> ListInterfaces() {
  std::vector<NetInterface> out;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call; a few rounds settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface e;
    e.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    e.up = a->OperStatus == IfOperStatusUp;
    e.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (auto ip = ipAddressOf(u->Address.lpSockaddr)) e.addresses.push_back(*ip);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace hp::platform
