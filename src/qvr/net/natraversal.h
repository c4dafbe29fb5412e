// Finding a direct UDP path between two peers behind NATs: gather this side's
// candidates (local addresses and the server-observed one), then probe the
// other side's candidates at the same time as it probes ours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvr/platform/netifaces.h"

namespace qvr {

inline constexpr double PROBE_INTERVAL = 0.12;
inline constexpr double STUN_WAIT = 1.2;
inline constexpr double STUN_REPEAT = 0.25;
inline constexpr double QUIET_END = 0.6;
// Once both directions are proven, how long this side keeps answering so the
// other side gets its acknowledgement too.
inline constexpr double ACKED_LINGER = 0.3;
inline constexpr size_t MAX_CANDIDATES = 12;
inline constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

inline constexpr unsigned char PUNCH = 0x20;
inline constexpr unsigned char PUNCH_ACK = 0x21;

struct PeerAddress {
  std::string host;  // dotted IPv4
  int port = 0;
  bool operator==(const PeerAddress&) const = default;
};

// "address:port" split at the last colon; nothing when it does not split so.
std::optional<PeerAddress> parse_candidate(std::string_view candidate);
// Up interfaces' IPv4 addresses, loopback excluded.
std::vector<std::string> local_ipv4_addresses();
// Whether probing the address could reach a peer rather than a bystander:
// literal, public or inside one of this machine's own private networks.
bool is_probeable(std::string_view host, int port);
// The same judgement against a given list of this machine's interfaces.
bool is_probeable(std::string_view host, int port,
                  const std::vector<platform::Ipv4Interface>& interfaces);

class Connector {
 public:
  Connector();
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  int port() const { return port_; }
  int sock() const { return fd_; }
  const std::optional<std::string>& reflexive() const { return reflexive_; }

  std::vector<std::string> gather(const std::string& server_host, int server_udp,
                                  std::string_view token);
  std::vector<PeerAddress> acceptable_targets(const std::vector<std::string>& remote) const;
  std::optional<PeerAddress> punch(const std::vector<std::string>& remote,
                                   std::string_view session_token, double timeout);
  void drain(double seconds = 0.15);
  // Hands the socket over for good: the connector never touches it again.
  int release_socket();
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::optional<std::string> reflexive_;
};

}  // namespace qvr
