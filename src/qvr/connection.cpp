/*
 * Connects the signaling client to remote-desktop calls. Signaling events arrive in on_event,
 * which handles registration and incoming calls itself and files every other event into per-call
 * reply slots plus one shared slot; worker threads block in wait_for on these slots. Outgoing
 * calls (connect_to, viewer_worker) and accepted incoming calls (accept_incoming, host_worker) run
 * on spawned threads: they gather candidates, try a punched direct Link, fall back to the relay,
 * and hand the Link to a session that adopt_session moves to the application's thread. While the
 * server holds this machine's ID, a reclaim thread keeps asking for it back. Shared state is split
 * across separate mutexes for sessions, calls, slots, the ID and reclaiming.
 */
#include "qvr/connection.h"

#include <QCoreApplication>
#include <QThread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "qvr/config.h"
#include "qvr/host_session.h"
#include "qvr/identity.h"
#include "qvr/log.h"
#include "qvr/natraversal.h"
#include "qvr/signaling.h"
#include "qvr/threads.h"
#include "qvr/tlsutil.h"
#include "qvr/transport.h"
#include "qvr/twofactor.h"
#include "qvr/viewer_session.h"

namespace qvr {

namespace {

const Logger logger("qvr.connection");

// Upper bound on the messages a slot keeps: on_event drops the oldest past this count, so a slot
// that nobody waits on cannot grow without limit.
constexpr size_t SLOT_KEEP = 50;
// Key of the slot that receives every event reaching the slot step, with or without a sid;
// viewer_worker waits here for the answer to "connect", which cannot be matched to a call's own
// slot yet.
constexpr const char* SHARED_SLOT = "*";

// Returns the text without leading or trailing whitespace, and empty text when it is all
// whitespace: "  ab \n" gives "ab". Password length checks use it, so padding spaces do not count
// toward the minimum.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A missing key and a non-string value both give the empty string, so callers cannot tell them
// apart from an empty field.
std::string string_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps only the string entries of "cands"; a missing or non-array field gives an empty list,
// which punch then gets as-is.
std::vector<std::string> candidates(const Json& message) {
  std::vector<std::string> out;
  auto it = message.find("cands");
  if (it == message.end() || !it->is_array()) return out;
  for (const auto& c : *it)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

// Accepts only full, clean hex: odd lengths are refused first, and because no characters are
// ignored, sodium_hex2bin stops at the first non-hex character, so "0a1g" leaves `end` short of
// the text's end and gives nullopt. "ab" gives the single byte 0xAB.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  const char* end = nullptr;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                     text.size(), nullptr, nullptr, &end) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  return out;
}

// The call's `sid` as the 16-byte token that tags punch probes.
std::string session_token(const std::string& sid) {
  // A sid that is not valid hex is used as raw text. Either way the result is cut or zero-padded
  // to 16 bytes, so 32 hex digits fill it exactly and 40 digits lose their last four bytes. Both
  // ends derive it from the same sid, so both get the same token.
  std::string token = hex_decode(sid).value_or(sid);
  token.resize(16, '\0');
  return token;
}

// Sixteen random bytes from libsodium, passed to gather once for each call.
std::string random_token() {
  std::string token(16, '\0');
  randombytes_buf(token.data(), token.size());
  return token;
}

// Entries that are not strings, or that normalize_id rejects, are dropped, so the list holds only
// normalized IDs to compare against a normalized caller.
std::vector<std::string> allowed_list(const Settings& settings) {
  std::vector<std::string> out;
  Json list = settings.get("allowed_ids");
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (entry.is_string())
      if (auto id = normalize_id(entry.get_ref<const std::string&>())) out.push_back(*id);
  return out;
}

// The first IPv4 address of a host name, dotted.
std::optional<std::string> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  // Only the first address getaddrinfo returns is used. It is converted to text before the list is
  // freed.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Blocks the calling thread; it is used only on worker threads here.
void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

// All four conditions must hold. require_totp_unattended defaults to true, so a missing setting
// still demands a TOTP secret, and switching it off makes unattended access not ready at all.
bool unattended_ready(const Settings& settings) {
  return settings.get_bool("allow_unattended", false) &&
         trimmed(settings.get_string("unattended_password")).size() >= MIN_UNATTENDED_PASSWORD &&
         settings.get_bool("require_totp_unattended", true) &&
         !settings.get_string("totp_secret").empty();
}

// The caller is normalized first, so different spellings of one ID match. An ID that cannot be
// normalized is never accepted, and known devices count even when they are not on the allowed
// list.
bool may_accept_unattended(const Settings& settings, const KnownDevices& known,
                           std::string_view caller_id) {
  auto caller = normalize_id(caller_id);
  if (!caller) return false;
  if (known.get(*caller)) return true;
  const auto list = allowed_list(settings);
  return std::find(list.begin(), list.end(), *caller) != list.end();
}

// Text for the log line explaining why a call needs approval. With unattended access on and
// `ready` true, only the allowed list can be the reason. Otherwise the missing parts are joined
// with " and ": when both are missing it reads "...missing an unattended password of at least 14
// characters and two-factor authentication".
std::string approval_reason(const Settings& settings, bool ready) {
  if (!settings.get_bool("allow_unattended", false)) return "unattended access is off";
  if (ready)
    return "unattended access is on, but this ID is not on the Allowed IDs list, which names "
           "the only callers that may skip this prompt";
  std::vector<std::string> missing;
  if (trimmed(settings.get_string("unattended_password")).size() < MIN_UNATTENDED_PASSWORD)
    missing.emplace_back("an unattended password of at least 14 characters");
  if (!settings.get_bool("require_totp_unattended", true) ||
      settings.get_string("totp_secret").empty())
    missing.emplace_back("two-factor authentication");
  std::string reason = "unattended access is incomplete - missing ";
  for (size_t i = 0; i < missing.size(); ++i) reason += (i ? " and " : "") + missing[i];
  return reason;
}

// The known-devices file sits beside the settings file. The signaling client delivers its events
// to on_event and any newly learned certificate pin to store_learned_pin.
ConnectionManager::ConnectionManager(Settings& settings, CallTimings timings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      timings_(timings),
      known_devices_(settings.path().parent_path() / "known_devices.json"),
      udp_port_(static_cast<int>(settings.get_int("server_udp", DEFAULT_SERVER_UDP))) {
  known_devices_.load();
  // owned_id_ holds the normalized ID, or empty when normalizing fails, and is what reclaiming
  // asks for; device_id_ keeps the stored text as it is, for display and registration.
  owned_id_ = normalize_id(settings.get_string("my_id")).value_or(std::string());
  device_id_ = settings.get_string("my_id");
  signaling_ = std::make_unique<SignalingClient>(
      settings.get_string("server_host", DEFAULT_SERVER_HOST),
      static_cast<int>(settings.get_int("server_tcp", DEFAULT_SERVER_TCP)),
      [this](const Json& event) { on_event(event); }, settings.get_bool("server_tls", true),
      settings.get_bool("server_verify_ca", false), select_server_pin(settings));
  signaling_->set_on_pin_learned([this](const std::string& pin) {
    if (store_learned_pin(settings_, pin))
      logger.info("trusting the rendezvous server's certificate from now on");
  });
}

// stop() comes first so workers blocked in wait_for see stopping() and return. The worker list is
// swapped out under its lock and joined without holding it.
ConnectionManager::~ConnectionManager() {
  stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) join_thread(worker);
  // Sessions still here were never handed to an event loop; theirs are
  // children of this object and go with it.
  std::lock_guard lock(sessions_mutex_);
  // Sessions whose finish step ran are children of this object and QObject deletes them; the rest
  // were never given a parent and are deleted here.
  for (auto& [session, sid] : sessions_)
    if (session->parent() != this) delete session;
  sessions_.clear();
}

// Endpoint and TLS settings are read again on every start, so changes to them apply from the next
// start on. stopping_ is cleared so wait_for works again.
void ConnectionManager::start() {
  stopping_ = false;
  signaling_->set_endpoint(settings_.get_string("server_host", DEFAULT_SERVER_HOST),
                           static_cast<int>(settings_.get_int("server_tcp", DEFAULT_SERVER_TCP)));
  signaling_->set_tls(settings_.get_bool("server_tls", true),
                      settings_.get_bool("server_verify_ca", false), select_server_pin(settings_));
  signaling_->start(device_id().toStdString());
}

// Order matters: stopping_ is set before the slots are woken, so each waiter checks it at once
// instead of at its next 250 ms poll. Each session is closed on its own thread. A blocking queued
// call from that same thread would deadlock, so it is called directly there; from other threads
// the call blocks until close returns, before signaling stops.
void ConnectionManager::stop() {
  stopping_ = true;
  stop_reclaim();
  {
    std::lock_guard lock(slots_mutex_);
    for (auto& [key, slot] : slots_) slot->wake.notify_all();
  }
  // sessions() returns a copy, so sessions_mutex_ is not held while sessions close.
  for (PeerSession* session : sessions())
    QMetaObject::invokeMethod(
        session, [session] { session->close(QStringLiteral("application closing")); },
        QThread::currentThread() == session->thread() ? Qt::DirectConnection
                                                      : Qt::BlockingQueuedConnection);
  signaling_->stop();
}

// Read under id_mutex_, which on_registered takes when it replaces the ID.
QString ConnectionManager::device_id() const {
  std::lock_guard lock(id_mutex_);
  return qs(device_id_);
}

std::vector<PeerSession*> ConnectionManager::sessions() const {
  std::lock_guard lock(sessions_mutex_);
  std::vector<PeerSession*> out;
  for (auto& [session, sid] : sessions_) out.push_back(session);
  return out;
}

// Starts a named worker and keeps its handle in workers_, so the destructor can join it.
void ConnectionManager::spawn(const char* name, std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  // Finished workers are joined here so a long-running client does not
  // collect them.
  std::erase_if(workers_, [](std::thread& t) { return !t.joinable(); });
  workers_.push_back(start_thread(name, std::move(body)));
}

// ---- signaling events ------------------------------------------------------

void ConnectionManager::on_event(const Json& event) {
  // Events whose type starts with "_" report the client's own connection state. "registered" and
  // "incoming" are handled here and never reach a slot; "_tls_error" does not return, so it is
  // also filed in the shared slot below.
  const std::string type = message_type(event);
  if (type == "_connected") {
    emit server_state(true, QStringLiteral("connected to the rendezvous server"));
    return;
  }
  // An answer to a reclaim request sent before the drop will not come, so the flag is cleared to
  // let reclaim_loop send again after reconnecting.
  if (type == "_disconnected") {
    {
      std::lock_guard lock(reclaim_mutex_);
      reclaim_outstanding_ = false;
    }
    const std::string reason = string_field(event, "reason");
    emit server_state(false, reason.empty() ? QStringLiteral("disconnected") : qs(reason));
    return;
  }
  if (type == "_tls_error") {
    // Final: the client does not try again, so the person must learn why.
    emit server_state(
        false, QStringLiteral("The rendezvous server presented a different certificate from the "
                              "one pinned in the Server fingerprint setting - check the server "
                              "address, or clear the fingerprint if the server's certificate "
                              "was renewed."));
  }
  if (type == "registered") return on_registered(event);
  if (type == "incoming") return on_incoming(event);
  // Every event that reaches this point goes to the shared slot, and those carrying a sid also go
  // to that call's slot.
  const std::string sid = string_field(event, "sid");
  if (!sid.empty()) {
    // If the call was still waiting for approval here, its pending entry and flags go and the
    // prompt is withdrawn. The event is still filed, so a viewer_worker waiting on this sid sees
    // "peer_gone".
    if (type == "peer_gone") {
      bool was_pending = false;
      {
        std::lock_guard lock(calls_mutex_);
        was_pending = pending_.erase(sid) > 0;
        flags_.erase(sid);
      }
      if (was_pending) {
        logger.info("the caller gave up on call %s before it was answered", sid.c_str());
        emit incoming_withdrawn(qs(sid));
      }
    }
    if (type == "relay_info") on_relay_info(sid);
    // slot() creates a slot on demand, so an event for a call whose slot was dropped recreates
    // one, bounded by SLOT_KEEP.
    auto target = slot(sid);
    std::lock_guard lock(target->mutex);
    target->messages.push_back(event);
    while (target->messages.size() > SLOT_KEEP) target->messages.pop_front();
    target->wake.notify_all();
  }
  auto shared = slot(SHARED_SLOT);
  std::lock_guard lock(shared->mutex);
  shared->messages.push_back(event);
  while (shared->messages.size() > SLOT_KEEP) shared->messages.pop_front();
  shared->wake.notify_all();
}

// Decides whether the granted ID is temporary because the server still holds this machine's own
// ID: the grant is reassigned, an owned ID exists, and the two differ. Within reclaim_give_up of
// the first such grant, the machine keeps its own ID and reclaims; after that, it adopts the
// granted ID.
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

