/*
 * Answers address probes and forwards relay datagrams between the two endpoints bound to a slot.
 * handle sorts each datagram by its four-byte magic. A probe is answered, within a per-source
 * budget, with the token echoed and the sender's address as text. A relay datagram binds a role to
 * its first sender and passes later datagrams on to the other role. open_slot, close_slot and reap
 * manage the token-keyed slot table, and reap returns the sids of idle slots so the caller can
 * forget those calls.
 */
#include "server/relay.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "qvr/base/encoding.h"
#include "qvr/base/log.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

// Only the first four bytes are compared; the fifth element of magic is the literal's terminating
// NUL.
bool starts_with(const char* data, std::size_t size, const char (&magic)[5]) {
  return size >= 4 && std::memcmp(data, magic, 4) == 0;
}

}  // namespace

std::string endpoint_text(const asio::ip::address& address, unsigned short port) {
  asio::ip::address shown = address;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    shown = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return shown.to_string() + ":" + std::to_string(port);
}

std::string token_hex(const Token& token) {
  return hex_encode({reinterpret_cast<const char*>(token.data()), token.size()});
}

// Draws again while the token is in use, so an existing slot is never overwritten; a failing
// random source throws rather than returning a token.
Token UdpHandler::open_slot(const std::string& sid, Clock::time_point now) {
  Token token;
  do {
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1)
      throw std::runtime_error("no random bytes for a relay token");
  } while (slots_.count(token));
  Slot& slot = slots_[token];
  slot.last_activity = now;
  slot.sid = sid;
  logger.info("relay session %s allocated", token_hex(token).substr(0, 8).c_str());
  return token;
}

void UdpHandler::close_slot(const Token& token) {
  if (slots_.erase(token)) logger.info("relay session %s closed", token_hex(token).substr(0, 8).c_str());
}

std::vector<std::string> UdpHandler::reap(Clock::time_point now) {
  std::vector<std::string> sids;
  // Erasing through the returned iterator keeps the walk valid, and the sid is moved out first
  // because the slot goes with the erase.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (now - it->second.last_activity > relay_idle_) {
      logger.info("relay session %s closed", token_hex(it->first).substr(0, 8).c_str());
      sids.push_back(std::move(it->second.sid));
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  return sids;
}

void UdpHandler::handle(char* data, std::size_t size, const UdpEndpoint& from, DatagramSink& out,
                        Clock::time_point now) {
  // A probe needs the magic plus a token, and a relay datagram also needs its role byte; anything
  // shorter or with another magic is dropped without a reply.
  if (size >= 4 + TOKEN_LEN && starts_with(data, size, STUN_MAGIC)) probe(data, from, out, now);
  else if (size >= 5 + TOKEN_LEN && starts_with(data, size, RELAY_OUT)) relay(data, size, from, out, now);
}

void UdpHandler::probe(const char* data, const UdpEndpoint& from, DatagramSink& out,
                       Clock::time_point now) {
  asio::ip::address source = from.address();
  // A source over its probe budget gets no reply at all.
  if (!probes_.take(source, now)) return;
  std::string reply(STUN_REPLY, 4);
  reply.append(data + 4, TOKEN_LEN);
  reply += endpoint_text(source, from.port());
  out.send_to(from, reply.data(), reply.size());
}

void UdpHandler::relay(char* data, std::size_t size, const UdpEndpoint& from, DatagramSink& out,
                       Clock::time_point now) {
  Token token;
  std::memcpy(token.data(), data + 4, TOKEN_LEN);
  unsigned char role = static_cast<unsigned char>(data[4 + TOKEN_LEN]);
  if (role > 1) return;
  auto it = slots_.find(token);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  auto& bound = slot.role[role];
  // The first datagram for a role binds it for the life of the slot; later ones must come from
  // exactly that address and port.
  if (!bound) {
    bound = from;
    logger.info("relay session %s role %d bound to %s", token_hex(token).substr(0, 8).c_str(), role,
                endpoint_text(from.address(), from.port()).c_str());
  } else if (*bound != from) {
    if (++slot.refused <= LOGGED_RELAY_REFUSALS)
      logger.warning("refusing relay role %d for session %s from %s: that slot belongs to another address",
                     role, token_hex(token).substr(0, 8).c_str(),
                     endpoint_text(from.address(), from.port()).c_str());
    return;
  }
  // Refreshed even while the other role is still unbound, so a lone peer waiting for its partner
  // keeps the slot from being reaped.
  slot.last_activity = now;
  const auto& peer = slot.role[1 - role];
  if (!peer) return;
  // The 21-byte header becomes the 4-byte one by overwriting its tail.
  char* start = data + 4 + TOKEN_LEN + 1 - 4;
  // With the 21-byte header, start lies 17 bytes in, and a 121-byte datagram leaves as 104 bytes:
  // RELAY_IN followed by the untouched 100-byte payload.
  std::memcpy(start, RELAY_IN, 4);
  out.send_to(*peer, start, size - (TOKEN_LEN + 1));
}

}  // namespace qvr::server
