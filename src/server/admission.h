// Which signaling connections the server takes on: at most 20 open from one
// address, new ones at a budgeted rate per source, and a bounded number that
// have not registered yet. Refusals are counted, and logged in full only once
// per kind and interval, so a flood of them cannot flood the log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "server/limits.h"

namespace qvr::server {

struct AdmissionLimits {
  int per_address = MAX_CONNECTIONS_PER_IP;
  double rate = CONNECT_RATE;
  double burst = CONNECT_BURST;
  std::size_t unregistered = MAX_UNREGISTERED;
  double grace = UNREGISTERED_GRACE;
};

// How an address is named where nodes share their counts.
inline std::string address_key(const asio::ip::address& address) { return address.to_string(); }

// Why a connection was turned away (or, for `evicted`, closed to make room).
enum class Refusal { address_full, too_fast, unregistered_full, evicted };
inline constexpr std::size_t REFUSAL_KINDS = 4;

class Admission {
 public:
  explicit Admission(AdmissionLimits limits = {}) : limits_(limits) {}

  struct Verdict {
    std::optional<Refusal> refused;  // none: admitted under `ticket`
    std::uint64_t ticket = 0;
    std::optional<std::uint64_t> evict;  // an unregistered connection to close for it
  };
  Verdict admit(const asio::ip::address& address, Clock::time_point now = Clock::now());
  // The connection registered: it no longer counts against the unregistered cap.
  void registered(std::uint64_t ticket);
  void ended(std::uint64_t ticket, const asio::ip::address& address);

  int open_from(const asio::ip::address& address) const;
  // Open connections by source address, as address_key names them.
  std::vector<std::pair<std::string, int>> counts() const;
  std::size_t unregistered() const { return unregistered_.size(); }

 private:
  AdmissionLimits limits_;
  std::unordered_map<asio::ip::address, int> per_address_;
  SourceBudgets budgets_{limits_.rate, limits_.burst, MAX_CONNECT_SOURCES};
  // Tickets grow with every admission, so the first entry is the oldest.
  std::map<std::uint64_t, Clock::time_point> unregistered_;
  std::uint64_t next_ticket_ = 1;
};

class RefusalLog {
 public:
  // True when this is the first refusal of its kind since the last summary:
  // the caller logs it in full, and the others only appear in the summary.
  bool note(Refusal kind);
  // "3 from an address at its limit, 1 opened too fast" for the refusals
  // that were only counted since the last call, or nothing; starts anew.
  std::optional<std::string> summary();

 private:
  std::array<bool, REFUSAL_KINDS> shown_{};
  std::array<std::uint64_t, REFUSAL_KINDS> counted_{};
};

}  // namespace qvr::server