  bool keep_waiting = false, first_temporary = false, had_temporary = false;
  double held_for = 0;
  {
    std::lock_guard lock(reclaim_mutex_);
    reclaim_outstanding_ = false;
    const bool held = reassigned && !owned.empty() && granted != owned;
    const double now = monotonic_now();
    // held_since_ is set only by the first held grant in a run. A held grant at t=100 and another
    // at t=400 give held_for = 300, which is then compared with reclaim_give_up.
    if (held && !held_since_) held_since_ = now;
    held_for = held_since_ ? now - *held_since_ : 0;
    if (held && held_for < timings_.reclaim_give_up) {
      keep_waiting = true;
      first_temporary = !temporary_id_.has_value();
      temporary_id_ = granted;
    } else {
      had_temporary = temporary_id_.has_value();
      temporary_id_.reset();
      held_since_.reset();
    }
  }

  // device_id_ and the stored "my_id" stay unchanged here, so only the owned ID is ever saved
  // while a temporary one is in use. Only the first temporary grant logs a warning.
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
  // The minutes are whole: a hold of 330 seconds is logged as 5.
  if (reassigned && !owned.empty() && granted != owned)
    logger.warning(
        "ID %s stayed taken for %d minutes - another machine really uses it; "
        "adopting %s",
        owned.c_str(), static_cast<int>(held_for / 60), granted.c_str());

