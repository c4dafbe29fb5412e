/*
 * Lists the machine's IPv4 interfaces that are up and not loopback, taken from getifaddrs, with
 * each address and netmask turned into host byte order.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "qvr/platform/netifaces.h"

namespace qvr::platform {

std::vector<Ipv4Interface> ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Entries with no address, or a non-IPv4 one, are skipped; getifaddrs gives one entry per
    // address, so an interface with two IPv4 addresses yields two results.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    auto addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    // A missing netmask counts as all ones, a /32 that covers only the address itself.
    std::uint32_t mask = it->ifa_netmask
                             ? reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr
                             : 0xFFFFFFFFu;
    out.push_back({it->ifa_name ? it->ifa_name : "", ntohl(addr), ntohl(mask)});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qvr::platform
