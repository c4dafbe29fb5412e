// Addresses, the UDP socket a Link runs on, and the two encapsulations of
// its datagrams: direct, or wrapped for the rendezvous server's relay.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "qvr/base/log.h"
#include "qvr/net/transport.h"

namespace qvr {
namespace {

const Logger logger("qvr.transport");

// Every datagram sent to the relay starts with this prefix, which relay_header writes.
constexpr std::string_view RELAY_OUT = "QVRR";
// The relay's datagrams must start with this prefix; RelayEncap::unwrap strips it.
constexpr std::string_view RELAY_IN = "QVRP";
// The token field has a fixed size, so the header is always 4 + 16 + 1 = 21 bytes.
constexpr std::size_t RELAY_TOKEN_LEN = 16;

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view host_port) {
  // The last colon splits host from port; a colon at position 0 means an empty host. For example,
  // "example.org:7000" gives host "example.org" and port "7000".
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string host(host_port.substr(0, colon));
  const std::string port_text(host_port.substr(colon + 1));
  // Five digits at most keeps stoi from overflowing and also rejects signs and spaces. "99999"
  // passes here but fails the range check below, and so does "0".
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(port_text);
  if (port < 1 || port > 65535) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // The hints limit resolution to IPv4, and the host may be a name or a dotted address. Only the
  // first result is used.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  Endpoint e;
  // ip stays in network byte order, as in s_addr, while port is kept in host order.
  e.ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  e.port = static_cast<std::uint16_t>(port);
  freeaddrinfo(found);
  return e;
}

Endpoint Endpoint::from_sockaddr(const sockaddr_in& sa) {
  // Only the port is converted; ip keeps network order, matching parse.
  return Endpoint{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

sockaddr_in Endpoint::to_sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(port);
  return sa;
}

std::string Endpoint::to_string() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-move check stops it from closing the descriptor it would then keep.
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UdpSocket UdpSocket::bind(std::string_view host, std::uint16_t port) {
  // The socket object owns the descriptor at once, so the throws below close it. SOCK_CLOEXEC
  // keeps the descriptor out of programs this process execs.
  UdpSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The host must be a dotted IPv4 literal; unlike Endpoint::parse, no name is resolved.
  if (inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(), "bad IPv4 address");
  }
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  return sock;
}

Endpoint UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // After binding to port 0, this reports the port the kernel picked.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return Endpoint::from_sockaddr(sa);
}

bool UdpSocket::send_to(const Endpoint& to, std::string_view datagram) const {
  const sockaddr_in sa = to.to_sockaddr();
  // MSG_NOSIGNAL suppresses SIGPIPE. The result is false when sendto fails, with errno left as
  // sendto set it.
  return ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&sa), sizeof sa) >= 0;
}

std::pair<int, int> raise_socket_buffers(int fd, int bytes) {
  // The kernel doubles what it is asked for and caps the plain request at
  // net.core.[rw]mem_max; the forcing variants pass the cap where the
  // process is privileged.
  for (auto [opt, force] : {std::pair{SO_SNDBUF, SO_SNDBUFFORCE}, {SO_RCVBUF, SO_RCVBUFFORCE}}) {
    int have = 0;
    socklen_t len = sizeof have;
    getsockopt(fd, SOL_SOCKET, opt, &have, &len);
    // A buffer already at least `bytes` is left alone, so this never shrinks one.
    if (have >= bytes) continue;
    // The forcing option is tried first. When it fails, as it does without privilege, the plain
    // request is made, which the cap may cut down.
    if (setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0) {
      setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
    }
  }
  // The values read back are what the kernel applied, doubled and possibly capped, not what was
  // asked for.
  int snd = 0, rcv = 0;
  socklen_t len = sizeof snd;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
  len = sizeof rcv;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  logger.info("socket buffers: send %d bytes, receive %d bytes", snd, rcv);
  return {snd, rcv};
}

std::optional<std::string_view> DirectEncap::unwrap(const Endpoint& from,
                                                    std::string_view datagram) const {
  // Only datagrams from this encapsulation's own address are accepted, and they pass through
  // unchanged.
  if (!(from == addr())) return std::nullopt;
  return datagram;
}

namespace {
std::string relay_header(std::string_view token, std::uint8_t role) {
  std::string header(RELAY_OUT);
  // The token is truncated or padded with NUL bytes to 16, so a 10-byte token gains 6 zero bytes.
  std::string t(token.substr(0, RELAY_TOKEN_LEN));
  t.resize(RELAY_TOKEN_LEN, '\0');
  header += t;
  header.push_back(static_cast<char>(role));
  return header;
}
}  // namespace

// The header is built once here and handed to the Encap base along with the relay's address.
RelayEncap::RelayEncap(Endpoint relay, std::string_view session_token, std::uint8_t role)
    : Encap(relay, relay_header(session_token, role)) {}

std::optional<std::string_view> RelayEncap::unwrap(const Endpoint& from,
                                                   std::string_view datagram) const {
  // The datagram must come from the relay and carry RELAY_IN; the payload is what follows those 4
  // bytes.
  if (!(from == addr()) || !datagram.starts_with(RELAY_IN)) return std::nullopt;
  return datagram.substr(RELAY_IN.size());
}

}  // namespace qvr