  // Stops the reclaim thread before the ID changes; stop_reclaim does not join when it runs on
  // that thread itself.
  stop_reclaim();
  std::string previous;
  {
    std::lock_guard lock(id_mutex_);
    previous = owned_id_;
    device_id_ = granted;
    // device_id_ always takes the granted text, but owned_id_ changes only when that text
    // normalizes.
    if (auto normalized = normalize_id(granted)) owned_id_ = *normalized;
  }
  // A failed save is only logged: the ID stays in effect for this run but is not kept for the
  // next.
  try {
    settings_.set("my_id", granted);
    settings_.save();
  } catch (const std::exception& e) {
    logger.error("could not store this machine's ID: %s", e.what());
  }
  // The person is told only when an earlier ID existed and differs. Otherwise, if a temporary ID
  // was in use, the own ID has just come back.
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

// A message without a sid is ignored with no reply, but "?" stands in for a missing caller so the
// refusal and logs still have a name.
void ConnectionManager::on_incoming(const Json& message) {
  const std::string sid = string_field(message, "sid");
  std::string caller = string_field(message, "from");
  if (caller.empty()) caller = "?";
  if (sid.empty()) return;
  if (!is_allowed(settings_, caller)) {
    logger.info("refusing an incoming call from %s: not in the allowed list", caller.c_str());
    signaling_->send({{"t", "reject"}, {"sid", sid}, {"reason", "not permitted by this machine"}});
    emit incoming_refused(qs(caller));
    return;
  }
  {
    std::lock_guard lock(calls_mutex_);
    // Stored before deciding, because accept_incoming, including the automatic accept below, takes
    // the message from pending_ and does nothing when it is absent.
    pending_[sid] = message;
  }
  const bool ready = unattended_ready(settings_);
  // Opens without a prompt only when unattended access is ready, the caller is known or allowed,
  // and the guard is not paused after failures. Such calls run with full control, unattended and
  // pre-authorized.
  if (ready && may_accept_unattended(settings_, known_devices_, caller)) {
    const double paused = twofactor::UnattendedGuard::instance().paused_for();
    if (paused <= 0) {
      accept_incoming(qs(sid), false, true, true);
      return;
    }
    // Someone may be guessing: the person at the machine can still let the
    // caller in, but nothing opens by itself.
    logger.warning(
        "incoming call from %s needs approval here: unattended access is paused for "
        "%d more second(s) after repeated failures",
        caller.c_str(), static_cast<int>(std::ceil(paused)));
    emit incoming_request(qs(sid), qs(caller));
    return;
  }
  logger.info("incoming call from %s needs approval here: %s", caller.c_str(),
              approval_reason(settings_, ready).c_str());
  emit incoming_request(qs(sid), qs(caller));
}

// The quick check drops relay_info for calls with no direct host session; follow_to_relay does the
// real work, queued to this object's thread.
void ConnectionManager::on_relay_info(const std::string& sid) {
  {
    std::lock_guard lock(calls_mutex_);
    if (!direct_hosts_.count(sid)) return;
  }
  // Sessions live and die on the application's thread; looking the session
  // up there keeps it from being deleted under us.
  QMetaObject::invokeMethod(
      this, [this, sid] { follow_to_relay(sid); }, Qt::QueuedConnection);
}

// Removing the direct_hosts_ entry under the lock makes a second relay_info for the same call find
// nothing. The flags and caller are read from the old session before it closes. The relay Link is
// then built with the same password choice as host_worker, and set_up_relay finds the relay_info
// that on_event filed in the call's slot.
void ConnectionManager::follow_to_relay(const std::string& sid) {
  // The caller gave up on the direct path after this side's Link came up:
  // both ends must use the same path, so the host leaves its direct session
  // and follows the caller to the relay.
  HostSession* host = nullptr;
  {
    std::lock_guard lock(calls_mutex_);
    auto it = direct_hosts_.find(sid);
    if (it == direct_hosts_.end()) return;
    host = static_cast<HostSession*>(it->second);
    direct_hosts_.erase(it);
  }
  logger.info("the caller moved call %s to the relay - leaving the direct path", sid.c_str());
  const bool unattended = host->unattended();
  const bool pre_authorized = host->pre_authorized();
  const bool view_only = host->watch_only();
  const std::string caller = host->peer_device_id().toStdString();
  {
    // This session's end is not the call's end: no "bye" for it.
    std::lock_guard lock(sessions_mutex_);
    // Clearing the sid makes the disconnected handler pass an empty sid to end_call, which then
    // sends no "bye".
    if (auto it = sessions_.find(host); it != sessions_.end()) it->second.clear();
  }
  host->close(QStringLiteral("falling back to relay"));
  // Runs on a worker because set_up_relay blocks for up to the relay_info and handshake timeouts.
  spawn("qvr-accept", [this, sid, unattended, pre_authorized, view_only, caller] {
    const std::string password =
        settings_.get_string(unattended ? "unattended_password" : "session_password");
    start_host(sid, set_up_relay(sid, Role::responder, password), caller,
               {view_only, unattended, pre_authorized}, false);
    drop_slot(sid);
  });
}

// ---- reply slots -----------------------------------------------------------

std::shared_ptr<ConnectionManager::Slot> ConnectionManager::slot(const std::string& key) {
  std::lock_guard lock(slots_mutex_);
  auto& entry = slots_[key];
  if (!entry) entry = std::make_shared<Slot>();
  return entry;
}

// Waiters still holding the slot keep it; the next event for this key creates a new, empty one.
void ConnectionManager::drop_slot(const std::string& key) {
  std::lock_guard lock(slots_mutex_);
  slots_.erase(key);
}

// Creates the slot if needed, then discards anything in it, so stale answers cannot satisfy the
// next wait.
void ConnectionManager::clear_slot(const std::string& key) {
  auto target = slot(key);
  std::lock_guard lock(target->mutex);
  target->messages.clear();
}

// Scans the slot oldest first, then removes and returns the first message of a wanted type; other
// messages stay for other waiters. Messages that arrived before the call are found too, because
// they sit in the deque. The wait wakes on notify or at least every 250 ms, and returns nullopt on
// stop or at the deadline.
std::optional<Json> ConnectionManager::wait_for(const std::string& key,
                                                std::initializer_list<const char*> types,
                                                double timeout) {
  auto target = slot(key);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  std::unique_lock lock(target->mutex);
  while (true) {
    for (auto it = target->messages.begin(); it != target->messages.end(); ++it) {
      const std::string type = message_type(*it);
      if (std::any_of(types.begin(), types.end(), [&](const char* t) { return type == t; })) {
        Json found = std::move(*it);
        target->messages.erase(it);
        return found;
      }
    }
    // Checked only after a scan, so a matching message already present is returned even when
    // stopping or past the deadline.
    if (stopping() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    target->wake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(250)));
  }
}

// ---- calls -----------------------------------------------------------------

void ConnectionManager::accept_incoming(const QString& sid_text, bool view_only, bool unattended,
                                        bool pre_authorized) {
  // Only a sid still in pending_ is accepted; a second accept, or one after "peer_gone", returns
  // silently. The flags are stored under the same lock for host_worker to read.
  const std::string sid = sid_text.toStdString();
  Json message;
  {
    std::lock_guard lock(calls_mutex_);
    auto it = pending_.find(sid);
    if (it == pending_.end()) return;
    message = std::move(it->second);
    pending_.erase(it);
    flags_[sid] = {view_only, unattended, pre_authorized};
  }
  spawn("qvr-accept", [this, message = std::move(message)] { host_worker(message); });
}

// "reject" is sent even when the sid is no longer pending.
void ConnectionManager::reject_incoming(const QString& sid_text, const QString& reason) {
  const std::string sid = sid_text.toStdString();
  {
    std::lock_guard lock(calls_mutex_);
    pending_.erase(sid);
    flags_.erase(sid);
  }
  signaling_->send({{"t", "reject"}, {"sid", sid}, {"reason", reason.toStdString()}});
}

void ConnectionManager::connect_to(const QString& device_id, const QString& password) {
  const std::string dialled = device_id.toStdString();
  // An ID that cannot be normalized is dialled as typed. The password is copied into a std::string
  // before the thread starts.
  const std::string normalized = normalize_id(dialled).value_or(dialled);
  spawn("qvr-connect", [this, dialled, normalized, pw = password.toStdString()] {
    viewer_worker(dialled, normalized, pw);
  });
}

void ConnectionManager::start_host(const std::string& sid, std::shared_ptr<Link> link,
                                   const std::string& caller, CallFlags flags, bool direct) {
  // With no Link, the reason comes from an error that set_up_path or set_up_relay recorded, or a
  // generic text. Only a wrong password on an unattended call counts as a failure toward the
  // guard's pause.
  if (!link) {
    std::string reason = take_error(sid);
    if (reason.empty()) reason = "could not establish a connection";
    logger.info("incoming call from %s failed: %s", caller.c_str(), reason.c_str());
    if (flags.unattended && reason == "wrong password")
      twofactor::UnattendedGuard::instance().record_failure();
    emit session_failed(QStringLiteral("host"), qs(reason));
    end_call(sid);
    return;
  }
  // The caller is stored normalized, or empty when it cannot be normalized.
  auto session = std::make_unique<HostSession>(std::move(link), settings_, nullptr, &known_devices_,
                                               qs(normalize_id(caller).value_or(std::string())),
                                               flags.unattended, flags.pre_authorized);
  if (flags.view_only) session->set_watch_only(true);
  // Only direct sessions are registered, so that a later relay_info can move them to the relay.
  if (direct) {
    std::lock_guard lock(calls_mutex_);
    direct_hosts_[sid] = session.get();
  }
  adopt_session(std::move(session), sid, QStringLiteral("host"));
}

void ConnectionManager::host_worker(Json incoming) {
  const std::string sid = string_field(incoming, "sid");
  const std::string caller = string_field(incoming, "from");
  // Default flags apply when none were stored for this sid.
  CallFlags flags;
  {
    std::lock_guard lock(calls_mutex_);
    if (auto it = flags_.find(sid); it != flags_.end()) flags = it->second;
  }
  const std::string password =
      settings_.get_string(flags.unattended ? "unattended_password" : "session_password");
  Connector connector;
  try {
    const auto cands = connector.gather(settings_.get_string("server_host", DEFAULT_SERVER_HOST),
                                        udp_port_.load(), random_token());
    // The "accept" carries this side's candidates, so the caller can punch toward them.
    signaling_->send({{"t", "accept"}, {"sid", sid}, {"cands", cands}});
    bool direct = false;
    auto link = set_up_path(sid, incoming, Role::responder, password, connector, &direct);
    start_host(sid, std::move(link), caller, flags, direct);
  } catch (const std::exception& e) {
    // The caller is told with "bye" through end_call; the flags are erased below in every case.
    logger.exception(Level::error, std::current_exception(), "accepting the call failed");
    emit session_failed(QStringLiteral("host"), qs(e.what()));
    connector.close();
    end_call(sid);
  }
  {
    std::lock_guard lock(calls_mutex_);
    flags_.erase(sid);
  }
}

void ConnectionManager::viewer_worker(std::string dialled, std::string normalized,
                                      std::string password) {
  auto failed = [this](const std::string& reason) {
    emit outgoing_state(QStringLiteral("failed"), qs(reason));
  };
  if (!signaling_->connected()) return failed("not connected to the rendezvous server");
  std::string sid;
  Connector connector;
  try {
    emit outgoing_state(QStringLiteral("gathering"), QStringLiteral("looking up network paths"));
    const auto cands = connector.gather(settings_.get_string("server_host", DEFAULT_SERVER_HOST),
                                        udp_port_.load(), random_token());
    emit outgoing_state(QStringLiteral("calling"), qs("calling " + dialled));
    std::optional<Json> answer;
    {
      // Answers to "connect" carry no tag of their own until "calling"
      // names the call: one call at a time may wait for them.
      std::lock_guard lock(connect_mutex_);
      // Empties the shared slot before sending, so an answer left over from an earlier call cannot
      // be taken as this one's.
      clear_slot(SHARED_SLOT);
      if (!signaling_->send({{"t", "connect"}, {"to", normalized}, {"cands", cands}}))
        return failed("not connected to the rendezvous server");
      answer = wait_for(SHARED_SLOT, {"calling", "call_failed"}, timings_.server_answer);
    }
    if (!answer || message_type(*answer) == "call_failed") {
      const std::string reason = answer ? string_field(*answer, "reason") : "";
      connector.close();
      return failed(reason.empty() ? "no answer from the server" : reason);
    }
    sid = string_field(*answer, "sid");
    emit outgoing_state(
        QStringLiteral("ringing"),
        qs("waiting for someone at " + format_id(normalized) + " to approve this connection"));
    // Waits on the call's own slot. "rejected" and "peer_gone" end the wait early; a timeout sends
    // "bye" and explains that approval is needed.
    auto reply = wait_for(sid, {"accepted", "rejected", "peer_gone"}, timings_.callee_answer);
    if (!reply || message_type(*reply) != "accepted") {
      connector.close();
      end_call(sid);
      if (!reply)
        return failed(format_id(normalized) +
                      " did not answer. Someone there has to approve the first connection from "
                      "this computer - or add this ID to that machine's Allowed IDs list so it "
                      "can accept on its own.");
      const std::string reason = string_field(*reply, "reason");
      drop_slot(sid);
      return failed(reason.empty() ? "the request was declined" : reason);
    }
    emit outgoing_state(QStringLiteral("punching"), QStringLiteral("opening a direct path"));
    auto link = set_up_path(sid, *reply, Role::initiator, password, connector);
    // A failure is reported twice: as an outgoing state for the dialling view and as a failed
    // viewer session.
    if (!link) {
      std::string reason = take_error(sid);
      if (reason.empty()) reason = "could not establish a connection";
      logger.info("call to %s failed: %s", normalized.c_str(), reason.c_str());
      failed(reason);
      emit session_failed(QStringLiteral("viewer"), qs(reason));
      end_call(sid);
    } else {
      auto session = std::make_unique<ViewerSession>(link, settings_, nullptr, &known_devices_,
                                                     qs(normalized));
      adopt_session(std::move(session), sid, QStringLiteral("viewer"));
    }
  } catch (const std::exception& e) {
    logger.exception(Level::error, std::current_exception(), "outgoing connection failed");
    failed(e.what());
    connector.close();
    if (!sid.empty()) end_call(sid);
  }
  // The slot goes once the call is either running or has failed.
  if (!sid.empty()) drop_slot(sid);
}

std::shared_ptr<Link> ConnectionManager::set_up_path(const std::string& sid,
                                                     const Json& remote_message, Role role,
                                                     const std::string& password,
                                                     Connector& connector, bool* direct) {
  // Both ends derive the same token from the sid, so the probes they exchange carry the same tag.
  const std::string token = session_token(sid);
  const bool initiator = role == Role::initiator;
  auto winner = connector.punch(candidates(remote_message), token, timings_.punch);
  // A winner is ignored once stopping, which then returns null below without trying the relay.
  if (winner && !stopping()) {
    connector.drain(0.15);
    auto peer = Endpoint::parse(winner->host + ":" + std::to_string(winner->port));
    if (peer) {
      // The Link takes over the punched socket from the connector and talks to the winning
      // endpoint directly.
      auto link = std::make_shared<Link>(UdpSocket(connector.release_socket()),
                                         std::make_unique<DirectEncap>(*peer), initiator, password);
      link->start();
      if (link->wait_established(timings_.direct_handshake)) {
        emit outgoing_state(QStringLiteral("connected"),
                            QStringLiteral("direct peer-to-peer connection"));
        if (direct) *direct = true;
        return link;
      }
      // A wrong password ends the attempt with no relay fallback, since the relay would meet the
      // same password; the error is kept for take_error.
      if (link->error() == std::optional<std::string>("wrong password")) {
        set_error(sid, "wrong password");
        link->close("wrong password");
        connector.close();
        return nullptr;
      }
      logger.info("direct path did not complete the handshake - falling back to the relay");
      link->close("falling back to relay");
      sleep_for(0.4);
    }
  }
  // The relay request is sent only after the direct attempt has failed or found no winner.
  connector.close();
  if (stopping()) return nullptr;
  emit outgoing_state(QStringLiteral("relaying"), QStringLiteral("using the relay server"));
  signaling_->send({{"t", "relay"}, {"sid", sid}});
  return set_up_relay(sid, role, password);
}

std::shared_ptr<Link> ConnectionManager::set_up_relay(const std::string& sid, Role role,
                                                      const std::string& password) {
  auto info = wait_for(sid, {"relay_info"}, timings_.relay_info);
  if (!info) {
    set_error(sid, "no direct path, and the relay server did not answer");
    return nullptr;
  }
  std::string host = string_field(*info, "host");
  if (host.empty() || host == "0.0.0.0")
    host = settings_.get_string("server_host", DEFAULT_SERVER_HOST);
  int port = udp_port_.load();
  if (auto it = info->find("port"); it != info->end() && it->is_number_integer())
    port = it->get<int>();
  auto token = hex_decode(string_field(*info, "token"));
  if (!token) return nullptr;
  auto relay = Endpoint::parse(host + ":" + std::to_string(port));
  // The host is parsed as a numeric endpoint first; only if that fails is it resolved by name to
  // an IPv4 address.
  if (!relay)
    if (auto resolved = resolve_ipv4(host))
      relay = Endpoint::parse(*resolved + ":" + std::to_string(port));
  if (!relay) {
    set_error(sid, "could not resolve the relay server " + host);
    return nullptr;
  }
  // A fresh connector supplies a new socket, because the punching connector was closed.
  Connector fresh;
  auto encap = std::make_unique<RelayEncap>(*relay, *token, static_cast<std::uint8_t>(role));
  const std::string header = encap->header();
  UdpSocket sock(fresh.release_socket());
  // The relay header is sent three times, 50 ms apart (two pauses, 100 ms in all), before the Link
  // starts its handshake on the same socket.
  for (int i = 0; i < 3; ++i) {
    sock.send_to(*relay, header);
    if (i < 2) sleep_for(0.05);
  }
  auto link =
      std::make_shared<Link>(std::move(sock), std::move(encap), role == Role::initiator, password);
  link->start();
  if (link->wait_established(timings_.relay_handshake)) {
    emit outgoing_state(QStringLiteral("connected"), QStringLiteral("connected through the relay"));
    return link;
  }
  const auto error = link->error();
  // The error is recorded only for a wrong password; any other failure closes the Link with its
  // own error or a generic text.
  if (error == std::optional<std::string>("wrong password")) set_error(sid, "wrong password");
  link->close(error.value_or("relay handshake failed"));
  return nullptr;
}

// The raw pointer is recorded in sessions_ before anything else, which makes the map its owner
// until finish gives it this object as parent. Without a QCoreApplication, finish runs inline on
// the calling thread.
void ConnectionManager::adopt_session(std::unique_ptr<PeerSession> owned, const std::string& sid,
                                      const QString& role) {
  PeerSession* session = owned.release();
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_[session] = sid;
  }
  // Sessions are built on short-lived worker threads without an event loop;
  // queued signals are delivered on the owner's thread, so they must belong
  // to the application's thread before anyone connects to them.
  if (auto* app = QCoreApplication::instance(); app && session->thread() != app->thread())
    session->moveToThread(app->thread());
  auto finish = [this, session, role] {
    session->setParent(this);
    // The lookup makes a repeated disconnected a no-op. The direct_hosts_ entry is removed only
    // while it still points to this session. end_call sends "bye" unless follow_to_relay cleared
    // the sid.
    connect(session, &PeerSession::disconnected, this, [this, session] {
      std::string sid;
      {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return;
        sid = it->second;
        sessions_.erase(it);
      }
      {
        std::lock_guard lock(calls_mutex_);
        if (auto it = direct_hosts_.find(sid); it != direct_hosts_.end() && it->second == session)
          direct_hosts_.erase(it);
      }
      end_call(sid);
      session->deleteLater();
    });
    // Receivers connect to the session from this signal; starting it only
    // afterwards keeps them from missing its first signals.
    emit session_started(session, role);
    session->start();
  };
  if (QCoreApplication::instance())
    QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
  else
    finish();
}

