#include "qvr/data/wakeup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "qvr/base/log.h"

namespace qvr {
namespace {
const Logger logger("qvr.wakeup");

std::string canonical(const unsigned char* bytes) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}
}  // namespace

std::optional<std::string> normalise_mac(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (hex.size() != 12) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 12; i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

std::vector<std::string> local_mac_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK))
      continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    static const unsigned char zero[6] = {};
    if (ll->sll_halen != 6 || std::memcmp(ll->sll_addr, zero, 6) == 0) continue;
    std::string mac = canonical(ll->sll_addr);
    if (std::find(out.begin(), out.end(), mac) == out.end()) out.push_back(mac);
  }
  freeifaddrs(list);
  return out;
}

std::string build_magic_packet(std::string_view mac) {
  auto canon = normalise_mac(mac);
  if (!canon) throw std::invalid_argument("not a MAC address: '" + std::string(mac) + "'");
  std::string raw;
  for (size_t i = 0; i < canon->size(); i += 3)
    raw += static_cast<char>(std::stoi(canon->substr(i, 2), nullptr, 16));
  std::string packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) packet += raw;
  return packet;
}

int send_magic_packet(std::string_view mac, const std::string& broadcast) {
  const std::string packet = build_magic_packet(mac);
  int sent = 0;
  for (int port : WOL_PORTS) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    int on = 1;
    // An address that does not parse sets no errno of its own.
    errno = 0;
    bool ok = fd >= 0 && inet_pton(AF_INET, broadcast.c_str(), &to.sin_addr) == 1 &&
              ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
              ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(packet.size());
    if (!ok)
      logger.warning("wake packet to %s:%d failed: %s", broadcast.c_str(), port,
                     errno != 0 ? std::strerror(errno) : "not an IPv4 address");
    else ++sent;
    if (fd >= 0) ::close(fd);
  }
  logger.info("sent %d wake packet(s) for %s", sent, normalise_mac(mac)->c_str());
  return sent;
}

}  // namespace qvr
