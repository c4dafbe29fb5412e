// The rendezvous server's limits and its token-bucket budget.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace qvr::server {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_FRAME = 65536;
// No signaling message needs more values than this (a candidate list holds a
// handful); a frame of thousands of members is dropped before it is parsed.
inline constexpr int MAX_MESSAGE_VALUES = 256;
// An honest message is a few hundred bytes. Frames above LARGE_FRAME bytes,
// from all connections together, are read at LARGE_FRAME_RATE bytes a second
// (after a burst): however many connections send them, and however fast each
// may, they take a bounded share of the one thread.
inline constexpr std::size_t LARGE_FRAME = 4096;
inline constexpr double LARGE_FRAME_RATE = 16.0 * 1024 * 1024;
inline constexpr double LARGE_FRAME_BURST = 1024.0 * 1024;
inline constexpr int MAX_CONNECTIONS_PER_IP = 20;
inline constexpr std::size_t MAX_SESSIONS_TOTAL = 500;
inline constexpr int MAX_SESSIONS_PER_CLIENT = 8;
inline constexpr double PENDING_SESSION_TTL = 120.0;
inline constexpr double MESSAGES_PER_SECOND = 20.0;
inline constexpr double MESSAGE_BURST = 60.0;
inline constexpr double IDLE_TIMEOUT = 180.0;
inline constexpr double STALE_HOLDER_SECONDS = 45.0;
inline constexpr double PROBE_RATE = 5.0;
inline constexpr double PROBE_BURST = 20.0;
inline constexpr std::size_t MAX_PROBE_SOURCES = 4096;
inline constexpr double RELAY_IDLE_TIMEOUT = 300.0;
inline constexpr double REAPER_PERIOD = 30.0;
inline constexpr double HANDSHAKE_TIMEOUT = 10.0;
// A client that stops reading while messages for it keep coming must not
// make the server hold them for ever; no honest exchange comes near this.
inline constexpr std::size_t MAX_PENDING_OUTPUT = 1 << 20;
inline constexpr int LOGGED_RELAY_REFUSALS = 5;

// Every accepted connection costs a TLS handshake on the one thread. A source
// may open CONNECT_RATE a second, and a whole NAT's worth at once.
inline constexpr double CONNECT_RATE = 5.0;
inline constexpr double CONNECT_BURST = MAX_CONNECTIONS_PER_IP;
inline constexpr std::size_t MAX_CONNECT_SOURCES = 4096;
// Until it registers a connection has shown nothing; at most this many may
// wait at once. An honest client registers within a round trip of its
// handshake, so one that has waited UNREGISTERED_GRACE makes room for a newcomer.
inline constexpr std::size_t MAX_UNREGISTERED = 256;
inline constexpr double UNREGISTERED_GRACE = 2.0;
// Refused connections are logged in full once per kind and interval, and
// counted otherwise.
inline constexpr double REFUSAL_LOG_INTERVAL = 10.0;

// Device IDs bound to device keys. A binding lasts, so making them is
// budgeted: a device binds once, a NAT full of new devices at once.
inline constexpr std::size_t MAX_BOUND_IDS = 100000;
inline constexpr double BIND_RATE = 1.0 / 60.0;
inline constexpr double BIND_BURST = 20.0;
inline constexpr std::size_t MAX_BIND_SOURCES = 4096;
inline constexpr int MAX_BINDS_PER_CONNECTION = 1;
// Far above MAX_BOUND_IDS lines; a larger file is not one this server wrote.
inline constexpr std::uintmax_t MAX_BINDING_FILE = 16u << 20;
// Bindings reach the disk at most this often, so a burst of them is one write.
inline constexpr double BINDING_WRITE_PERIOD = 1.0;

// Devices on other nodes whose node this one remembers (about 100 bytes each).
inline constexpr std::size_t MAX_REMEMBERED_NODES = 65536;

inline constexpr char STUN_MAGIC[] = "QVR?";
inline constexpr char STUN_REPLY[] = "QVR!";
inline constexpr char RELAY_OUT[] = "QVRR";
inline constexpr char RELAY_IN[] = "QVRP";
inline constexpr std::size_t TOKEN_LEN = 16;

// Token bucket: starts full; each request first earns the tokens of the
// time since the previous one, then spends one if it can.
class RateBudget {
 public:
  RateBudget(double rate, double capacity, Clock::time_point now = Clock::now())
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

  bool take(Clock::time_point now = Clock::now()) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(capacity_, tokens_ + std::max(0.0, elapsed) * rate_);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double rate_;
  double capacity_;
  double tokens_;
  Clock::time_point last_;
};

// Hands out an amount at a steady rate after a burst, as waits: what is
// asked for beyond the burst is granted when the rate has earned it, and the
// waits of several requests add up in the order they came.
class Pacer {
 public:
  Pacer(double rate, double capacity, Clock::time_point now = Clock::now())
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

  Clock::duration reserve(double amount, Clock::time_point now = Clock::now()) {
    if (now > last_) {
      tokens_ =
          std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
      last_ = now;
    }
    tokens_ -= amount;
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-tokens_ / rate_));
  }

 private:
  double rate_;
  double capacity_;
  double tokens_;
  Clock::time_point last_;
};

// What the budgets of connections and bindings are kept by: an IPv4 address,
// or the /64 network of an IPv6 one, since one subscriber holds a whole /64.
inline asio::ip::address budget_source(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// One budget per source address, for at most `limit` sources: a new source
// beyond that first forgets the older half (by first appearance), so a flood
// of fresh addresses costs one sweep per limit / 2 of them, not one each.
class SourceBudgets {
 public:
  SourceBudgets(double rate, double capacity, std::size_t limit)
      : rate_(rate), capacity_(capacity), limit_(limit) {}

  bool take(const asio::ip::address& source, Clock::time_point now = Clock::now()) {
    auto it = budgets_.find(source);
    if (it == budgets_.end()) {
      if (budgets_.size() >= limit_) {
        for (std::size_t i = 0; i < limit_ / 2 && !order_.empty(); ++i) {
          budgets_.erase(order_.front());
          order_.pop_front();
        }
      }
      it = budgets_.emplace(source, RateBudget(rate_, capacity_, now)).first;
      order_.push_back(source);
    }
    return it->second.take(now);
  }

  std::size_t size() const { return budgets_.size(); }

 private:
  double rate_;
  double capacity_;
  std::size_t limit_;
  std::unordered_map<asio::ip::address, RateBudget> budgets_;
  std::deque<asio::ip::address> order_;  // by first appearance
};

inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace qvr::server
