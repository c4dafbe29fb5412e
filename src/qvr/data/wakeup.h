// Wake-on-LAN: magic packets for machines on this local network, and this
// machine's own adapter addresses to write down for later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvr {

inline constexpr int WOL_PORTS[] = {9, 7};

// "00:11:22:33:44:55" from any spelling with exactly 12 hex digits.
std::optional<std::string> normalise_mac(std::string_view text);
std::vector<std::string> local_mac_addresses();
// Throws std::invalid_argument "not a MAC address: '...'".
std::string build_magic_packet(std::string_view mac);
// How many datagrams went out (0 to 2).
int send_magic_packet(std::string_view mac, const std::string& broadcast = "255.255.255.255");

}  // namespace qvr
