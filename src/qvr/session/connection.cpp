/*
 * Runs the signaling side of the ConnectionManager. The constructor reads the settings and builds
 * the SignalingClient, with callbacks for server events, learned certificate pins, pin lookup and
 * register signing. Every server event goes through on_event, which queues it in a per-call Slot
 * keyed by sid and also in the shared slot. Worker threads block in wait_for until a message of a
 * wanted type arrives, the deadline passes or stop() sets stopping_. Per-call error and guess
 * tables carry a failed handshake's reason to whoever reports it, and end_call clears them.
 */
#include "qvr/session/connection.h"

#include <QThread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "qvr/base/config.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/signaling.h"
#include "qvr/net/tlsutil.h"
#include "qvr/net/transport.h"
#include "qvr/session/connection_detail.h"
#include "qvr/session/deviceid.h"
#include "qvr/session/twofactor.h"
#include "qvr/session/session.h"

namespace qvr {

namespace {

const Logger logger("qvr.connection");

}  // namespace

namespace connection_detail {

// Odd lengths are rejected, and so is any input that sodium_hex2bin stops short of, so "0aff"
// gives two bytes while "0aZZ" gives nullopt.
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

// "  ab \n" becomes "ab", and an all-whitespace string becomes empty.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A missing key and a non-string value both give an empty string, so callers treat "" as "absent".
std::string string_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-array "cands" gives an empty list, and non-string entries are skipped.
std::vector<std::string> candidates(const Json& message) {
  std::vector<std::string> out;
  auto it = message.find("cands");
  if (it == message.end() || !it->is_array()) return out;
  for (const auto& c : *it)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

// Both ends call set_up_path with the same sid, so both derive the same 16 bytes. Hex is decoded
// if possible and the raw sid is used otherwise, then the result is zero-padded or truncated to
// 16; for example, 40 hex digits decode to 20 bytes and keep the first 16.
std::string session_token(const std::string& sid) {
  std::string token = hex_decode(sid).value_or(sid);
  token.resize(16, '\0');
  return token;
}

// Sixteen fresh random bytes, passed to gather for each call.
std::string random_token() {
  std::string token(16, '\0');
  randombytes_buf(token.data(), token.size());
  return token;
}

// Looks up IPv4 only and takes the first result; a failed lookup gives nullopt.
std::optional<std::string> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

// Fractional seconds: 0.05 sleeps 50 ms.
void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace connection_detail

using namespace connection_detail;

// known_devices.json sits in the same directory as the settings file.
ConnectionManager::ConnectionManager(Settings& settings, CallTimings timings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      timings_(timings),
      known_devices_(settings.path().parent_path() / "known_devices.json"),
      udp_port_(static_cast<int>(settings.get_int("server_udp", DEFAULT_SERVER_UDP))) {
  known_devices_.load();
  // owned_id_ holds the normalized form, or is empty if my_id does not normalize; device_id_ keeps
  // the string as stored.
  owned_id_ = normalize_id(settings.get_string("my_id")).value_or(std::string());
  device_id_ = settings.get_string("my_id");
  // The event callback routes every server message into on_event.
  signaling_ = std::make_unique<SignalingClient>(
      settings.get_string("server_host", DEFAULT_SERVER_HOST),
      static_cast<int>(settings.get_int("server_tcp", DEFAULT_SERVER_TCP)),
      [this](const Json& event) { on_event(event); }, settings.get_bool("server_tls", true),
      settings.get_bool("server_verify_ca", false), select_server_pin(settings));
  signaling_->set_on_pin_learned([this](const std::string& host, const std::string& pin) {
    // Logs only when store_learned_pin reports that it stored the pin.
    if (store_learned_pin(settings_, host, pin))
      logger.info("trusting the rendezvous server's certificate from now on");
  });
  // Several servers in server_host: each has the pin it was first trusted with.
  signaling_->set_pin_lookup(
      [this](const std::string& host) { return learned_server_pin(settings_, host); });
  // The server then keeps this machine's ID for its device key alone.
  signaling_->set_register_signer([](std::string_view message) {
    return RegisterProof{deviceid::public_bytes(), deviceid::sign(message)};
  });
}

// stop() runs first so waiting workers and open sessions end before their threads are joined.
ConnectionManager::~ConnectionManager() {
  stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    // Workers are moved out so that workers_mutex_ is not held while joining, and a worker that
    // reaches spawn meanwhile does not block.
    workers.swap(workers_);
  }
  for (auto& worker : workers) join_thread(worker);
  // Sessions still here were never handed to an event loop; theirs are
  // children of this object and go with it.
  std::lock_guard lock(sessions_mutex_);
  for (auto& [session, sid] : sessions_)
    if (session->parent() != this) delete session;
  sessions_.clear();
}

// Clearing stopping_ lets wait_for work again after an earlier stop(). The endpoint and TLS are
// re-read, so changed settings apply on each start.
void ConnectionManager::start() {
  stopping_ = false;
  signaling_->set_endpoint(settings_.get_string("server_host", DEFAULT_SERVER_HOST),
                           static_cast<int>(settings_.get_int("server_tcp", DEFAULT_SERVER_TCP)));
  signaling_->set_tls(settings_.get_bool("server_tls", true),
                      settings_.get_bool("server_verify_ca", false), select_server_pin(settings_));
  signaling_->start(device_id().toStdString());
}

void ConnectionManager::stop() {
  // Set before anything else, so every wait_for loop returns nullopt at its next check.
  stopping_ = true;
  stop_reclaim();
  {
    std::lock_guard lock(slots_mutex_);
    // Waking the slots makes waiters notice stopping_ now, rather than at their next 250 ms tick.
    for (auto& [key, slot] : slots_) slot->wake.notify_all();
  }
  // Each session is closed on its own thread: directly when already there, or else by a blocking
  // queued call that returns after close has run. sessions() hands back a copy, so sessions_mutex_
  // is not held here while the disconnected handler may lock it.
  for (PeerSession* session : sessions())
    QMetaObject::invokeMethod(
        session, [session] { session->close(QStringLiteral("application closing")); },
        QThread::currentThread() == session->thread() ? Qt::DirectConnection
                                                      : Qt::BlockingQueuedConnection);
  // Signaling stops last, after the sessions are closed.
  signaling_->stop();
}

QString ConnectionManager::device_id() const {
  // id_mutex_ guards device_id_.
  std::lock_guard lock(id_mutex_);
  return qs(device_id_);
}

// The copy is taken under the lock so callers can iterate without holding sessions_mutex_.
std::vector<PeerSession*> ConnectionManager::sessions() const {
  std::lock_guard lock(sessions_mutex_);
  std::vector<PeerSession*> out;
  for (auto& [session, sid] : sessions_) out.push_back(session);
  return out;
}

void ConnectionManager::spawn(const char* name, std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  // Finished workers are joined here so a long-running client does not
  // collect them.
  std::erase_if(workers_, [](std::thread& t) { return !t.joinable(); });
  // Each thread is kept in workers_ so the destructor can join it.
  workers_.push_back(start_thread(name, std::move(body)));
}

// ---- signaling events ------------------------------------------------------

void ConnectionManager::on_event(const Json& event) {
  // Underscore-prefixed types report the state of the server connection.
  const std::string type = message_type(event);
  if (type == "_connected") {
    emit server_state(true, QStringLiteral("connected to the rendezvous server"));
    return;
  }
  if (type == "_disconnected") {
    {
      std::lock_guard lock(reclaim_mutex_);
      // A request in flight on the lost connection is no longer counted as outstanding.
      reclaim_outstanding_ = false;
    }
    const std::string reason = string_field(event, "reason");
    emit server_state(false, reason.empty() ? QStringLiteral("disconnected") : qs(reason));
    return;
  }
  // There is no return here, so a "_tls_error" without a sid ends up queued in the shared slot.
  if (type == "_tls_error") {
    // Final: the client does not try again, so the person must learn why.
    emit server_state(
        false, QStringLiteral("The rendezvous server presented a different certificate from the "
                              "one pinned in the Server fingerprint setting - check the server "
                              "address, or clear the fingerprint if the server's certificate "
                              "was renewed."));
  }
  // These two are handled directly and are never queued into slots.
  if (type == "registered") return on_registered(event);
  if (type == "incoming") return on_incoming(event);
  const std::string sid = string_field(event, "sid");
  // Messages with a sid go to that call's slot and also to the shared slot below.
  if (!sid.empty()) {
    if (type == "peer_gone") {
      bool was_pending = false;
      {
        std::lock_guard lock(calls_mutex_);
        // A call that was never answered loses its pending entry and flags. The event is still
        // queued, so a waiting wait_for sees "peer_gone".
        was_pending = pending_.erase(sid) > 0;
        flags_.erase(sid);
      }
      if (was_pending) {
        logger.info("the caller gave up on call %s before it was answered", sid.c_str());
        emit incoming_withdrawn(qs(sid));
      }
    }
    // The message is queued as well, so set_up_relay's wait_for still finds it.
    if (type == "relay_info") on_relay_info(sid);
    auto target = slot(sid);
    std::lock_guard lock(target->mutex);
    target->messages.push_back(event);
    while (target->messages.size() > SLOT_KEEP) target->messages.pop_front();
    target->wake.notify_all();
  }
  // The shared slot receives every event not returned above.
  auto shared = slot(SHARED_SLOT);
  std::lock_guard lock(shared->mutex);
  shared->messages.push_back(event);
  while (shared->messages.size() > SLOT_KEEP) shared->messages.pop_front();
  shared->wake.notify_all();
}

// ---- reply slots -----------------------------------------------------------

std::shared_ptr<ConnectionManager::Slot> ConnectionManager::slot(const std::string& key) {
  // A slot is created on first use. The shared_ptr keeps a waiter's Slot alive after drop_slot
  // erases it; a later slot(key) then makes a fresh, empty one.
  std::lock_guard lock(slots_mutex_);
  auto& entry = slots_[key];
  if (!entry) entry = std::make_shared<Slot>();
  return entry;
}

void ConnectionManager::drop_slot(const std::string& key) {
  std::lock_guard lock(slots_mutex_);
  // Queued messages for the key are discarded with it.
  slots_.erase(key);
}

void ConnectionManager::clear_slot(const std::string& key) {
  auto target = slot(key);
  std::lock_guard lock(target->mutex);
  target->messages.clear();
}

// Scans from oldest to newest and takes the first message of any listed type, removing only that
// one so the others stay for other waiters. A timeout of 10 gives up after about 10 s; a timeout
// of 0 scans once and returns.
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
    // stopping is checked only after a scan, so a match that is already queued is still returned
    // during stop().
    if (stopping() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Waking at least every 250 ms rechecks stopping and the deadline even when no notify comes.
    target->wake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(250)));
  }
}


