// The UDP side of the rendezvous server: address discovery (a probe is
// answered with the address it came from) and the relay, which forwards a
// pair of peers' sealed datagrams without looking inside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "server/limits.h"

namespace qvr::server {

using UdpEndpoint = asio::ip::udp::endpoint;
using Token = std::array<unsigned char, TOKEN_LEN>;

// Where forwarded datagrams and probe replies go.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void send_to(const UdpEndpoint& to, const char* data, std::size_t size) = 0;
};

// "192.0.2.7:5000"; an IPv4-mapped IPv6 address is shown as IPv4.
std::string endpoint_text(const asio::ip::address& address, unsigned short port);
std::string token_hex(const Token& token);

struct TokenHash {
  std::size_t operator()(const Token& t) const noexcept {
    // Tokens are drawn at random by the server; a datagram can only look one up.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | t[i];
    return h;
  }
};

class UdpHandler {
 public:
  explicit UdpHandler(double relay_idle_timeout = RELAY_IDLE_TIMEOUT)
      : relay_idle_(seconds(relay_idle_timeout)) {}

  // Opens a relay slot for the call sid and gives its fresh random token.
  Token open_slot(const std::string& sid, Clock::time_point now = Clock::now());
  void close_slot(const Token& token);
  // Closes the slots idle for longer than the relay time-out; gives the sids
  // of their calls.
  std::vector<std::string> reap(Clock::time_point now = Clock::now());

  // One datagram as received; the buffer may be rewritten in place so that
  // a forwarded payload goes out without a copy.
  void handle(char* data, std::size_t size, const UdpEndpoint& from, DatagramSink& out,
              Clock::time_point now = Clock::now());

  std::size_t slot_count() const { return slots_.size(); }
  std::size_t probe_sources() const { return probes_.size(); }

 private:
  struct Slot {
    std::array<std::optional<UdpEndpoint>, 2> role;
    Clock::time_point last_activity;
    std::uint64_t refused = 0;
    std::string sid;
  };

  void probe(const char* data, const UdpEndpoint& from, DatagramSink& out, Clock::time_point now);
  void relay(char* data, std::size_t size, const UdpEndpoint& from, DatagramSink& out,
             Clock::time_point now);

  Clock::duration relay_idle_;
  std::unordered_map<Token, Slot, TokenHash> slots_;
  SourceBudgets probes_{PROBE_RATE, PROBE_BURST, MAX_PROBE_SOURCES};
};

}  // namespace qvr::server