// Skips an empty sid, which follow_to_relay relies on to end a session without ending the call.
void ConnectionManager::end_call(const std::string& sid) {
  // The server keeps a call until told; without this, ended calls pile up
  // against the per-device limit.
  if (!sid.empty()) signaling_->send({{"t", "bye"}, {"sid", sid}});
}

// A later error for the same sid replaces the earlier one.
void ConnectionManager::set_error(const std::string& sid, std::string error) {
  std::lock_guard lock(calls_mutex_);
  errors_[sid] = std::move(error);
}

// Returns the error and removes it, so each error is reported only once; returns empty when none
// was recorded.
std::string ConnectionManager::take_error(const std::string& sid) {
  std::lock_guard lock(calls_mutex_);
  auto it = errors_.find(sid);
  if (it == errors_.end()) return {};
  std::string error = std::move(it->second);
  errors_.erase(it);
  return error;
}

// ---- winning the own ID back -------------------------------------------------

void ConnectionManager::schedule_reclaim() {
  // reclaim_pending_ keeps at most one loop running. An earlier thread has already left its loop,
  // so joining it here just waits for it to exit; assigning over a joinable std::thread would
  // terminate the program.
  std::lock_guard lock(reclaim_mutex_);
  if (reclaim_pending_ || stopping()) return;
  reclaim_pending_ = true;
  reclaim_cancel_ = false;
  if (reclaim_thread_.joinable()) reclaim_thread_.join();
  reclaim_thread_ = start_thread("qvr-reclaim", [this] { reclaim_loop(); });
}

