/*
 * Finds a direct UDP path between two peers over one bound socket. gather lists this machine's
 * IPv4 addresses plus the address a server reflects back for this socket. punch filters the peer's
 * candidates, sends tagged probes to each and answers every probe. The first address heard from
 * becomes the winner, and punch lingers briefly after the winner's acknowledgement so the peer
 * gets its own. drain empties leftover datagrams. release_socket hands the descriptor to the
 * caller, after which close does nothing. Filtering refuses loopback, multicast and similar
 * ranges, and it admits non-routable addresses only on a /24 shared with a local non-routable
 * interface.
 */
#include "qvr/net/natraversal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <stdexcept>

#include "qvr/base/log.h"
#include "qvr/net/transport.h"
#include "qvr/platform/netifaces.h"

namespace qvr {
namespace {

const Logger logger("qvr.nat");
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The result is in host byte order so the range tests can use plain shifts; the copy gives
// inet_pton a terminated string.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  in_addr addr{};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool in_net(std::uint32_t addr, std::uint32_t net, int bits) {
  // bits 0 gives a zero mask without a 32-bit shift; bits 24 gives 0xFFFFFF00.
  std::uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  return (addr & mask) == (net & mask);
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  // Packs a dotted quad in host order: ip(192, 168, 1, 2) is 0xC0A80102.
  return (static_cast<std::uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

// Ranges that are never a peer: loopback, unspecified, link-local, multicast, reserved.
bool never_a_peer(std::uint32_t a) {
  return in_net(a, ip(127, 0, 0, 0), 8) || in_net(a, ip(0, 0, 0, 0), 8) ||
         in_net(a, ip(169, 254, 0, 0), 16) || in_net(a, ip(224, 0, 0, 0), 4) ||
         in_net(a, ip(240, 0, 0, 0), 4);
}

// Not routable on the Internet: private, shared, documentation and
// benchmarking ranges. A peer there can only be on one of our own networks.
bool not_routable(std::uint32_t a) {
  return in_net(a, ip(10, 0, 0, 0), 8) || in_net(a, ip(172, 16, 0, 0), 12) ||
         in_net(a, ip(192, 168, 0, 0), 16) || in_net(a, ip(100, 64, 0, 0), 10) ||
         in_net(a, ip(192, 0, 0, 0), 24) || in_net(a, ip(192, 0, 2, 0), 24) ||
         in_net(a, ip(198, 18, 0, 0), 15) || in_net(a, ip(198, 51, 100, 0), 24) ||
         in_net(a, ip(203, 0, 113, 0), 24);
}

sockaddr_in to_sockaddr(std::uint32_t host_order, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(host_order);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

PeerAddress from_sockaddr(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return {text, ntohs(sa.sin_port)};
}

void send_to(int fd, const std::string& packet, const sockaddr_in& to) {
  // Send errors are not worth a call: the next round sends again.
  ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// One datagram or nothing within the wait; -1 on a socket error.
int receive(int fd, char* buf, size_t size, double wait, sockaddr_in& from) {
  pollfd p{fd, POLLIN, 0};
  // The wait in seconds is truncated to milliseconds, so a wait under 1 ms polls without blocking.
  int ready = ::poll(&p, 1, static_cast<int>(wait * 1000));
  // An interrupted poll counts as a quiet wait, and callers' loops simply go round again.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  return static_cast<int>(n) + 1;  // +1 so an empty datagram still counts as one
}

std::string token16(std::string_view token) {
  // The tag is the token's first 16 bytes, padded with zero bytes when shorter, so every packet
  // carries exactly 16 tag bytes.
  std::string t(token.substr(0, 16));
  t.resize(16, '\0');
  return t;
}

}  // namespace

std::optional<PeerAddress> parse_candidate(std::string_view candidate) {
  auto colon = candidate.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port_text = candidate.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // An empty port or trailing characters such as "40000x" are refused.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  return PeerAddress{std::string(candidate.substr(0, colon)), port};
}

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  for (const auto& iface : platform::ipv4_interfaces()) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{htonl(iface.address)};
    inet_ntop(AF_INET, &a, text, sizeof text);
    // Loopback is skipped, and an address on several interfaces is kept once, in first-seen order.
    if (std::string(text).starts_with("127.")) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

bool is_probeable(std::string_view host, int port) {
  return is_probeable(host, port, platform::ipv4_interfaces());
}

bool is_probeable(std::string_view host, int port,
                  const std::vector<platform::Ipv4Interface>& interfaces) {
  if (port < 1 || port > 65535) return false;
  auto addr = parse_ipv4(host);
  if (!addr || never_a_peer(*addr)) return false;
  if (!not_routable(*addr)) return true;
  for (const auto& iface : interfaces)
    if (not_routable(iface.address) && in_net(*addr, iface.address, 24)) return true;
  return false;
}

Connector::Connector() {
  // SOCK_CLOEXEC keeps the socket out of child processes.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot open a UDP socket");
  // No SO_REUSEADDR: it would let another local account bind this port too
  // and read or inject the Link's datagrams.
  raise_socket_buffers(fd_, SOCKET_BUFFER_BYTES);
  // Port 0 lets the system choose a free port, read back into port_ below.
  sockaddr_in any = to_sockaddr(INADDR_ANY, 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind a UDP socket");
  }
  // A 200 ms limit on blocking receives; receive() itself polls before reading.
  timeval tv{0, 200'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
}

Connector::~Connector() { close(); }

void Connector::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Connector::release_socket() { return std::exchange(fd_, -1); }

std::vector<std::string> Connector::gather(const std::string& server_host, int server_udp,
                                           std::string_view token) {
  std::vector<std::string> candidates;
  for (const auto& a : local_ipv4_addresses()) candidates.push_back(a + ":" + std::to_string(port_));

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Without a valid server port or a resolvable host, only local candidates are returned; the
  // first resolved address is used.
  if (server_udp <= 0 || server_udp > 65535 ||
      getaddrinfo(server_host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return candidates;
  sockaddr_in server = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  server.sin_port = htons(static_cast<std::uint16_t>(server_udp));

  // The request is "QVR?" plus the tag. A reply counts only from the server's exact address and
  // port, starting "QVR!" plus the same tag; its remaining bytes become the reflexive candidate.
  const std::string tag = token16(token);
  const std::string request = "QVR?" + tag;
  auto start = Clock::now();
  double last_sent = -1;
  char buf[2048];
  while (since(start) < STUN_WAIT) {
    // Resends every STUN_REPEAT seconds until STUN_WAIT, waiting at most 0.2 s per receive so
    // resends stay on time.
    if (last_sent < 0 || since(start) - last_sent >= STUN_REPEAT) {
      send_to(fd_, request, server);
      last_sent = since(start);
    }
    sockaddr_in from{};
    int got = receive(fd_, buf, sizeof buf, std::min(0.2, STUN_REPEAT), from);
    // A socket error ends the wait early; the local candidates are still returned.
    if (got < 0) break;
    if (got == 0) continue;
    std::string_view reply(buf, static_cast<size_t>(got - 1));
    if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port ||
        reply.size() < 20 || reply.substr(0, 4) != "QVR!" || reply.substr(4, 16) != tag)
      continue;
    QByteArray rest(reply.data() + 20, static_cast<qsizetype>(reply.size() - 20));
    reflexive_ = QString::fromUtf8(rest).toStdString();
    break;
  }
  if (!reflexive_) {
    logger.info("no STUN reply from %s:%d - relying on local candidates", server_host.c_str(),
                server_udp);
  } else if (std::find(candidates.begin(), candidates.end(), *reflexive_) == candidates.end()) {
    candidates.push_back(*reflexive_);
  }
  return candidates;
}

std::vector<PeerAddress> Connector::acceptable_targets(const std::vector<std::string>& remote) const {
  std::vector<PeerAddress> out;
  // Keeps order; unparseable entries are dropped without a log, duplicates kept once, and at most
  // MAX_CANDIDATES kept.
  for (const auto& candidate : remote) {
    auto parsed = parse_candidate(candidate);
    if (!parsed) continue;
    if (!is_probeable(parsed->host, parsed->port)) {
      logger.info("ignoring candidate %s:%d - not a plausible peer address", parsed->host.c_str(),
                  parsed->port);
      continue;
    }
    if (std::find(out.begin(), out.end(), *parsed) != out.end()) continue;
    out.push_back(*parsed);
    if (out.size() == MAX_CANDIDATES) {
      logger.info("ignoring further candidates beyond %zu", MAX_CANDIDATES);
      break;
    }
  }
  return out;
}

std::optional<PeerAddress> Connector::punch(const std::vector<std::string>& remote,
                                            std::string_view session_token, double timeout) {
  const auto targets = acceptable_targets(remote);
  if (targets.empty()) return std::nullopt;
  std::vector<sockaddr_in> to;
  // parse_ipv4 succeeds here because is_probeable already parsed each host.
  for (const auto& t : targets) to.push_back(to_sockaddr(*parse_ipv4(t.host), t.port));

  const std::string tag = token16(session_token);
  // Probe and acknowledgement are one kind byte plus the 16-byte tag; packets with another tag are
  // ignored.
  const std::string probe = std::string(1, static_cast<char>(PUNCH)) + tag;
  const std::string ack = std::string(1, static_cast<char>(PUNCH_ACK)) + tag;
  auto start = Clock::now();
  double last_round = -1;
  std::optional<sockaddr_in> winner;
  std::optional<double> acked_at;  // when the winner's acknowledgement arrived
  auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  };
  char buf[2048];
  while (since(start) < timeout) {
    // Once the winner has acknowledged, the loop stays ACKED_LINGER longer so our own
    // acknowledgements reach the peer.
    if (acked_at && since(start) - *acked_at >= ACKED_LINGER) break;
    if (last_round < 0 || since(start) - last_round >= PROBE_INTERVAL) {
      for (const auto& t : to) send_to(fd_, probe, t);
      // Each round acknowledges the winner again, in case earlier acknowledgements were lost.
      if (winner) send_to(fd_, ack, *winner);
      last_round = since(start);
    }
    // A quiet wait must not outlast the linger or the deadline: the side
    // acknowledged first would otherwise keep the call waiting up to 0.2 s
    // longer, after the other side has already stopped answering.
    double wait = std::min(0.2, timeout - since(start));
    if (acked_at) wait = std::min(wait, *acked_at + ACKED_LINGER - since(start));
    sockaddr_in from{};
    int got = receive(fd_, buf, sizeof buf, std::max(0.0, wait), from);
    // A socket error gives up, even when a winner was already found.
    if (got < 0) return std::nullopt;
    if (got == 0) {
      // With a winner and no traffic after QUIET_END, the loop ends without waiting for an
      // acknowledgement.
      if (winner && since(start) > QUIET_END) break;
      continue;
    }
    std::string_view packet(buf, static_cast<size_t>(got - 1));
    if (packet.size() < 17 || packet.substr(1, 16) != tag) continue;
    const auto kind = static_cast<unsigned char>(packet[0]);
    if (kind == PUNCH) {
      // Every probe is answered, not only the winner's, so the peer can settle on whichever of our
      // addresses it heard first.
      send_to(fd_, ack, from);
      if (!winner) {
        // The first address heard from wins; later ones are answered but never replace it.
        winner = from;
        logger.info("hole punched to %s:%d", from_sockaddr(from).host.c_str(), from_sockaddr(from).port);
      }
    } else if (kind == PUNCH_ACK) {
      if (!winner) {
        winner = from;
        logger.info("hole punched to %s:%d (ack)", from_sockaddr(from).host.c_str(),
                    from_sockaddr(from).port);
      }
      // Only an acknowledgement from the winner's exact address and port starts the linger.
      if (same(from, *winner) && !acked_at) acked_at = since(start);
    }
  }
  if (!winner) return std::nullopt;
  return from_sockaddr(*winner);
}

void Connector::drain(double seconds) {
  auto start = Clock::now();
  char buf[2048];
  while (since(start) < seconds) {
    sockaddr_in from{};
    // Returns at the first quiet wait or socket error; otherwise stops once `seconds` have passed.
    if (receive(fd_, buf, sizeof buf, std::min(0.2, seconds - since(start)), from) <= 0) return;
  }
}

}  // namespace qvr
