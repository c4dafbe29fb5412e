// The manager's ID: what the server registered, and winning our own ID back after the server
// handed out another.
#include "qvr/session/connection.h"

#include "qvr/base/config.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/signaling.h"
#include "qvr/net/transport.h"
#include "qvr/session/connection_detail.h"

namespace qvr {

namespace {

const Logger logger("qvr.connection");

}  // namespace

using namespace connection_detail;

// Handles the server's registration reply. If the server granted a different ID than the one this
// machine owns, the manager runs under the granted ID and keeps asking for its own. After
// reclaim_give_up seconds of such replies it adopts the granted ID instead. udp_port_ changes only
// when the reply carries an integer.
void ConnectionManager::on_registered(const Json& message) {
  if (auto it = message.find("udp_port"); it != message.end() && it->is_number_integer())
    udp_port_ = it->get<int>();
  const std::string granted = string_field(message, "id");
  const bool reassigned = message.value("reassigned", false);
  std::string owned;
  {
    std::lock_guard lock(id_mutex_);
    owned = owned_id_;
  }

  // These results are worked out under reclaim_mutex_ but acted on after it is released, because
  // schedule_reclaim and stop_reclaim lock that mutex themselves.
  bool keep_waiting = false, first_temporary = false, had_temporary = false;
  double held_for = 0;
  {
    std::lock_guard lock(reclaim_mutex_);
    // Any reply answers the outstanding reclaim request, so reclaim_loop may send its next one.
    reclaim_outstanding_ = false;
    const bool held = reassigned && !owned.empty() && granted != owned;
    const double now = monotonic_now();
    // held_since_ is set only by the first held reply, so held_for keeps growing across retries.
    // For example, with reclaim_give_up at 600 and a hold that began at 100, replies up to 699
    // keep waiting and one at 700 adopts.
    if (held && !held_since_) held_since_ = now;
    held_for = held_since_ ? now - *held_since_ : 0;
    if (held && held_for < timings_.reclaim_give_up) {
      keep_waiting = true;
      // This is true only on the first held reply, so the warning is logged once per hold. Later
      // replies just replace temporary_id_.
      first_temporary = !temporary_id_.has_value();
      temporary_id_ = granted;
    } else {
      // Remembers whether a hold just ended, so an ordinary reply carrying the own ID can announce
      // that the ID is active again.
      had_temporary = temporary_id_.has_value();
      temporary_id_.reset();
      held_since_.reset();
    }
  }

  if (keep_waiting) {
    signaling_->want_id(owned);
    if (first_temporary)
      logger.warning(
          "this machine's ID %s is still held on the server - running under %s until it is "
          "released",
          owned.c_str(), granted.c_str());
    emit id_state(QStringLiteral("held"),
                  qs("This computer's ID " + format_id(owned) +
                     " is still held by its previous connection (normal after sleep or a "
                     "network change). Taking it back automatically - usually within 2-3 "
                     "minutes."));
    schedule_reclaim();
    return;
  }
  // Reaching this point with the held condition true means held_for has reached reclaim_give_up.
  if (reassigned && !owned.empty() && granted != owned)
    logger.warning(
        "ID %s stayed taken for %d minutes - another machine really uses it; "
        "adopting %s",
        owned.c_str(), static_cast<int>(held_for / 60), granted.c_str());

  // The reclaim loop is stopped before the ID changes, so it sends no further register_now for the
  // old ID.
  stop_reclaim();
  std::string previous;
  {
    std::lock_guard lock(id_mutex_);
    previous = owned_id_;
    device_id_ = granted;
    // owned_id_ changes only when the granted ID normalizes, while device_id_ always takes the raw
    // text.
    if (auto normalized = normalize_id(granted)) owned_id_ = *normalized;
  }
  // A failed save is only logged; the new ID still takes effect for this run.
  try {
    settings_.set("my_id", granted);
    settings_.save();
  } catch (const std::exception& e) {
    logger.error("could not store this machine's ID: %s", e.what());
  }
  if (reassigned) {
    adopt_reassigned_id(granted, settings_);
    if (!previous.empty() && previous != granted)
      emit id_state(QStringLiteral("changed"),
                    qs("The ID " + format_id(previous) +
                       " is in use by another computer, so the server gave this one " +
                       format_id(granted) + ". Anyone who connects to it needs the new ID."));
  } else if (had_temporary) {
    logger.info("took this machine's ID %s back", granted.c_str());
    emit id_state(QStringLiteral("ok"),
                  qs("this computer's ID " + format_id(granted) + " is active again"));
  }
  emit registered(qs(granted), reassigned);
}


// ---- winning the own ID back -------------------------------------------------

void ConnectionManager::schedule_reclaim() {
  // reclaim_pending_ allows only one loop at a time. A finished earlier thread is joined first,
  // because assigning over a joinable std::thread calls std::terminate.
  std::lock_guard lock(reclaim_mutex_);
  if (reclaim_pending_ || stopping()) return;
  reclaim_pending_ = true;
  reclaim_cancel_ = false;
  if (reclaim_thread_.joinable()) reclaim_thread_.join();
  reclaim_thread_ = start_thread("qvr-reclaim", [this] { reclaim_loop(); });
}

void ConnectionManager::reclaim_loop() {
  // Holds reclaim_mutex_ except while it waits and while register_now runs. Each round waits
  // reclaim_interval seconds and wakes early only when cancelled. The loop ends once no temporary
  // ID is held or no own ID is known. reclaim_outstanding_ keeps at most one request awaiting its
  // reply; on_registered clears it.
  std::unique_lock lock(reclaim_mutex_);
  while (true) {
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(timings_.reclaim_interval));
    if (reclaim_wake_.wait_until(lock, due, [this] { return reclaim_cancel_; })) break;
    std::string owned;
    {
      std::lock_guard id_lock(id_mutex_);
      owned = owned_id_;
    }
    if (!temporary_id_ || owned.empty()) break;
    if (reclaim_outstanding_) continue;
    reclaim_outstanding_ = true;
    lock.unlock();
    const bool sent = signaling_->register_now(owned);
    lock.lock();
    // A request that could not be sent clears the flag, so the next round tries again.
    if (!sent) reclaim_outstanding_ = false;
  }
  reclaim_pending_ = false;
}

// Sets the cancel flag and wakes the loop, then joins it outside the lock, because the loop needs
// reclaim_mutex_ to finish. The thread is not joined when the caller is the reclaim thread itself,
// since a thread cannot join itself.
void ConnectionManager::stop_reclaim() {
  std::thread thread;
  {
    std::lock_guard lock(reclaim_mutex_);
    reclaim_cancel_ = true;
    reclaim_outstanding_ = false;
    reclaim_wake_.notify_all();
    if (reclaim_thread_.joinable() && reclaim_thread_.get_id() != std::this_thread::get_id())
      thread = std::move(reclaim_thread_);
  }
  join_thread(thread);
}

}  // namespace qvr