void ConnectionManager::end_call(const std::string& sid) {
  // An empty sid, from a call that never got one or a session moved to the relay, sends nothing.
  if (sid.empty()) return;
  // The server keeps a call until told; without this, ended calls pile up
  // against the per-device limit.
  signaling_->send({{"t", "bye"}, {"sid", sid}});
  // pending_ and flags_ are left alone here; only the slot, error and guess for the sid go.
  drop_slot(sid);
  std::lock_guard lock(calls_mutex_);
  errors_.erase(sid);
  guesses_.erase(sid);
}

void ConnectionManager::set_error(const std::string& sid, std::string error) {
  std::lock_guard lock(calls_mutex_);
  // A later error replaces an earlier one for the same sid.
  errors_[sid] = std::move(error);
}

// The error is recorded every time, but it counts as a guess only when link.password_mismatch() is
// true.
void ConnectionManager::set_wrong_password(const std::string& sid, const Link& link) {
  set_error(sid, "wrong password");
  if (!link.password_mismatch()) return;
  std::lock_guard lock(calls_mutex_);
  guesses_.insert(sid);
}

// Each recorded guess can be taken once.
bool ConnectionManager::take_guess(const std::string& sid) {
  std::lock_guard lock(calls_mutex_);
  return guesses_.erase(sid) > 0;
}

void ConnectionManager::count_failed_attempt(const std::string& caller) {
  // An empty caller is counted under "?", so all unidentified callers share one count. A signal is
  // emitted for each pause that record_failure returns.
  for (const twofactor::Pause& pause :
       twofactor::UnattendedGuard::instance().record_failure(caller.empty() ? "?" : caller))
    emit unattended_paused(qs(pause.caller), pause.minutes, pause.failures);
}

// Takes the error once; it gives an empty string when none is recorded.
std::string ConnectionManager::take_error(const std::string& sid) {
  std::lock_guard lock(calls_mutex_);
  auto it = errors_.find(sid);
  if (it == errors_.end()) return {};
  std::string error = std::move(it->second);
  errors_.erase(it);
  return error;
}


}  // namespace qvr
