/*
 * Decides whether a new signaling connection is taken on, using three checks in order: the open
 * count for its address, the cap on connections that have not registered, and the connection
 * budget for its source. An admitted connection gets a ticket, counts against its address, and
 * waits in the unregistered map until registered() or ended() removes it. When that map is full
 * but its oldest entry has outlived the grace period, the oldest entry is handed back in the
 * verdict for the caller to close. RefusalLog lets the first refusal of each kind through and
 * counts the rest for a summary.
 */
#include "server/admission.h"

namespace qvr::server {

Admission::Verdict Admission::admit(const asio::ip::address& address, Clock::time_point now) {
  Verdict verdict;
  auto open = per_address_.find(address);
  if (open != per_address_.end() && open->second >= limits_.per_address) {
    verdict.refused = Refusal::address_full;
    return verdict;
  }
  // A full waiting room of young connections turns the newcomer away before
  // it spends its budget, so a client that tries again is not punished twice.
  const bool full = unregistered_.size() >= limits_.unregistered;
  // When the cap is zero, the map is empty yet full, so every newcomer is refused here.
  if (full &&
      (unregistered_.empty() || now - unregistered_.begin()->second < seconds(limits_.grace))) {
    verdict.refused = Refusal::unregistered_full;
    return verdict;
  }
  // The budget is taken only after both cheaper checks pass and before any state changes, so a
  // refusal here leaves the maps untouched.
  if (!budgets_.take(budget_source(address), now)) {
    verdict.refused = Refusal::too_fast;
    return verdict;
  }
  // The oldest ticket, which is the map's first entry, is evicted only now that the newcomer is
  // sure to be admitted.
  if (full) {
    verdict.evict = unregistered_.begin()->first;
    unregistered_.erase(unregistered_.begin());
  }
  verdict.ticket = next_ticket_++;
  ++per_address_[address];
  unregistered_.emplace(verdict.ticket, now);
  return verdict;
}

void Admission::registered(std::uint64_t ticket) { unregistered_.erase(ticket); }

void Admission::ended(std::uint64_t ticket, const asio::ip::address& address) {
  unregistered_.erase(ticket);
  auto open = per_address_.find(address);
  // The entry is dropped at zero, so counts() lists only addresses that still have something open.
  if (open != per_address_.end() && --open->second <= 0) per_address_.erase(open);
}

int Admission::open_from(const asio::ip::address& address) const {
  auto open = per_address_.find(address);
  return open == per_address_.end() ? 0 : open->second;
}

bool RefusalLog::note(Refusal kind) {
  auto k = static_cast<std::size_t>(kind);
  // The assignment yields true for the first refusal of a kind; later ones return false and are
  // only counted.
  if (!shown_[k]) return shown_[k] = true;
  ++counted_[k];
  return false;
}

std::optional<std::string> RefusalLog::summary() {
  static constexpr const char* WHAT[REFUSAL_KINDS] = {
      "from an address at its connection limit", "opened too fast",
      "while too many connections had not registered", "closed unregistered to make room"};
  std::string text;
  for (std::size_t k = 0; k < REFUSAL_KINDS; ++k) {
    if (counted_[k] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(counted_[k]) + " " + WHAT[k];
  }
  shown_ = {};
  counted_ = {};
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::pair<std::string, int>> Admission::counts() const {
  std::vector<std::pair<std::string, int>> out;
  out.reserve(per_address_.size());
  for (const auto& [address, count] : per_address_) out.emplace_back(address_key(address), count);
  return out;
}

}  // namespace qvr::server