// Holds reclaim_mutex_ except while waiting and while sending. Every reclaim_interval it
// re-registers under the owned ID, keeping at most one request in flight: reclaim_outstanding_ is
// cleared by the server's answer in on_registered, by "_disconnected", by stop_reclaim, or by a
// failed send. The loop ends once on_registered clears temporary_id_.
void ConnectionManager::reclaim_loop() {
  std::unique_lock lock(reclaim_mutex_);
  while (true) {
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(timings_.reclaim_interval));
    // The predicate form returns true when the cancel flag is set, even if it was set before
    // waiting began, and false on a plain timeout.
    if (reclaim_wake_.wait_until(lock, due, [this] { return reclaim_cancel_; })) break;
    std::string owned;
    {
      std::lock_guard id_lock(id_mutex_);
      owned = owned_id_;
    }
    if (!temporary_id_ || owned.empty()) break;
    // With an interval of 20 s, a request sent at 20 s and still unanswered at 40 s means that
    // tick sends nothing.
    if (reclaim_outstanding_) continue;
    reclaim_outstanding_ = true;
    // Unlocked around the send, so on_registered, which takes reclaim_mutex_, is not blocked by
    // it.
    lock.unlock();
    const bool sent = signaling_->register_now(owned);
    lock.lock();
    if (!sent) reclaim_outstanding_ = false;
  }
  reclaim_pending_ = false;
}

// reclaim_cancel_ stays set until schedule_reclaim clears it. The thread is joined outside the
// lock because the loop needs reclaim_mutex_ to see the flag and finish. It is never joined from
// itself, since std::thread::join on the calling thread throws.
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
