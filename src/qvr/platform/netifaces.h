// The machine's IPv4 interfaces, as the network stack sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvr::platform {

struct Ipv4Interface {
  std::string name;
  std::uint32_t address;  // host byte order
  std::uint32_t netmask;  // host byte order
};

// Interfaces that are up, loopback excluded.
std::vector<Ipv4Interface> ipv4_interfaces();

}  // namespace qvr::platform
